"""
``orvane new component NAME`` and ``orvane new graph NAME [--component
MODULE]``: files to start from, written into the current folder.

A component is ``NAME.py`` (a docstring, a declared ``CONFIG``, the three
functions, typed) and its test ``test_NAME.py``, which runs it through
the ``orvane_component`` fixture of ``orvane.testing``. A graph is
``NAME.toml``: a counter as its source, then the component given (none:
the counter feeds the printer directly), then the printer. Nothing is
overwritten: where one of the files exists, nothing is written (status 2).

"""

from __future__ import annotations

import argparse
import os
import re

from orvane.cli.recordings import say
from orvane.cli.status import STATUS_INVALID

COMPONENT = '''"""
{name}: writes the "count" it reads times its factor, as "value".

Reads ``inputs["count"]`` (0 where there is none) every round and
writes ``outputs["value"]``. Configuration: ``factor`` (see ``CONFIG``).

"""

from collections.abc import Mapping, MutableMapping
from typing import Any

from orvane.config import Option, Schema

CONFIG: Schema = {{
    "factor": Option(int, 2, "what the count is multiplied by"),
}}


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Mapping[str, Any],
    state: MutableMapping[str, Any],
    outputs: MutableMapping[str, Any],
) -> None:
    """Start again: the configuration into the state."""
    state["factor"] = cfg["factor"]


def step(
    inputs: Mapping[str, Any],
    state: MutableMapping[str, Any],
    outputs: MutableMapping[str, Any],
) -> None:
    """One round: the count read, the value written."""
    outputs["value"] = inputs.get("count", 0) * state["factor"]


def finalize(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Mapping[str, Any],
    state: MutableMapping[str, Any],
    outputs: MutableMapping[str, Any],
) -> None:
    """The end of the run: nothing to release."""
'''

TEST = '''"""Tests of the component {name}, run as a node by orvane.testing."""

from orvane.testing import ComponentRunner

import {name} as component


def test_each_count_is_multiplied(orvane_component: ComponentRunner) -> None:
    counts = [{{"count": 1}}, {{"count": 2}}]
    result = orvane_component(component, {{"factor": 3}}, inputs=counts)
    assert [outputs["value"] for outputs in result.outputs] == [3, 6]


def test_the_factor_defaults_to_2(orvane_component: ComponentRunner) -> None:
    result = orvane_component(component, inputs=[{{"count": 5}}])
    assert result.outputs == [{{"value": 10}}]
'''

GRAPH_HEAD = """# {name}.toml: {what}; run it with `orvane run {name}.toml`.

[[node]]
name = "source"
component = "counter"   # writes {{"count": n}}; ends the graph at round 10
cfg = {{ rounds = 10 }}
"""

GRAPH_MIDDLE = """
[[node]]
name = "{node}"
component = "{component}"
inputs = "source"
"""

GRAPH_TAIL = """
[[node]]
name = "printer"
component = "printer"   # prints its inputs every round
inputs = "{feeding}"
"""


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = commands.add_parser(
        "new",
        help="write a component or a graph file to start from",
        description="Write into the current folder a component (NAME.py and its test,"
        " test_NAME.py) or a graph file (NAME.toml: a counter, the component given,"
        " the printer). An existing file is never overwritten: status 2, nothing written.",
    )
    kinds = parser.add_subparsers(dest="kind", metavar="{component,graph}", required=True)
    component = kinds.add_parser("component", help="NAME.py and test_NAME.py")
    component.add_argument("name", metavar="NAME", help="the module's name (an identifier)")
    graph = kinds.add_parser("graph", help="NAME.toml")
    graph.add_argument("name", metavar="NAME", help="the graph file's name, without .toml")
    graph.add_argument(
        "--component",
        metavar="MODULE",
        help="the component between the counter and the printer"
        " (an import path or a registered name; none: the counter feeds the printer)",
    )
    parser.set_defaults(execute=execute)


def execute(args: argparse.Namespace) -> int:
    name: str = args.name
    if args.kind == "component":
        if not name.isidentifier():
            say(f"new: {name!r} is no module name (letters, digits and _, not first a digit)")
            return STATUS_INVALID
        files = {
            f"{name}.py": COMPONENT.format(name=name),
            f"test_{name}.py": TEST.format(name=name),
        }
    else:
        if name.endswith(".toml"):
            name = name[: -len(".toml")]
        files = {f"{name}.toml": _graph(name, args.component)}
    existing = [path for path in files if os.path.lexists(path)]
    if existing:
        say(f"new: {existing[0]} exists; nothing written")
        return STATUS_INVALID
    for path, text in files.items():
        try:
            with open(path, "x", encoding="utf-8") as file:
                file.write(text)
        except OSError as exc:
            say(f"new: cannot write {path}: {exc.strerror or exc}")
            return STATUS_INVALID
        print(f"wrote {path}")
    return 0


def _graph(name: str, component: str | None) -> str:
    if component is None:
        return GRAPH_HEAD.format(
            name=name, what="a counter feeding the printer"
        ) + GRAPH_TAIL.format(feeding="source")
    node = re.split(r"[.:]", component)[-1] or "component"
    if node in ("source", "printer"):
        node += "_node"
    what = f"a counter feeding {component}, the printer printing what it writes"
    return (
        GRAPH_HEAD.format(name=name, what=what)
        + GRAPH_MIDDLE.format(node=node, component=component.replace('"', '\\"'))
        + GRAPH_TAIL.format(feeding=node)
    )
