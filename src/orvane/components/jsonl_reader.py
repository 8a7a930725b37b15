"""
Orvane component reading a JSON Lines file, one record a round: a
source node.

Each step writes one record of the file into ``outputs``, a record's
fields as entries, after removing the previous record's entries (an
entry that another writer put into ``outputs`` stays). A record is a
JSON object on one line; blank lines are skipped. The step that writes
the last record returns ``orvane.signal.exit_ok``, so that the round
completes with it and the graph ends; a file with no record ends the
graph at the reset. With ``loop`` true the file is read again from its
start after the last record instead, and a file with no record is an
error (there is nothing to repeat).

The file is read as it is needed, a line at a time, never whole; it is
opened at every reset (reading from the start) and closed at finalize.
A line that is not a JSON object raises ``orvane.components.InputError``
(a ValueError) naming the place, ``file:line:column``; the node's note
names the node, the operation and the round.

Configuration (``CONFIG``):

"path"
    The file to read; required.
"loop"
    Read the file again after its last record (false by default).

"""

from __future__ import annotations

import json
from collections.abc import Mapping, MutableMapping
from typing import Any

import orvane.signal
from orvane.components._common import InputError, decode, open_for_reading, where
from orvane.config import REQUIRED, Option, Schema

CONFIG: Schema = {
    "path": Option(str, REQUIRED, "the JSON Lines file to read"),
    "loop": Option(bool, False, "read the file again after its last record"),
}


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: MutableMapping[Any, Any],
) -> tuple[orvane.signal.Signal, ...]:
    """
    Open the file at its start; end the graph if it holds no record.

    """
    loop = cfg.get("loop", False)
    if not isinstance(loop, bool):
        raise TypeError(f"'loop' must be true or false, not {loop!r}")
    _close(state)
    _clear(state, outputs)
    state["path"] = path = cfg["path"]
    state["loop"] = loop
    state["file"] = open_for_reading(path)
    state["line"] = 0
    state["next"] = _next_line(state)
    if state["next"] is None:
        if loop:
            raise InputError(f"{path}: no record to read again and again", path)
        return (orvane.signal.exit_ok,)
    return ()


def step(
    inputs: Any, state: MutableMapping[str, Any], outputs: MutableMapping[Any, Any]
) -> tuple[orvane.signal.Signal, ...]:
    """
    Write the next record into outputs; end the graph after the last.

    """
    line, text = state["next"]
    record = _parse(state, line, text)
    _clear(state, outputs)
    outputs.update(record)
    state["written"] = list(record)
    state["next"] = _next_line(state)
    if state["next"] is None:
        if not state["loop"]:
            return (orvane.signal.exit_ok,)
        state["file"].seek(0)
        state["line"] = 0
        state["next"] = _next_line(state)
        if state["next"] is None:  # the file was emptied meanwhile
            path = state["path"]
            raise InputError(f"{path}: no record left to read again", path)
    return ()


def finalize(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: Any,
) -> tuple[orvane.signal.Signal, ...]:
    """
    Close the file.

    """
    _close(state)
    return ()


def _next_line(state: MutableMapping[str, Any]) -> tuple[int, str] | None:
    # The next line that is not blank, with its number; None at the end.
    file = state["file"]
    while True:
        raw = file.readline()
        if not raw:
            return None
        number = state["line"] = state["line"] + 1
        text = decode(state["path"], number, raw).rstrip("\r\n")
        if text.strip():
            return number, text


def _parse(state: MutableMapping[str, Any], line: int, text: str) -> dict[str, Any]:
    path = state["path"]
    try:
        record = json.loads(text)
    except json.JSONDecodeError as exc:
        raise InputError(
            f"{where(path, line, exc.colno)}: not valid JSON: {exc.msg}",
            path,
            line,
            exc.colno,
        ) from None
    if not isinstance(record, dict):
        raise InputError(
            f"{where(path, line, 1)}: a record must be a JSON object, not {_json_kind(record)}",
            path,
            line,
            1,
        )
    return record


def _json_kind(value: object) -> str:
    if isinstance(value, list):
        return "an array"
    if isinstance(value, str):
        return "a string"
    if isinstance(value, bool) or value is None:
        return json.dumps(value)
    return "a number"


def _clear(state: MutableMapping[str, Any], outputs: MutableMapping[Any, Any]) -> None:
    for key in state.pop("written", ()):
        outputs.pop(key, None)


def _close(state: MutableMapping[str, Any]) -> None:
    file = state.pop("file", None)
    if file is not None:
        file.close()
