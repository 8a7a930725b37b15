"""Tests for orvane.runtime (nodes built from components, signal-controlled
runs) and for the counter component that the demo graph uses as its source."""

import contextlib
import os
import signal
import socket
import subprocess
import sys
import threading

import pytest
from support import (
    CONTROL,
    USR1,
    USR2,
    ScriptedComponent,
    hang_guard,
    run_script,
    send_main,
    signal_setup,
)

import orvane.signal
from orvane.lib.test import counter
from orvane.lib.test.native import echosink
from orvane.runtime import Node, run


def raise_(exc):
    raise exc


# ---------------------------------------------------------------- nodes


class Recorder:
    """A component that records the arguments of every call."""

    def __init__(self):
        self.calls = []

    def reset(self, runtime, cfg, inputs, state, outputs):
        state["resets"] = state.get("resets", 0) + 1
        self.calls.append(("reset", runtime, cfg, inputs, state, outputs))

    def step(self, inputs, state, outputs):
        self.calls.append(("step", inputs, state, outputs))

    def finalize(self, runtime, cfg, inputs, state, outputs):
        self.calls.append(("finalize", runtime, cfg, inputs, state, outputs))


def test_node_calls_component_with_its_own_objects():
    component = Recorder()
    rt, cfg, inputs, outputs = object(), {"k": 1}, {"in": 1}, {}
    node = Node(component, cfg, inputs=inputs, outputs=outputs, runtime=rt)
    node.reset()
    node.step()
    node.reset()
    node.finalize()
    state = node.state
    assert [call[0] for call in component.calls] == ["reset", "step", "reset", "finalize"]
    for op, *args in component.calls:
        expected = (inputs, state, outputs) if op == "step" else (rt, cfg, inputs, state, outputs)
        assert all(a is b for a, b in zip(args, expected, strict=True))
    # One state mapping for the node's life: a reset does not replace it.
    assert state == {"resets": 2}


def test_node_defaults_are_fresh_mappings():
    first, second = Node(Recorder()), Node(Recorder())
    assert first.cfg == first.inputs == first.outputs == first.state == {}
    assert first.runtime is None
    assert first.state is not second.state and first.outputs is not second.outputs


SIG = orvane.signal
SIGNALS_RETURNED = [
    pytest.param(None, (), id="None"),
    pytest.param((SIG.exit_ok, SIG.continue_ok), None, id="tuple"),
    pytest.param([SIG.control_reset], None, id="list"),
    pytest.param(frozenset({SIG.exit_error}), None, id="frozenset"),
    pytest.param(set(), None, id="empty-set"),
    pytest.param(SIG.exit_halt, (SIG.exit_halt,), id="bare-signal"),
]


@pytest.mark.parametrize("operation", ["reset", "step", "finalize"])
@pytest.mark.parametrize("result, expected", SIGNALS_RETURNED)
def test_node_hands_on_component_signals(operation, result, expected):
    class Component:
        def reset(self, *args):
            return result

        step = finalize = reset

    got = getattr(Node(Component()), operation)()
    if expected is None:
        assert got is result  # a collection is handed on as it is
    else:
        assert got == expected and type(got) is tuple


@pytest.mark.parametrize(
    "result", ["exit_ok", 0, {"exit": True}, iter(())], ids=["str", "int", "dict", "iterator"]
)
def test_node_rejects_results_that_are_no_signal_collection(result):
    class Component:
        def reset(self, *args):
            return result

        step = finalize = reset

    node = Node(Component(), name="odd")
    with pytest.raises(TypeError, match=r"step\(\) of node 'odd' returned"):
        node.step()


def test_node_needs_all_three_operations():
    class Half:
        def reset(self, *args):
            pass

        step = 1  # not callable

    with pytest.raises(TypeError, match="no callable 'step', 'finalize'"):
        Node(Half())


def test_source_outputs_reach_printer_inputs(tmp_path):
    path = tmp_path / "deep" / "out.txt"
    source = Node(counter, {"rounds": 3, "key": "n"})
    printer = Node(echosink, {"output": str(path)}, inputs=source.outputs)
    assert source.reset() == () and printer.reset() == ()
    for _ in range(2):
        assert source.step() == () and printer.step() == ()
    assert source.step() == (orvane.signal.exit_ok,)
    printer.step()
    assert printer.finalize() == ()
    printer.state["stream"].close()
    assert path.read_text() == "{'n': 1}\n{'n': 2}\n{'n': 3}\n"


