"""The pictures of a graph: DOT that Graphviz draws as meant, Mermaid of
the flowchart's basic form, both whatever the nodes are named."""

import json
import pathlib
import re

import pytest
from support import draw_svg, drawn, needs_dot

from orvane import graphfile, picture
from orvane.picture import Edge

ROOT = pathlib.Path(__file__).resolve().parent.parent
WALKTHROUGH = ROOT / "docs" / "walkthrough" / "graph.toml"
COUNTER = "orvane.lib.test.counter"


def toml_string(text):
    # A JSON string (non-ASCII kept) is a TOML basic string.
    return json.dumps(text, ensure_ascii=False)


def load(tmp_path, *nodes):
    """A graph file of (name, component, inputs) written and loaded without its components."""
    lines = []
    for name, component, inputs in nodes:
        lines += [
            "[[node]]",
            f"name = {toml_string(name)}",
            f"component = {toml_string(component)}",
        ]
        if isinstance(inputs, str):
            lines.append(f"inputs = {toml_string(inputs)}")
        elif inputs is not None:
            wiring = ", ".join(f"{toml_string(k)} = {toml_string(v)}" for k, v in inputs.items())
            lines.append(f"inputs = {{ {wiring} }}")
    path = tmp_path / "graph.toml"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return graphfile.load(path, import_components=False)


# A graph of named inputs: a mixer reading a node whole and an entry of
# another, a later node read (last round's data), a node reading itself.
MIXED = (
    ("source", COUNTER, None),
    ("mix", "mixer", {"count": "source.count", "limit": "knob.value", "raw": "source"}),
    ("knob", "knob", "knob"),
    ("sink", "orvane.lib.test.native.echosink", "mix"),
)
MIXED_EDGES = [
    Edge(0, 1, "count=source.count", False),
    Edge(2, 1, "limit=knob.value", True),
    Edge(0, 1, "raw=source", False),
    Edge(2, 2, None, True),
    Edge(1, 3, None, False),
]


def test_edges_are_the_inputs_labelled_and_last_rounds_marked(tmp_path):
    assert picture.edges(graphfile.load(WALKTHROUGH, import_components=False)) == [
        Edge(0, 1, None, False),
        Edge(1, 2, None, False),
    ]
    assert picture.edges(load(tmp_path, *MIXED)) == MIXED_EDGES


# Mermaid's flowchart in the form these pictures take: the header, then
# node statements, edges (plain or dashed, a quoted label or none) and
# invisible links, each on a line of its own; a label holds no quote,
# and a # only as the start of a character's code.
MERMAID_LINE = re.compile(
    r"    (?:%%[^\n]*"
    r'|n(?P<node>\d+)\["(?P<text>[^"]*)"\]'
    r'|n(?P<source>\d+) (?P<arrow>-->|-\.->)(?:\|"(?P<label>[^"]*)"\|)? n(?P<target>\d+)'
    r"|n(?P<before>\d+) ~~~ n(?P<after>\d+))"
)
MERMAID_TEXT = re.compile(r"(?:[^\"#<>&|`\[\]{}()\n]|#\d+;)*")


def mermaid_decoded(text):
    assert MERMAID_TEXT.fullmatch(text), text
    return re.sub(r"#(\d+);", lambda m: chr(int(m.group(1))), text)


def parse_mermaid(text):
    """The nodes {id: (name, component)} and the edges of a flowchart, its form checked."""
    header, *lines = text.splitlines()
    assert header == "flowchart TD"
    nodes, edges, links = {}, [], []
    for line in lines:
        match = MERMAID_LINE.fullmatch(line)
        assert match, f"not of the flowchart's form: {line!r}"
        if match["node"]:
            name, component = match["text"].split("<br/>")
            nodes[int(match["node"])] = (mermaid_decoded(name), mermaid_decoded(component))
        elif match["source"]:
            source, target = int(match["source"]), int(match["target"])
            assert {source, target} <= nodes.keys(), "an edge before its nodes"
            label = None if match["label"] is None else mermaid_decoded(match["label"])
            edges.append((source, target, label, match["arrow"] == "-.->"))
        elif match["before"]:
            links.append((int(match["before"]), int(match["after"])))
    assert list(nodes) == list(range(1, len(nodes) + 1))
    return nodes, edges, links


