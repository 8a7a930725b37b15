"""`orvane run --record` and `orvane replay`: real runs recorded, replayed, checked."""

import os
import signal
import subprocess
import time

import pytest
from lines import ORVANE, reap, run_orvane
from support import counter, write_graph

pytest.importorskip("mcap")

from orvane.recording.reader import open_recording, summarize  # noqa: E402

DOUBLER = """
def reset(runtime, cfg, inputs, state, outputs):
    state["factor"] = cfg.get("factor", 2)

def step(inputs, state, outputs):
    outputs["double"] = inputs["count"] * state["factor"]
    outputs["pair"] = (inputs["count"], float("nan"))

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""


def doubler(**cfg):
    return {"name": "double", "component": "doubler", "cfg": cfg, "inputs": "source"}


@pytest.fixture
def recorded(folder):
    (folder / "doubler.py").write_text(DOUBLER)
    write_graph(folder, counter(rounds=20), doubler())
    done = run_orvane("run", "graph.toml", "--record", "run.mcap", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == "orvane: recorded 20 rounds of 2 nodes to run.mcap"
    return folder


def test_the_recording_holds_every_round_exactly(recorded):
    with open_recording(str(recorded / "run.mcap")) as reading:
        rounds = list(reading.rounds())
        assert reading.is_complete and reading.truncation is None
        assert reading.meta["graph"] == (recorded / "graph.toml").read_text()
    assert [r.number for r in rounds] == list(range(1, 21))
    assert rounds[16].outputs["source"] == {"count": 17}
    # A tuple and a nan are no JSON values: that node's rounds are pickled, exactly.
    assert rounds[16].outputs["double"]["double"] == 34
    count, nan = rounds[16].outputs["double"]["pair"]
    assert count == 17 and nan != nan
    encodings = {
        (c.topic, c.encoding): c.messages for c in summarize(str(recorded / "run.mcap")).channels
    }
    assert encodings[("source", "json")] == 20 and encodings[("double", "pickle")] == 20


@pytest.mark.parametrize(
    "extra", [[], ["--replace", "source"], ["--replace", "source", "graph.toml"]]
)
def test_a_replay_reproduces_the_recorded_outputs(recorded, extra):
    graph = [a for a in extra if a.endswith(".toml")]
    options = [a for a in extra if not a.endswith(".toml")]
    done = run_orvane("replay", "run.mcap", *graph, *options, "--check", cwd=recorded)
    assert done.returncode == 0, done.stderr
    checked = "'double'" if options else "'source', 'double'"
    assert done.stderr.splitlines()[-1].startswith(
        f"orvane: rounds 1 to 20 match the recording: nodes {checked}"
    )


def test_a_replaced_node_is_neither_imported_nor_run(recorded):
    # The source's component no longer exists; its recording stands in.
    write_graph(
        recorded,
        {"name": "source", "component": "gone_for_good", "cfg": {"rounds": 20}},
        doubler(),
        name="later.toml",
    )
    done = run_orvane(
        "replay", "run.mcap", "later.toml", "--replace", "source", "--check", cwd=recorded
    )
    assert done.returncode == 0, done.stderr
    done = run_orvane("replay", "run.mcap", "later.toml", "--check", cwd=recorded)
    assert done.returncode == 2
    assert "no module named 'gone_for_good'" in done.stderr


@pytest.mark.parametrize(
    "change, line",
    [
        (["--set", "double.factor=3"], "round 1, node 'double', key 'double': recorded 2, now 3"),
        (
            ["--set", "source.rounds=15"],
            "round 16: the run ended after 15 rounds, the recording has 20",
        ),
    ],
)
def test_check_reports_the_first_difference(recorded, change, line):
    done = run_orvane("replay", "run.mcap", "--check", *change, cwd=recorded)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1] == f"orvane: {line}"


def test_check_reports_a_changed_component_at_the_round_it_differs(recorded):
    (recorded / "doubler.py").write_text(
        DOUBLER.replace(
            'outputs["pair"]',
            'if inputs["count"] == 17:\n        outputs["double"] += 2\n    outputs["pair"]',
        )
    )
    done = run_orvane("replay", "run.mcap", "--replace", "source", "--check", cwd=recorded)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == (
        "orvane: round 17, node 'double', key 'double': recorded 34, now 36"
    )
    (recorded / "doubler.py").write_text(
        DOUBLER.replace('outputs["pair"] =', 'outputs["extra"] = 1\n    outputs["pair"] =')
    )
    done = run_orvane("replay", "run.mcap", "--check", cwd=recorded)
    assert done.stderr.splitlines()[-1] == (
        "orvane: round 1, node 'double', key 'extra': recorded absent, now 1"
    )


def test_the_recording_is_replayed_from_another_folder(recorded, tmp_path_factory):
    # The recording's graph file found its doubler.py next to it.
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    os.replace(recorded / "run.mcap", elsewhere / "run.mcap")
    (recorded / "graph.toml").unlink()
    done = run_orvane("replay", "run.mcap", "--check", cwd=elsewhere)
    assert done.returncode == 0, done.stderr


def test_record_nodes_records_only_those(recorded):
    done = run_orvane(
        "run", "graph.toml", "--record", "some.mcap", "--record-nodes", "double", cwd=recorded
    )
    assert done.returncode == 0, done.stderr
    summary = summarize(str(recorded / "some.mcap"))
    assert summary.nodes == ["double"] and {c.topic for c in summary.channels} == {"double"}
    done = run_orvane("replay", "some.mcap", "--replace", "source", cwd=recorded)
    assert done.returncode == 2
    assert "--replace: 'source' not recorded in some.mcap (recorded: double)" in done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["--record-nodes", "sorce"], "--record-nodes: 'sorce' names no node of graph.toml"),
        (["--record-nodes", "source"], "--record-nodes needs --record FILE.mcap"),
        (["--record", "no/such/folder/x.mcap"], "--record no/such/folder/x.mcap: cannot write"),
    ],
)
def test_record_usage_errors(recorded, args, message):
    if "--record" not in args and "sorce" in args[1]:
        args = ["--record", "x.mcap", *args]
    done = run_orvane("run", "graph.toml", *args, cwd=recorded)
    assert done.returncode == 2
    assert message in done.stderr


UNPICKLABLE = """
import threading