@pytest.mark.parametrize("rounds", [0, 1, 5])
def test_run_counter_into_printer(tmp_path, rounds):
    path = tmp_path / "out.txt"
    source = Node(counter, {"rounds": rounds})
    printer = Node(echosink, {"output": str(path)}, inputs=source.outputs)
    assert run((source, printer)) is orvane.signal.exit_ok
    # The printer's finalize flushed its file: the data is there at once.
    assert path.read_text() == "".join(f"{{'count': {n}}}\n" for n in range(1, rounds + 1))
    printer.state["stream"].close()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_run_raises_when_the_printer_cannot_write():
    source = Node(counter, {"rounds": 2})
    printer = Node(echosink, {"output": "/dev/full"}, inputs=source.outputs)
    try:
        with pytest.raises(OSError, match="No space left"):
            run((source, printer))
    finally:
        with contextlib.suppress(OSError):
            printer.state["stream"].close()


def test_counter_restarts_at_every_reset():
    node = Node(counter, {"rounds": 2})
    node.reset()
    node.step()
    node.reset()
    assert node.step() == () and node.outputs == {"count": 1}
    assert node.step() == (orvane.signal.exit_ok,)


def test_counter_without_rounds_never_ends():
    node = Node(counter)
    node.reset()
    assert all(node.step() == () for _ in range(100))
    assert node.outputs == {"count": 100}


@pytest.mark.parametrize("rounds, error", [(-1, ValueError), (1.5, TypeError), ("3", TypeError)])
def test_counter_rejects_bad_rounds(rounds, error):
    with pytest.raises(error):
        Node(counter, {"rounds": rounds}).reset()


# ----------------------------------------------------------------- runs


@hang_guard
@pytest.mark.parametrize("sig_pause", CONTROL, ids=["SIGUSR1", "SIGUSR2"])
def test_pause_single_steps_and_release(sig_pause):
    # Every request is sent while the driver is not waiting (during a step
    # pass or just before the wait) and must still be acted on.
    script = ScriptedComponent(
        on_step={
            2: lambda: send_main(sig_pause),  # running: pause before step 3
            3: lambda: send_main(USR2),  # single steps...
            4: lambda: send_main(USR2),
            5: lambda: send_main(USR1),  # ...then release
            7: (orvane.signal.exit_ok,),
        }
    )
    result = run_script(script, on_pause=lambda: send_main(USR2))
    assert result is orvane.signal.exit_ok
    assert script.events == ["reset", 1, 2, "pause", 3, 4, 5, "release", 6, 7, "finalize"]


@hang_guard
def test_step_and_release_sent_together_are_taken_in_number_order():
    pauses = []

    def on_pause():
        pauses.append(True)
        if len(pauses) == 1:
            send_main(USR2)  # sent first...
            send_main(USR1)  # ...but taken second
        else:
            send_main(USR1)

    script = ScriptedComponent(on_step={1: lambda: send_main(USR1), 3: (orvane.signal.exit_ok,)})
    assert run_script(script, on_pause=on_pause) is orvane.signal.exit_ok
    assert script.events == ["reset", 1, "pause", "release", 2, "pause", "release", 3, "finalize"]


@hang_guard
def test_paused_run_waits_before_its_first_step():
    script = ScriptedComponent(on_step={1: lambda: send_main(USR1), 2: (orvane.signal.exit_ok,)})
    assert (
        run_script(script, paused=True, on_pause=lambda: send_main(USR2)) is orvane.signal.exit_ok
    )
    assert script.events == ["reset", "pause", 1, "release", 2, "finalize"]


@hang_guard
def test_reset_asked_by_a_single_step_leaves_graph_paused():
    script = ScriptedComponent(
        on_step={
            1: lambda: send_main(USR1),
            2: (orvane.signal.control_reset,),  # a single step
            3: lambda: send_main(USR1),  # a single step again
            4: (orvane.signal.exit_ok,),
        },
        on_reset={2: lambda: send_main(USR2)},
    )
    assert run_script(script, on_pause=lambda: send_main(USR2)) is orvane.signal.exit_ok
    assert script.events == ["reset", 1, "pause", 2, "reset", 3, "release", 4, "finalize"]


