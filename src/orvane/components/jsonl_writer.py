"""
Orvane component writing its inputs to a JSON Lines file: one JSON
object a round.

Each step writes the entries of ``inputs`` named by ``keys``, in that
order (an entry that ``inputs`` lacks is written as null), or every
entry when ``keys`` is absent, as one line. The file is created or
truncated at every reset (its missing folders made) and closed at
finalize.

Every line is written out to the file as it is written (one ``write``
to the operating system a round): a graph that ends by any road (its
own exit, a stop, an exception in another node, Ctrl-C, a closed pipe)
leaves every round it wrote complete in the file, at the cost of one
system call a round. (What the operating system has not yet put on
disk when the machine itself fails is not covered: there is no fsync.)

Values are written as Python's ``json`` writes them (non-ASCII text as
is; NaN and infinities as ``NaN`` and ``Infinity``, which Python and
most JSON Lines readers take). A value that JSON cannot hold raises
TypeError naming the file and the entry.

Configuration (``CONFIG``):

"path"
    The file to write; required.
"keys"
    The entries to write, a list of names; absent: every entry.

"""

from __future__ import annotations

import json
from collections.abc import Mapping, MutableMapping
from typing import Any

import orvane.signal
from orvane.components._common import check_keys, entries, open_for_writing
from orvane.config import REQUIRED, Option, Schema

CONFIG: Schema = {
    "path": Option(str, REQUIRED, "the JSON Lines file to write"),
    "keys": Option((list, type(None)), None, "the entries of inputs to write (absent: all)"),
}


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: Any,
) -> tuple[orvane.signal.Signal, ...]:
    """
    Open the file, created or truncated.

    """
    keys = check_keys(cfg.get("keys"))
    _close(state)
    state["keys"] = keys
    state["path"] = cfg["path"]
    state["file"] = open_for_writing(cfg["path"], newline="\n")
    return ()


def step(
    inputs: Any, state: MutableMapping[str, Any], outputs: Any
) -> tuple[orvane.signal.Signal, ...]:
    """
    Write this round's entries as one line.

    """
    record = entries(inputs, state["keys"])
    try:
        line = json.dumps(record, ensure_ascii=False)
    except (TypeError, ValueError) as exc:
        raise TypeError(
            f"{state['path']}: {_culprit(record)} cannot be written as JSON ({exc})"
        ) from None
    file = state["file"]
    file.write(line + "\n")
    file.flush()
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


def _close(state: MutableMapping[str, Any]) -> None:
    file = state.pop("file", None)
    if file is not None:
        file.close()


def _culprit(record: dict[Any, Any]) -> str:
    # The first entry JSON cannot hold, as a message names it.
    for key, value in record.items():
        if not isinstance(key, (str, int, float, bool)) and key is not None:
            return f"the key {key!r}"
        try:
            json.dumps(value)
        except (TypeError, ValueError):
            return f"the entry {key!r} ({type(value).__name__})"
    return "the record"
