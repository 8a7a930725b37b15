"""The clean stop of a run: SIGTERM and orvane.runtime.stop(), in real
processes and in this one."""

import signal
import subprocess
import sys
import textwrap
import threading

import pytest
from support import ScriptedComponent, hang_guard, run_script, send_main, signal_setup

import orvane.signal
from orvane import runtime
from orvane.lib.test import counter
from orvane.lib.test.native import echosink
from orvane.runtime import Node, run

SIG = orvane.signal

# A graph that runs until it is stopped: a counter without end, a printer
# writing to a file, and a last node that reports on stdout. Every node's
# finalize is recorded; run's result and the file as it is when run returns
# are printed at the end.
CHILD = textwrap.dedent("""
    import os, signal, sys, time
    import orvane.signal
    from orvane.lib.test import counter
    from orvane.lib.test.native import echosink
    from orvane.runtime import Node, run

    path, how = sys.argv[1], sys.argv[2]
    finalized = []

    class Recording:
        def __init__(self, name, node):
            self.name, self.node = name, node
            self.reset, self.step = node.reset, node.step
        def finalize(self):
            finalized.append(self.name)
            if self.name == "report" and "slow-finalize" in how:
                print("finalizing", flush=True)
                time.sleep(1.5)
            return self.node.finalize()

    class Report:
        def reset(self, runtime, cfg, inputs, state, outputs):
            pass
        def step(self, inputs, state, outputs):
            if inputs["count"] == 5:
                print("running", flush=True)
            time.sleep(0.002)
        def finalize(self, runtime, cfg, inputs, state, outputs):
            pass

    if "own-handler" in how:
        signal.signal(signal.SIGTERM, lambda *a: print("caller's handler", flush=True))
    source = Node(counter, {})
    printer = Node(echosink, {"output": path}, inputs=source.outputs)
    report = Node(Report(), inputs=source.outputs)
    nodes = [Recording(n, node) for n, node in
             (("source", source), ("printer", printer), ("report", report))]
    result = run(nodes,
                 on_pause=lambda: print("paused", source.outputs["count"], flush=True),
                 on_release=lambda: print("released", flush=True))
    with open(path) as f:
        lines = f.read().splitlines()
    complete = lines == [str({"count": n}) for n in range(1, source.outputs["count"] + 1)]
    print("result", result, source.outputs["count"], "complete" if complete else lines)
    print("finalized", *finalized, flush=True)
""")


def start_child(tmp_path, how):
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, str(tmp_path / "out" / "data.txt"), how],
        stdout=subprocess.PIPE,
        text=True,
    )


def read_until(proc, prefix):
    for line in proc.stdout:
        if line.startswith(prefix):
            return line.split()
    raise AssertionError(f"no line starting {prefix!r}")


def finish(proc):
    out, _ = proc.communicate(timeout=30)
    return proc.returncode, out.splitlines()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("how", ["running", "paused", "own-handler"])
def test_sigterm_stops_the_graph_cleanly(tmp_path, how):
    proc = start_child(tmp_path, how)
    try:
        read_until(proc, "running")
        if how == "paused":
            proc.send_signal(signal.SIGUSR1)
            count_paused = int(read_until(proc, "paused")[1])
        proc.send_signal(signal.SIGTERM)
        status, lines = finish(proc)
    finally:
        proc.kill()
        proc.wait()
    assert status == 0
    result, count, complete = lines[-2].split()[1:]
    assert result == "orvane.signal.exit_stopped" and complete == "complete"
    assert lines[-1] == "finalized source printer report"
    if how == "paused":
        # Released for the stop, and no step ran after the pause.
        assert lines[0] == "released" and int(count) == count_paused
    # A program's own SIGTERM handler is not called for the SIGTERM that
    # the run acted on.
    assert "caller's handler" not in lines


@pytest.mark.timeout(60)
@pytest.mark.parametrize("how", ["slow-finalize", "own-handler,slow-finalize"])
def test_second_sigterm_while_finalizing_meets_the_previous_handler(tmp_path, how):
    proc = start_child(tmp_path, how)
    try:
        read_until(proc, "running")
        proc.send_signal(signal.SIGTERM)
        read_until(proc, "finalizing")
        proc.send_signal(signal.SIGTERM)
        status, lines = finish(proc)
    finally:
        proc.kill()
        proc.wait()
    # Every node is finalized and the file complete before the second
    # SIGTERM takes effect.
    lines_data = (tmp_path / "out" / "data.txt").read_text().splitlines()
    assert lines_data == [str({"count": n}) for n in range(1, len(lines_data) + 1)]
    if "own-handler" not in how:
        # The default disposition ends the process once run is done with
        # its nodes: nothing after run returned has run.
        assert status == -signal.SIGTERM and lines == []
    else:
        assert status == 0
        assert lines[0] == "caller's handler"
        assert lines[1].split()[1] == "orvane.signal.exit_stopped"
        assert lines[2] == "finalized source printer report"


