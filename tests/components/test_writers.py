"""The writers, jsonl_writer and csv_writer: what a round writes, the
header, entries that do not fit, and rows on disk as soon as written."""

import csv
import json
import types

import pytest

import orvane.signal
from orvane.components import csv_writer, jsonl_writer
from orvane.runtime import Node, run


def source(records):
    """A component writing one record a round into its outputs, then ending."""

    def step(inputs, state, outputs):
        outputs.clear()
        outputs.update(records[state["i"]])
        state["i"] += 1
        return (orvane.signal.exit_ok,) if state["i"] == len(records) else ()

    def reset(runtime, cfg, inputs, state, outputs):
        state["i"] = 0

    return types.SimpleNamespace(reset=reset, step=step, finalize=lambda *args: None)


def write_all(component, records, path, **cfg):
    src = Node(source(records))
    return run((src, Node(component, {"path": str(path), **cfg}, inputs=src.outputs, name="out")))


def read_jsonl(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def read_csv(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


RECORDS = [{"a": 1, "b": "x"}, {"b": "y, z", "a": 2.5}, {"a": None}]


@pytest.mark.parametrize(
    "keys, expected",
    [
        (None, RECORDS),
        (["b"], [{"b": "x"}, {"b": "y, z"}, {"b": None}]),
        (["c", "a"], [{"c": None, "a": 1}, {"c": None, "a": 2.5}, {"c": None, "a": None}]),
    ],
)
def test_jsonl_writes_a_line_a_round(tmp_path, keys, expected):
    path = tmp_path / "deep" / "out.jsonl"  # its folder is made
    cfg = {} if keys is None else {"keys": keys}
    write_all(jsonl_writer, RECORDS, path, **cfg)
    assert read_jsonl(path) == expected
    assert list(read_jsonl(path)[0]) == list(expected[0])  # in order


@pytest.mark.parametrize(
    "keys, expected",
    [
        (None, [["a", "b"], ["1", "x"], ["2.5", "y, z"], ["", ""]]),
        (["b"], [["b"], ["x"], ["y, z"], [""]]),
    ],
)
def test_csv_writes_a_header_and_a_row_a_round(tmp_path, keys, expected):
    path = tmp_path / "out.csv"
    cfg = {} if keys is None else {"keys": keys}
    write_all(csv_writer, RECORDS, path, **cfg)
    assert read_csv(path) == expected


def test_csv_refuses_an_entry_outside_its_header_naming_the_node(tmp_path):
    path = tmp_path / "out.csv"
    with pytest.raises(ValueError) as info:
        write_all(csv_writer, [{"a": 1}, {"a": 2, "z": 3}], path)
    assert str(info.value) == (
        f"{path}: entries that are not columns of the file: 'z' (the header, from the"
        " first round: 'a'); give 'keys' to choose the columns"
    )
    assert info.value.__notes__ == ["node 'out' (orvane.components.csv_writer), step, round 2"]
    assert read_csv(path) == [["a"], ["1"]]  # what was written is there


def test_csv_with_keys_writes_its_header_even_with_no_round(tmp_path):
    path = tmp_path / "out.csv"
    node = Node(csv_writer, {"path": str(path), "keys": ["t", "v"]})
    node.reset()
    node.finalize()
    assert read_csv(path) == [["t", "v"]]


@pytest.mark.parametrize("component", [jsonl_writer, csv_writer], ids=["jsonl", "csv"])
def test_every_round_is_on_disk_before_finalize(tmp_path, component):
    # Another reader of the file sees each round as soon as its step ends:
    # a graph that ends without finalizing loses nothing it wrote.
    path = tmp_path / "out.data"
    node = Node(component, {"path": str(path)})
    node.reset()
    for n in range(1, 4):
        node.inputs["n"] = n
        node.step()
        lines = path.read_text().splitlines()
        assert lines[-1] == (json.dumps({"n": n}) if component is jsonl_writer else str(n))
    node.finalize()


@pytest.mark.parametrize("component", [jsonl_writer, csv_writer], ids=["jsonl", "csv"])
def test_every_reset_starts_the_file_again(tmp_path, component):
    path = tmp_path / "out.data"
    path.write_text("old contents\n")
    node = Node(component, {"path": str(path)})
    for n in (1, 2):
        node.reset()
        node.inputs["n"] = n
        node.step()
    node.finalize()
    assert "old" not in path.read_text()
    assert path.read_text().count("\n") == (1 if component is jsonl_writer else 2)


def test_jsonl_names_an_entry_json_cannot_hold(tmp_path):
    path = tmp_path / "out.jsonl"
    with pytest.raises(TypeError, match=r"^.*out.jsonl: the entry 'when' \(object\)") as info:
        write_all(jsonl_writer, [{"when": 1}, {"when": object()}], path)
    assert info.value.__notes__ == ["node 'out' (orvane.components.jsonl_writer), step, round 2"]
    assert read_jsonl(path) == [{"when": 1}]


@pytest.mark.parametrize(
    "cfg, error, text",
    [
        ({"keys": "a"}, TypeError, "'keys' must be a list of strings, not 'a'"),
        ({"keys": ["a", 1]}, TypeError, "'keys' must be a list of strings"),
        ({"keys": ["a", "a"]}, ValueError, "'keys' names an entry twice"),
    ],
)
@pytest.mark.parametrize("component", [jsonl_writer, csv_writer], ids=["jsonl", "csv"])
def test_bad_keys_are_refused_at_reset(tmp_path, component, cfg, error, text):
    node = Node(component, {"path": str(tmp_path / "out"), **cfg})
    with pytest.raises(error, match=text):
        node.reset()


@pytest.mark.parametrize("component", [jsonl_writer, csv_writer], ids=["jsonl", "csv"])
def test_a_file_that_cannot_be_opened_names_the_node(tmp_path, component):
    (tmp_path / "taken").write_text("a file, not a folder")
    node = Node(component, {"path": str(tmp_path / "taken" / "out")}, name="out")
    with pytest.raises(OSError, match="cannot open for writing.*taken/out") as info:
        node.reset()
    assert info.value.__notes__ == [f"node 'out' ({component.__name__}), reset"]