@hang_guard
def test_control_signal_caught_by_another_thread_reaches_the_wait():
    # A thread that has the control signals unblocked takes them itself;
    # the run must still see them while its graph waits.
    is_paused, is_stepped, is_done = threading.Event(), threading.Event(), threading.Event()
    rescued = []

    def other_thread():
        is_paused.wait(10)
        signal.pthread_kill(threading.get_ident(), USR2)
        if not is_stepped.wait(5):
            rescued.append("step")
            send_main(USR2)
        is_stepped.wait(10)
        signal.pthread_kill(threading.get_ident(), USR1)
        if not is_done.wait(5):
            rescued.append("release")
            send_main(USR1)

    thread = threading.Thread(target=other_thread)
    thread.start()
    try:
        script = ScriptedComponent(
            on_step={1: lambda: send_main(USR1), 2: is_stepped.set, 3: (orvane.signal.exit_ok,)}
        )
        assert run_script(script, on_pause=is_paused.set) is orvane.signal.exit_ok
    finally:
        is_paused.set()
        is_stepped.set()
        is_done.set()
        thread.join()
    assert not rescued
    assert script.events == ["reset", 1, "pause", 2, "release", 3, "finalize"]


@hang_guard
def test_control_signal_caught_by_another_thread_pauses_a_running_graph():
    # Before the first pause no relay reads the wake-up descriptor: the
    # Python handler, run between rounds, records the request.
    go, taken = threading.Event(), threading.Event()

    def other_thread():
        go.wait(10)
        signal.pthread_kill(threading.get_ident(), USR2)
        taken.set()

    thread = threading.Thread(target=other_thread)
    thread.start()
    try:

        def ask_the_other_thread():
            go.set()
            taken.wait(10)

        script = ScriptedComponent(on_step={2: ask_the_other_thread, 4: (orvane.signal.exit_ok,)})
        assert run_script(script, on_pause=lambda: send_main(USR1)) is orvane.signal.exit_ok
    finally:
        go.set()
        thread.join()
    assert script.events == ["reset", 1, 2, "pause", "release", 3, 4, "finalize"]


@hang_guard
def test_ctrl_c_ends_a_paused_graph_promptly():
    is_done = threading.Event()
    rescued = []

    def interrupt():
        send_main(signal.SIGINT)
        # Should the wait not end, release the graph so that the test fails
        # instead of hanging.
        if not is_done.wait(5):
            rescued.append(True)
            send_main(USR1)

    script = ScriptedComponent(on_step={1: lambda: send_main(USR1)})
    sender = threading.Timer(0.1, interrupt)
    try:
        with pytest.raises(KeyboardInterrupt):
            run_script(script, on_pause=sender.start)
    finally:
        is_done.set()
        if sender.is_alive() or sender.ident is not None:
            sender.join()
    assert not rescued
    assert script.events == ["reset", 1, "pause", "finalize"]


@pytest.fixture
def caller_signals():
    """A caller with handlers of its own for the control signals, another
    signal blocked and a wake-up descriptor; yields what its handlers got."""
    received = []

    def handler(signum, frame):
        received.append(signum)

    saved = {s: signal.signal(s, handler) for s in CONTROL}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGWINCH})
    reader, writer = socket.socketpair()
    writer.setblocking(False)
    fd = signal.set_wakeup_fd(writer.fileno())
    try:
        yield received
    finally:
        signal.set_wakeup_fd(fd)
        reader.close()
        writer.close()
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for s, h in saved.items():
            signal.signal(s, h)


def _send_both_then_exit():
    send_main(USR1)
    send_main(USR2)
    return (orvane.signal.exit_ok,)


def _step_then_pause():
    return lambda: send_main(USR2)


ENDINGS = [
    pytest.param({2: (orvane.signal.exit_ok,)}, None, None, id="returns"),
    pytest.param(
        {2: lambda: raise_(RuntimeError("node"))}, None, RuntimeError, id="node-raises-running"
    ),
    pytest.param(
        {1: lambda: send_main(USR1), 2: lambda: raise_(RuntimeError("node"))},
        _step_then_pause,
        RuntimeError,
        id="node-raises-in-single-step",
    ),
    pytest.param(
        {1: lambda: send_main(USR1), 2: (orvane.signal.exit_ok,)},
        _step_then_pause,
        None,
        id="exits-in-single-step",
    ),
    pytest.param(
        {2: lambda: send_main(signal.SIGINT)}, None, KeyboardInterrupt, id="ctrl-c-running"
    ),
    pytest.param(
        {1: lambda: send_main(USR1)},
        lambda: threading.Timer(0.05, send_main, (signal.SIGINT,)).start,
        KeyboardInterrupt,
        id="ctrl-c-paused",
    ),
    pytest.param({2: _send_both_then_exit}, None, None, id="requests-left-at-exit"),
    pytest.param(
        {1: lambda: send_main(USR1)},
        lambda: lambda: raise_(ValueError("cb")),
        ValueError,
        id="on-pause-raises",
    ),
]


