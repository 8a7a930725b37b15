"""
Clamps the "count" it reads into [low, high], as "clamped".

Registered under the name ``clamp``: a graph file may write
``component = "clamp"`` once the package is installed.

"""

from collections.abc import Mapping, MutableMapping
from typing import Any

from orvane.config import Option, Schema

CONFIG: Schema = {
    "low": Option(int, 0, "the least value written"),
    "high": Option(int, 10, "the greatest value written"),
}


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Mapping[str, Any],
    state: MutableMapping[str, Any],
    outputs: MutableMapping[str, Any],
) -> None:
    """Take the bounds."""
    if cfg["low"] > cfg["high"]:
        raise ValueError(f"clamp: low ({cfg['low']}) is above high ({cfg['high']})")
    state["low"], state["high"] = cfg["low"], cfg["high"]


def step(
    inputs: Mapping[str, Any], state: MutableMapping[str, Any], outputs: MutableMapping[str, Any]
) -> None:
    """Write the count clamped."""
    outputs["clamped"] = min(max(inputs["count"], state["low"]), state["high"])


def finalize(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Mapping[str, Any],
    state: MutableMapping[str, Any],
    outputs: MutableMapping[str, Any],
) -> None:
    """Nothing to release."""
