"""A node's failure as the command shows it (the note first, the traceback
of the components' code only, the clean-up's failures), the clean-up on a
failure and on Ctrl-C, and the runtime object a component of a graph file
uses."""

import re
import signal
import textwrap

import pytest
from lines import run_orvane
from support import write_graph

# Logs every call with the node's name and round to cfg["log"]; raises in
# the operation cfg["fail"] at the round cfg["at"]; sleeps cfg["finalize_sleep"]
# seconds in finalize; ends the graph at cfg["end"].
PART = textwrap.dedent("""
    import time
    import orvane.signal

    def _log(runtime, cfg, op):
        with open(cfg["log"], "a") as f:
            f.write(f"{runtime.name} {op} {runtime.round}\\n")
        if cfg.get("fail") == op and cfg.get("at", runtime.round) == runtime.round:
            raise KeyError("value")

    def reset(runtime, cfg, inputs, state, outputs):
        state["rt"], state["cfg"] = runtime, cfg
        _log(runtime, cfg, "reset")

    def step(inputs, state, outputs):
        rt = state["rt"]
        _log(rt, state["cfg"], "step")
        time.sleep(state["cfg"].get("sleep", 0))
        if rt.round == state["cfg"].get("end"):
            return orvane.signal.exit_ok

    def finalize(runtime, cfg, inputs, state, outputs):
        _log(runtime, cfg, "finalize")
        time.sleep(cfg.get("finalize_sleep", 0))
""")


@pytest.fixture
def parts(folder):
    (folder / "part.py").write_text(PART)
    return folder


def part(name, log, **cfg):
    return {"name": name, "component": "part", "cfg": {"log": str(log), **cfg}}


# The command's timing wraps every node (natively); the run still finds
# the Node inside, to give it its Runtime and the round its notes name.
TIMED = pytest.mark.parametrize(
    "options", [[], ["--stats"], ["--trace", "trace.json"]], ids=["plain", "stats", "trace"]
)


def finalized(log):
    return [line.split()[0] for line in log.read_text().splitlines() if " finalize " in line]


def test_the_note_comes_first_then_the_components_frames_only(parts):
    log = parts / "log"
    path = write_graph(parts, part("a", log), part("b", log, fail="step", at=3), part("c", log))
    done = run_orvane("run", path, cwd=parts)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    start = lines.index("orvane: node 'b' (part), step, round 3")
    assert lines[start + 1] == "Traceback (most recent call last):"
    frames = [line for line in lines[start:] if line.startswith("  File ")]
    assert [re.sub(r", line \d+", "", line) for line in frames] == [
        f'  File "{parts / "part.py"}", in step',
        f'  File "{parts / "part.py"}", in _log',
    ]
    assert lines[-2] == "KeyError: 'value'"
    assert "runtime.py" not in done.stderr and "_node" not in done.stderr
    assert lines[-1] == (
        "orvane: the run failed after 2 rounds; every node that was reset is finalized"
    )
    assert finalized(log) == ["a", "b", "c"]
    full = run_orvane("run", "--traceback=full", path, cwd=parts)
    assert full.returncode == 1
    assert "orvane: node 'b' (part), step, round 3" in full.stderr.splitlines()
    assert re.search(r'runtime\.py", line \d+, in run', full.stderr)
    assert re.search(r'_node\.cpython[^"]*", line \d+, in step', full.stderr)


@TIMED
def test_a_timed_node_that_fails_is_named_with_its_round(parts, options):
    log = parts / "log"
    path = write_graph(parts, part("a", log), part("b", log, fail="step", at=3), part("c", log))
    done = run_orvane("run", *options, path, cwd=parts)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    start = lines.index("orvane: node 'b' (part), step, round 3")
    assert lines[start + 1] == "Traceback (most recent call last):"
    assert "_timing" not in done.stderr
    assert finalized(log) == ["a", "b", "c"]


def test_a_finalize_failure_during_the_clean_up_is_shown_with_the_original(parts):
    log = parts / "log"
    path = write_graph(
        parts,
        part("a", log, fail="finalize"),
        part("b", log, fail="step", at=2),
        part("c", log),
    )
    done = run_orvane("run", path, cwd=parts)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert "orvane: node 'b' (part), step, round 2" in lines
    after = lines.index(
        "orvane: while finalizing after that, node 'a' (part), finalize, round 2 failed too"
    )
    assert lines.index("orvane: node 'b' (part), step, round 2") < after
    assert lines[after + 1] == "Traceback (most recent call last):"
    assert finalized(log) == ["a", "b", "c"]


def test_a_failure_in_the_finalize_pass_still_finalizes_the_later_nodes(parts):
    log = parts / "log"
    path = write_graph(
        parts, part("a", log, end=2), part("b", log, fail="finalize"), part("c", log)
    )
    done = run_orvane("run", path, cwd=parts)
    assert done.returncode == 1
    assert "orvane: node 'b' (part), finalize, round 2" in done.stderr.splitlines()
    assert finalized(log) == ["a", "b", "c"]