@hang_guard
@pytest.mark.parametrize("on_step, make_on_pause, error", ENDINGS)
def test_run_restores_signal_setup(caller_signals, on_step, make_on_pause, error):
    before = signal_setup()
    script = ScriptedComponent(on_step=on_step)
    on_pause = make_on_pause() if make_on_pause else None
    if error is None:
        assert run_script(script, on_pause=on_pause) is orvane.signal.exit_ok
    else:
        with pytest.raises(error):
            run_script(script, on_pause=on_pause)
    assert signal_setup() == before
    assert not {USR1, USR2} & signal.sigpending()
    assert not [t for t in threading.enumerate() if t.name == "orvane-signal-relay"]
    # Nothing meant for the graph reached the caller's own handlers.
    assert caller_signals == []


def test_run_from_another_thread_fails_at_once():
    script = ScriptedComponent()
    before = signal_setup()
    errors = []

    def target():
        try:
            run([Node(script)])
        except BaseException as exc:  # noqa: BLE001 - recorded for the test
            errors.append(exc)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join(10)
    assert not thread.is_alive()
    assert len(errors) == 1 and type(errors[0]) is RuntimeError
    assert "main thread" in str(errors[0])
    assert script.events == [] and signal_setup() == before


@pytest.mark.parametrize(
    "nodes, error, match",
    [
        ([], ValueError, "at least one node"),
        ((n for n in ()), ValueError, "at least one node"),
        ([Node(ScriptedComponent()), object()], TypeError, "node 1 .* no callable 'reset'"),
        ([counter], TypeError, "node 0 .*counter.* is a component, not a node: .* wrap it in Node"),
        (
            [Node(ScriptedComponent()), ScriptedComponent()],
            TypeError,
            "node 1 .* is a component, not a node",
        ),
        ([echosink], TypeError, "node 0 .*echosink.* wrap it in Node"),
    ],
)
def test_run_rejects_bad_graphs(nodes, error, match):
    before = signal_setup()
    with pytest.raises(error, match=match):
        run(nodes)
    assert signal_setup() == before


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"on_pause": 3}, "on_pause"),
        ({"on_release": "release"}, "on_release"),
        ({"on_pause": print, "on_release": object()}, "on_release"),
    ],
)
def test_run_refuses_callbacks_that_cannot_be_called(kwargs, name):
    script = ScriptedComponent()
    with pytest.raises(TypeError, match=f"{name} must be callable or None"):
        run([Node(script)], **kwargs)
    assert script.events == []


def test_run_takes_nodes_whose_operations_have_defaults_or_are_bound():
    class Defaults:
        def reset(self, extra=None):
            return ()

        def step(self):
            return (orvane.signal.exit_ok,)

        def finalize(self):
            return ()

    assert run([Defaults()]) is orvane.signal.exit_ok


# A signal that arrives after the run's last drain, before its signal mask
# is put back: the program below sends it from inside the drain.
LATE_SIGNAL = """
import signal, sys, threading
import orvane.signal
from orvane import runtime
from orvane.runtime import Node, run

late = getattr(signal, sys.argv[1])
drain = runtime._drain

def drain_then_send(sigset):
    drain(sigset)
    signal.pthread_kill(threading.main_thread().ident, late)

runtime._drain = drain_then_send
if late == signal.SIGTERM:
    signal.signal(late, lambda *a: print("caller's handler", flush=True))

class Once:
    def reset(self):
        return ()
    def step(self):
        return (orvane.signal.exit_ok,)
    def finalize(self):
        return ()

print(run([Once()]), flush=True)
print(*(sorted(signal.sigpending()) or ["nothing pending"]))
"""


@pytest.mark.parametrize("name", ["SIGUSR1", "SIGUSR2", "SIGTERM"])
def test_signal_arriving_as_the_run_ends_does_not_end_the_process(name):
    # Control signals are discarded; a SIGTERM meets the caller's handler
    # once the run has put it back.
    done = subprocess.run(
        [sys.executable, "-c", LATE_SIGNAL, name],
        capture_output=True,
        text=True,
        timeout=60,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    expected = ["orvane.signal.exit_ok", "nothing pending"]
    if name == "SIGTERM":
        expected.insert(0, "caller's handler")
    assert done.stdout.splitlines() == expected
