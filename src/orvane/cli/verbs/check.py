"""
``orvane check GRAPH.toml``: the verb's parser, and the verb itself,
which checks the file and prints the graph as a table on standard
output, running nothing.

The checks are ``orvane.graphfile``'s.

"""

from __future__ import annotations

import argparse
import sys

from orvane import graphfile
from orvane.cli.status import STATUS_BROKEN_PIPE, STATUS_INVALID
from orvane.cli.streams import _silence_stdout
from orvane.cli.verbs import load_graph


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    check = commands.add_parser(
        "check",
        help="check a graph file and print its nodes",
        description="Check a graph file (its keys, names, inputs and components)"
        " without running anything, and print the graph as a table."
        " Exit status 0 for a file that can be run, 2 otherwise.",
    )
    check.add_argument("graph", metavar="GRAPH.toml", help="the graph file")
    check.set_defaults(execute=execute)


def execute(args: argparse.Namespace) -> int:
    graph = load_graph(args.graph)
    if graph is None:
        return STATUS_INVALID
    try:
        _print_table(graph)
        if sys.stdout is not None:
            sys.stdout.flush()
    except BrokenPipeError:
        # orvane check ... | head: the reader has had enough.
        _silence_stdout()
        return STATUS_BROKEN_PIPE
    return 0


def _print_table(graph: graphfile.Graph) -> None:
    rows = [("name", "component", "inputs")]
    rows += [(spec.name, spec.component_path, spec.inputs or "-") for spec in graph.nodes]
    widths = [max(len(row[i]) for row in rows) for i in range(2)]
    for name, component, inputs in rows:
        print(f"{name:<{widths[0]}}  {component:<{widths[1]}}  {inputs}")