# ------------------------------------------------------------ in process


def stop_in_thread(delay=0.05):
    """A timer thread that calls stop(); its results are collected."""
    results = []
    timer = threading.Timer(delay, lambda: results.append(runtime.stop()))
    return timer, results


@hang_guard
@pytest.mark.parametrize("paused", [False, True], ids=["running", "paused"])
def test_stop_from_another_thread(paused):
    timer, results = stop_in_thread()
    if paused:
        script = ScriptedComponent(on_step={3: lambda: send_main(signal.SIGUSR1)})
        on_pause = timer.start
    else:
        # Each later step gives the timer thread a chance to run.
        script = ScriptedComponent(
            on_step={3: timer.start, **{n: _sleep for n in range(4, 10_000)}}
        )
        on_pause = None
    try:
        assert run_script(script, on_pause=on_pause) is SIG.exit_stopped
    finally:
        timer.join()
    assert results == [True]
    assert script.events[-1] == "finalize" and script.events.count("finalize") == 1
    if paused:
        assert script.events == ["reset", 1, 2, 3, "pause", "release", "finalize"]


def _sleep():
    threading.Event().wait(0.001)


def _stop_and(result=None):
    def act():
        assert runtime.stop() is True
        return result

    return act


@hang_guard
@pytest.mark.parametrize(
    "on_step, on_reset, events, expected",
    [
        pytest.param(
            {2: _stop_and()}, {}, ["reset", 1, 2, "finalize"], SIG.exit_stopped, id="from-a-step"
        ),
        pytest.param(
            {}, {1: _stop_and()}, ["reset", "finalize"], SIG.exit_stopped, id="from-the-first-reset"
        ),
        pytest.param(
            {2: _stop_and((SIG.control_reset,))},
            {},
            ["reset", 1, 2, "finalize"],
            SIG.exit_stopped,
            id="with-a-reset-no-reset-pass-runs",
        ),
        pytest.param(
            {2: (SIG.control_reset,)},
            {2: _stop_and()},
            ["reset", 1, 2, "reset", "finalize"],
            SIG.exit_stopped,
            id="from-a-later-reset-pass",
        ),
        pytest.param(
            {2: _stop_and((SIG.exit_error,))},
            {},
            ["reset", 1, 2, "finalize"],
            SIG.exit_error,
            id="graph-ends-itself-in-that-pass",
        ),
    ],
)
def test_stop_from_inside_the_graph(on_step, on_reset, events, expected):
    script = ScriptedComponent(on_step=on_step, on_reset=on_reset)
    before = signal_setup()
    assert run_script(script) is expected
    assert script.events == events
    assert signal_setup() == before


@hang_guard
def test_stop_from_a_signal_handler():
    previous = signal.signal(signal.SIGWINCH, lambda *a: runtime.stop())
    try:
        script = ScriptedComponent(on_step={2: lambda: send_main(signal.SIGWINCH)})
        assert run_script(script) is SIG.exit_stopped
    finally:
        signal.signal(signal.SIGWINCH, previous)
    assert script.events == ["reset", 1, 2, "finalize"]


@hang_guard
def test_stop_from_a_paused_graph_with_a_step_pending():
    # A step request that the pause has not taken yet does not run: the
    # stop releases the graph first.
    def pause_then_stop():
        send_main(signal.SIGUSR2)
        runtime.stop()

    script = ScriptedComponent(on_step={1: lambda: send_main(signal.SIGUSR1)})
    assert run_script(script, on_pause=pause_then_stop) is SIG.exit_stopped
    assert script.events == ["reset", 1, "pause", "release", "finalize"]


def test_stop_without_a_run_does_nothing():
    assert runtime.stop() is False
    script = ScriptedComponent(on_step={1: (SIG.exit_ok,)})
    assert run_script(script) is SIG.exit_ok
    assert runtime.stop() is False  # the run is over


