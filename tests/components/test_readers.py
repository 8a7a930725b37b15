"""The readers, jsonl_reader and csv_reader: one record a round from a
real file, the end of the file, loops, and malformed files."""

import json
import os
import threading
import types

import pytest

import orvane.signal
from orvane.components import InputError, csv_reader, jsonl_reader
from orvane.lib.test import counter
from orvane.runtime import Node, run


def collector(seen):
    """A component that notes what its inputs hold at each step."""
    return types.SimpleNamespace(
        reset=lambda *args: None,
        step=lambda inputs, state, outputs: seen.append(dict(inputs)),
        finalize=lambda *args: None,
    )


def read_all(component, path, **cfg):
    reader = Node(component, {"path": str(path), **cfg}, name="read")
    seen = []
    result = run((reader, Node(collector(seen), inputs=reader.outputs)))
    return result, seen


def test_jsonl_records_one_a_round_replacing_the_last(tmp_path):
    path = tmp_path / "in.jsonl"
    path.write_text('{"a": 1, "b": [1, 2]}\n\n   \n{"c": "é"}\n{"a": null}')  # no final newline
    result, seen = read_all(jsonl_reader, path)
    assert result is orvane.signal.exit_ok
    assert seen == [{"a": 1, "b": [1, 2]}, {"c": "é"}, {"a": None}]


def test_csv_rows_one_a_round_under_the_header(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text('x,y\n1,"two, too"\n\n3,"multi\nline"\n5,\n', newline="")
    result, seen = read_all(csv_reader, path)
    assert result is orvane.signal.exit_ok
    assert seen == [
        {"x": "1", "y": "two, too"},
        {"x": "3", "y": "multi\nline"},
        {"x": "5", "y": ""},
    ]


@pytest.mark.parametrize(
    "component, text",
    [
        (jsonl_reader, '{"n": 1}\n{"n": 2}\n'),
        (csv_reader, "n\n1\n2\n"),
    ],
    ids=["jsonl", "csv"],
)
def test_loop_starts_again_after_the_last(tmp_path, component, text):
    path = tmp_path / "in.data"
    path.write_text(text)
    reader = Node(component, {"path": str(path), "loop": True})
    seen = []
    run((Node(counter, {"rounds": 5}), reader, Node(collector(seen), inputs=reader.outputs)))
    assert [str(record["n"]) for record in seen] == ["1", "2", "1", "2", "1"]


@pytest.mark.parametrize("component", [jsonl_reader, csv_reader], ids=["jsonl", "csv"])
@pytest.mark.parametrize("text", ["", "\n\n"], ids=["empty", "blank"])
def test_a_file_with_no_record_ends_at_reset_or_refuses_to_loop(tmp_path, component, text):
    path = tmp_path / "in.data"
    path.write_text(text)
    result, seen = read_all(component, path)
    assert result is orvane.signal.exit_ok and seen == []
    with pytest.raises(InputError, match="no (record|row) to read again and again"):
        read_all(component, path, loop=True)


def test_a_csv_header_alone_holds_no_row(tmp_path):
    path = tmp_path / "in.csv"
    path.write_text("a,b\n")
    assert read_all(csv_reader, path) == (orvane.signal.exit_ok, [])


@pytest.mark.parametrize(
    "component, text, where, fault",
    [
        (jsonl_reader, '{"a": 1}\n\n{"a": 2,, }\n', ":3:9: ", "not valid JSON: Expecting"),
        (jsonl_reader, '{"a": 1}\n{"a": 1\n', ":2:8: ", "not valid JSON: Expecting ',' delimiter"),
        (jsonl_reader, "[1, 2]\n", ":1:1: ", "a record must be a JSON object, not an array"),
        (jsonl_reader, '"text"\n', ":1:1: ", "a record must be a JSON object, not a string"),
        (jsonl_reader, b'{"a": 1}\n{"a": "\xff"}\n', ":2:8: ", "not UTF-8 text"),
        (csv_reader, 'a,b\n1,2\n"x\ny",2,3\n', ":3: ", "3 fields where the header has 2 fields"),
        (csv_reader, "a,b\n1\n", ":2: ", "1 field where the header has 2 fields"),
        (csv_reader, "a,a\n1,2\n", ":1: ", "the header names the column 'a' twice"),
        (csv_reader, "a,\n1,2\n", ":1: ", "a column has no name"),
        (csv_reader, b"a\n\xfe\n", ":2:1: ", "not UTF-8 text"),
    ],
)
def test_malformed_input_names_the_node_and_the_place(tmp_path, component, text, where, fault):
    path = tmp_path / "bad.data"
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)
    with pytest.raises(InputError) as info:
        read_all(component, path)
    # The message names the place; the node's note names the node, once.
    message = str(info.value)
    assert message.startswith(f"{path}{where}"), message
    assert fault in message
    assert "node " not in message
    assert info.value.__notes__[0].startswith(f"node 'read' ({component.__name__}), ")
    assert info.value.path == str(path)
    assert info.value.line == int(where.split(":")[1])


@pytest.mark.parametrize("component", [jsonl_reader, csv_reader], ids=["jsonl", "csv"])
def test_a_missing_file_names_the_node(tmp_path, component):
    path = tmp_path / "missing.data"
    with pytest.raises(FileNotFoundError, match="cannot open for reading.*missing.data") as info:
        read_all(component, path)
    assert info.value.__notes__ == [f"node 'read' ({component.__name__}), reset, round 0"]


@pytest.mark.parametrize(
    "component, lines",
    [
        (jsonl_reader, ['{"n": 1}\n', '{"n": 2}\n', '{"n": 3}\n']),
        (csv_reader, ["n\n", "1\n", "2\n", "3\n"]),
    ],
    ids=["jsonl", "csv"],
)
def test_the_file_is_read_as_it_comes_not_whole(tmp_path, component, lines):
    # A pipe of which only the first records are written: the reader gives
    # them while the rest has not been written yet.
    path = tmp_path / "pipe"
    os.mkfifo(path)
    *head, last = lines
    go_on = threading.Event()

    def write():
        with open(path, "w") as pipe:
            pipe.writelines(head)
            pipe.flush()
            go_on.wait(30)
            pipe.write(last)

    writer = threading.Thread(target=write)
    writer.start()
    try:
        reader = Node(component, {"path": str(path)})
        assert reader.reset() == ()
        assert reader.step() == ()
        assert str(reader.outputs["n"]) == "1"
        go_on.set()
        assert reader.step() == ()
        assert reader.step() == (orvane.signal.exit_ok,)
        assert str(reader.outputs["n"]) == "3"
        reader.finalize()
    finally:
        go_on.set()
        writer.join()


def test_the_previous_record_is_cleared_but_other_entries_stay(tmp_path):
    path = tmp_path / "in.jsonl"
    path.write_text(json.dumps({"a": 1, "b": 2}) + "\n" + json.dumps({"c": 3}) + "\n")
    reader = Node(jsonl_reader, {"path": str(path)})
    reader.reset()
    reader.outputs["mine"] = "kept"
    reader.step()
    reader.step()
    assert dict(reader.outputs) == {"mine": "kept", "c": 3}
