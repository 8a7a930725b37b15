"""
The process's signals while a command has them: SIGTERM, SIGHUP,
SIGUSR1 and SIGUSR2 held from the command's start to the process's end,
so that no ``kill`` the command says how to send ends it by the
signal's default action.

``command`` runs a command as the whole of its process; ``_hold`` (one
``_Hold`` per process) knows where the command is and what a SIGTERM
does there; ``_Hangup`` turns SIGHUP into SIGTERM; ``_start_thread``
starts the command's threads with the process's signals blocked, so
that the main thread takes them all. What a run does with the signals
while it lasts is ``orvane.runtime``'s; the session moves ``_hold``
from phase to phase.

"""

from __future__ import annotations

import atexit
import contextlib
import os
import signal
import sys
import threading
from collections.abc import Callable, Iterator
from types import FrameType
from typing import Any

import orvane.signal
from orvane.cli.status import STATUS_INTERRUPTED, STATUS_TERMINATED
from orvane.cli.streams import _flush_std

# The signals the command's own threads never take: the process's
# control signals go to the main thread, where the run waits for them.
_SIGNALS_MAIN = {
    signal.SIGINT,
    signal.SIGTERM,
    signal.SIGHUP,
    orvane.signal.control_pause,
    orvane.signal.control_step,
}


def command(prog: str, body: Callable[[], int]) -> int:
    """
    Call ``body()`` as the whole of a command's process (``orvane``, the
    demo) and return its exit status; ``prog`` starts the lines it writes.

    From the call on to the process's end the command holds SIGTERM,
    SIGHUP, SIGUSR1 and SIGUSR2: a pause or step request sent before the
    run is acted on at its first round, one sent after it is ignored; a
    SIGTERM before the graph runs, or once the command has its exit
    status, ends the process at once with one line and status 143
    (nothing is reset then, or nothing is left to finalize); SIGHUP stops the
    graph as SIGTERM does; Ctrl-C outside the run gives one line and
    status 130. Meant for a process that ends with the command: it points
    the wake-up descriptor at a thread of its own, and registers an exit
    function that ignores these signals while the interpreter tears down.

    """
    _hold.take(prog, is_command=True)
    if sys.stderr is None:
        # Started with standard error closed (2>&-): its messages go
        # nowhere, and everything else works as ever.
        sys.stderr = open(os.devnull, "w")  # noqa: SIM115 (the process's own)
    status = None
    try:
        status = body()
    except KeyboardInterrupt:
        _hold.say("interrupted")
        status = STATUS_INTERRUPTED
    finally:
        # From here on a SIGTERM ends the process at once; one noted
        # before gives the exit status.
        if _hold.exiting() and status is not None and status != STATUS_TERMINATED:
            _hold.say("stopped by SIGTERM")
            status = STATUS_TERMINATED
    return status


class _Terminated(BaseException):
    """SIGTERM where the run has not taken it over and no node needs finalizing."""


