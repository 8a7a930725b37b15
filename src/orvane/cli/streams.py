"""
The process's standard streams where they may fail: a message to a
standard error that may be closed, standard output flushed when a
reader has gone, both flushed before the process ends at once.

Nothing here writes a status line or knows of a run; that is
``terminal``'s.

"""

from __future__ import annotations

import os
import sys

from orvane import graphfile


def report_invalid(exc: graphfile.GraphFileError) -> None:
    """
    Write the faults of a ``graphfile.GraphFileError`` to standard error.

    """
    try:
        sys.stderr.write(f"{exc}\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass


def _flush_std() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass


def _silence_stdout() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError, AttributeError):
        # What is still buffered goes nowhere, and the interpreter's own
        # flush at exit has nothing to complain about.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError, AttributeError):
            pass
