"""
Per-node timing for ``--stats``: ``_Timed`` wraps a node and times
each of its operations; ``_print_stats`` writes the table of calls,
totals, means and shares of the run's wall time at the end.

Whether a run is timed, and when the table is printed, is
``session``'s.

"""

from __future__ import annotations

import time
from typing import TYPE_CHECKING, Any

from orvane.cli.terminal import _rounds

if TYPE_CHECKING:
    from orvane.cli.session import _Session


class _Timed:
    """
    A node whose operations are timed: wraps one node of the graph when
    ``--stats`` asks for it (and only then).

    """

    __orvane_wraps__ = "node"

    def __init__(self, node: Any) -> None:
        self.node = node
        self.name = node.name
        self.calls = {"reset": 0, "step": 0, "finalize": 0}
        self.total = {"reset": 0.0, "step": 0.0, "finalize": 0.0}

    def reset(self) -> Any:
        start = time.perf_counter()
        try:
            return self.node.reset()
        finally:
            self.total["reset"] += time.perf_counter() - start
            self.calls["reset"] += 1

    def step(self) -> Any:
        start = time.perf_counter()
        try:
            return self.node.step()
        finally:
            self.total["step"] += time.perf_counter() - start
            self.calls["step"] += 1

    def finalize(self) -> Any:
        start = time.perf_counter()
        try:
            return self.node.finalize()
        finally:
            self.total["finalize"] += time.perf_counter() - start
            self.calls["finalize"] += 1


def _print_stats(nodes: tuple[Any, ...], session: _Session) -> None:
    ended = session.ended if session.ended is not None else time.monotonic()
    started = session.started if session.started is not None else ended
    wall = max(ended - started, 1e-9)
    rows = [("node", "operation", "calls", "total s", "mean us", "share")]
    for node in nodes:
        if not isinstance(node, _Timed):
            continue
        for op in ("reset", "step", "finalize"):
            calls, total = node.calls[op], node.total[op]
            mean = f"{total / calls * 1e6:.2f}" if calls else "-"
            rows.append((node.name, op, str(calls), f"{total:.6f}", mean, f"{total / wall:.1%}"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = [
        f"{session.prog}: statistics of {_rounds(session.count)} in {wall:.3f} s"
        " (share: of the run's wall time)"
    ]
    for row in rows:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [cell.rjust(width) for cell, width in zip(row[2:], widths[2:], strict=True)]
        lines.append("  ".join(cells))
    try:
        session.stream.write("\n".join(lines) + "\n")
        session.stream.flush()
    except (OSError, ValueError, AttributeError):
        pass
