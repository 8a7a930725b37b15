"""`orvane check`: a graph file checked and printed as a table, and the
faults of one that cannot be run."""

import subprocess

import pytest
from lines import ORVANE, run_orvane
from support import counter, graph_text, printer, probe, write_graph

# Checking a file.


def test_check_prints_the_graph_as_a_table_and_runs_nothing(folder):
    log = folder / "log"
    path = write_graph(folder, counter(rounds=1), printer("out.txt"), probe("p", log))
    done = run_orvane("check", path, cwd=folder)
    assert done.returncode == 0, done.stderr
    assert [line.split() for line in done.stdout.splitlines()] == [
        ["name", "component", "inputs"],
        ["source", "orvane.lib.test.counter", "-"],
        ["printer", "orvane.lib.test.native.echosink", "source"],
        ["p", "probe", "-"],
    ]
    assert not log.exists() and not (folder / "out.txt").exists()


GOOD = {"name": "good", "component": "probe", "cfg": {"log": "LOG"}}

# (what is wrong, the file's text, the node and the key the message names)
INVALID = [
    ("toml syntax", graph_text(GOOD) + '[[node]]\nname = "a\n', None, None),
    ("no node", "", "top level", "node"),
    ("node not a table array", "node = 3\n", "top level", "node"),
    ("unknown top-level key", "colour = 1\n" + graph_text(GOOD), "top level", "colour"),
    ("unknown node key", graph_text({**GOOD, "output": "x"}), "node 'good'", "output"),
    ("missing name", graph_text(GOOD, {"component": "probe"}), "node #2", "name"),
    ("missing component", graph_text(GOOD, {"name": "lone"}), "node 'lone'", "component"),
    ("empty name", graph_text({"name": "", "component": "probe"}, GOOD), "node #1", "name"),
    ("name not a string", 'node = [{ name = 1, component = "probe" }]\n', "node #1", "name"),
    ("duplicate name", graph_text(GOOD, GOOD), "node 'good' (#2)", "name"),
    ("inputs naming no node", graph_text({**GOOD, "inputs": "nobody"}), "node 'good'", "inputs"),
    ("cfg not a table", graph_text({**GOOD, "cfg": 3}), "node 'good'", "cfg"),
    (
        "component not a path",
        graph_text({**GOOD, "component": "probe:"}),
        "node 'good'",
        "component",
    ),
    (
        "component not importable",
        graph_text({**GOOD, "component": "no_such.module"}),
        "node 'good'",
        "component",
    ),
    (
        "attribute missing",
        graph_text({**GOOD, "component": "probe:nothing"}),
        "node 'good'",
        "component",
    ),
    (
        "no step function",
        graph_text({**GOOD, "component": "orvane.signal"}),
        "node 'good'",
        "component",
    ),
    ("broken module", graph_text({**GOOD, "component": "broken"}), "node 'good'", "component"),
    ("module that exits", graph_text({**GOOD, "component": "exiter"}), "node 'good'", "component"),
    (
        "a class",
        graph_text({**GOOD, "component": "exiter_class:Component"}),
        "node 'good'",
        "component",
    ),
]


@pytest.mark.parametrize("command", ["run", "check"])
@pytest.mark.parametrize("what, text, node, key", INVALID, ids=[case[0] for case in INVALID])
def test_an_invalid_file_ends_with_status_2_naming_file_node_and_key(
    folder, command, what, text, node, key
):
    log = folder / "log"
    (folder / "broken.py").write_text(f"open({str(log)!r}, 'a').write('imported\\n')\n1 / 0\n")
    (folder / "exiter.py").write_text("import sys\nsys.exit(0)\n")
    (folder / "exiter_class.py").write_text(
        "class Component:\n"
        + "".join(f"    def {op}(self, *args): pass\n" for op in ("reset", "step", "finalize"))
    )
    # Where the file has a valid node, whatever is wrong, it is not reset.
    text = text.replace("LOG", str(log))
    path = folder / "bad graph.toml"
    path.write_text(text)
    done = run_orvane(command, path, cwd=folder)
    assert done.returncode == 2, done.stderr
    assert done.stdout == "" and "Traceback" not in done.stderr.splitlines()[0]
    first = done.stderr.splitlines()[0]
    assert first.startswith(f"{path}: ")
    if node is None:
        assert "not valid TOML" in first and "line 6" in first
    else:
        assert f"{path}: {node}, key {key!r}: " in done.stderr
    # Nothing reset; a module imported at most once.
    assert (log.read_text() if log.exists() else "") in ("", "imported\n")


def test_a_missing_file_ends_with_status_2(folder):
    done = run_orvane("run", folder / "nothing.toml", cwd=folder)
    assert done.returncode == 2
    assert (
        done.stderr
        == f"{folder / 'nothing.toml'}: cannot read the file: No such file or directory\n"
    )


def test_a_reader_that_stops_reading_the_table_ends_check_quietly(folder):
    nodes = [{"name": f"n{i}", "component": "orvane.lib.test.counter"} for i in range(3000)]
    path = write_graph(folder, *nodes)
    proc = subprocess.Popen(
        [*ORVANE, "check", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder
    )
    assert proc.stdout.readline().split() == [b"name", b"component", b"inputs"]
    proc.stdout.close()  # as `| head -1` does
    _, err = proc.communicate(timeout=30)
    assert (proc.returncode, err) == (141, b"")