@hang_guard
def test_stop_during_the_finalize_pass_changes_nothing():
    results = []

    class Late(ScriptedComponent):
        def finalize(self, *args):
            results.append(runtime.stop())
            super().finalize(*args)

    script = Late(on_step={2: (SIG.exit_ok,)})
    assert run_script(script) is SIG.exit_ok
    assert results == [True] and script.events == ["reset", 1, 2, "finalize"]


@hang_guard
def test_stop_reaches_the_innermost_run():
    inner = ScriptedComponent(on_step={2: _stop_and()})
    results = []
    outer = ScriptedComponent(
        on_step={1: lambda: results.append(run_script(inner)), 2: (SIG.exit_ok,)}
    )
    assert run_script(outer) is SIG.exit_ok
    assert results == [SIG.exit_stopped]
    assert inner.events == ["reset", 1, 2, "finalize"]
    assert outer.events == ["reset", 1, 2, "finalize"]


# A graph started paused whose first step runs a nested graph, which runs
# until it is stopped (busy, never letting go of the interpreter's lock, so
# that the run's signal thread hears of a signal late). Every outer step,
# the nested run's result and the outer run's pauses, releases and result
# are printed.
NESTED_CHILD = textwrap.dedent("""
    import orvane.signal
    from orvane.runtime import Node, run

    class Inner:
        def reset(self, *args):
            self.steps = 0
        def step(self, inputs, state, outputs):
            self.steps += 1
            if self.steps == 1:
                print("inner running", flush=True)
        def finalize(self, *args):
            pass

    class Outer:
        def reset(self, *args):
            self.steps = 0
        def step(self, inputs, state, outputs):
            self.steps += 1
            print("outer step", self.steps, flush=True)
            if self.steps == 1:
                print("inner result", run([Node(Inner())]), flush=True)
        def finalize(self, *args):
            pass

    result = run([Node(Outer())], paused=True,
                 on_pause=lambda: print("paused", flush=True),
                 on_release=lambda: print("released", flush=True))
    print("outer result", result, flush=True)
""")


@pytest.mark.timeout(60)
def test_sigterm_that_stops_a_nested_run_leaves_the_paused_outer_graph_paused():
    proc = subprocess.Popen([sys.executable, "-c", NESTED_CHILD], stdout=subprocess.PIPE, text=True)
    try:
        read_until(proc, "paused")
        proc.send_signal(signal.SIGUSR2)  # a single step, which runs the nested graph
        read_until(proc, "inner running")
        proc.send_signal(signal.SIGTERM)  # meant for the nested run
        assert read_until(proc, "inner result")[2] == "orvane.signal.exit_stopped"
        # Still paused: the next step is a single one, on request.
        proc.send_signal(signal.SIGUSR2)
        assert read_until(proc, "outer step") == ["outer", "step", "2"]
        proc.send_signal(signal.SIGTERM)  # now the outer run's own
        status, lines = finish(proc)
    finally:
        proc.kill()
        proc.wait()
    assert status == 0
    assert lines == ["released", "outer result orvane.signal.exit_stopped"]


def test_exit_stopped_is_an_immediate_exit():
    assert SIG.exit_stopped in SIG.exit and SIG.exit_stopped in SIG.immediate
    assert SIG.exit_stopped not in SIG.controlled
    assert repr(SIG.exit_stopped) == "orvane.signal.exit_stopped"


def test_a_counter_into_a_printer_stops_with_its_file_complete(tmp_path):
    path = tmp_path / "out.txt"
    source = Node(counter, {})
    printer = Node(echosink, {"output": str(path)}, inputs=source.outputs)
    stopper = Node(ScriptedComponent(on_step={4: _stop_and()}))
    assert run((source, printer, stopper)) is SIG.exit_stopped
    assert path.read_text() == "".join(f"{{'count': {n}}}\n" for n in range(1, 5))
    printer.state["stream"].close()


@hang_guard
def test_an_ignored_sigterm_stays_ignored():
    previous = signal.signal(signal.SIGTERM, signal.SIG_IGN)
    try:
        script = ScriptedComponent(
            on_step={2: lambda: send_main(signal.SIGTERM), 4: (SIG.exit_ok,)}
        )
        assert run_script(script) is SIG.exit_ok
        assert signal.getsignal(signal.SIGTERM) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGTERM, previous)
    assert script.events == ["reset", 1, 2, 3, 4, "finalize"]
