"""
Log records while the command runs a graph: the level of the ``orvane``
logger (the package's own and every node's, ``orvane.node.<name>``),
the records on standard error through the console (above the status
line on a terminal, never through it) and in the ``--log-file``.

``--quiet`` keeps them off standard error; with ``--log-file`` the file
still gets them. What the session does with the options is its own;
this module only sets the logger up for the length of a run and puts
it back.

"""

from __future__ import annotations

import contextlib
import logging
from collections.abc import Iterator
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from orvane.cli.terminal import _Console

#: The names ``--log-level`` takes (any case).
LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL")

LOGGER = "orvane"
FORMAT_CONSOLE = "%(levelname)s %(name)s: %(message)s"
FORMAT_FILE = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class _ConsoleHandler(logging.Handler):
    """
    Records on standard error as the console writes its own lines: the
    status line out of the way, the record, the status line back.

    """

    def __init__(self, console: _Console) -> None:
        super().__init__()
        self._console = console

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = self.format(record)
            self._console.write_line(text)
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)


def open_file(path: str) -> logging.FileHandler:
    """
    The ``--log-file`` handler, its file opened (appended to) now, so that
    a file that cannot be written is said before anything runs; raises
    OSError.

    """
    handler = logging.FileHandler(path, mode="a", encoding="utf-8")
    handler.setFormatter(logging.Formatter(FORMAT_FILE))
    return handler


@contextlib.contextmanager
def logging_to(
    console: _Console, level: str, file: logging.FileHandler | None, *, quiet: bool
) -> Iterator[None]:
    """
    For the length of a run: the ``orvane`` logger at ``level``, its
    records to the console (unless ``quiet``) and to ``file``, and to
    nothing else (the root logger's handlers and Python's last resort
    do not print them again).

    """
    logger = logging.getLogger(LOGGER)
    saved = (logger.level, logger.propagate, list(logger.handlers))
    handlers: list[logging.Handler] = []
    if not quiet:
        on_console = _ConsoleHandler(console)
        on_console.setFormatter(logging.Formatter(FORMAT_CONSOLE))
        handlers.append(on_console)
    if file is not None:
        handlers.append(file)
    if not handlers:
        handlers.append(logging.NullHandler())
    logger.setLevel(level.upper())
    logger.propagate = False
    for handler in handlers:
        logger.addHandler(handler)
    try:
        yield
    finally:
        for handler in handlers:
            logger.removeHandler(handler)
            handler.close()
        logger.level, logger.propagate = saved[0], saved[1]
        logger.handlers[:] = saved[2]
