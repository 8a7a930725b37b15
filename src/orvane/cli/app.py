"""
The ``orvane`` command's entry point: the parser (the command's options
and help, then one sub-parser per verb), ``main``, and ``VERBS``, the
registry of the verbs.

Each verb is a module of ``orvane.cli.verbs``; what a verb does is its
own. The process's signals around the whole command are
``orvane.cli.ownership``'s.

"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Sequence

import orvane
from orvane.cli.ownership import _hold, command
from orvane.cli.status import EPILOG
from orvane.cli.verbs import Verb, check, graph, inspect, listing, new, replay, run, sweep

#: The verbs, in the order the help lists them.
VERBS: tuple[Verb, ...] = (run, check, graph, sweep, replay, inspect, listing, new)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvane",
        description="Check, run and draw a graph described in a TOML file.\n"
        "The file format: python -m pydoc orvane.graphfile, or the README.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {orvane.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for verb in VERBS:
        verb.add_parser(commands)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """
    Run the ``orvane`` command with the arguments ``argv`` (default: the
    process's); return the exit status.

    The command is its process's: from this call on to the process's end
    it holds SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 (see ``command``), so
    that no ``kill`` it says how to send ends it by the signal's default
    action.

    """
    return command("orvane", lambda: _main(argv))


def _main(argv: Sequence[str] | None) -> int:
    args = _parser().parse_args(argv)
    _hold.quiet = getattr(args, "quiet", False)
    execute: Callable[[argparse.Namespace], int] = args.execute
    return execute(args)
