"""
``orvane sweep GRAPH.toml --set 'NODE.KEY=[...]' ...``: the verb's
parser, and the verb itself, which runs the sweep with ``orvane.sweep``
and writes each finished point's row into the results file
(``orvane.sweep.results``), or as CSV to standard output without
``--out``.

On a terminal a progress bar on standard error (points done, failed,
rate, time left); off one, a last line. Ctrl-C kills the points still
running and keeps every finished one: ``--resume`` goes on from there.

Exit status: 0 when every point ran without an error, 1 when one
failed, 2 for a usage error or a graph file that cannot be run, 130
when interrupted, 143 when stopped by SIGTERM (the points still running
killed in both cases).

"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from typing import IO, Any

from orvane import graphfile
from orvane.cli.ownership import _hold, _Terminated
from orvane.cli.status import STATUS_INTERRUPTED, STATUS_INVALID, STATUS_TERMINATED
from orvane.cli.streams import report_invalid
from orvane.cli.verbs import parse_override
from orvane.cli.verbs.run import parse_seconds


def parse_jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 1, not {text!r}")
    return value


def parse_key(text: str) -> str:
    try:
        path = graphfile.parse_override(f"{text}=0").path
    except ValueError:
        path = ()
    if len(path) < 2:
        raise argparse.ArgumentTypeError(f"expected NODE.KEY, not {text!r}")
    return text.strip()


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    sweep = commands.add_parser(
        "sweep",
        help="run a graph file over a grid of configurations",
        description="Run a graph file once per point of a grid of --set values,"
        " each point in a process of its own, as orvane run --set ... would"
        " run it; write one row per finished point (the swept values, status,"
        " signal, rounds, seconds, error and the --collect entries)."
        " Exit status 0 when no point failed, 1 when one did, 2 for a usage"
        " error or a file that cannot be run, 130 when interrupted.",
    )
    sweep.add_argument("graph", metavar="GRAPH.toml", help="the graph file")
    sweep.add_argument(
        "--set",
        dest="axes",
        action="append",
        default=[],
        type=parse_override,
        metavar="NODE.KEY=[V1, V2, ...]",
        help="the values of a key to sweep, a TOML list (one value: that"
        " value at every point); repeatable: the sweep runs every"
        " combination (--zip: the lists paired in order)",
    )
    sweep.add_argument(
        "--zip", action="store_true", help="pair the lists in order instead of combining them"
    )
    sweep.add_argument(
        "--jobs",
        type=parse_jobs,
        metavar="N",
        help=f"points run at once on this machine (default: its cores, {os.cpu_count()})",
    )
    sweep.add_argument(
        "--out",
        metavar="FILE",
        help="the results file: .csv, .jsonl or .parquet (default: CSV on standard output)",
    )
    sweep.add_argument(
        "--resume",
        action="store_true",
        help="go on with the results file: skip the points it holds, add the others",
    )
    sweep.add_argument(
        "--collect",
        action="append",
        default=[],
        type=parse_key,
        metavar="NODE.KEY",
        help="a column of that entry of that node's outputs at the end of each run (repeatable)",
    )
    sweep.add_argument(
        "--timeout",
        type=parse_seconds,
        metavar="SECONDS",
        help='kill a point still running after SECONDS (a row marked "timed out")',
    )
    sweep.add_argument(
        "--executor",
        choices=("local", "dask"),
        default="local",
        help="where the points run: processes of this machine (default), or"
        " tasks of a Dask cluster (--scheduler; needs orvane[dask])",
    )
    sweep.add_argument(
        "--scheduler", metavar="tcp://HOST:PORT", help="the Dask scheduler, for --executor dask"
    )
    sweep.add_argument(
        "--quiet", action="store_true", help="no progress bar and no last line on standard error"
    )
    sweep.set_defaults(execute=execute)


def _say(text: str) -> None:
    try:
        sys.stderr.write(f"orvane: {text}\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass


def execute(args: argparse.Namespace) -> int:
    from orvane import sweep
    from orvane.sweep import results

    if args.executor == "dask" and not args.scheduler:
        _say("--executor dask needs --scheduler tcp://HOST:PORT")
        return STATUS_INVALID
    if args.resume and not args.out:
        _say("--resume needs --out FILE")
        return STATUS_INVALID
    axes: dict[str, list[Any]] = {}
    for override in args.axes:
        key = override.text.partition("=")[0].strip()
        if key in axes:
            _say(f"--set {key} is given twice")
            return STATUS_INVALID
        value = override.value
        axes[key] = value if isinstance(value, list) else [value]
    keys = tuple(axes)
    columns = (*keys, *sweep.STATUS_COLUMNS, *args.collect)
    writer: results.Writer
    done: list[dict[str, Any]] = []
    try:
        if args.out:
            writer, done = results.open_results(args.out, columns, keys, resume=args.resume)
        else:
            writer = results._Csv(sys.stdout, columns)
            writer.header()
    except (results.ResultsError, OSError, ImportError) as exc:
        _say(str(exc))
        return STATUS_INVALID
    try:
        try:
            plan = sweep.Sweep(
                args.graph,
                axes,
                zip=args.zip,
                collect=args.collect,
                jobs=args.jobs,
                timeout=args.timeout,
                executor=args.executor,
                scheduler=args.scheduler,
                skip=done,
            )
        except graphfile.GraphFileError as exc:
            report_invalid(exc)
            return STATUS_INVALID
        except (ValueError, ImportError) as exc:
            _say(str(exc))
            return STATUS_INVALID
        return _run(plan, writer, args, skipped=len(done))
    finally:
        if args.out:
            writer.close()


def _run(plan: Any, writer: Any, args: argparse.Namespace, *, skipped: int) -> int:
    is_bar = not args.quiet and _is_terminal(sys.stderr)
    progress = _Progress(sys.stderr, plan.total, is_bar=is_bar)
    rows = iter(plan)
    where = f"; --resume --out {args.out} goes on" if args.out else ""
    try:
        # A SIGTERM raises here, as Ctrl-C does: the points still running
        # are killed as the rows' generator closes, the file keeps the rest.
        with _hold.raising():
            for row in rows:
                writer.write(row)
                progress.update(bool(row["error"]))
    except KeyboardInterrupt:
        rows.close()
        progress.end()
        if not args.quiet:
            _say(f"interrupted: {progress.done} of {plan.total} points done{where}")
        return STATUS_INTERRUPTED
    except _Terminated:
        rows.close()
        progress.end()
        if not args.quiet:
            _say(f"stopped by SIGTERM: {progress.done} of {plan.total} points done{where}")
        return STATUS_TERMINATED
    finally:
        rows.close()
    progress.end()
    if not args.quiet:
        also = f" ({skipped} already in {args.out})" if skipped else ""
        where = f"; results in {args.out}" if args.out else ""
        points = "point" if progress.done == 1 else "points"
        _say(f"{progress.done} {points} run{also}, {progress.failed} failed{where}")
    return 1 if progress.failed else 0


def _is_terminal(stream: IO[str] | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (ValueError, OSError):
        return False


class _Progress:
    """The progress bar: points done and failed, rate, time left."""

    WIDTH = 24
    EVERY = 0.1

    def __init__(self, stream: IO[str], total: int, *, is_bar: bool) -> None:
        self.stream = stream
        self.total = total
        self.is_bar = is_bar
        self.done = 0
        self.failed = 0
        self.started = time.monotonic()
        self.drawn = 0.0
        if is_bar:
            self.draw()

    def update(self, failed: bool) -> None:
        self.done += 1
        self.failed += failed
        now = time.monotonic()
        if self.is_bar and (now - self.drawn >= self.EVERY or self.done == self.total):
            self.draw()

    def line(self) -> str:
        elapsed = time.monotonic() - self.started
        share = self.done / self.total if self.total else 1.0
        full = int(share * self.WIDTH)
        bar = "#" * full + "-" * (self.WIDTH - full)
        rate = self.done / elapsed if elapsed > 0 else 0.0
        if self.done and self.done < self.total:
            left = _clock((self.total - self.done) / rate)
        elif self.done >= self.total:
            left = "0:00"
        else:
            left = "?"
        return (
            f"[{bar}] {self.done}/{self.total} done, {self.failed} failed,"
            f" {rate:.1f}/s, {left} left"
        )

    def draw(self) -> None:
        self.drawn = time.monotonic()
        try:
            self.stream.write("\r\x1b[K" + self.line())
            self.stream.flush()
        except (OSError, ValueError):
            self.is_bar = False

    def end(self) -> None:
        if self.is_bar:
            self.draw()
            try:
                self.stream.write("\n")
                self.stream.flush()
            except (OSError, ValueError):
                pass
            self.is_bar = False


def _clock(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "?"
    minutes, secs = divmod(int(seconds + 0.5), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"
