"""
The command's own nodes, one at either end of the graph as run:
``_Begin`` takes standard error from the status line for each pass,
``_Rounds`` counts the rounds, ends the graph at ``--max-rounds``,
waits ``--delay`` (cut short by a stop or a pause request) and gives
the terminal back to the status line.

Which of them a run needs is ``session``'s choice; drawing is
``terminal``'s.

"""

from __future__ import annotations

import signal
import sys
import time
from typing import TYPE_CHECKING, Any

import orvane.runtime
import orvane.signal
from orvane.cli.ownership import _control_signals
from orvane.cli.terminal import _Console

if TYPE_CHECKING:
    from orvane.cli.session import _Session


class _Begin:
    """
    The command's first node on a terminal: takes standard error from the
    status line for the pass, so that what nodes print starts on a line
    of its own.

    """

    def __init__(self, console: _Console) -> None:
        self._console = console
        self.name = "(status)"

    def reset(self) -> tuple[Any, ...]:
        self._console.begin_round()
        return ()

    def step(self) -> tuple[Any, ...]:
        self._console.begin_round()
        return ()

    def finalize(self) -> tuple[Any, ...]:
        self._console.begin_round()
        return ()


class _Rounds:
    """
    The command's last node: counts the rounds, reports single steps,
    ends the graph at the round limit, waits the delay, and gives the
    terminal back to the status line.

    """

    def __init__(self, session: _Session) -> None:
        self._session = session
        self._console = session.console
        # Nothing but the count to keep: no status line, delay or limit.
        self._is_plain = not (session.is_status or session.delay or session.max_rounds is not None)
        self.name = "(rounds)"

    def reset(self) -> tuple[Any, ...]:
        session = self._session
        self._console.end_round()
        if session.max_rounds is not None and session.count >= session.max_rounds:
            session.is_limit = True
            return (orvane.signal.exit_ok,)
        return ()

    def step(self) -> tuple[Any, ...]:
        session = self._session
        session.count += 1
        if session.is_paused:
            session.say(f"stepped to round {session.count}")
        if session.timing is not None:
            session.timing.after_round(session)
        if self._is_plain:
            return ()
        if session.delay:
            try:
                sys.stdout.flush()
            except (OSError, ValueError, AttributeError):
                pass
            _wait(session.delay)
        console = self._console
        if console.is_due:
            console.draw_status(session)
        console.end_round()
        if session.max_rounds is not None and session.count >= session.max_rounds:
            session.is_limit = True
            return (orvane.signal.exit_ok,)
        return ()

    def finalize(self) -> tuple[Any, ...]:
        self._console.end_round()
        return ()


def _wait(seconds: float) -> None:
    """
    The delay after a round, cut short by a request that ends or pauses
    the run (SIGTERM, stop(), a pause or step request): the graph need
    not sit out the rest of a long delay to stop or pause.

    """
    deadline = time.monotonic() + seconds
    control = set(_control_signals())
    while (left := deadline - time.monotonic()) > 0:
        time.sleep(min(left, _WAIT_SLICE))
        if orvane.runtime._is_stopping() or control & signal.sigpending():
            return


_WAIT_SLICE = 0.05
