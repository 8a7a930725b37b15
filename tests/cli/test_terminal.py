"""On a terminal: status line and keys, through a real pseudo-terminal."""

import fcntl
import os
import re
import struct
import subprocess
import sys
import termios
import threading

import pytest
from lines import Lines, data, run_orvane
from support import counter, printer, probe, write_graph

import orvane
import orvane.runtime
import orvane.signal

# On a terminal: status line and keys, through a pseudo-terminal.

# Makes the pseudo-terminal on its standard input the controlling
# terminal of a new session, then becomes the command.
AS_SESSION = (
    "import fcntl, os, sys, termios;"
    " fcntl.ioctl(0, termios.TIOCSCTTY, 0);"
    " os.execv(sys.executable, [sys.executable, '-m', 'orvane', *sys.argv[1:]])"
)


class Terminal:
    """The command on a pseudo-terminal (stdin and stderr); stdout a pipe."""

    def __init__(self, args, cwd, is_stdout=False, columns=0):
        self.master, slave = os.openpty()
        if columns:
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.saved = termios.tcgetattr(self.master)
        self.proc = subprocess.Popen(
            [sys.executable, "-c", AS_SESSION, *map(str, args)],
            stdin=slave,
            stdout=slave if is_stdout else subprocess.PIPE,
            stderr=slave,
            cwd=cwd,
            start_new_session=True,
            text=True,
        )
        os.close(slave)
        self.out = None if is_stdout else Lines(self.proc.stdout)
        self.screen = b""
        self._lock = threading.Condition()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                chunk = b""
            with self._lock:
                if not chunk:
                    self.is_closed = True
                    self._lock.notify_all()
                    return
                self.screen += chunk
                self._lock.notify_all()

    def until(self, pattern, timeout=15):
        """Wait until what the terminal got matches `pattern` (bytes)."""
        with self._lock:
            if not self._lock.wait_for(
                lambda: re.search(pattern, self.screen) or getattr(self, "is_closed", False),
                timeout,
            ):
                raise AssertionError(f"no {pattern!r} on the terminal: {self.screen!r}")
            assert re.search(pattern, self.screen), self.screen
            return self.screen

    def key(self, text):
        os.write(self.master, text)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._thread.join(5)
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        os.close(self.master)


@pytest.fixture
def terminal(folder):
    terminals = []

    def start(*args, is_stdout=False, columns=0):
        term = Terminal(args, folder, is_stdout, columns)
        terminals.append(term)
        return term

    yield start
    for term in terminals:
        term.close()


def cbreak_off(attrs):
    return bool(attrs[3] & termios.ECHO) and bool(attrs[3] & termios.ICANON)


def test_keys_pause_step_and_release_with_a_status_line(folder, terminal):
    path = write_graph(folder, counter(), printer("stdout"), probe("p", folder / "log", sleep=0.01))
    term = terminal("run", "--max-rounds", 400, path)
    term.until(rb"keys: space pauses and releases, s steps one round, q stops")
    term.until(rb"\r\x1b\[Korvane: running  \d+ rounds? done  [\d,.]+ rounds/s  0:\d\d")
    term.key(b" ")
    term.until(rb"paused after round \d+; s steps one round, space releases")
    term.until(rb"orvane: paused   \d+ rounds? done")
    screen = term.screen
    n = int(re.search(rb"paused after round (\d+)", screen).group(1))
    term.key(b"s")
    term.until(rf"stepped to round {n + 1}\r?\n".encode())
    term.key(b" ")
    term.until(rb"released")
    assert term.proc.wait(timeout=30) == 0
    lines = term.out.rest()
    # Standard output holds the data alone, every round once.
    assert lines == [data(i) for i in range(1, 401)]
    term.until(rb"ended with orvane.signal.exit_ok after 400 rounds")
    assert cbreak_off(termios.tcgetattr(term.master))


def test_the_status_line_fits_the_terminal_width(folder, terminal):
    path = write_graph(
        folder, counter(), printer("out.txt"), probe("p", folder / "log", sleep=0.01)
    )
    term = terminal("run", "--max-rounds", 100, path, columns=30)
    assert term.proc.wait(timeout=30) == 0
    screen = term.until(rb"after 100 rounds")
    drawn = re.findall(rb"\r\x1b\[K(orvane: running[^\r]*)", screen)
    assert drawn and all(len(text) == 29 for text in drawn), drawn


def test_data_on_the_same_terminal_never_follows_the_status_line(folder, terminal):
    path = write_graph(
        folder,
        counter(rounds=60),
        printer("stdout", pretty=True),
        probe("p", folder / "log", sleep=0.01),
    )
    term = terminal("run", path, is_stdout=True)
    assert term.proc.wait(timeout=30) == 0
    screen = term.until(rb"ended with orvane.signal.exit_ok after 60 rounds").decode()
    assert "rounds/s" in screen
    # Each printout starts a line of its own: after a line break, or where
    # the status line was erased.
    starts = [m.start() for m in re.finditer(r"\{'count'", screen)]
    assert len(starts) == 60
    assert all(screen[:i].endswith(("\n", "\r\x1b[K")) for i in starts), screen


@pytest.mark.parametrize("ending, status", [("q", 143), ("ctrl-c", 130), ("error", 1), ("end", 0)])
def test_the_terminal_is_restored_however_the_run_ends(folder, terminal, ending, status):
    if ending == "q" and not hasattr(orvane.runtime, "stop"):
        pytest.skip("the runtime's clean stop (orvane.runtime.stop) is not there yet")
    log = folder / "log"
    cfg = (
        {"raise_at": 5}
        if ending == "error"
        else {"at": 5, "signal": "exit_ok"}
        if ending == "end"
        else {}
    )
    path = write_graph(folder, counter(), printer("stdout"), probe("p", log, sleep=0.05, **cfg))
    term = terminal("run", path)
    assert cbreak_off(term.saved)
    term.until(rb"keys: ")
    if ending in ("q", "ctrl-c"):
        term.until(rb"running  [1-9]\d* rounds? done")
        term.key(b"q" if ending == "q" else b"\x03")
    assert term.proc.wait(timeout=30) == status
    assert cbreak_off(termios.tcgetattr(term.master))
    if ending == "q":
        assert log.read_text().splitlines()[-1] == "finalize"
        term.until(rb"ended with orvane.signal.exit_stopped after \d+ rounds")
    if ending == "ctrl-c":
        term.until(rb"orvane: interrupted after \d+ rounds")
        assert b"Traceback" not in term.screen


def test_off_a_terminal_no_status_line_and_no_terminal_codes(folder):
    path = write_graph(folder, counter(rounds=3), printer("stdout"))
    done = run_orvane("run", path, cwd=folder)
    assert done.returncode == 0
    assert "\x1b" not in done.stderr and "\r" not in done.stderr
    assert "running" not in done.stderr and "kill -USR2" in done.stderr