class _Hold:
    """
    The process's SIGTERM, SIGUSR1 and SIGUSR2 while the command has them,
    so that none of them ends it by its default action, whenever it comes.

    The control signals (SIGUSR1, SIGUSR2) are kept blocked in the main
    thread (threads started meanwhile inherit that) and handed on to it
    should another thread take one: a request sent before the run, as soon
    as the command has said how to send it, is pending when the run
    starts, and the run acts on it at its first round. Once the run is
    over they are ignored.

    SIGTERM, by where the command is (``phase``):

    ``"exit"``
        Nothing to undo: before the graph is set up to run (nothing was
        reset), and once the command has its exit status (nothing is left
        to finalize). One line, and the process ends at once, status 143.
    ``"raise"``
        The terminal and the command's threads set up for the run, no node
        reset: ``_Terminated`` unwinds to ``run_graph``, status 143.
    ``"note"``
        Setting up and winding down: noted; the exit status is 143.

    Only the first SIGTERM raises or writes a line; every one of the
    ``"exit"`` phase ends the process. (SIGHUP becomes SIGTERM: see
    ``_Hangup``.) Each phase is left only from code
    that the one raise unwinds through to the clean-up, so that no clean-up
    is ever cut short.

    """

    def __init__(self) -> None:
        self.depth = 0
        self.prog = "orvane"
        self.quiet = False
        self.phase = "note"
        self.is_terminated = False
        self.has_run = False
        self._is_command = False
        self._mask: Any = None  # the mask before take(), which sets it
        self._handlers: dict[int, Any] = {}

    def take(self, prog: str, *, is_command: bool = False) -> bool:
        """
        Hold the signals; False, and nothing done, if they are held already
        or this is no main thread (the run refuses such a call itself).

        """
        if self.depth or threading.current_thread() is not threading.main_thread():
            return False
        control = _control_signals()
        self.prog = prog
        self.quiet = False
        self.phase = "exit" if is_command else "note"
        self.is_terminated = False
        self.has_run = False
        self._is_command = is_command
        self._mask = signal.pthread_sigmask(signal.SIG_BLOCK, control)
        for signum in control:
            self._handlers[signum] = signal.signal(signum, self._on_control)
        if signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN:
            # A process that ignores SIGTERM keeps doing so.
            self._handlers[signal.SIGTERM] = signal.signal(signal.SIGTERM, self._on_sigterm)
        if is_command:
            _Hangup.start()
            atexit.register(self._at_exit)
        self.depth = 1
        return True

    def give_back(self) -> bool:
        """
        Put the previous handlers and mask back; True if a SIGTERM came.

        """
        self.phase = "note"
        with contextlib.ExitStack() as stack:
            stack.callback(signal.pthread_sigmask, signal.SIG_SETMASK, self._mask)
            for signum, handler in self._handlers.items():
                stack.callback(signal.signal, signum, handler)
            self._handlers = {}
        self.depth = 0
        return self.is_terminated

    @contextlib.contextmanager
    def raising(self) -> Iterator[None]:
        """
        For the run's set-up: a SIGTERM (or one noted before) raises.

        """
        self.phase = "raise"
        if self.is_terminated:
            raise _Terminated
        try:
            yield
        finally:
            self.phase = "note"

    def after_run(self) -> None:
        """
        The run is over: control signals ignored, SIGTERM noted.

        """
        self.phase = "note"
        self.has_run = True
        if self.depth:
            for signum in _control_signals():
                signal.signal(signum, signal.SIG_IGN)

    def exiting(self) -> bool:
        """
        The command has its exit status: True if a SIGTERM came.

        """
        if self._is_command:
            self.phase = "exit"
        return self.is_terminated

    def _at_exit(self) -> None:
        # The last of the exit functions (registered first): the threads
        # have been joined and the exit status is known. The interpreter
        # is about to give every signal with a Python handler its default
        # action back, and such a signal would end the process by it
        # while the interpreter tears down: ignored instead, to the end.
        if not self.depth:
            return
        for signum in (*_control_signals(), signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) not in (signal.SIG_DFL, None):
                signal.signal(signum, signal.SIG_IGN)

    def say(self, text: str) -> None:
        if self.quiet:
            return
        try:
            sys.stderr.write(f"{self.prog}: {text}\n")
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass

    def _on_sigterm(self, signum: int, frame: FrameType | None) -> None:
        is_first = not self.is_terminated
        self.is_terminated = True
        if self.phase == "exit":
            if is_first:
                self.say(
                    "stopped by SIGTERM"
                    if self.has_run
                    else "stopped by SIGTERM before the graph ran"
                )
            _flush_std()
            os._exit(STATUS_TERMINATED)
        if is_first and self.phase == "raise":
            raise _Terminated

    def _on_control(self, signum: int, frame: FrameType | None) -> None:
        # Taken by a thread that has it unblocked: pending again for the
        # main thread, where the run takes it (unless the main thread does
        # not block it either, which would only bring it back here).
        if self.depth and signum in signal.pthread_sigmask(signal.SIG_BLOCK, ()):
            # The main thread's ident is never None: it is running.
            ident_main: int = threading.main_thread().ident  # type: ignore[assignment]
            try:
                signal.pthread_kill(ident_main, signum)
            except OSError:
                pass


_hold = _Hold()


class _Hangup:
    """
    SIGHUP (the terminal closed, the ssh session dropped) stops the
    command as SIGTERM does, so that every node is finalized and what the
    graph wrote reaches its files.

    Python's handler of SIGHUP does nothing itself; the signal reaches a
    small thread through the wake-up descriptor (the run's relay hands it
    on there while the graph is paused, when no Python handler can run),
    and the thread sends the process SIGTERM. A process that ignores
    SIGHUP (nohup) keeps doing so.

    """

    _thread: threading.Thread | None = None

    @classmethod
    def start(cls) -> None:
        if cls._thread is not None or signal.getsignal(signal.SIGHUP) is signal.SIG_IGN:
            return
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        try:
            previous = signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
            if previous != -1:
                # Someone else's descriptor: theirs to keep.
                signal.set_wakeup_fd(previous)
                raise OSError
        except (OSError, ValueError):
            os.close(reader)
            os.close(writer)
            return
        signal.signal(signal.SIGHUP, _ignore)
        cls._thread = threading.Thread(
            target=cls._serve, args=(reader,), name="orvane-hangup", daemon=True
        )
        _start_thread(cls._thread)

    @staticmethod
    def _serve(reader: int) -> None:
        pid = os.getpid()
        while True:
            try:
                data = os.read(reader, 256)
            except OSError:
                return
            if not data:
                return
            if signal.SIGHUP in data:
                os.kill(pid, signal.SIGTERM)


def _ignore(signum: int, frame: FrameType | None) -> None:
    pass


def _control_signals() -> tuple[int, int]:
    return (orvane.signal.control_pause, orvane.signal.control_step)


def _start_thread(thread: threading.Thread) -> None:
    # Started with the process's signals blocked, so that the kernel
    # hands every one of them to the main thread.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS_MAIN)
    try:
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
