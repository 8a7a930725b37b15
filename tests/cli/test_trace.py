"""`--trace FILE`: the run's timeline in the Trace Event Format, written as it goes."""

import json
import signal
import time

import pytest
from lines import run_orvane
from support import counter, probe, write_graph

OPS = ("reset", "step", "finalize")


def load_tolerant(path):
    """The trace as a viewer reads it: a missing closing bracket is allowed."""
    text = path.read_text().rstrip()
    if not text.endswith("]"):
        text = text.rstrip(",") + "\n]"
    return json.loads(text)


def check_format(trace, pid):
    """Every event is one of the three kinds, with the fields its kind needs."""
    for event in trace:
        assert event["pid"] == pid and isinstance(event["tid"], int), event
        assert isinstance(event["name"], str) and event["name"], event
        if event["ph"] == "M":
            assert event["name"] in ("process_name", "thread_name")
            assert isinstance(event["args"]["name"], str)
        elif event["ph"] == "X":
            assert event["cat"] in OPS
            assert event["ts"] >= 0 and event["dur"] >= 0
            assert isinstance(event["args"]["round"], int)
        else:
            assert event["ph"] == "i" and event["s"] == "t" and event["ts"] >= 0, event
            assert isinstance(event["args"]["round"], int)
    assert {e["tid"] for e in trace} == {trace[0]["tid"]}


def check_timeline(trace, names):
    """In file order: time runs on, no two operations overlap, nodes in step order."""
    timed = [e for e in trace if e["ph"] != "M"]
    assert trace[: len(trace) - len(timed)] == [e for e in trace if e["ph"] == "M"]
    for one, two in zip(timed, timed[1:], strict=False):
        end = one["ts"] + one.get("dur", 0)
        assert two["ts"] >= end - 1e-3, (one, two)
    passes = []  # consecutive operations of one kind and round
    for e in timed:
        if e["ph"] != "X":
            continue
        key = (e["cat"], e["args"]["round"])
        if not passes or passes[-1][0] != key or e["name"] == names[0]:
            passes.append((key, []))
        passes[-1][1].append(e["name"])
    for key, ran in passes:
        assert ran == names, (key, ran)
    steps = [key[1] for key, _ in passes if key[0] == "step"]
    assert steps == list(range(1, len(steps) + 1))
    return passes


def test_a_paused_stepped_retried_and_stopped_run(start, folder):
    log = folder / "log.txt"
    path = write_graph(
        folder, counter(rounds=10_000), probe("retrier", log, at=3, signal="control_reset")
    )
    trace_path = folder / "trace.json"
    proc, _, err = start("run", "--paused", "--delay", "0.02", "--trace", trace_path, path)
    err.until("paused before the first round")
    proc.send_signal(signal.SIGUSR2)
    err.until("stepped to round 1")
    proc.send_signal(signal.SIGUSR1)
    err.until("released")
    deadline = time.monotonic() + 15
    while log.read_text().count("reset") < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=30) == 143, err.rest()

    # A complete file is strict JSON.
    trace = json.loads(trace_path.read_text())
    check_format(trace, proc.pid)
    passes = check_timeline(trace, ["source", "retrier"])
    kinds = [key[0] for key, _ in passes]
    assert kinds[0] == "reset" and kinds[-1] == "finalize" and kinds.count("reset") >= 3
    meta = {e["name"]: e["args"]["name"] for e in trace if e["ph"] == "M"}
    assert meta["process_name"].startswith("orvane run ") and "2 nodes" in meta["thread_name"]
    instants = [e["name"] for e in trace if e["ph"] == "i"]
    firsts = [instants.index(n) for n in ("pause", "single step", "release", "retry", "stop")]
    assert firsts == sorted(firsts) and instants[-1] == "end"
    assert trace[-1]["args"]["signal"] == "exit_stopped"
    # A retry comes just before the reset pass it starts, after the round
    # whose node asked for it.
    for i, e in enumerate(trace):
        if e["name"] == "retry":
            assert trace[i + 1]["cat"] == "reset" and trace[i + 1]["name"] == "source"
            assert trace[i + 1]["args"]["round"] == e["args"]["round"]


def test_a_killed_run_leaves_a_file_that_opens(start, folder):
    path = write_graph(folder, counter(rounds=1_000_000), probe("p", folder / "log"))
    trace_path = folder / "trace.json"
    proc, _, err = start("run", "--delay", "0.01", "--trace", trace_path, path)
    err.until("runs")
    deadline = time.monotonic() + 15
    while trace_path.read_text().count('"step"') < 20 and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=30)
    text = trace_path.read_text()
    assert not text.rstrip().endswith("]")
    with pytest.raises(json.JSONDecodeError):
        json.loads(text)
    trace = load_tolerant(trace_path)
    check_format(trace, proc.pid)
    check_timeline(trace, ["source", "p"])
    assert sum(e.get("cat") == "step" for e in trace) >= 20


@pytest.mark.parametrize(
    "rounds, steps",
    [("3:5", [3, 4, 5]), ("8:", [8, 9, 10]), (":1", [1]), ("4:4", [4])],
)
def test_trace_rounds_keeps_rounds_a_to_b(folder, rounds, steps):
    path = write_graph(folder, counter(rounds=10))
    trace_path = folder / "t.json"
    done = run_orvane("run", "--quiet", "--trace", trace_path, "--trace-rounds", rounds, path,
                      cwd=folder)  # fmt: skip
    assert done.returncode == 0, done.stderr
    trace = json.loads(trace_path.read_text())
    assert [e["args"]["round"] for e in trace if e.get("cat") == "step"] == steps
    first = int(rounds.partition(":")[0] or 0)
    assert all(first <= e["args"]["round"] <= steps[-1] for e in trace[2:-1])
    assert trace[-1]["name"] == "end" and trace[-1]["args"] == {"round": 10, "signal": "exit_ok"}


def test_a_trace_that_cannot_be_written_runs_nothing(folder):
    log = folder / "log"
    path = write_graph(folder, probe("p", log))
    done = run_orvane("run", "--trace", folder / "no" / "t.json", path, cwd=folder)
    assert done.returncode == 2
    assert "cannot write the trace" in done.stderr and not log.exists()


def test_a_long_trace_is_written_in_chunks(folder):
    # More events than one chunk holds: all of them reach the file, in order.
    path = write_graph(folder, counter(rounds=5000))
    trace_path = folder / "t.json"
    done = run_orvane("run", "--quiet", "--trace", trace_path, path, cwd=folder)
    assert done.returncode == 0, done.stderr
    trace = json.loads(trace_path.read_text())
    assert [e["args"]["round"] for e in trace if e.get("cat") == "step"] == list(range(1, 5001))
