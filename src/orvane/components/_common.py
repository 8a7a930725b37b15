"""
What the components share: their logger, the files they open, the
places their messages name, and the entries of a mapping they write.

A component's messages say what is wrong and where in its data
(``in.jsonl:2:7: not valid JSON``), never which node it is: a ``Node``
adds to every exception of its operations a note naming the node, its
component, the operation and the round, and a node's logger is named
after the node (``orvane.node.<name>``).

"""

from __future__ import annotations

import logging
import os
from collections.abc import Iterable, Mapping
from typing import IO, Any


class InputError(ValueError):
    """
    Data that a component cannot take: a record that does not parse, a
    row of the wrong length, an entry of the wrong kind. ``path``,
    ``line`` and ``column`` say where, as far as known (None otherwise).

    """

    __module__ = "orvane.components"  # where it is imported from

    def __init__(
        self,
        text: str,
        path: str | None = None,
        line: int | None = None,
        column: int | None = None,
    ) -> None:
        super().__init__(text)
        self.path = path
        self.line = line
        self.column = column


def logger(runtime: Any, component: str) -> logging.Logger:
    """
    The node's logger: the runtime's ``log`` where it gives one, else
    ``orvane.node.<name>`` (the component's name where the node has none).

    """
    log = getattr(runtime, "log", None)
    if isinstance(log, logging.Logger):
        return log
    name = getattr(runtime, "name", None)
    return logging.getLogger("orvane.node." + (name if isinstance(name, str) else component))


def where(path: str, line: int | None = None, column: int | None = None) -> str:
    """``file:line:column``, as far as known."""
    text = path
    if line is not None:
        text += f":{line}"
        if column is not None:
            text += f":{column}"
    return text


def open_for_writing(path: str, newline: str | None) -> IO[str]:
    """
    ``path`` created or truncated, its missing folders made, as UTF-8
    text written out at every newline; an OSError says what failed.

    """
    try:
        folder = os.path.dirname(path)
        if folder:
            os.makedirs(folder, exist_ok=True)
        return open(path, "w", encoding="utf-8", newline=newline)
    except OSError as exc:
        raise _named(exc, "cannot open for writing", path) from exc


def open_for_reading(path: str) -> IO[bytes]:
    """
    ``path`` opened for reading, as bytes: the readers decode a line at a
    time, so that text that is not UTF-8 is found on its line. An OSError
    says what failed.

    """
    try:
        return open(path, "rb")
    except OSError as exc:
        raise _named(exc, "cannot open for reading", path) from exc


def decode(path: str, number: int, raw: bytes) -> str:
    """Line ``number`` of ``path`` as text; InputError where it is not UTF-8."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as exc:
        column = exc.start + 1
        raise InputError(
            f"{where(path, number, column)}: not UTF-8 text ({exc.reason})",
            path,
            number,
            column,
        ) from None


def _named(exc: OSError, what: str, path: str) -> OSError:
    # OSError(errno, ...) is of the errno's kind (FileNotFoundError, ...).
    return OSError(exc.errno, f"{what}: {exc.strerror}", path)


def entries(inputs: Mapping[Any, Any], keys: Iterable[str] | None) -> dict[Any, Any]:
    """
    The entries of ``inputs`` to write: every entry that can be read now
    when ``keys`` is None, else those of ``keys`` in their order, None
    for one that ``inputs`` lacks.

    """
    if keys is None:
        record = {}
        for key in list(inputs):
            try:
                record[key] = inputs[key]
            except KeyError:  # a named input whose source has not written
                continue
        return record
    return {key: inputs[key] if key in inputs else None for key in keys}


def check_keys(keys: object) -> list[str] | None:
    """``keys`` of a writer's cfg: None, or a list of distinct strings."""
    if keys is None:
        return None
    if not isinstance(keys, (list, tuple)) or not all(isinstance(k, str) for k in keys):
        raise TypeError(f"'keys' must be a list of strings, not {keys!r}")
    if len(set(keys)) != len(keys):
        raise ValueError(f"'keys' names an entry twice: {list(keys)!r}")
    return list(keys)
