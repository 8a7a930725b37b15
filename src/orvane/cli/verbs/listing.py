"""
``orvane list``: the components the package and installed packages
register under the entry-point group ``orvane.components``, one a line:
registered name, import path, first line of its docstring.

"""

from __future__ import annotations

import argparse

from orvane.cli.components import listing


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = commands.add_parser(
        "list",
        help="list the registered components",
        description="List the components that the package and installed packages register"
        " (entry-point group orvane.components): the name a graph file may give as its"
        " component, the import path, and the first line of its docstring.",
    )
    parser.set_defaults(execute=execute)


def execute(args: argparse.Namespace) -> int:
    rows = [("name", "import path", "summary"), *listing()]
    widths = [max(len(row[i]) for row in rows) for i in range(2)]
    for row in rows:
        print(f"{row[0]:<{widths[0]}}  {row[1]:<{widths[1]}}  {row[2]}".rstrip())
    return 0
