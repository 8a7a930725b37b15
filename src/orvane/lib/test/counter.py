"""
Orvane component counting the steps of a graph: a source node.

At every step the node adds one to its count and writes the new count
into its outputs mapping, so the first step after a reset writes 1.
Configuration (both keys optional):

"rounds"
    The count at which the node returns ``orvane.signal.exit_ok``:
    the step that writes it asks the graph to end (0 asks at the
    reset, before any step). Absent or None: the node never asks.
"key"
    The entry of outputs that receives the count; "count" by default.

Every reset starts the count again from 0. ``CONFIG`` declares both
keys, for graph files and ``orvane.config.validate``.

"""

import operator
from collections.abc import Mapping, MutableMapping
from typing import Any

import orvane.signal
from orvane.config import Option, Schema

CONFIG: Schema = {
    "rounds": Option(int, None, "the count at which the node ends the graph with exit_ok"),
    "key": Option(str, "count", "the entry of outputs that receives the count"),
}


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: Any,
) -> tuple[orvane.signal.Signal, ...]:
    """
    Reset the counter.

    """
    rounds = cfg["rounds"] if "rounds" in cfg else None
    if rounds is not None:
        rounds = operator.index(rounds)
        if rounds < 0:
            raise ValueError(f"counter: 'rounds' must not be negative, not {rounds}")
    state["rounds"] = rounds
    state["key"] = cfg["key"] if "key" in cfg else "count"
    state["count"] = 0
    if rounds == 0:
        return (orvane.signal.exit_ok,)
    return ()


def step(
    inputs: Any, state: MutableMapping[str, Any], outputs: MutableMapping[Any, Any]
) -> tuple[orvane.signal.Signal, ...]:
    """
    Step the counter.

    """
    count = state["count"] + 1
    state["count"] = count
    outputs[state["key"]] = count
    rounds = state["rounds"]
    if rounds is not None and count >= rounds:
        return (orvane.signal.exit_ok,)
    return ()


def finalize(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: Any,
) -> tuple[orvane.signal.Signal, ...]:
    """
    Finalize the counter.

    """
    return ()