def test_no_finalize_on_error_finalizes_nothing(parts):
    log = parts / "log"
    path = write_graph(parts, part("a", log), part("b", log, fail="step", at=1))
    done = run_orvane("run", "--no-finalize-on-error", path, cwd=parts)
    assert done.returncode == 1
    assert finalized(log) == []
    assert done.stderr.splitlines()[-1].endswith("no node finalized (--no-finalize-on-error)")


def test_a_failing_first_reset_finalizes_only_the_nodes_before_it(parts):
    log = parts / "log"
    path = write_graph(parts, part("a", log), part("b", log, fail="reset"), part("c", log))
    done = run_orvane("run", path, cwd=parts)
    assert done.returncode == 1
    assert "orvane: node 'b' (part), reset, round 0" in done.stderr.splitlines()
    assert finalized(log) == ["a"]


def test_ctrl_c_finalizes_every_node_and_a_second_one_cuts_that_short(parts, start):
    log = parts / "log"
    path = write_graph(parts, part("a", log, sleep=0.01), part("b", log, finalize_sleep=30))
    proc, _, err = start("run", path)
    err.until("pause:")
    while " step 3" not in (log.read_text() if log.exists() else ""):
        pass
    proc.send_signal(signal.SIGINT)
    while "b finalize" not in log.read_text():
        pass
    proc.send_signal(signal.SIGINT)  # during b's long finalize
    assert proc.wait(timeout=15) == 130
    lines = err.rest()
    assert re.fullmatch(
        r"orvane: interrupted after \d+ rounds; finalize was cut short; not finalized: 'b'",
        lines[-1],
    )
    assert finalized(log) == ["a", "b"]  # b's finalize began, and was cut
    assert not any("Traceback" in line for line in lines)


def test_ctrl_c_in_a_real_child_finalizes_every_node(parts, start):
    log = parts / "log"
    path = write_graph(parts, part("a", log, sleep=0.01), part("b", log))
    proc, _, err = start("run", path)
    err.until("pause:")
    while " step 3" not in (log.read_text() if log.exists() else ""):
        pass
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=15) == 130
    assert re.fullmatch(
        r"orvane: interrupted after \d+ rounds; every node finalized", err.rest()[-1]
    )
    assert finalized(log) == ["a", "b"]


# Uses its runtime: logs through runtime.log, records its name and round,
# stops the run at round 3 with runtime.stop(), or drives the run from a
# thread with pause(), step() and release().
USER = textwrap.dedent("""
    import threading, time
    import orvane.runtime

    def reset(runtime, cfg, inputs, state, outputs):
        state["rt"] = runtime
        runtime.log.warning("reset %s at round %d", runtime.name, runtime.round)
        if cfg.get("drive"):
            threading.Thread(target=_drive, daemon=True).start()

    def _drive():
        time.sleep(0.2)
        orvane.runtime.pause()
        time.sleep(0.3)
        orvane.runtime.step()
        time.sleep(0.3)
        orvane.runtime.release()

    def step(inputs, state, outputs):
        rt = state["rt"]
        time.sleep(0.01)
        if rt.round == 3 and state.get("stop"):
            rt.stop()
        if rt.round == 60:
            return orvane.signal.exit_ok

    def finalize(runtime, cfg, inputs, state, outputs):
        runtime.log.warning("finalize %s at round %d", runtime.name, runtime.round)
""")


@TIMED
def test_a_component_logs_through_its_runtime_and_stops_the_command(folder, options):
    (folder / "user.py").write_text(USER.replace('state.get("stop")', "True"))
    path = write_graph(folder, {"name": "me", "component": "user"})
    done = run_orvane("run", *options, path, cwd=folder)
    assert done.returncode == 143, done.stderr
    lines = done.stderr.splitlines()
    # Through the node's logger, which the command's lines name.
    assert "WARNING orvane.node.me: reset me at round 0" in lines
    assert "WARNING orvane.node.me: finalize me at round 3" in lines
    ended = "orvane: the graph ended with orvane.signal.exit_stopped after 3 rounds"
    # The last line, but for the statistics, which come after it.
    after = lines[lines.index(ended) + 1 :]
    assert after == [] or (options == ["--stats"] and after[0].startswith("orvane: statistics"))


def test_pause_step_and_release_from_a_thread_of_a_component(folder):
    (folder / "user.py").write_text(USER)
    path = write_graph(folder, {"name": "me", "component": "user", "cfg": {"drive": True}})
    done = run_orvane("run", path, cwd=folder)
    assert done.returncode == 0, done.stderr
    said = [
        line
        for line in done.stderr.splitlines()
        if re.match(r"orvane: (paused|stepped|released)", line)
    ]
    assert [line.split()[1] for line in said] == ["paused", "stepped", "released"]
