"""
``--top``: the live view under the status line, the slowest nodes over
the last second by mean step time, with their longest step.

``_Top.lines`` returns the view's lines; the console draws them under the
status line, by its rules (``terminal``).

"""

from __future__ import annotations

import time
from typing import Any

#: How many nodes the view shows.
ROWS = 5
#: The span the view covers, and how often it takes a sample (seconds).
SPAN = 1.0
SAMPLE = 0.25


def _us(ns: float) -> str:
    if ns >= 1e9:
        return f"{ns / 1e9:.2f} s"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    return f"{ns / 1e3:.1f} us"


class _Top:
    """
    The samples of the last second, taken from the recorder's window of
    step times, and the lines they make.

    """

    def __init__(self, recorder: Any, names: list[str]) -> None:
        self._recorder = recorder
        self._names = names
        self._samples: list[tuple[float, list[tuple[int, int, int]]]] = []
        self._taken = 0.0
        self._lines: list[str] = []

    def lines(self) -> list[str]:
        now = time.monotonic()
        if now - self._taken >= SAMPLE:
            self._taken = now
            self._samples.append((now, self._recorder.window()))
            self._samples = [s for s in self._samples if now - s[0] <= SPAN + SAMPLE / 2]
            self._lines = self._make()
        return self._lines

    def _make(self) -> list[str]:
        count = len(self._names)
        calls, total, peak = [0] * count, [0] * count, [0] * count
        for _, window in self._samples:
            for i, (c, t, m) in enumerate(window):
                calls[i] += c
                total[i] += t
                peak[i] = max(peak[i], m)
        ranked = sorted(
            (i for i in range(count) if calls[i]), key=lambda i: total[i] / calls[i], reverse=True
        )[:ROWS]
        if not ranked:
            return ["  no step in the last second"]
        width = max(len(self._names[i]) for i in ranked)
        lines = [f"  {'slowest steps, last second':<{width}}  {'mean':>9}  {'max':>9}  steps"]
        for i in ranked:
            lines.append(
                f"  {self._names[i]:<{width}}  {_us(total[i] / calls[i]):>9}"
                f"  {_us(peak[i]):>9}  {calls[i]}"
            )
        return lines
