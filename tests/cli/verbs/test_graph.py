"""`orvane graph`: the picture on standard output or in a file, drawn by
Graphviz where asked, the file loaded as `check` loads it (or without
its components), and the README's picture kept current."""

import os
import pathlib
import re
import subprocess
import sys

import pytest
from lines import run_orvane
from support import draw_svg, drawn, graph_text, needs_dot, write_graph

from orvane import graphfile, picture

ROOT = pathlib.Path(__file__).resolve().parents[3]
WALKTHROUGH = ROOT / "docs" / "walkthrough"

# Named inputs, a back edge (knob reads the later sink) and a component
# that does not import: the picture needs none of them.
NAMED = [
    {"name": "source", "component": "orvane.lib.test.counter"},
    {"name": "knob", "component": "not_written_yet", "inputs": "sink"},
    {
        "name": "sink",
        "component": "orvane.lib.test.native.echosink",
        "inputs": {"count": "source.count", "limit": "knob.value"},
    },
]


@needs_dot
def test_the_walkthrough_graph_on_standard_output_as_graphviz_reads_it(tmp_path):
    # Run from elsewhere: the file's own folder is where doubler is found.
    done = run_orvane("graph", WALKTHROUGH / "graph.toml", cwd=tmp_path)
    assert done.returncode == 0 and not done.stderr, done.stderr
    nodes, edges = drawn(draw_svg(done.stdout))
    assert [texts for texts, _ in nodes.values()] == [
        ["source", "orvane.lib.test.counter"],
        ["double", "doubler"],
        ["printer", "orvane.lib.test.native.echosink"],
    ]
    assert edges == [("n1", "n2", None, False), ("n2", "n3", None, False)]
    assert not (tmp_path / "out").exists()


@needs_dot
def test_a_graph_with_named_inputs_and_a_back_edge_drawn_into_svg(folder):
    path = write_graph(folder, *NAMED)
    done = run_orvane("graph", path, "--no-import", "-o", "picture.svg", cwd=folder)
    assert done.returncode == 0 and not done.stderr, done.stderr
    _, edges = drawn((folder / "picture.svg").read_text())
    assert sorted(edges) == [
        ("n1", "n3", "count=source.count", False),
        ("n2", "n3", "limit=knob.value", False),
        ("n3", "n2", None, True),
    ]


MAGIC = {
    "dot": lambda data: data.startswith(b"digraph orvane {"),
    "mermaid": lambda data: data.startswith(b"flowchart TD\n"),
    "svg": lambda data: b"<svg" in data and b"</svg>" in data,
    "png": lambda data: data.startswith(b"\x89PNG\r\n\x1a\n"),
}

# (the options, the file written, what it holds)
OUTPUTS = [
    (["-o", "g.dot"], "g.dot", "dot"),
    (["-o", "g.gv"], "g.gv", "dot"),
    (["-o", "g.MMD"], "g.MMD", "mermaid"),
    (["-o", "g.mermaid"], "g.mermaid", "mermaid"),
    (["-o", "g.txt"], "g.txt", "dot"),
    (["--format", "mermaid", "-o", "g.dot"], "g.dot", "mermaid"),
    (["-o", "g.svg"], "g.svg", "svg"),
    (["--output", "g.png"], "g.png", "png"),
    (["--format", "png", "-o", "picture"], "picture", "png"),
]


@needs_dot
@pytest.mark.parametrize("options, written, form", OUTPUTS, ids=[" ".join(o) for o, *_ in OUTPUTS])
def test_the_output_file_is_of_the_format_given_or_of_its_suffix(folder, options, written, form):
    path = write_graph(folder, *NAMED)
    done = run_orvane("graph", path, "--no-import", *options, cwd=folder)
    assert done.returncode == 0 and not done.stdout and not done.stderr, done.stderr
    assert MAGIC[form]((folder / written).read_bytes())


def test_mermaid_on_standard_output_is_the_pictures_text(folder):
    path = write_graph(folder, *NAMED)
    done = run_orvane("graph", path, "--no-import", "--format", "mermaid", cwd=folder)
    assert done.returncode == 0, done.stderr
    assert done.stdout == picture.mermaid(graphfile.load(path, import_components=False))


@pytest.mark.parametrize("form", ["svg", "png"])
def test_a_drawn_format_without_output_is_a_usage_error(folder, form):
    path = write_graph(folder, *NAMED)
    done = run_orvane("graph", path, "--format", form, cwd=folder)
    assert done.returncode == 2 and not done.stdout
    assert done.stderr == f"orvane graph: error: --format {form} writes a file: give -o OUT\n"


def test_without_graphviz_svg_says_how_to_install_it_and_dot_still_works(folder, tmp_path):
    # A PATH that holds no dot; the command itself runs by its full path.
    empty = tmp_path / "no-programs"
    empty.mkdir()
    path = write_graph(folder, *NAMED)
    env = {**os.environ, "PATH": str(empty)}
    command = [sys.executable, "-m", "orvane", "graph", str(path), "--no-import"]
    done = subprocess.run(
        [*command, "-o", "g.svg"], capture_output=True, text=True, cwd=folder, env=env
    )
    assert done.returncode == 2 and not (folder / "g.svg").exists()
    assert done.stderr.count("\n") == 1
    assert "apt-get install graphviz" in done.stderr
    assert "--format dot and --format mermaid need nothing" in done.stderr
    for form in ("dot", "mermaid"):
        done = subprocess.run(
            [*command, "--format", form], capture_output=True, text=True, cwd=folder, env=env
        )
        assert done.returncode == 0 and done.stdout, done.stderr