def reset(runtime, cfg, inputs, state, outputs):
    state["n"] = 0

def step(inputs, state, outputs):
    state["n"] += 1
    outputs["n"] = state["n"]
    if state["n"] == 3:
        outputs["lock"] = threading.Lock()

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""


def test_a_value_that_cannot_be_pickled_is_named(folder):
    (folder / "locker.py").write_text(UNPICKLABLE)
    write_graph(folder, counter(rounds=10), {"name": "locker", "component": "locker"})
    done = run_orvane("run", "graph.toml", "--record", "run.mcap", cwd=folder)
    assert done.returncode == 1
    last = done.stderr.splitlines()[-1]
    assert last.startswith(
        "orvane: --record run.mcap: round 3, node 'locker', key 'lock':"
        " cannot record <unlocked _thread.lock"
    ), last
    assert "no JSON value and cannot be pickled (TypeError:" in last
    # The rounds before are a complete, readable recording.
    summary = summarize(str(folder / "run.mcap"))
    assert (summary.rounds, summary.is_complete) == (2, True)


LONG = """
import time

def reset(runtime, cfg, inputs, state, outputs):
    state["n"] = 0

def step(inputs, state, outputs):
    state["n"] += 1
    outputs["n"] = state["n"]
    outputs["text"] = "x" * 200
    if state["n"] % 1000 == 0:
        print(state["n"], flush=True)

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""


def test_a_recording_killed_with_sigkill_is_read_to_its_last_complete_chunk(folder):
    (folder / "long.py").write_text(LONG)
    write_graph(folder, {"name": "long", "component": "long"})
    proc = subprocess.Popen(
        [*ORVANE, "run", "graph.toml", "--record", "run.mcap", "--quiet"],
        cwd=folder,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        # Past several chunks (a chunk is about a megabyte of messages).
        for line in proc.stdout:
            if int(line) >= 30000:
                break
        proc.send_signal(signal.SIGKILL)
        proc.wait(10)
    finally:
        reap(proc)
    summary = summarize(str(folder / "run.mcap"))
    assert not summary.is_complete and summary.truncation is not None
    assert summary.rounds >= 5000 and summary.first_round == 1
    with open_recording(str(folder / "run.mcap")) as reading:
        numbers = [r.number for r in reading.rounds()]
        assert reading.truncation is not None
    assert numbers == list(range(1, summary.rounds + 1))
    done = run_orvane("inspect", "run.mcap", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert f"{summary.rounds} rounds could be read" in done.stdout
    # A replay of what could be read: every round it holds.
    done = run_orvane("replay", "run.mcap", "--check", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert f"orvane: rounds 1 to {summary.rounds} match the recording" in done.stderr


def test_speed_one_keeps_the_recorded_pace(folder):
    write_graph(folder, counter(rounds=6))
    done = run_orvane("run", "graph.toml", "--record", "run.mcap", "--delay", "0.2", cwd=folder)
    assert done.returncode == 0, done.stderr
    timings = {}
    for speed in ("0", "1"):
        start = time.monotonic()
        done = run_orvane("replay", "run.mcap", "--speed", speed, "--check", cwd=folder)
        timings[speed] = time.monotonic() - start
        assert done.returncode == 0, done.stderr
    # Five gaps of 0.2 s recorded: about a second at speed 1, generous bounds.
    assert timings["1"] - timings["0"] > 0.6, timings


def test_not_a_recording(folder):
    (folder / "junk.mcap").write_bytes(b"not an mcap file at all")
    done = run_orvane("replay", "junk.mcap", cwd=folder)
    assert done.returncode == 2
    assert "junk.mcap: no MCAP file" in done.stderr
