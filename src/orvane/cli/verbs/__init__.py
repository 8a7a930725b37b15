"""
The command's verbs, one module each: ``run``, ``check``, ``graph``,
``sweep``, ``replay``, ``inspect``, ``listing`` (``orvane list``) and
``new``.

A verb's module has ``add_parser(commands)``, which adds the verb's
parser to the command's sub-parsers and sets its ``execute`` default:
``execute(args)`` does the verb and returns the exit status. A new verb
is a module here plus its line in ``orvane.cli.app.VERBS``. What every
verb needs of a graph file is ``load_graph`` below; the parser, the
process and its signals are ``orvane.cli.app``'s and
``orvane.cli.ownership``'s.

"""

from __future__ import annotations

import argparse
from collections.abc import Sequence
from typing import Protocol

from orvane import graphfile
from orvane.cli.streams import report_invalid


class Verb(Protocol):
    """What ``orvane.cli.app`` asks of a verb's module."""

    def add_parser(self, commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
        """Add the verb's parser, its ``execute`` set as a default."""


def parse_override(text: str) -> graphfile.Override:
    """``--set NODE.KEY=VALUE``, for argparse: a usage error where it is malformed."""
    try:
        return graphfile.parse_override(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def add_override_option(parser: argparse.ArgumentParser) -> None:
    """``--set``, which ``run``, ``check`` and ``graph`` share."""
    parser.add_argument(
        "--set",
        dest="overrides",
        action="append",
        default=[],
        type=parse_override,
        metavar="NODE.KEY=VALUE",
        help="set a key of a node's cfg before it is checked (repeatable;"
        " NODE.KEY.SUB=VALUE for a nested table); VALUE in TOML's syntax"
        ' (3, true, "text", [1, 2]), a bare word taken as a string',
    )


def load_graph(
    path: str, overrides: Sequence[graphfile.Override] = (), *, import_components: bool = True
) -> graphfile.Graph | None:
    """
    The checked graph of the file ``path``, ``overrides`` applied; None,
    its faults written to standard error, if it cannot be run (with
    ``import_components`` false: if the file alone is faulty).

    """
    try:
        return graphfile.load(path, overrides, import_components=import_components)
    except graphfile.GraphFileError as exc:
        report_invalid(exc)
        return None
