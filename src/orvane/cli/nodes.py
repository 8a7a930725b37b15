"""
The command's own nodes: ``_Rounds``, the last of the graph as run,
counts the rounds, ends the graph at ``--max-rounds``, waits
``--delay`` (cut short by a stop or a pause request) and puts the
status line back where the round's output took it away; ``_Watched``
wraps each node of the file to note which of them were reset and
finalized, for the last line of a run that was cut short.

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

if TYPE_CHECKING:
    from orvane.cli.session import _Session


class _Rounds:
    """
    The command's last node: counts the rounds, reports single steps,
    ends the graph at the round limit, waits the delay, and puts the
    status line back.

    """

    def __init__(self, session: _Session) -> None:
        self._session = session
        self._console = session.console
        # Nothing but the count to keep: no status line, delay or limit.
        self._is_plain = not (session.is_status or session.delay or session.max_rounds is not None)
        self.name = "(rounds)"

    def reset(self) -> tuple[Any, ...]:
        session = self._session
        self._console.restore(session)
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
        console = self._console
        if console.is_taken:
            console.draw_status(session)
        if session.delay:
            try:
                sys.stdout.flush()
            except (OSError, ValueError, AttributeError):
                pass
            _wait(session.delay)
        if session.max_rounds is not None and session.count >= session.max_rounds:
            session.is_limit = True
            return (orvane.signal.exit_ok,)
        return ()

    def finalize(self) -> tuple[Any, ...]:
        return ()


class _Watched:
    """
    A node of the file, as the command runs it when it reports how a run
    ended: its reset and finalize note that they ran; its step is the
    node's own, called with nothing in between.

    """

    __orvane_wraps__ = "node"

    def __init__(self, node: Any, noted: dict[str, set[int]]) -> None:
        self.node = node
        self.name = getattr(node, "name", repr(node))
        self.step = node.step
        self._noted = noted

    def reset(self) -> Any:
        self._noted["reset"].add(id(self))
        return self.node.reset()

    def finalize(self) -> Any:
        result = self.node.finalize()
        self._noted["finalize"].add(id(self))
        return result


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
