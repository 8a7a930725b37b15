"""
Orvane component writing its inputs to a CSV file: a header, then one
row a round.

The columns are ``keys`` when given, else the entries of the first
round's ``inputs`` in their order; the header row names them. Each step
writes one row: each column's entry of ``inputs`` (an empty field for
one that ``inputs`` lacks, and for None). A later round that brings an
entry not in the header raises ValueError naming the file and the
entries (give ``keys`` to choose the columns; entries not in
``keys`` are left out). The file is created or truncated at every
reset (its missing folders made; the header is written there when
``keys`` is given, else with the first row) and closed at finalize.

Every row is written out to the file as it is written (one ``write``
to the operating system a round), so a graph that ends by any road
(its own exit, a stop, an exception in another node, Ctrl-C, a closed
pipe) leaves every row it wrote complete in the file, at the cost of
one system call a round (no fsync: a failure of the machine itself is
not covered).

Fields are written as the ``csv`` module writes them (the default,
"excel" dialect: commas, quoting where needed, ``\\r\\n`` line ends)
from ``str()`` of each value.

Configuration (``CONFIG``):

"path"
    The file to write; required.
"keys"
    The columns, a list of names; absent: the first round's entries.

"""

from __future__ import annotations

import csv
from collections.abc import Mapping, MutableMapping
from typing import Any

import orvane.signal
from orvane.components._common import check_keys, entries, open_for_writing
from orvane.config import REQUIRED, Option, Schema

CONFIG: Schema = {
    "path": Option(str, REQUIRED, "the CSV file to write"),
    "keys": Option((list, type(None)), None, "the columns (absent: the first round's entries)"),
}


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: Any,
) -> tuple[orvane.signal.Signal, ...]:
    """
    Open the file, created or truncated; write the header of ``keys``.

    """
    keys = check_keys(cfg.get("keys"))
    _close(state)
    state["is_chosen"] = keys is not None
    state["path"] = cfg["path"]
    file = state["file"] = open_for_writing(cfg["path"], newline="")
    state["writer"] = csv.writer(file)
    state["header"] = None
    if keys is not None:
        _write_header(state, keys)
    return ()


def step(
    inputs: Any, state: MutableMapping[str, Any], outputs: Any
) -> tuple[orvane.signal.Signal, ...]:
    """
    Write this round's row.

    """
    header = state["header"]
    if header is None:
        header = _write_header(state, list(entries(inputs, None)))
    elif not state["is_chosen"]:
        extra = [key for key in inputs if key not in state["columns"]]
        if extra:
            raise ValueError(
                f"{state['path']}: entries that are not columns of the"
                f" file: {', '.join(map(repr, extra))} (the header, from the"
                f" first round: {', '.join(map(repr, header))}); give 'keys' to choose"
                " the columns"
            )
    row = entries(inputs, header).values()
    state["writer"].writerow(["" if value is None else value for value in row])
    state["file"].flush()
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


def _write_header(state: MutableMapping[str, Any], keys: list[Any]) -> list[Any]:
    state["header"] = keys
    state["columns"] = set(keys)
    state["writer"].writerow(keys)
    state["file"].flush()
    return keys


def _close(state: MutableMapping[str, Any]) -> None:
    file = state.pop("file", None)
    if file is not None:
        file.close()
