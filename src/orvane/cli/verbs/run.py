"""
``orvane run GRAPH.toml``: the verb's parser and options, and the verb
itself, which hands the checked graph to ``orvane.cli.session``.

The option parsers ``parse_count`` and ``parse_seconds`` are shared
with the demo, which has options of its own.

"""

from __future__ import annotations

import argparse
import math
import threading

from orvane.cli.logs import LEVELS
from orvane.cli.recordings import add_record_options, run_recorded
from orvane.cli.session import run_graph
from orvane.cli.status import EPILOG_RUN, STATUS_INVALID
from orvane.cli.verbs import add_override_option, load_graph


def parse_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, not {text!r}")
    return value


def parse_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"expected a finite number of seconds >= 0, not {text!r}")
    if value > threading.TIMEOUT_MAX:
        # The longest wait the interpreter can make.
        raise argparse.ArgumentTypeError(
            f"expected at most {int(threading.TIMEOUT_MAX)} seconds, not {text!r}"
        )
    return value


def parse_level(text: str) -> str:
    level = text.upper()
    if level not in LEVELS:
        raise argparse.ArgumentTypeError(f"expected one of {', '.join(LEVELS)}, not {text!r}")
    return level


def add_run_options(parser: argparse.ArgumentParser) -> None:
    """
    The options of ``orvane run``. (The demo has options of its own,
    with its own defaults; it shares only their parsers.)

    """
    parser.add_argument("--paused", action="store_true", help="pause before the first round")
    parser.add_argument(
        "--max-rounds",
        type=parse_count,
        metavar="N",
        help="end the graph after N rounds in all, resets included (0:"
        " after the reset pass), as a node returning exit_ok would:"
        " the round completes, every node is finalized, exit status 0",
    )
    parser.add_argument(
        "--delay",
        type=parse_seconds,
        default=0.0,
        metavar="SECONDS",
        help="wait SECONDS after every round, and flush standard"
        " output, to watch a graph or pause it by hand"
        " (default: 0)",
    )
    parser.add_argument(
        "--quiet",
        action="store_true",
        help="say nothing on standard error: no status line, no messages, no log"
        " records (the keys still work)",
    )
    parser.add_argument(
        "--stats",
        action="store_true",
        help="time every operation of every node and print a table at the end (standard error)",
    )
    # Logging: the orvane logger, every node's logger under it.
    parser.add_argument(
        "--log-level",
        type=parse_level,
        default="WARNING",
        metavar="LEVEL",
        help="the least level of the log records shown, of the package's and of every"
        " node's logger (orvane.node.NAME): DEBUG, INFO, WARNING, ERROR or CRITICAL"
        " (default: WARNING)",
    )
    parser.add_argument(
        "--log-file",
        metavar="FILE",
        help="append the log records to FILE too (with --quiet, only there)",
    )
    # When a node fails.
    parser.add_argument(
        "--traceback",
        choices=("short", "full"),
        default="short",
        help="short (the default): a failure's traceback shows the components'"
        " code only; full: every frame, the runtime's and the command's included",
    )
    parser.add_argument(
        "--no-finalize-on-error",
        dest="finalize_on_error",
        action="store_false",
        help="when a node raises or Ctrl-C interrupts, finalize no node (by default"
        " every node that was reset is finalized)",
    )


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    run = commands.add_parser(
        "run",
        help="run a graph file",
        description="Run a graph file until its nodes end it.",
        epilog=EPILOG_RUN,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    run.add_argument("graph", metavar="GRAPH.toml", help="the graph file")
    add_override_option(run)
    add_run_options(run)
    add_record_options(run)
    run.set_defaults(execute=execute)


def execute(args: argparse.Namespace) -> int:
    graph = load_graph(args.graph, args.overrides)
    if graph is None:
        return STATUS_INVALID
    return run_recorded(
        args,
        graph,
        lambda observers: run_graph(
            graph,
            prog="orvane",
            paused=args.paused,
            max_rounds=args.max_rounds,
            delay=args.delay,
            quiet=args.quiet,
            stats=args.stats,
            log_level=args.log_level,
            log_file=args.log_file,
            finalize_on_error=args.finalize_on_error,
            full_traceback=args.traceback == "full",
            observers=observers,
        ),
    )
