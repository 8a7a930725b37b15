"""
A node's failure as the command shows it: the note naming the node, the
operation and the round first, then the traceback with the frames of
the runtime, the command and the native modules left out (the
component's and the user's code only; ``--traceback=full`` keeps every
frame), then each failure of a finalize during the clean-up, the same
way.

When the failure is printed, and the status it gives, is ``session``'s.

"""

from __future__ import annotations

import os
import sys
import traceback
from collections.abc import Iterator
from typing import IO

import orvane.runtime

# The package's own machinery, whose frames a short traceback leaves out:
# the runtime, the command, the driver and the native node (the native
# modules name their files in their traceback entries).
_PACKAGE = os.path.dirname(os.path.abspath(orvane.runtime.__file__))
_OWN_FILES = (os.path.join(_PACKAGE, "runtime.py"), os.path.join(_PACKAGE, "__main__.py"))
_OWN_FOLDERS = (os.path.join(_PACKAGE, "cli") + os.sep, os.path.join(_PACKAGE, "proc") + os.sep)


def _is_own(filename: str) -> bool:
    path = os.path.abspath(filename)
    if path in _OWN_FILES or path.startswith(_OWN_FOLDERS):
        return True
    return os.path.dirname(path) == _PACKAGE and os.path.basename(path).startswith("_node")


def headline(exc: BaseException) -> str | None:
    """The note that names the node that failed (the innermost), if any."""
    notes = orvane.runtime._node_notes(exc)
    return notes[0] if notes else None


def format_failure(exc: BaseException, *, full: bool) -> Iterator[str]:
    """
    The lines that show ``exc`` below its headline: its traceback (short
    or full), its exception line, and its other notes.

    """
    head = headline(exc)
    notes = getattr(exc, "__notes__", None)
    # The clean-up's failures are shown whole below it, not as notes.
    others = (
        [n for n in notes if n != head and not str(n).startswith(orvane.runtime._CLEANUP_NOTE)]
        if isinstance(notes, list)
        else []
    )
    if full:
        te = traceback.TracebackException.from_exception(exc)
        _drop_notes(te)
        yield from "".join(te.format()).splitlines()
    else:
        frames = [f for f in traceback.extract_tb(exc.__traceback__) if not _is_own(f.filename)]
        if frames:
            yield "Traceback (most recent call last):"
            yield from "".join(traceback.format_list(frames)).splitlines()
        te = traceback.TracebackException(type(exc), exc, None, compact=True)
        _drop_notes(te)
        yield from "".join(te.format_exception_only()).splitlines()
    yield from (str(note) for note in others)


def _drop_notes(te: traceback.TracebackException) -> None:
    # The notes are printed by format_failure itself, on every version
    # (3.10 prints none), the headline once, at the top.
    if sys.version_info >= (3, 11):
        te.__notes__ = None
        if te.__cause__ is not None:
            _drop_notes(te.__cause__)
        if te.__context__ is not None:
            _drop_notes(te.__context__)


def print_failure(exc: BaseException, stream: IO[str], prog: str, *, full: bool) -> None:
    """
    Write ``exc`` and the failures of its clean-up to ``stream``.

    """
    lines: list[str] = []
    head = headline(exc)
    lines.append(f"{prog}: {head}" if head else f"{prog}: the run failed")
    lines.extend(format_failure(exc, full=full))
    _write(stream, lines)
    print_cleanup_failures(exc, stream, prog, full=full)


def print_cleanup_failures(exc: BaseException, stream: IO[str], prog: str, *, full: bool) -> None:
    """
    Write the failures of the finalizes run after ``exc`` (a node's
    failure, or Ctrl-C), each with its headline, to ``stream``.

    """
    lines: list[str] = []
    for error in getattr(exc, "finalize_errors", ()):
        where = headline(error) or "a node's finalize"
        lines.append(f"{prog}: while finalizing after that, {where} failed too")
        lines.extend(format_failure(error, full=full))
    _write(stream, lines)


def _write(stream: IO[str], lines: list[str]) -> None:
    if not lines:
        return
    try:
        stream.write("".join(f"{line}\n" for line in lines))
        stream.flush()
    except (OSError, ValueError, AttributeError):
        pass
