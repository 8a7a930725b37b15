"""`orvane run`: a graph file run end to end, as the README and the shipped examples show it."""

import os
import re
import sys

import pytest
from lines import ORVANE, data, run_orvane
from support import counter, printer, write_graph

import orvane
import orvane.runtime
import orvane.signal


def console_script():
    path = os.path.join(os.path.dirname(sys.executable), "orvane")
    return [path] if os.path.exists(path) else None


@pytest.mark.parametrize("command", ["module", "script"])
def test_runs_the_package_components_from_a_file(folder, command):
    command = ORVANE if command == "module" else console_script()
    if command is None:
        pytest.skip("no orvane console script next to this interpreter")
    path = write_graph(folder, counter(rounds=3), printer("out/counts.txt"))
    done = run_orvane("run", path, cwd=folder, command=command)
    assert done.returncode == 0, done.stderr
    assert (folder / "out" / "counts.txt").read_text() == "".join(data(n) + "\n" for n in (1, 2, 3))
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1] == (
        "orvane: the graph ended with orvane.signal.exit_ok after 3 rounds"
    )
    assert "kill -USR1 " in done.stderr


# The README's walk-through, as a newcomer would follow it.

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "README.md")


def readme_block(lang, first_line):
    """The README's code block in `lang` that starts with `first_line`."""
    with open(README, encoding="utf-8") as file:
        text = file.read()
    for block in re.findall(rf"```{lang}\n(.*?)```", text, re.S):
        if block.startswith(first_line):
            return block
    raise AssertionError(f"no {lang} block starting {first_line!r} in the README")


@pytest.mark.skipif(not os.path.exists(README), reason="no README next to the tests")
def test_the_readme_walk_through_works_as_shown(tmp_path):
    (tmp_path / "doubler.py").write_text(readme_block("python", "# doubler.py"))
    graph = readme_block("toml", "# graph.toml")
    (tmp_path / "graph.toml").write_text(graph)
    session = readme_block("console", "$ orvane check graph.toml")
    shown = {}
    for part in re.split(r"^\$ ", session, flags=re.M)[1:]:
        command, _, output = part.partition("\n")
        shown[command] = output.splitlines()

    done = run_orvane("check", "graph.toml", cwd=tmp_path)
    assert (done.returncode, done.stdout.splitlines()) == (0, shown["orvane check graph.toml"])
    done = run_orvane("run", "graph.toml", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == shown["orvane run graph.toml"][-1]
    assert (tmp_path / "out" / "doubled.txt").read_text().splitlines() == shown[
        "cat out/doubled.txt"
    ]

    (tmp_path / "graph.toml").write_text(graph.replace('inputs = "source"', 'inputs = "sorce"'))
    done = run_orvane("check", "graph.toml", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [readme_block("text", "graph.toml: ").strip()]


EXAMPLES = os.path.join(os.path.dirname(orvane.runtime.__file__), "examples")


@pytest.mark.parametrize("name", sorted(os.listdir(EXAMPLES)))
def test_every_shipped_example_runs(tmp_path, name):
    done = run_orvane("run", "--max-rounds", 3, os.path.join(EXAMPLES, name), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "after 3 rounds" in done.stderr.splitlines()[-1]


# Named inputs and --set through the command.

READER = """
def reset(runtime, cfg, inputs, state, outputs):
    pass

def step(inputs, state, outputs):
    outputs["line"] = (inputs["count"], inputs.get("late"), inputs["limits"])

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""


def fan_in_graph(folder, count="source.count"):
    (folder / "reader.py").write_text(READER)
    return write_graph(
        folder,
        counter(rounds=3),
        {
            "name": "reader",
            "component": "reader",
            "inputs": {"count": count, "late": "after.n", "limits": "knob"},
        },
        {
            "name": "printer",
            "component": "orvane.lib.test.native.echosink",
            "cfg": {"output": "out/lines.txt"},
            "inputs": {"line": "reader.line"},
        },
        {"name": "after", "component": "orvane.lib.test.counter", "cfg": {"key": "n"}},
        {"name": "knob", "component": "reader_knob"},
    )


def test_named_inputs_fan_in_with_a_later_node_a_round_late_and_set_nested(folder):
    (folder / "reader_knob.py").write_text(
        "def reset(runtime, cfg, inputs, state, outputs):\n"
        "    outputs.update(cfg)\n"
        "step = finalize = lambda *args: None\n"
    )
    path = fan_in_graph(folder)
    done = run_orvane(
        "run",
        path,
        "--quiet",
        "--set",
        "knob.limits.high=9",
        "--set",
        "knob.mode=fast",
        cwd=folder,
    )
    assert done.returncode == 0, done.stderr
    hi = {"limits": {"high": 9}, "mode": "fast"}
    assert (folder / "out/lines.txt").read_text().splitlines() == [
        repr({"line": (1, None, hi)}),
        repr({"line": (2, 1, hi)}),
        repr({"line": (3, 2, hi)}),
    ]


def test_an_input_not_written_ends_the_run_with_the_wiring_named(folder):
    (folder / "reader_knob.py").write_text("reset = step = finalize = lambda *args: None\n")
    done = run_orvane("run", fan_in_graph(folder, count="source.total"), "--quiet", cwd=folder)
    assert done.returncode == 1
    assert (
        "KeyError: \"input 'count' of node 'reader' reads 'source.total',"
        " which 'source' has not written\"" in done.stderr
    )


# Log records: the orvane logger and every node's under it.

TALKER = """
import logging

def reset(runtime, cfg, inputs, state, outputs):
    pass

def step(inputs, state, outputs):
    log = logging.getLogger("orvane.node.talker")
    log.debug("a debug record")
    log.warning("a warning record")

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""

WARNING = "WARNING orvane.node.talker: a warning record"
DEBUG = "DEBUG orvane.node.talker: a debug record"


@pytest.mark.parametrize(
    "options, on_stderr, in_file",
    [
        ((), [WARNING], None),
        (("--log-level", "debug"), [DEBUG, WARNING], None),
        (("--log-level", "ERROR"), [], None),
        (("--log-file", "run.log"), [WARNING], [WARNING]),
        (("--quiet",), [], None),
        (("--quiet", "--log-file", "run.log", "--log-level", "DEBUG"), [], [DEBUG, WARNING]),
    ],
)
def test_log_records_go_where_the_options_say(folder, options, on_stderr, in_file):
    (folder / "talker.py").write_text(TALKER)
    path = write_graph(folder, {"name": "talker", "component": "talker"})
    done = run_orvane("run", "--max-rounds", 1, *options, path, cwd=folder)
    assert done.returncode == 0, done.stderr
    records = [line for line in done.stderr.splitlines() if "orvane.node." in line]
    assert records == on_stderr
    if in_file is None:
        assert not (folder / "run.log").exists()
    else:
        logged = (folder / "run.log").read_text().splitlines()
        # Each record with its time first.
        assert [line.split(" ", 2)[2] for line in logged] == in_file, logged


@pytest.mark.parametrize(
    "options, message",
    [
        (("--log-level", "LOUD"), "--log-level: expected one of DEBUG, INFO"),
        (("--log-file", "no/such/folder/run.log"), "--log-file no/such/folder/run.log: "),
    ],
)
def test_log_options_that_cannot_be_used_end_with_2(folder, options, message):
    path = write_graph(folder, counter(rounds=1), printer("out.txt"))
    done = run_orvane("run", *options, path, cwd=folder)
    assert done.returncode == 2
    assert message in done.stderr
    assert not (folder / "out.txt").exists()
