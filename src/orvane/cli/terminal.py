"""
The terminal as the command uses it while a graph runs: message lines,
log records and the status line on standard error (``_Console``), the
process's standard streams watched while the status line is on the
same terminal (``_Guarded``), the thread that redraws the status line
(``_Ticker``), the keys read in cbreak mode and sent on as the signals
``kill`` sends (``_Keys``), all of them for the length of a run
(``_Watching``), and whether a stream is a terminal this process may
use without being stopped (in the foreground).

The status line stays on screen while the graph runs (with ``--top``, the
live view's lines under it: the status line and they are drawn, erased
and redrawn in place as one block). What the graph
writes through ``sys.stdout`` or ``sys.stderr`` to the same terminal
takes it out of the way first: the line is erased, and where the
graph's output had ended in the middle of a line (the status line then
sits on the row below it), the cursor goes back to the end of that
output, so that it goes on where it stopped. The status line comes
back at the end of the round, or at the ticker's next redraw.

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
import unicodedata
from collections.abc import Callable
from types import FrameType
from typing import IO, TYPE_CHECKING, Any, Literal, cast

import orvane.signal
from orvane.cli.ownership import _start_thread

if TYPE_CHECKING:
    from orvane.cli.session import _Session


def _rounds(n: int) -> str:
    return f"{n} round" if n == 1 else f"{n} rounds"


class _Watching:
    """
    For the length of a run: the status line's ticker, the key reader,
    and the standard streams watched; the status line cleared, the
    streams and the terminal's settings restored however the run ends.

    """

    def __init__(self, session: _Session) -> None:
        self.session = session
        self.ticker = _Ticker(session) if session.is_status else None
        self.keys = _Keys(sys.stdin.fileno(), session) if session.is_keys else None
        self._streams: tuple[Any, Any] | None = None

    def __enter__(self) -> _Watching:
        try:
            if self.session.is_status:
                self._streams = (sys.stdout, sys.stderr)
                self.session.console.guard_streams()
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
            self.session.console.clear()
            if self._streams is not None:
                sys.stdout, sys.stderr = self._streams
                self._streams = None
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


def _same_terminal(one: IO[str] | None, other: IO[str] | None) -> bool:
    """Whether two streams are both terminals, and the same one."""
    if not (_isatty(one) and _isatty(other)):
        return False
    try:
        a = os.fstat(cast(IO[str], one).fileno())
        b = os.fstat(cast(IO[str], other).fileno())
    except (AttributeError, ValueError, OSError):
        return False
    return (a.st_rdev, a.st_dev, a.st_ino) == (b.st_rdev, b.st_dev, b.st_ino)


def _advance(column: int | None, is_fresh: bool, text: str) -> tuple[int | None, bool]:
    """
    Where ``text`` written to the terminal leaves the cursor: its column
    on the line (cells since the line began, wrapped rows included; None
    when the text moves it in ways not followed here, such as escape
    sequences), and whether it is at the start of an empty line.

    """
    newline = text.rfind("\n")
    if newline >= 0:
        column, is_fresh = 0, True
        text = text[newline + 1 :]
    if not text:
        return column, is_fresh
    if text.isascii() and text.isprintable():
        return (None if column is None else column + len(text)), False
    for char in text:
        if char == "\r":
            column = 0
            continue
        is_fresh = False
        if column is None:
            continue
        if char == "\t":
            column = (column // 8 + 1) * 8
        elif not char.isprintable():
            column = None
        elif unicodedata.combining(char):
            pass
        elif unicodedata.east_asian_width(char) in "WF":
            column += 2
        else:
            column += 1
    return column, is_fresh


class _Guarded:
    """
    A standard stream of the process while the status line is on the
    same terminal: every write first takes the status line out of the
    way, and tells the console where the cursor was left. Everything
    else is the stream's own.

    """

    def __init__(self, stream: IO[str], console: _Console) -> None:
        self._stream = stream
        self._console = console

    def write(self, text: str) -> int:
        console = self._console
        with console.lock:
            console.make_room()
            written = self._stream.write(text)
            console.wrote(text)
            return written

    def writelines(self, lines: Any) -> None:
        for line in lines:
            self.write(line)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)

    def __repr__(self) -> str:
        return f"<orvane status-line guard of {self._stream!r}>"


class _Console:
    """
    Standard error as the command writes to it: message lines and log
    records, and on a terminal the status line, kept below what anything
    else wrote there.

    ``lock`` is held for every write to the terminal, by the command and
    (through ``_Guarded``) by the graph. The console follows where the
    graph's output left the cursor (``_column``, ``_is_fresh``): on an
    empty line the status line is drawn there, else on the row below,
    and taken away again before the graph writes on (``make_room``).

    """

    def __init__(self, stream: IO[str], prog: str, *, is_status: bool) -> None:
        self.stream = stream
        self.prog = prog
        self.is_status = is_status
        self.lock = threading.RLock()
        self.is_drawn = False
        self.is_taken = False  # taken out of the way since it was drawn
        self._is_below = False  # drawn on the row below a partial line
        self._back: int | None = None  # the column to go back to from there
        self._column: int | None = 0
        self._is_fresh = True
        self._guarded: list[IO[str]] = []
        # Whether the terminal's mode is no longer the key reader's (the
        # shell had the terminal): the status line waits for it.
        self.is_mode_lost: Callable[[], bool] | None = None
        self._base: tuple[float, int] | None = None  # where the rate is measured from
        self._rate: float | None = None
        self._text = ""  # the block drawn: the status line, the live view's lines
        self._rows = 1  # the rows it takes; the cursor is at the end of the last

    # The graph's output on the same terminal.

    def guard_streams(self) -> None:
        """
        Put ``sys.stdout`` and ``sys.stderr`` behind guards, each one that
        writes to the status line's terminal (the caller puts them back).

        """
        for name in ("stdout", "stderr"):
            stream = getattr(sys, name)
            if stream is self.stream or _same_terminal(stream, self.stream):
                self._guarded.append(stream)
                setattr(sys, name, _Guarded(stream, self))

    def make_room(self) -> None:
        """Take the status line out of the way of output (``lock`` held)."""
        if not self.is_drawn:
            return
        self.is_drawn = False
        self.is_taken = True
        if not _is_foreground_terminal(self.stream):
            # The terminal is the shell's now: what is on it is not ours.
            return
        codes = self._erasing()
        if self._is_below:
            self._is_below = False
            if self._back is None:
                # The output goes on from the start of the status line's
                # row, as it would once its line had wrapped.
                self._column, self._is_fresh = 0, True
            else:
                codes += f"\x1b[A\x1b[{self._back + 1}G"
        self._write(codes)

    def wrote(self, text: str) -> None:
        self._column, self._is_fresh = _advance(self._column, self._is_fresh, text)

    def restore(self, session: _Session) -> None:
        """The status line back, if output took it away."""
        if self.is_taken:
            self.draw_status(session)

    def resume(self, session: _Session) -> None:
        """
        Back in the foreground: what the terminal shows is the shell's,
        and the cursor at the start of a line of its own.

        """
        with self.lock:
            self.is_drawn = self._is_below = False
            self._column, self._is_fresh = 0, True
            self.draw_status(session)

    # The command's own lines.

    def say(self, text: str) -> None:
        self.write_line(f"{self.prog}: {text}")

    def write_line(self, line: str) -> None:
        """
        One line (or a few) of the command's, above the status line and
        on a line of its own.

        """
        with self.lock:
            is_drawn = self.is_drawn and _is_foreground_terminal(self.stream)
            if is_drawn:
                # On the status line's row, which is below any output.
                codes = self._erasing()
                self.is_drawn = self._is_below = False
            elif self.is_status and not self._is_fresh:
                # After a partial line of the graph's: below it.
                codes = "\n"
            else:
                codes = ""
            self._flush_guarded()
            self._write(f"{codes}{line}\n")
            self._column, self._is_fresh = 0, True
            if is_drawn:
                self._draw(self._text)

    def clear(self) -> None:
        """The status line erased for good; the cursor on a line of its own."""
        with self.lock:
            if self.is_drawn and _is_foreground_terminal(self.stream):
                self._write(self._erasing())
                if self._is_below:
                    self._column, self._is_fresh = 0, True
            self.is_drawn = self._is_below = False

    def _erasing(self) -> str:
        """
        The codes that erase the drawn block, from the end of its last row,
        and leave the cursor at the start of its first (the status line's).

        """
        return "\r\x1b[K" + "\x1b[A\r\x1b[K" * (self._rows - 1)

    def _write(self, text: str) -> bool:
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError, AttributeError):
            return False
        return True

    def _flush_guarded(self) -> None:
        for stream in self._guarded:
            try:
                stream.flush()
            except (OSError, ValueError, AttributeError):
                pass

    # The status line.

    def on_release(self) -> None:
        """A released graph's rate is measured from the release."""
        self._base = None
        self._rate = None

    def status_text(self, session: _Session, now: float) -> str:
        count = session.count
        started = session.started if session.started is not None else now
        elapsed = now - started
        minutes, seconds = divmod(int(elapsed), 60)
        clock = f"{minutes}:{seconds:02d}"
        if session.is_paused:
            return f"{self.prog}: paused   {_rounds(count)} done  {clock}"
        # The rate over the last half second or more; until there is one,
        # over the time since the start or the release.
        if self._base is None:
            self._base = (now if session.count else started, count)
        time_base, count_base = self._base
        if now - time_base >= 0.5:
            self._rate = (count - count_base) / (now - time_base)
            self._base = (now, count)
        rate = self._rate
        if rate is None and now > time_base:
            rate = (count - count_base) / (now - time_base)
        shown = "" if rate is None else f"  {rate:,.1f} rounds/s"
        return f"{self.prog}: running  {_rounds(count)} done{shown}  {clock}"

    def draw_status(self, session: _Session) -> None:
        if not self.is_status:
            return
        with self.lock:
            if not _is_foreground_terminal(self.stream):
                # Sent to the background: the terminal is the shell's.
                self.is_drawn = self._is_below = False
                return
            if self.is_mode_lost is not None and self.is_mode_lost():
                # Back from the shell, before the keys are: they come first.
                return
            lines = [self.status_text(session, time.monotonic())]
            # The live view (--top) under the status line.
            timing = getattr(session, "timing", None)
            if timing is not None:
                lines += timing.top_lines()
            # Each one row of the terminal, or erasing them would leave the
            # rest (a terminal that tells no width is taken as wide enough).
            columns = self._columns()
            if columns > 1:
                lines = [line[: columns - 1] for line in lines]
            text = "\n".join(lines)
            if self.is_drawn and text == self._text:
                return
            self._flush_guarded()
            if not self.is_drawn and not self._is_fresh:
                # After a partial line: on the row below it, which the
                # line break starts (the terminal makes it \r\n).
                self._is_below = True
                column = self._column
                if column is not None and columns > 0:
                    # At the right margin the next character would start
                    # a row of its own: there is nothing to go back to.
                    column = column % columns if column % columns or not column else None
                self._back = column
                if not self._write("\n"):
                    return
            self._draw(text)

    def _draw(self, text: str) -> None:
        # Over the block drawn before, if it is still there: in place. Each
        # row from its start, cleared (the terminal makes \n a \r\n).
        codes = self._erasing() if self.is_drawn else "\r\x1b[K"
        if self._write(codes + text.replace("\n", "\n\r\x1b[K")):
            self.is_drawn = True
            self.is_taken = False
            self._text = text
            self._rows = text.count("\n") + 1

    def _columns(self) -> int:
        try:
            return os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            return 0


class _Ticker:
    """
    The thread that redraws the status line a few times a second, in a
    long step too.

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
            console.draw_status(self.session)


class _Keys:
    """
    The terminal in cbreak mode and a thread that turns keys into the
    process signals that ``kill`` sends: space SIGUSR1, s SIGUSR2, q
    SIGTERM (saying at once that the graph stops, a long step or not).

    Stopped (Ctrl-Z) and brought back (``fg``), the command finds the
    terminal as the shell left it: the thread puts cbreak mode back as
    soon as the process is continued in the foreground (SIGCONT wakes
    it; it also looks a few times a second).

    """

    SIGNALS = {
        ord(" "): orvane.signal.control_pause,
        ord("s"): orvane.signal.control_step,
        ord("S"): orvane.signal.control_step,
        ord("q"): signal.SIGTERM,
        ord("Q"): signal.SIGTERM,
    }

    LOOK = 0.1

    def __init__(self, fd: int, session: _Session) -> None:
        self.fd = fd
        self.session = session
        self._saved: list[Any] | None = None
        self._mode: list[Any] | None = None
        self._wake_r = self._wake_w = -1
        self._thread: threading.Thread | None = None
        self._on_cont_previous: Any = None
        self._is_stop_said = False

    def start(self) -> None:
        import termios
        import tty

        self._saved = termios.tcgetattr(self.fd)
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_w, False)
        tty.setcbreak(self.fd, termios.TCSANOW)
        self._mode = termios.tcgetattr(self.fd)
        self.session.console.is_mode_lost = self._is_mode_lost
        self._on_cont_previous = signal.signal(signal.SIGCONT, self._on_cont)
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
            self.session.console.is_mode_lost = None
            if self._on_cont_previous is not None:
                signal.signal(signal.SIGCONT, self._on_cont_previous)
                self._on_cont_previous = None
            if self._thread is not None:
                os.write(self._wake_w, b"x")
                self._thread.join()
                self._thread = None
        finally:
            for fd in (self._wake_r, self._wake_w):
                if fd >= 0:
                    os.close(fd)
            self._wake_r = self._wake_w = -1

    def _on_cont(self, signum: int, frame: FrameType | None) -> None:
        try:
            os.write(self._wake_w, b"c")
        except OSError:
            pass

    def _serve(self) -> None:
        pid = os.getpid()
        is_away = False
        while True:
            try:
                ready, _, _ = select.select([self.fd, self._wake_r], [], [], self.LOOK)
                woken = os.read(self._wake_r, 64) if self._wake_r in ready else b""
                if b"x" in woken:
                    return
                if not _is_foreground_terminal_fd(self.fd):
                    # In the background, keys are the shell's (and reading
                    # them would stop us): wait to be brought back.
                    is_away = True
                    if select.select([self._wake_r], [], [], 0.2)[0]:
                        if b"x" in os.read(self._wake_r, 64):
                            return
                    continue
                # Continued (SIGCONT), the terminal's mode changed, or back
                # from the background: the terminal was the shell's.
                if self._regain() or is_away or b"c" in woken:
                    is_away = False
                    self.session.console.resume(self.session)
                if self.fd not in ready:
                    continue
                data = os.read(self.fd, 64)
            except OSError:
                return
            if not data:
                return
            for byte in data:
                signum = self.SIGNALS.get(byte)
                if signum is None:
                    continue
                if signum == signal.SIGTERM and not self._is_stop_said:
                    # The graph may be in a long step, where no handler
                    # runs before it returns: the answer comes from here.
                    self._is_stop_said = self.session.is_stop_said = True
                    self.session.say(
                        "stopping"
                        if self.session.is_paused
                        else "stopping after the step in progress"
                    )
                os.kill(pid, signum)

    def _is_mode_lost(self) -> bool:
        import termios

        try:
            return self._mode is not None and termios.tcgetattr(self.fd)[3] != self._mode[3]
        except termios.error:
            return False

    def _regain(self) -> bool:
        """
        Cbreak mode back if someone (the shell, while we were stopped)
        changed the terminal's mode; True if it did.

        """
        import termios

        try:
            mode = termios.tcgetattr(self.fd)
        except termios.error:
            return False
        ours = self._mode
        if ours is None or mode[3] == ours[3]:
            return False
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTTOU})
        try:
            if _is_foreground_terminal_fd(self.fd):
                termios.tcsetattr(self.fd, termios.TCSANOW, ours)
        except termios.error:
            return False
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return True
