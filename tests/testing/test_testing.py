"""orvane.testing and its fixtures: components and graph files run as a test runs them,
the package's own components among them."""

import json
import signal
import subprocess
import sys
import textwrap
import types

import pytest
from lines import run_orvane

import orvane.signal
from orvane.components import InputError
from orvane.graphfile import GraphFileError
from orvane.lib.test import counter
from orvane.lib.test.native import echosink
from orvane.testing import recorded_inputs, run_component

DOUBLER = """
from orvane.config import Option

CONFIG = {{"factor": Option(int, 2, "what the count is multiplied by")}}

def reset(runtime, cfg, inputs, state, outputs):
    state["factor"] = cfg["factor"]

def step(inputs, state, outputs):
    outputs["double"] = inputs["count"] * state["factor"] + {offset}

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""

GRAPH = """
[[node]]
name = "source"
component = "counter"
cfg = { rounds = 4 }

[[node]]
name = "double"
component = "doubler"
inputs = "source"
"""


def failing_at(round_failing):
    def step(inputs, state, outputs):
        state["n"] = state.get("n", 0) + 1
        if state["n"] == round_failing:
            raise ZeroDivisionError("no")

    def nothing(runtime, cfg, inputs, state, outputs):
        pass

    return types.SimpleNamespace(__name__="fails", reset=nothing, step=step, finalize=nothing)


@pytest.mark.parametrize(
    ("component", "cfg", "rounds", "counts", "last_signals"),
    [
        (counter, {}, 3, [1, 2, 3], ()),
        ("counter", {"rounds": 2}, 5, [1, 2], (orvane.signal.exit_ok,)),  # it ends the run
        ("orvane.lib.test.counter", {"key": "n"}, 1, [1], ()),
    ],
)
def test_the_counter_round_by_round(orvane_component, component, cfg, rounds, counts, last_signals):
    result = orvane_component(component, cfg, rounds=rounds)
    key = cfg.get("key", "count")
    assert [outputs[key] for outputs in result.outputs] == counts
    assert [r.number for r in result.rounds] == list(range(1, len(counts) + 1))
    assert result.signals[-1] == last_signals
    assert result.signal is orvane.signal.exit_ok
    assert result.state["count"] == len(counts)


def test_each_round_reads_its_own_inputs_and_keeps_its_own_outputs(orvane_component, tmp_path):
    result = orvane_component(
        "orvane.components.jsonl_writer",
        {"path": str(tmp_path / "out.jsonl")},
        inputs=[{"a": 1}, {"a": [2]}, {"b": "x"}],
    )
    lines = (tmp_path / "out.jsonl").read_text().splitlines()
    assert [json.loads(line) for line in lines] == [{"a": 1}, {"a": [2]}, {"b": "x"}]
    assert len(result.rounds) == 3


def test_the_printer_prints_every_round(orvane_component, tmp_path):
    out = tmp_path / "printed.txt"
    orvane_component(echosink, {"output": str(out)}, inputs=[{"count": 1}, {"count": 2}])
    assert out.read_text().splitlines() == ["{'count': 1}", "{'count': 2}"]


def test_a_reader_as_a_source_ends_the_run_after_its_last_record(orvane_component, tmp_path):
    (tmp_path / "in.csv").write_text("x,y\n1,2\n3,4\n")
    result = orvane_component("csv_reader", {"path": str(tmp_path / "in.csv")}, rounds=10)
    assert [dict(o) for o in result.outputs] == [{"x": "1", "y": "2"}, {"x": "3", "y": "4"}]


@pytest.mark.parametrize(
    ("component", "cfg", "fault"),
    [
        (counter, {"roundz": 1}, "run_component: node 'node', key 'cfg.roundz': unknown key;"),
        (counter, {"rounds": "3"}, "run_component: node 'node', key 'cfg.rounds':"),
        ("no_such_module_here", {}, "no module named 'no_such_module_here'"),
        (types.SimpleNamespace(step=print), {}, "is no component: it lacks callable reset"),
    ],
)
def test_faults_are_the_graph_files_own(orvane_component, component, cfg, fault):
    with pytest.raises(GraphFileError) as caught:
        orvane_component(component, cfg, rounds=1)
    assert fault in str(caught.value)


def test_a_failing_step_carries_the_nodes_note(orvane_component):
    with pytest.raises(ZeroDivisionError) as caught:
        orvane_component(failing_at(3), rounds=5, name="x")
    assert "node 'x' (types.SimpleNamespace), step, round 3" in caught.value.__notes__


def test_bad_input_is_the_components_named_error(orvane_component, tmp_path):
    (tmp_path / "in.jsonl").write_text('{"a": 1}\n{oops\n')
    with pytest.raises(InputError, match="in.jsonl:2"):
        orvane_component("jsonl_reader", {"path": str(tmp_path / "in.jsonl")}, rounds=3)


@pytest.mark.parametrize(
    ("inputs", "rounds", "text"),
    [(None, None, "needs rounds=N"), ([{}], 2, "inputs for only 1"), ([], 0, "1 or more")],
)
def test_rounds_the_inputs_cannot_cover(inputs, rounds, text):
    with pytest.raises(ValueError, match=text):
        run_component(counter, inputs=inputs, rounds=rounds)


def test_a_run_puts_the_signal_set_up_back():
    handlers = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGUSR1, signal.SIGINT)}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    with pytest.raises(ZeroDivisionError):
        run_component(failing_at(1), rounds=2)
    run_component(counter, rounds=2)
    assert {s: signal.getsignal(s) for s in handlers} == handlers
    assert signal.pthread_sigmask(signal.SIG_BLOCK, ()) == mask


@pytest.mark.parametrize(
    ("overrides", "doubles"),
    [((), [2, 4, 6, 8]), ({"double.factor": 10}, [10, 20, 30, 40]), (["double.factor=3"], [3, 6])],
)
def test_a_graph_file_round_by_round(orvane_graph, overrides, doubles):
    orvane_graph.write("doubler.py", DOUBLER.format(offset=0))
    path = orvane_graph.write("graph.toml", GRAPH)
    result = orvane_graph(path, rounds=2 if isinstance(overrides, list) else None, set=overrides)
    assert result.nodes == ("source", "double")
    assert [o["double"] for o in result.outputs("double")] == doubles
    assert [o["count"] for o in result.outputs("source")] == list(range(1, len(doubles) + 1))
    assert result.signal is orvane.signal.exit_ok


def test_two_graphs_with_a_component_module_of_one_name_each_get_their_own(tmp_path):
    from orvane.testing import run_graph

    found = []
    for offset in (0, 100):
        folder = tmp_path / str(offset)
        folder.mkdir()
        (folder / "doubler.py").write_text(DOUBLER.format(offset=offset))
        (folder / "graph.toml").write_text(GRAPH)
        path_before = list(sys.path)
        found.append(run_graph(folder / "graph.toml").outputs("double")[0]["double"])
        assert sys.path == path_before and "doubler" not in sys.modules
    assert found == [2, 102]


@pytest.mark.parametrize(
    ("text", "fault"),
    [
        (GRAPH.replace('"doubler"', '"dubler"'), "no module named 'dubler'"),
        (GRAPH + "\n[[node]]\nname = 1\n", "node #3, key 'name'"),
        (GRAPH.replace("rounds = 4", 'rounds = "4"'), "key 'cfg.rounds'"),
    ],
)
def test_a_graph_file_that_cannot_run(orvane_graph, text, fault):
    orvane_graph.write("doubler.py", DOUBLER.format(offset=0))
    with pytest.raises(GraphFileError, match=fault):
        orvane_graph(orvane_graph.write("graph.toml", text))


def test_a_recorded_source_feeds_the_component_under_test(orvane_component, tmp_path):
    pytest.importorskip("mcap")
    (tmp_path / "doubler.py").write_text(DOUBLER.format(offset=0))
    (tmp_path / "graph.toml").write_text(GRAPH)
    done = run_orvane("run", "graph.toml", "--record", "run.mcap", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    inputs = recorded_inputs(tmp_path / "run.mcap", "source")
    assert inputs == [{"count": n} for n in (1, 2, 3, 4)]
    sys.path.insert(0, str(tmp_path))
    try:
        import doubler
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("doubler", None)
    result = orvane_component(doubler, {"factor": 5}, inputs=inputs)
    assert [o["double"] for o in result.outputs] == [5, 10, 15, 20]
    with pytest.raises(Exception, match="no recorded node 'nope'"):
        recorded_inputs(tmp_path / "run.mcap", "nope")


def test_the_plugin_fails_a_test_that_leaves_a_handler_behind(tmp_path):
    (tmp_path / "test_left.py").write_text(
        textwrap.dedent(
            """
            import signal

            def test_leaves_one(orvane_component):
                signal.signal(signal.SIGUSR1, lambda *a: None)

            def test_leaves_none(orvane_component):
                assert signal.getsignal(signal.SIGUSR1) is signal.SIG_DFL
            """
        )
    )
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_left.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1, done.stdout
    assert "the handler of SIGUSR1 (put back)" in done.stdout
    assert "2 passed, 1 error" in done.stdout.splitlines()[-1]