def test_components_are_imported_as_check_imports_them_unless_told_not_to(folder):
    path = write_graph(folder, *NAMED)
    done = run_orvane("graph", path, cwd=folder)
    assert done.returncode == 2 and not done.stdout
    assert "node 'knob', key 'component': no module named 'not_written_yet'" in done.stderr
    done = run_orvane("graph", path, "--no-import", cwd=folder)
    assert done.returncode == 0 and done.stdout.startswith("digraph"), done.stderr


BROKEN = [
    ("an input naming no node", [{**NAMED[0], "inputs": "sorce"}], [], "names no node"),
    ("a component that is no path", [{**NAMED[0], "component": "a b"}], [], "no import path"),
    ("--set naming no node", NAMED, ["--set", "nobody.x=1"], "names no node of the file"),
]


@pytest.mark.parametrize("no_import", [[], ["--no-import"]], ids=["imported", "--no-import"])
@pytest.mark.parametrize("what, nodes, options, message", BROKEN, ids=[b[0] for b in BROKEN])
def test_a_faulty_file_draws_nothing_with_or_without_imports(
    folder, what, nodes, options, message, no_import
):
    path = write_graph(folder, *nodes)
    done = run_orvane("graph", path, *options, *no_import, "-o", "g.dot", cwd=folder)
    assert done.returncode == 2 and message in done.stderr
    assert not (folder / "g.dot").exists()


def test_set_is_checked_against_the_components_declaration(folder):
    nodes = [{"name": "source", "component": "orvane.lib.test.counter"}]
    path = write_graph(folder, *nodes)
    done = run_orvane("graph", path, "--set", "source.rouds=5", cwd=folder)
    assert done.returncode == 2
    assert "unknown key 'rouds'; did you mean 'rounds'?" in done.stderr
    assert run_orvane("graph", path, "--set", "source.rounds=5", cwd=folder).returncode == 0


def test_an_output_that_cannot_be_written_is_status_1(folder):
    path = write_graph(folder, *NAMED)
    done = run_orvane("graph", path, "--no-import", "-o", "no/such/folder/g.dot", cwd=folder)
    assert done.returncode == 1
    assert (
        done.stderr
        == "orvane graph: cannot write no/such/folder/g.dot: No such file or directory\n"
    )


@needs_dot
def test_graphviz_failing_is_reported_with_its_message(folder):
    path = write_graph(folder, *NAMED)
    done = run_orvane("graph", path, "--no-import", "-o", "no/such/folder/g.svg", cwd=folder)
    assert done.returncode == 1
    assert done.stderr.startswith(
        "orvane graph: Graphviz's dot could not write no/such/folder/g.svg"
    )
    assert done.stderr.count("\n") == 1


def test_a_closed_pipe_ends_it_quietly(folder):
    nodes = [{"name": f"n{n}", "component": "orvane.lib.test.counter"} for n in range(5000)]
    path = folder / "big.toml"
    path.write_text(graph_text(*nodes))
    proc = subprocess.Popen(
        [sys.executable, "-m", "orvane", "graph", str(path), "--no-import"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        cwd=folder,
    )
    proc.stdout.readline()
    proc.stdout.close()
    assert proc.wait(timeout=60) == 141
    assert proc.stderr.read() == b""
    proc.stderr.close()


# The README's picture.


def readme_block(language, first_line):
    text = (ROOT / "README.md").read_text()
    blocks = re.findall(rf"```{language}\n(.*?)```", text, flags=re.DOTALL)
    found = [block for block in blocks if block.startswith(first_line)]
    assert len(found) == 1, first_line
    return found[0]


@pytest.mark.parametrize(
    "file, language, first_line",
    [("doubler.py", "python", "# doubler.py: "), ("graph.toml", "toml", "# graph.toml: ")],
)
def test_the_walkthrough_files_are_the_readmes_snippets(file, language, first_line):
    assert (WALKTHROUGH / file).read_text() == readme_block(language, first_line)


def test_the_readme_shows_the_walkthrough_picture():
    assert "](docs/walkthrough.svg)" in (ROOT / "README.md").read_text()


def test_the_walkthrough_picture_is_current():
    # The DOT text exactly; of the SVG, what Graphviz drew (the nodes'
    # texts, the edges), which does not vary with Graphviz's version.
    # (Loaded without its components: the test process keeps no doubler.)
    graph = graphfile.load(WALKTHROUGH / "graph.toml", import_components=False)
    assert (ROOT / "docs" / "walkthrough.dot").read_text() == picture.dot(graph), "make docs-graph"
    nodes, edges = drawn((ROOT / "docs" / "walkthrough.svg").read_text())
    assert [texts for texts, _ in nodes.values()] == [
        [spec.name, spec.component_path] for spec in graph.nodes
    ], "make docs-graph"
    assert edges == [
        (f"n{e.source + 1}", f"n{e.target + 1}", e.label, e.is_last_round)
        for e in picture.edges(graph)
    ], "make docs-graph"
