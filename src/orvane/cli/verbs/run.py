"""
``orvane run GRAPH.toml``: the verb's parser and options, and the verb
itself, which hands the checked graph to ``orvane.cli.session``.

The option parsers ``parse_count`` and ``parse_seconds`` are shared
with the demo, which has options of its own.

"""

from __future__ import annotations

import argparse
import math
import sys
import threading

from orvane.cli.logs import LEVELS
from orvane.cli.recordings import add_record_options, run_recorded
from orvane.cli.session import run_graph
from orvane.cli.status import EPILOG_RUN, STATUS_INVALID
from orvane.cli.timing import FORMATS, TimingOptions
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
    add_timing_options(parser)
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


def parse_rounds(text: str) -> tuple[int, int]:
    first, sep, last = text.partition(":")
    try:
        if not sep:
            raise ValueError
        a = int(first) if first.strip() else 0
        b = int(last) if last.strip() else -1
    except ValueError:
        a = b = -2
    if a < 0 or b < -1 or (b >= 0 and b < a):
        raise argparse.ArgumentTypeError(
            f"expected A:B, rounds A to B (whole numbers, A <= B; A: or :B open), not {text!r}"
        )
    return (a, b)


def add_timing_options(parser: argparse.ArgumentParser) -> None:
    """The options that time a run: statistics, the trace, the live view."""
    parser.add_argument(
        "--stats",
        action="store_true",
        help="time every operation of every node and print statistics at the end"
        " (standard error): calls, total, mean, p50, p99, max, sorted by total",
    )
    parser.add_argument(
        "--stats-format",
        choices=FORMATS,
        metavar="{" + ",".join(FORMATS) + "}",
        help="the form of the statistics (default: table; implies --stats)",
    )
    parser.add_argument(
        "--stats-file",
        metavar="FILE",
        help="write the statistics to FILE instead of standard error (implies --stats)",
    )
    parser.add_argument(
        "--stats-top",
        type=parse_count,
        metavar="N",
        help="only the N rows with the largest total (implies --stats)",
    )
    parser.add_argument(
        "--trace",
        metavar="FILE",
        help="write the run's timeline to FILE as it goes, in the Trace Event"
        " Format (JSON, for trace viewers such as Perfetto)",
    )
    parser.add_argument(
        "--trace-rounds",
        type=parse_rounds,
        metavar="A:B",
        help="trace only rounds A to B, both included (needs --trace)",
    )
    parser.add_argument(
        "--top",
        action="store_true",
        help="on a terminal, show the slowest nodes of the last second under the status line",
    )


def timing_options(args: argparse.Namespace) -> TimingOptions | None:
    """What the run times; None where the options are at odds (said on stderr)."""
    if args.trace_rounds is not None and args.trace is None:
        sys.stderr.write("orvane run: error: --trace-rounds needs --trace\n")
        return None
    stats = bool(
        args.stats
        or args.stats_format is not None
        or args.stats_file is not None
        or args.stats_top is not None
    )
    return TimingOptions(
        stats=stats,
        stats_format=args.stats_format or "table",
        stats_file=args.stats_file,
        stats_top=args.stats_top,
        trace=args.trace,
        trace_rounds=args.trace_rounds or (0, -1),
        top=args.top,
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
    timing = timing_options(args)
    if timing is None:
        return STATUS_INVALID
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
            timing=timing,
            log_level=args.log_level,
            log_file=args.log_file,
            finalize_on_error=args.finalize_on_error,
            full_traceback=args.traceback == "full",
            observers=observers,
        ),
    )
