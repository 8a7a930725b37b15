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
