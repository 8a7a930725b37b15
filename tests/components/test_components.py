"""The package of components: every one listed and declared, and graph
files of them run by the command, ending by every road."""

import csv
import importlib
import json
import pathlib
import pkgutil
import signal
import subprocess
import time

import pytest
from lines import ORVANE, Lines, reap, run_orvane
from support import write_graph

import orvane.components
from orvane import config

ROOT = pathlib.Path(__file__).resolve().parents[2]
SHIPPED = [
    f"orvane.components.{info.name}"
    for info in pkgutil.iter_modules(orvane.components.__path__)
    if not info.name.startswith("_")
]
LISTED = [*SHIPPED, "orvane.lib.test.native.echosink", "orvane.lib.test.counter"]


@pytest.mark.parametrize("name", LISTED)
def test_every_component_is_listed_declared_and_documented(name):
    module = importlib.import_module(name)
    config.check_schema(module.CONFIG)
    assert f"``{name}``" in orvane.components.__doc__
    page = (ROOT / "docs" / "components.md").read_text()
    assert f"`{name}`" in page
    for key in module.CONFIG:
        assert f"`{key}`" in page, (name, key)


def node(name, component, inputs=None, **cfg):
    table = {"name": name, "component": f"orvane.components.{component}", "cfg": cfg}
    if inputs:
        table["inputs"] = inputs
    return table


def test_jsonl_to_csv_and_back_through_the_command(tmp_path):
    records = [{"t": 1, "v": "a,b"}, {"t": 2, "v": 'say "hi"'}, {"t": 3, "v": "ü"}]
    (tmp_path / "in.jsonl").write_text("".join(json.dumps(r) + "\n" for r in records))
    first = write_graph(
        tmp_path,
        node("read", "jsonl_reader", path="in.jsonl"),
        node("write", "csv_writer", "read", path="out/mid.csv"),
        name="first.toml",
    )
    second = write_graph(
        tmp_path,
        node("read", "csv_reader", path="out/mid.csv"),
        node("write", "jsonl_writer", "read", path="out/back.jsonl", keys=["v", "t"]),
        name="second.toml",
    )
    for graph, rounds in ((first, 3), (second, 3)):
        done = run_orvane("run", graph, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert f"ended with orvane.signal.exit_ok after {rounds} rounds" in done.stderr
    with open(tmp_path / "out/mid.csv", newline="") as file:
        assert list(csv.reader(file)) == [["t", "v"], ["1", "a,b"], ["2", 'say "hi"'], ["3", "ü"]]
    back = [json.loads(line) for line in (tmp_path / "out/back.jsonl").read_text().splitlines()]
    assert back == [{"v": r["v"], "t": str(r["t"])} for r in records]  # CSV keeps text


def test_a_malformed_file_ends_the_command_with_the_place(tmp_path):
    (tmp_path / "in.jsonl").write_text('{"a": 1}\n{"a": }\n')
    graph = write_graph(
        tmp_path,
        node("read", "jsonl_reader", path="in.jsonl"),
        node("write", "jsonl_writer", "read", path="out.jsonl"),
    )
    done = run_orvane("run", graph, cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert "orvane: node 'read' (orvane.components.jsonl_reader), step, round 2" in lines
    assert "orvane.components.InputError: in.jsonl:2:7: not valid JSON: Expecting value" in lines
    assert (tmp_path / "out.jsonl").read_text() == '{"a": 1}\n'


@pytest.mark.parametrize(
    "cfg, fault",
    [
        ({}, ("node 'rate'", "'cfg.hz'", "missing: required")),
        ({"hz": 5, "hertz": 5}, ("'cfg.hertz'", "unknown key", "'hz'")),
        ({"hz": "fast"}, ("'cfg.hz'", "must be float or int")),
    ],
)
def test_check_refuses_a_bad_configuration(tmp_path, cfg, fault):
    graph = write_graph(
        tmp_path, {"name": "rate", "component": "orvane.components.rate", "cfg": cfg}
    )
    done = run_orvane("check", graph, cwd=tmp_path)
    assert done.returncode == 2
    for text in fault:
        assert text in done.stderr, done.stderr


BOOM = """
def reset(runtime, cfg, inputs, state, outputs):
    pass

def step(inputs, state, outputs):
    if inputs["count"] == 5:
        raise RuntimeError("boom at 5")

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""


@pytest.mark.parametrize(
    "road, status",
    [("raise", 1), (signal.SIGINT, 130), (signal.SIGTERM, 143)],
    ids=["a node raises", "Ctrl-C", "SIGTERM"],
)
def test_the_writers_lose_nothing_however_the_graph_ends(tmp_path, road, status):
    (tmp_path / "boom.py").write_text(BOOM)
    nodes = [
        {"name": "source", "component": "orvane.lib.test.counter"},
        node("jsonl", "jsonl_writer", "source", path="out.jsonl"),
        node("csv", "csv_writer", "source", path="out.csv"),
        node("rate", "rate", hz=50),
    ]
    if road == "raise":
        nodes.append({"name": "boom", "component": "boom", "inputs": "source"})
    graph = write_graph(tmp_path, *nodes)
    proc = subprocess.Popen(
        [*ORVANE, "run", graph],
        cwd=tmp_path,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        messages = Lines(proc.stderr)
        if road != "raise":
            messages.until(r"stop: +kill")
            out = tmp_path / "out.csv"
            while not out.exists() or len(out.read_text().splitlines()) < 4:
                time.sleep(0.02)
            proc.send_signal(road)
        assert proc.wait(timeout=60) == status, messages.rest()
    finally:
        reap(proc)
    counts = [
        json.loads(line)["count"] for line in (tmp_path / "out.jsonl").read_text().splitlines()
    ]
    assert counts == list(range(1, len(counts) + 1))
    with open(tmp_path / "out.csv", newline="") as file:
        rows = list(csv.reader(file))
    assert rows == [["count"]] + [[str(n)] for n in counts]
    if road == "raise":
        assert counts == [1, 2, 3, 4, 5]
