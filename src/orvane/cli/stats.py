"""
``--stats``: the statistics of a run's node operations, written at its
end as a table, JSON or CSV (``--stats-format``), to standard error or
a file (``--stats-file``), sorted by total time, optionally only the
``--stats-top N`` rows with the largest total.

Every row is one node and one operation: calls, total, mean, p50, p99
and maximum (the percentiles from the recorder's bounded histogram, to
within an eighth of their power of two). One more row, the runtime's
own share, is the run's wall time less the nodes' total. The JSON form
is described by ``docs/stats.schema.json``.

"""

from __future__ import annotations

import csv
import io
import json
import time
from typing import TYPE_CHECKING, Any

from orvane.cli.terminal import _rounds

if TYPE_CHECKING:
    from orvane.cli.session import _Session
    from orvane.cli.timing import _Timing

#: The version of the JSON form: changed only where a reader must change.
STATS_VERSION = 1
RUNTIME = "(runtime)"


def _collect(timing: _Timing, session: _Session) -> dict[str, Any]:
    """The statistics as the JSON form has them."""
    ended = session.ended if session.ended is not None else time.monotonic()
    started = session.started if session.started is not None else ended
    wall = max(ended - started, 1e-9)
    rows: list[dict[str, Any]] = []
    nodes_total = 0
    for index, op, calls, total, p50, p99, peak in timing.recorder.summary():
        nodes_total += total
        rows.append(
            {
                "node": timing.names[index],
                "operation": op,
                "calls": calls,
                "total_s": total / 1e9,
                "mean_us": total / calls / 1e3 if calls else None,
                "p50_us": p50 / 1e3 if calls else None,
                "p99_us": p99 / 1e3 if calls else None,
                "max_us": peak / 1e3 if calls else None,
                "share": total / 1e9 / wall,
            }
        )
    rows.sort(key=lambda row: row["total_s"], reverse=True)
    count = len(rows)
    top = timing.options.stats_top
    if top is not None:
        rows = rows[:top]
    runtime = max(wall - nodes_total / 1e9, 0.0)
    return {
        "version": STATS_VERSION,
        "graph": str(session.graph_path) if session.graph_path is not None else None,
        "rounds": session.count,
        "wall_s": wall,
        "nodes_s": nodes_total / 1e9,
        "rows": rows,
        "rows_omitted": count - len(rows),
        "runtime": {"total_s": runtime, "share": runtime / wall},
    }


def _cell(value: float | None, digits: int = 2) -> str:
    return "-" if value is None else f"{value:.{digits}f}"


def format_table(stats: dict[str, Any], prog: str) -> str:
    head = (
        "node",
        "operation",
        "calls",
        "total s",
        "mean us",
        "p50 us",
        "p99 us",
        "max us",
        "share",
    )
    rows = [head]
    for row in stats["rows"]:
        rows.append(
            (
                row["node"],
                row["operation"],
                str(row["calls"]),
                f"{row['total_s']:.6f}",
                _cell(row["mean_us"]),
                _cell(row["p50_us"]),
                _cell(row["p99_us"]),
                _cell(row["max_us"]),
                f"{row['share']:.1%}",
            )
        )
    runtime = stats["runtime"]
    rows.append(
        (
            RUNTIME,
            "-",
            "-",
            f"{runtime['total_s']:.6f}",
            "-",
            "-",
            "-",
            "-",
            f"{runtime['share']:.1%}",
        )
    )
    widths = [max(len(row[i]) for row in rows) for i in range(len(head))]
    omitted = stats["rows_omitted"]
    shown = (
        f"; the {len(stats['rows'])} rows with the largest total, {omitted} more not shown"
        if omitted
        else ""
    )
    lines = [
        f"{prog}: statistics of {_rounds(stats['rounds'])} in {stats['wall_s']:.3f} s"
        f" (share: of the run's wall time{shown})"
    ]
    for row in rows:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [cell.rjust(width) for cell, width in zip(row[2:], widths[2:], strict=True)]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines) + "\n"


def format_csv(stats: dict[str, Any]) -> str:
    out = io.StringIO()
    fields = ["node", "operation", "calls", "total_s", "mean_us", "p50_us", "p99_us", "max_us"]
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([*fields, "share"])
    for row in stats["rows"]:
        writer.writerow(["" if row[f] is None else row[f] for f in fields] + [row["share"]])
    runtime = stats["runtime"]
    writer.writerow([RUNTIME, "", "", runtime["total_s"], "", "", "", "", runtime["share"]])
    return out.getvalue()


def format_stats(stats: dict[str, Any], form: str, prog: str) -> str:
    if form == "json":
        return json.dumps(stats, indent=2) + "\n"
    if form == "csv":
        return format_csv(stats)
    return format_table(stats, prog)


def _write_stats(timing: _Timing, session: _Session) -> None:
    options = timing.options
    text = format_stats(_collect(timing, session), options.stats_format, session.prog)
    if options.stats_file is not None:
        try:
            with open(options.stats_file, "w", encoding="utf-8") as file:
                file.write(text)
        except OSError as exc:
            session.console.say(
                f"cannot write the statistics to {options.stats_file}: {exc.strerror or exc}"
            )
        return
    try:
        session.stream.write(text)
        session.stream.flush()
    except (OSError, ValueError, AttributeError):
        pass
