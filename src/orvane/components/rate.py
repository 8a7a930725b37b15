"""
Orvane component holding a graph at a rate: ``hz`` rounds per second.

Each step sleeps until its round's deadline, on the monotonic clock and
against absolute deadlines: the k-th deadline after the node's start is
``start + k / hz``, so lateness in one round is not carried into the
next and a long run does not drift. Where the graph takes longer than
its period, the round *overruns*: the step does not sleep, counts it
and logs a warning (the first, then at most one a second, with the
count of those in between). A round that overruns by more than a whole
period re-anchors the deadlines at its own time instead of running the
missed rounds back to back in a burst: the rate then falls short of
``hz`` by the rounds that were missed, and says so.

Put the node anywhere in the graph: its step waits for the deadline
and the rest of the round follows. The sleep blocks in the operating
system's signal wait (no busy-waiting) and ends at once on a pause, a
single step or a stop request (SIGUSR1, SIGUSR2, SIGTERM, ``stop()``);
while the graph is paused the node does not wait (a single step runs
at once), and after a pause the deadlines start again from the round
that follows it, which counts as no overrun.

Configuration (``CONFIG``):

"hz"
    The rounds per second; required, a positive number.
"window"
    The rounds of one window of measurement at most (10000 by
    default); a window also ends after a second, whichever is first.

Outputs, measured over the last complete window (None until one is
complete; a window is at least one round):

"rate_hz"
    The rounds per second achieved.
"lateness_p50_s", "lateness_p99_s", "lateness_max_s"
    The median, 99th percentile and maximum of the rounds' lateness:
    how long after its deadline each round's step went on, in seconds.
"overruns"
    The rounds that overran since the last reset (cumulative).

The logger is the runtime's ``log`` where the runtime gives one (the
node's, ``orvane.node.<name>``), else ``logging.getLogger("orvane.node.rate")``.

"""

from __future__ import annotations

import math
import time
from collections.abc import Mapping, MutableMapping
from typing import Any

import orvane.runtime
import orvane.signal
from orvane.components._common import logger
from orvane.config import REQUIRED, Option, Schema

CONFIG: Schema = {
    "hz": Option(float, REQUIRED, "the rounds per second the node holds the graph at"),
    "window": Option(int, 10000, "the rounds of one window of measurement at most"),
}

OUTPUTS = ("rate_hz", "lateness_p50_s", "lateness_p99_s", "lateness_max_s", "overruns")

# A window of measurement also ends after this many seconds.
_WINDOW_SECONDS = 1.0
# At most one overrun warning in this many seconds.
_WARN_EVERY = 1.0


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: MutableMapping[Any, Any],
) -> tuple[orvane.signal.Signal, ...]:
    """
    Check the rate and start the deadlines at this reset.

    """
    hz = cfg["hz"] if "hz" in cfg else None
    if isinstance(hz, bool) or not isinstance(hz, (int, float)):
        raise TypeError(f"'hz' must be a number, not {hz!r}")
    if not (math.isfinite(hz) and hz > 0):
        raise ValueError(f"'hz' must be a positive finite number, not {hz!r}")
    window = cfg["window"] if "window" in cfg else 10000
    if isinstance(window, bool) or not isinstance(window, int) or window < 1:
        raise ValueError(f"'window' must be a positive integer, not {window!r}")
    state["log"] = logger(runtime, "rate")
    state["period"] = 1.0 / hz
    state["window"] = window
    state["overruns"] = 0
    state["warned_at"] = -math.inf
    state["unwarned"] = 0
    _anchor(state, time.monotonic(), orvane.runtime._pause_epoch())
    for key in OUTPUTS:
        outputs[key] = None
    outputs["overruns"] = 0
    return ()


def step(
    inputs: Any, state: MutableMapping[str, Any], outputs: MutableMapping[Any, Any]
) -> tuple[orvane.signal.Signal, ...]:
    """
    Sleep until this round's deadline; measure and report.

    """
    now = time.monotonic()
    epoch = orvane.runtime._pause_epoch()
    if epoch is None or epoch != state["epoch"]:
        # Paused (a single step), or released since the last step: the
        # graph stood still, so the deadlines start again from here.
        _anchor(state, now, epoch)
        return ()
    deadline = state["start"] + state["k"] * state["period"]
    late = now - deadline
    if late > 0:
        _overrun(state, late, now)
        outputs["overruns"] = state["overruns"]
        if late > state["period"]:
            # Re-anchor: the missed rounds are not run in a burst.
            state["start"] = now
            state["k"] = 0
    elif not orvane.runtime.sleep_until(deadline):
        return ()  # a request to act on: the round goes on at once
    else:
        now = time.monotonic()
        late = now - deadline
    state["k"] += 1
    _measure(state, outputs, now, late)
    return ()


def finalize(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: Any,
) -> tuple[orvane.signal.Signal, ...]:
    """
    Nothing to release.

    """
    return ()


def _anchor(state: MutableMapping[str, Any], now: float, epoch: int | None) -> None:
    # Deadlines from now on: the next one a period away; a new window.
    state["start"] = now
    state["k"] = 1
    state["epoch"] = epoch
    state["lateness"] = []
    state["opened"] = None


def _overrun(state: MutableMapping[str, Any], late: float, now: float) -> None:
    state["overruns"] += 1
    if now - state["warned_at"] < _WARN_EVERY:
        state["unwarned"] += 1
        return
    period = state["period"]
    more = state["unwarned"]
    state["warned_at"] = now
    state["unwarned"] = 0
    state["log"].warning(
        "a round overran its period of %s by %s%s%s",
        _seconds(period),
        _seconds(late),
        "; the deadlines start again from it" if late > period else "",
        f" ({more} more overran since the last warning)" if more else "",
    )


def _measure(
    state: MutableMapping[str, Any], outputs: MutableMapping[Any, Any], now: float, late: float
) -> None:
    # The window opens at a round's wake and takes the rounds that follow.
    opened = state["opened"]
    if opened is None:
        state["opened"] = now
        return
    lateness = state["lateness"]
    lateness.append(late)
    span = now - opened
    if span < _WINDOW_SECONDS and len(lateness) < state["window"]:
        return
    ordered = sorted(lateness)
    count = len(ordered)
    outputs["rate_hz"] = count / span if span > 0 else None
    outputs["lateness_p50_s"] = ordered[(count - 1) // 2]
    outputs["lateness_p99_s"] = ordered[max(math.ceil(0.99 * count) - 1, 0)]
    outputs["lateness_max_s"] = ordered[-1]
    outputs["overruns"] = state["overruns"]
    state["lateness"] = []
    state["opened"] = now


def _seconds(value: float) -> str:
    if value >= 1:
        return f"{value:.3g} s"
    if value >= 1e-3:
        return f"{value * 1e3:.3g} ms"
    return f"{value * 1e6:.3g} µs"
