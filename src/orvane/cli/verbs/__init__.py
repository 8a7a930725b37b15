"""
The command's verbs, one module each: ``run`` (``orvane run``) and
``check`` (``orvane check``).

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
from typing import Protocol

from orvane import graphfile
from orvane.cli.streams import report_invalid


class Verb(Protocol):
    """What ``orvane.cli.app`` asks of a verb's module."""

    def add_parser(self, commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
        """Add the verb's parser, its ``execute`` set as a default."""


def load_graph(path: str) -> graphfile.Graph | None:
    """
    The checked graph of the file ``path``; None, its faults written to
    standard error, if it cannot be run.

    """
    try:
        return graphfile.load(path)
    except graphfile.GraphFileError as exc:
        report_invalid(exc)
        return None
