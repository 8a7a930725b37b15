"""
The demo: the shipped example graph ``counter.toml`` (a counter
feeding a printer), run as ``orvane run`` runs a graph file.

``python -m orvane.demo`` prints the counter's outputs once a round,
a tenth of a second apart, until the counter ends the graph with
``orvane.signal.exit_ok`` after 20 rounds. ``--delay 1`` slows it
down enough to pause, single-step and release it by hand: on a
terminal with the keys space, ``s`` and ``q``, anywhere with the
``kill`` commands it prints on standard error, which also reports
pauses, single steps and how the run ended; standard output carries
only the data. ``--help`` lists the options and the exit statuses
(those of ``orvane run``).

"""

import argparse
import dataclasses
import os
import sys
from collections.abc import Sequence

from orvane import cli, graphfile
from orvane.cli.ownership import _hold

_PROG = "python -m orvane.demo"

#: The demo's graph file, shipped with the package.
GRAPH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "examples", "counter.toml")


def _parse(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=_PROG,
        description="Run the example graph (a counter feeding a printer) that"
        " can be paused,\nsingle-stepped and stopped with keys or"
        f" kill. The graph file:\n{GRAPH}",
        epilog=cli.EPILOG_WITHOUT_LIMIT,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "--rounds",
        type=cli.parse_count,
        default=20,
        metavar="N",
        help="the counter ends the graph after N rounds (default: 20)",
    )
    parser.add_argument(
        "--delay",
        type=cli.parse_seconds,
        default=0.1,
        metavar="SECONDS",
        help="wait between rounds (default: 0.1; 1 leaves time to pause and step by hand)",
    )
    parser.add_argument(
        "--output",
        default="stdout",
        metavar="OUTPUT",
        help='where the printer writes: "stdout" (default), "stderr" or a file path',
    )
    parser.add_argument("--pretty", action="store_true", help="pretty-print the data")
    parser.add_argument("--paused", action="store_true", help="pause before the first round")
    parser.add_argument("--quiet", action="store_true", help="say nothing on standard error")
    parser.add_argument(
        "--stats", action="store_true", help="print a table of the nodes' timings at the end"
    )
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    """
    Run the demo graph with the command-line arguments ``argv``; return
    the exit status. Like ``orvane``, the demo holds its process's
    SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 from this call on
    (``orvane.cli.command``).

    """
    return cli.command("orvane.demo", lambda: _main(argv))


def _main(argv: Sequence[str] | None) -> int:
    args = _parse(argv)
    _hold.quiet = args.quiet
    try:
        graph = graphfile.load(GRAPH)
    except graphfile.GraphFileError as exc:
        cli.report_invalid(exc)
        return cli.STATUS_INVALID
    cfgs = {
        "counter": {"rounds": args.rounds},
        "printer": {"output": args.output, "pretty": args.pretty},
    }
    graph = dataclasses.replace(
        graph,
        nodes=tuple(
            dataclasses.replace(spec, cfg={**spec.cfg, **cfgs.get(spec.name, {})})
            for spec in graph.nodes
        ),
    )
    return cli.run_graph(
        graph,
        prog="orvane.demo",
        paused=args.paused,
        delay=args.delay,
        quiet=args.quiet,
        stats=args.stats,
    )


if __name__ == "__main__":
    sys.exit(main())
