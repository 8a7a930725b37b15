"""
Pictures of a graph: a loaded graph file (``orvane.graphfile.Graph``) as
Graphviz's DOT or as a Mermaid flowchart, the texts ``orvane graph``
prints.

Both draw the same picture. The nodes stand top to bottom in step
order, each labelled with its name and its component. Every input is an
edge from the node it reads to the node reading it: plain for a node
read whole (``inputs = "source"``), labelled for a named input as
``orvane check`` writes it (``raw=camera``, ``count=source.count``). An
edge from a node that steps later in the round, or from the node
itself, carries last round's data and is dashed.

Names may hold anything TOML allows: the nodes are known to the
pictures by their place (``n1``, ``n2``, ...), never by their names, and
every label is escaped for the format, a character that cannot be
printed shown as its escape (``\\n``). Nothing here imports or calls a
component.

"""

from __future__ import annotations

import dataclasses

from orvane.graphfile import Graph, NodeSpec

__all__ = ["Edge", "edges", "dot", "mermaid"]

# Mermaid: the characters a label keeps as they are, beside letters and
# digits (of any script); every other one is written as its code, #NN;.
_MERMAID_PLAIN = frozenset(" _-.,:/=+*@!?'")


@dataclasses.dataclass(frozen=True)
class Edge:
    """
    One input of the graph: the places in step order (from 0) of the node
    read and of the node reading it; its label (None for a node read
    whole, unnamed); whether it carries last round's data.

    """

    source: int
    target: int
    label: str | None
    is_last_round: bool


def edges(graph: Graph) -> list[Edge]:
    """The graph's inputs as edges, in the order of the nodes reading them."""
    place = {spec.name: n for n, spec in enumerate(graph.nodes)}
    found = []
    for target, spec in enumerate(graph.nodes):
        if spec.inputs is None:
            continue
        if isinstance(spec.inputs, str):
            wires: list[tuple[str, str | None]] = [(spec.inputs, None)]
        else:
            wires = [
                (source, f"{name}={source if key is None else f'{source}.{key}'}")
                for name, (source, key) in spec.inputs.items()
            ]
        for source_name, label in wires:
            source = place[source_name]
            found.append(Edge(source, target, label, source >= target))
    return found


def dot(graph: Graph) -> str:
    """The graph in Graphviz's DOT language (``dot -Tsvg`` draws it)."""
    lines = [
        "digraph orvane {",
        "    // Nodes top to bottom in step order; a dashed edge carries last round's data.",
        '    graph [rankdir=TB, nodesep=0.4, ranksep=0.45, fontname="Helvetica"];',
        '    node [shape=box, style="rounded", fontname="Helvetica", fontsize=12];',
        '    edge [fontname="Helvetica", fontsize=10];',
    ]
    for n, spec in enumerate(graph.nodes):
        lines.append(f"    n{n + 1} [label=<{_dot_node_label(spec)}>];")
    all_edges = edges(graph)
    for edge in all_edges:
        attributes = []
        if edge.label is not None:
            attributes.append(f"label=<{_html(edge.label)}>")
        if edge.is_last_round:
            # Not a rank constraint: the step order alone places the nodes.
            attributes += ["style=dashed", "constraint=false"]
        attributes_text = f" [{', '.join(attributes)}]" if attributes else ""
        lines.append(f"    n{edge.source + 1} -> n{edge.target + 1}{attributes_text};")
    for source, target in _order_links(graph, all_edges):
        lines.append(f"    n{source + 1} -> n{target + 1} [style=invis];")
    lines.append("}")
    return "\n".join(lines) + "\n"


def mermaid(graph: Graph) -> str:
    """The graph as a Mermaid flowchart."""
    lines = [
        "flowchart TD",
        "    %% Nodes top to bottom in step order; a dashed edge carries last round's data.",
    ]
    for n, spec in enumerate(graph.nodes):
        label = f"{_mermaid(_shown(spec.name))}<br/>{_mermaid(_shown(spec.component_path))}"
        lines.append(f'    n{n + 1}["{label}"]')
    all_edges = edges(graph)
    for edge in all_edges:
        arrow = "-.->" if edge.is_last_round else "-->"
        label = "" if edge.label is None else f'|"{_mermaid(_shown(edge.label))}"|'
        lines.append(f"    n{edge.source + 1} {arrow}{label} n{edge.target + 1}")
    for source, target in _order_links(graph, all_edges):
        lines.append(f"    n{source + 1} ~~~ n{target + 1}")
    return "\n".join(lines) + "\n"


def _order_links(graph: Graph, all_edges: list[Edge]) -> list[tuple[int, int]]:
    # The invisible links that keep the nodes in step order: one from each
    # node to the next, where no input already joins them.
    joined = {(edge.source, edge.target) for edge in all_edges}
    return [(n, n + 1) for n in range(len(graph.nodes) - 1) if (n, n + 1) not in joined]


def _shown(text: str) -> str:
    # A character that cannot be printed (a newline, a control character)
    # as its escape, so that every label is one line of visible text.
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode() for c in text)


def _html(text: str) -> str:
    # Text for one of Graphviz's HTML-like labels.
    text = _shown(text)
    for char, entity in (("&", "&amp;"), ("<", "&lt;"), (">", "&gt;"), ('"', "&quot;")):
        text = text.replace(char, entity)
    return text


def _dot_node_label(spec: NodeSpec) -> str:
    return (
        f'<b>{_html(spec.name)}</b><br/><font point-size="10">{_html(spec.component_path)}</font>'
    )


def _mermaid(text: str) -> str:
    # Text for a quoted Mermaid label: letters, digits and a few marks as
    # they are, every other character as its code (#34; for a quote).
    return "".join(c if c.isalnum() or c in _MERMAID_PLAIN else f"#{ord(c)};" for c in text)
