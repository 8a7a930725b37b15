"""
The terminal as the command uses it while a graph runs: message lines
and the status line on standard error (``_Console``), the thread that
redraws the status line (``_Ticker``), the keys read in cbreak mode and
sent on as the signals ``kill`` sends (``_Keys``), both for the length
of a run (``_Watching``), and whether a stream is a terminal this
process may use without being stopped (in the foreground).

What the signals do is left to the run and to ``ownership``; what a
run's state is (rounds done, paused) to ``session``.

"""

from __future__ import annotations

import os
import select
import signal
import sys
import threading
import time
from typing import IO, TYPE_CHECKING, Any, Literal

import orvane.signal
from orvane.cli.ownership import _start_thread

if TYPE_CHECKING:
    from orvane.cli.session import _Session


def _rounds(n: int) -> str:
    return f"{n} round" if n == 1 else f"{n} rounds"


class _Watching:
    """
    The status line's ticker and the key reader while a run lasts; the
    status line cleared and the terminal's settings restored however the
    run ends.

    """

    def __init__(self, session: _Session) -> None:
        self.session = session
        self.ticker = _Ticker(session) if session.is_status else None
        self.keys = _Keys(sys.stdin.fileno()) if session.is_keys else None

    def __enter__(self) -> _Watching:
        try:
            if self.keys is not None:
                self.keys.start()
            if self.ticker is not None:
                self.ticker.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc_info: object) -> Literal[False]:
        # No Ctrl-C cuts the clean-up short; one that comes meanwhile is
        # raised when it is done.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            if self.keys is not None:
                self.keys.stop()
            if self.ticker is not None:
                self.ticker.stop()
            self.session.console.end_round()
            self.session.console.clear()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return False


def _isatty(stream: IO[str] | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


def _is_foreground_terminal(stream: IO[str] | None) -> bool:
    """
    True when ``stream`` is a terminal that this process may read keys
    from without being stopped: its controlling terminal with our process
    group in the foreground, or a terminal that controls no one of ours.

    """
    if stream is None or not _isatty(stream):
        return False
    try:
        fd = stream.fileno()
    except (AttributeError, ValueError, OSError):
        return False
    return _is_foreground_terminal_fd(fd)


def _is_foreground_terminal_fd(fd: int) -> bool:
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        # Not our controlling terminal: reading it cannot stop us.
        return True


class _Console:
    """
    Standard error as the command writes to it: message lines, and on a
    terminal the status line kept at the bottom, cleared before anything
    else is written.

    The main thread holds ``lock`` from the first to the last node of
    every pass (``begin_round``, ``end_round``), so that the ticker never
    draws while a node may be printing to the same terminal.

    """

    def __init__(self, stream: IO[str], prog: str, *, is_status: bool) -> None:
        self.stream = stream
        self.prog = prog
        self.is_status = is_status
        self.lock = threading.RLock()
        self.is_drawn = False
        self.is_round = False
        self.is_due = False
        self._sample: tuple[float, int] = (time.monotonic(), 0)
        self._rate = 0.0
        self._text = ""
        self._drawn_lines = 1

    def begin_round(self) -> None:
        if not self.is_round:
            self.lock.acquire()
            self.is_round = True
        if self.is_drawn:
            self._erase()

    def end_round(self) -> None:
        if self.is_round:
            self.is_round = False
            self.lock.release()

    def say(self, text: str) -> None:
        with self.lock:
            if self.is_drawn:
                self._erase()
            try:
                self.stream.write(f"{self.prog}: {text}\n")
                self.stream.flush()
            except (OSError, ValueError, AttributeError):
                pass

    def clear(self) -> None:
        with self.lock:
            if self.is_drawn:
                self._erase()

    def _erase(self) -> None:
        self.is_drawn = False
        try:
            # The status line, and the live view's lines above it.
            self.stream.write("\r\x1b[K" + "\x1b[A\r\x1b[K" * (self._drawn_lines - 1))
            self.stream.flush()
        except (OSError, ValueError, AttributeError):
            pass

    def draw_status(self, session: _Session) -> None:
        if not self.is_status:
            return
        with self.lock:
            if not _is_foreground_terminal(self.stream):
                # Sent to the background: the terminal is the shell's.
                return
            self.is_due = False
            now = time.monotonic()
            count = session.count
            started = session.started if session.started is not None else now
            elapsed = now - started
            # The rate over the last half second or more; over the whole
            # run until then.
            time_sample, count_sample = self._sample
            if now - time_sample >= 0.5:
                self._rate = (count - count_sample) / (now - time_sample)
                self._sample = (now, count)
            elif time_sample <= started and elapsed > 0:
                self._rate = count / elapsed
            state = "paused " if session.is_paused else "running"
            minutes, seconds = divmod(int(elapsed), 60)
            text = (
                f"{self.prog}: {state}  {_rounds(count)} done"
                f"  {self._rate:,.1f} rounds/s  {minutes}:{seconds:02d}"
            )
            # One line of the terminal, or erasing it would leave the rest
            # (a terminal that tells no width is taken as wide enough).
            columns = self._columns()
            # The live view (--top) under the status line, each line cut alike.
            timing = getattr(session, "timing", None)
            lines = [text, *(timing.top_lines() if timing is not None else ())]
            if columns > 1:
                lines = [line[: columns - 1] for line in lines]
            text = "\n".join(lines)
            if self.is_drawn and text == self._text:
                return
            erase = "\r\x1b[K" + "\x1b[A\r\x1b[K" * (self._drawn_lines - 1) if self.is_drawn else ""
            try:
                self.stream.write(erase + "\r\x1b[K" + text)
                self.stream.flush()
            except (OSError, ValueError, AttributeError):
                return
            self.is_drawn = True
            self._drawn_lines = len(lines)
            self._text = text

    def _columns(self) -> int:
        try:
            return os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            return 0


class _Ticker:
    """
    The thread that redraws the status line a few times a second: itself
    when no pass is in progress (paused, or between slow rounds), else by
    asking the last node of the round to do it.

    """

    INTERVAL = 0.25

    def __init__(self, session: _Session) -> None:
        self.session = session
        self._event = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="orvane-status", daemon=True)

    def start(self) -> None:
        _start_thread(self._thread)

    def stop(self) -> None:
        self._event.set()
        self._thread.join()

    def _serve(self) -> None:
        console = self.session.console
        while not self._event.wait(self.INTERVAL):
            if console.lock.acquire(blocking=False):
                try:
                    console.draw_status(self.session)
                finally:
                    console.lock.release()
            else:
                console.is_due = True


