"""
Orvane component reading a CSV file, one row a round: a source node.

The file's first row is its header: the names of its columns. Each
step writes one row into ``outputs``, each column's field as an entry
under the column's name (as text: CSV has no types), after removing
the previous row's entries. Blank lines are skipped. The step that
writes the last row returns ``orvane.signal.exit_ok``, so that the
round completes with it and the graph ends; a file with no row (empty,
or a header alone) ends the graph at the reset. With ``loop`` true the
file is read again from its first row after the last instead, and a
file with no row is an error.

The file is read as the ``csv`` module reads it (the default, "excel"
dialect; a quoted field may span lines), a row at a time, never whole;
it is opened at every reset and closed at finalize. A row with more or
fewer fields than the header, a header that names a column twice or
leaves one unnamed, and text that is not UTF-8 raise
``orvane.components.InputError`` (a ValueError) naming the place,
``file:line``; the node's note names the node, the operation and the
round.

Configuration (``CONFIG``):

"path"
    The file to read; required.
"loop"
    Read the file again after its last row (false by default).

"""

from __future__ import annotations

import csv
from collections.abc import Iterator, Mapping, MutableMapping
from typing import IO, Any

import orvane.signal
from orvane.components._common import InputError, decode, open_for_reading, where
from orvane.config import REQUIRED, Option, Schema

CONFIG: Schema = {
    "path": Option(str, REQUIRED, "the CSV file to read"),
    "loop": Option(bool, False, "read the file again after its last row"),
}


def reset(
    runtime: Any,
    cfg: Mapping[str, Any],
    inputs: Any,
    state: MutableMapping[str, Any],
    outputs: MutableMapping[Any, Any],
) -> tuple[orvane.signal.Signal, ...]:
    """
    Open the file and read its header; end the graph if it has no row.

    """
    loop = cfg.get("loop", False)
    if not isinstance(loop, bool):
        raise TypeError(f"'loop' must be true or false, not {loop!r}")
    _close(state)
    _clear(state, outputs)
    state["path"] = path = cfg["path"]
    state["loop"] = loop
    state["file"] = open_for_reading(path)
    _start(state)
    header = _next_row(state)
    if header is not None:
        _check_header(state, header)
    state["header"] = None if header is None else header[1]
    state["next"] = None if header is None else _next_row(state)
    if state["next"] is None:
        if loop:
            raise InputError(f"{path}: no row to read again and again", path)
        return (orvane.signal.exit_ok,)
    return ()


def step(
    inputs: Any, state: MutableMapping[str, Any], outputs: MutableMapping[Any, Any]
) -> tuple[orvane.signal.Signal, ...]:
    """
    Write the next row into outputs; end the graph after the last.

    """
    line, row = state["next"]
    header = state["header"]
    if len(row) != len(header):
        path = state["path"]
        raise InputError(
            f"{where(path, line)}: {_fields(len(row))} where the header has {_fields(len(header))}",
            path,
            line,
        )
    _clear(state, outputs)
    outputs.update(zip(header, row, strict=True))
    state["written"] = header
    state["next"] = _next_row(state)
    if state["next"] is None:
        if not state["loop"]:
            return (orvane.signal.exit_ok,)
        state["file"].seek(0)
        _start(state)
        _next_row(state)  # the header again
        state["next"] = _next_row(state)
        if state["next"] is None:  # the file was emptied meanwhile
            path = state["path"]
            raise InputError(f"{path}: no row left to read again", path)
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


def _start(state: MutableMapping[str, Any]) -> None:
    state["reader"] = csv.reader(_lines(state["path"], state["file"]))


def _lines(path: str, file: IO[bytes]) -> Iterator[str]:
    # The file's lines as text, each decoded on its own.
    for number, raw in enumerate(file, start=1):
        yield decode(path, number, raw)


def _next_row(state: MutableMapping[str, Any]) -> tuple[int, list[str]] | None:
    # The next row that is not blank, with the number of its first line.
    reader = state["reader"]
    path = state["path"]
    while True:
        line = reader.line_num + 1
        try:
            row = next(reader, None)
        except csv.Error as exc:
            raise InputError(
                f"{where(path, reader.line_num)}: not valid CSV: {exc}",
                path,
                reader.line_num,
            ) from None
        if row is None:
            return None
        if row:
            return line, row


def _check_header(state: MutableMapping[str, Any], found: tuple[int, list[str]]) -> None:
    line, header = found
    path = state["path"]
    seen: set[str] = set()
    for name in header:
        fault = "a column has no name" if not name else None
        if name in seen:
            fault = f"the header names the column {name!r} twice"
        if fault:
            raise InputError(f"{where(path, line)}: {fault}", path, line)
        seen.add(name)


def _fields(count: int) -> str:
    return "1 field" if count == 1 else f"{count} fields"


def _clear(state: MutableMapping[str, Any], outputs: MutableMapping[Any, Any]) -> None:
    for key in state.pop("written", ()):
        outputs.pop(key, None)


def _close(state: MutableMapping[str, Any]) -> None:
    file = state.pop("file", None)
    if file is not None:
        file.close()