def test_mermaid_has_the_flowcharts_form_with_every_node_and_edge(tmp_path):
    graph = load(tmp_path, *MIXED)
    nodes, edges, links = parse_mermaid(picture.mermaid(graph))
    assert nodes == {n + 1: (name, component) for n, (name, component, _) in enumerate(MIXED)}
    assert edges == [(e.source + 1, e.target + 1, e.label, e.is_last_round) for e in MIXED_EDGES]
    # Step order held where no input joins one node to the next.
    assert links == [(2, 3), (3, 4)]


@needs_dot
def test_graphviz_draws_every_node_and_edge_with_last_rounds_dashed(tmp_path):
    nodes, edges = drawn(draw_svg(picture.dot(load(tmp_path, *MIXED))))
    assert {node: texts for node, (texts, _) in nodes.items()} == {
        f"n{n + 1}": [name, component] for n, (name, component, _) in enumerate(MIXED)
    }
    assert sorted(edges, key=str) == sorted(
        [(f"n{e.source + 1}", f"n{e.target + 1}", e.label, e.is_last_round) for e in MIXED_EDGES],
        key=str,
    )


@needs_dot
def test_the_nodes_stand_in_step_order_whatever_the_inputs(tmp_path):
    # Every node reads the one after it: only dashed edges, drawn against
    # the step order, which still places the nodes top to bottom.
    names = ["a", "b", "c", "d"]
    readers = [*names[1:], None]
    graph = load(tmp_path, *[(n, COUNTER, r) for n, r in zip(names, readers, strict=True)])
    nodes, edges = drawn(draw_svg(picture.dot(graph)))
    heights = [nodes[f"n{n + 1}"][1] for n in range(len(names))]
    assert heights == sorted(heights) and len(set(heights)) == len(heights)
    assert all(dashed for *_, dashed in edges) and len(edges) == 3


# (a node's name, as the pictures show it: every character that cannot be
# printed written as its escape)
HOSTILE = [
    ('say "hi"', 'say "hi"'),
    ("two  words ", "two  words "),
    ("cam.left", "cam.left"),
    ("ünïcödé 名前", "ünïcödé 名前"),
    ("party 🎉", "party 🎉"),
    ("end", "end"),
    ("subgraph", "subgraph"),
    ("graph", "graph"),
    ("n1", "n1"),
    ("a-->b", "a-->b"),
    ("x<y>&z", "x<y>&z"),
    ("<br/>", "<br/>"),
    ("<b>bold</b>", "<b>bold</b>"),
    ("back\\slash\\", "back\\slash\\"),
    ("new\nline", "new\\nline"),
    ("tab\there", "tab\\there"),
    ("bell\x07", "bell\\x07"),
    ("\u202eevil", "\\u202eevil"),
    ("#35;", "#35;"),
    ("&amp;", "&amp;"),
    ("`tick` |pipe| [box] {set} (round)", "`tick` |pipe| [box] {set} (round)"),
    ("%% not a comment", "%% not a comment"),
    ("}; digraph x {", "}; digraph x {"),
]


def hostile_graph(tmp_path, name):
    # The name as a node read whole by a later node, and in a named input's
    # name and key; the node reads the later one, a dashed edge.
    return load(
        tmp_path,
        (name, COUNTER, "reader"),
        ("reader", COUNTER, {name: name, "k": f"{name}.{name}"}),
    )


@pytest.mark.parametrize("name, shown", HOSTILE, ids=[repr(name) for name, _ in HOSTILE])
def test_mermaid_keeps_its_form_and_every_name_whatever_it_holds(tmp_path, name, shown):
    nodes, edges, _ = parse_mermaid(picture.mermaid(hostile_graph(tmp_path, name)))
    assert nodes == {1: (shown, COUNTER), 2: ("reader", COUNTER)}
    assert edges == [
        (2, 1, None, True),
        (1, 2, f"{shown}={shown}", False),
        (1, 2, f"k={shown}.{shown}", False),
    ]


@needs_dot
@pytest.mark.parametrize("name, shown", HOSTILE, ids=[repr(name) for name, _ in HOSTILE])
def test_graphviz_draws_every_name_whatever_it_holds(tmp_path, name, shown):
    nodes, edges = drawn(draw_svg(picture.dot(hostile_graph(tmp_path, name))))
    assert {node: texts for node, (texts, _) in nodes.items()} == {
        "n1": [shown, COUNTER],
        "n2": ["reader", COUNTER],
    }
    assert sorted(edges, key=str) == sorted(
        [
            ("n2", "n1", None, True),
            ("n1", "n2", f"{shown}={shown}", False),
            ("n1", "n2", f"k={shown}.{shown}", False),
        ],
        key=str,
    )