class _Keys:
    """
    The terminal in cbreak mode and a thread that turns keys into the
    process signals that ``kill`` sends: space SIGUSR1, s SIGUSR2, q
    SIGTERM.

    """

    SIGNALS = {
        ord(" "): orvane.signal.control_pause,
        ord("s"): orvane.signal.control_step,
        ord("S"): orvane.signal.control_step,
        ord("q"): signal.SIGTERM,
        ord("Q"): signal.SIGTERM,
    }

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._saved: list[Any] | None = None
        self._wake_r = self._wake_w = -1
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        import termios
        import tty

        self._saved = termios.tcgetattr(self.fd)
        self._wake_r, self._wake_w = os.pipe()
        tty.setcbreak(self.fd, termios.TCSANOW)
        self._thread = threading.Thread(target=self._serve, name="orvane-keys", daemon=True)
        _start_thread(self._thread)

    def stop(self) -> None:
        import termios

        try:
            # The terminal's settings first: whatever happens next, the
            # user gets the terminal back as it was.
            if self._saved is not None:
                # From the background (the job was stopped and sent on
                # with bg) the shell has set the terminal as it wants it:
                # it is not ours to change, and trying would stop us.
                mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTTOU})
                try:
                    if _is_foreground_terminal_fd(self.fd):
                        termios.tcsetattr(self.fd, termios.TCSADRAIN, self._saved)
                except termios.error:
                    pass
                finally:
                    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
                self._saved = None
            if self._thread is not None:
                os.write(self._wake_w, b"x")
                self._thread.join()
                self._thread = None
        finally:
            for fd in (self._wake_r, self._wake_w):
                if fd >= 0:
                    os.close(fd)
            self._wake_r = self._wake_w = -1

    def _serve(self) -> None:
        pid = os.getpid()
        while True:
            try:
                ready, _, _ = select.select([self.fd, self._wake_r], [], [])
                if self._wake_r in ready:
                    return
                if not _is_foreground_terminal_fd(self.fd):
                    # In the background, keys are the shell's (and reading
                    # them would stop us): wait to be brought back.
                    if select.select([self._wake_r], [], [], 0.2)[0]:
                        return
                    continue
                data = os.read(self.fd, 64)
            except OSError:
                return
            if not data:
                return
            for byte in data:
                signum = self.SIGNALS.get(byte)
                if signum is not None:
                    os.kill(pid, signum)
