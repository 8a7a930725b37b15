"""On a terminal: status line, keys and log records, through a real pseudo-terminal."""

import fcntl
import os
import re
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time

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


# What a person sees: the command on a pseudo-terminal that is its standard
# input, output and error alike, its output rendered by a terminal emulator
# (pyte), and the screen checked.

# Makes the pseudo-terminal the controlling terminal of a new session
# (its process group in the foreground), then becomes the program.
AS_SESSION_OF = (
    "import fcntl, os, sys, termios;"
    " fcntl.ioctl(0, termios.TIOCSCTTY, 0);"
    " os.execv(sys.argv[1], sys.argv[1:])"
)

STATUS_RUNNING = re.compile(r"^orvane: running  \d+ rounds? done  [\d,.]+ rounds/s  \d+:\d\d$")
STATUS_PAUSED = re.compile(r"^orvane: paused   \d+ rounds? done  \d+:\d\d$")

# Components of the tests' own, written next to the graph file.
COMPONENTS = {
    "dots.py": """
        import sys, time

        def reset(runtime, cfg, inputs, state, outputs):
            state["cfg"], state["n"] = cfg, 0

        def step(inputs, state, outputs):
            cfg = state["cfg"]
            state["n"] += 1
            if state["n"] <= cfg["dots"]:
                sys.stdout.write(".")
                sys.stdout.flush()
            elif state["n"] == cfg["dots"] + 1:
                print("done")
            time.sleep(cfg["sleep"])

        def finalize(runtime, cfg, inputs, state, outputs):
            pass
    """,
    "slow.py": """
        import os, time

        def reset(runtime, cfg, inputs, state, outputs):
            state["cfg"], state["n"] = cfg, 0

        def step(inputs, state, outputs):
            cfg = state["cfg"]
            state["n"] += 1
            if state["n"] != cfg["at"]:
                time.sleep(0.01)
                return
            # The long step: until the test says so.
            open(cfg["mark"], "w").close()
            deadline = time.monotonic() + 60
            while not os.path.exists(cfg["go"]) and time.monotonic() < deadline:
                time.sleep(0.02)

        def finalize(runtime, cfg, inputs, state, outputs):
            with open(cfg["mark"], "a") as file:
                file.write("finalized")
    """,
    "talker.py": """
        import logging, time

        def reset(runtime, cfg, inputs, state, outputs):
            state["cfg"], state["n"] = cfg, 0

        def step(inputs, state, outputs):
            cfg = state["cfg"]
            state["n"] += 1
            log = logging.getLogger("orvane.node.talker")
            if state["n"] % cfg["every"] == 0:
                log.warning("round %d", state["n"])
                log.info("only with --log-level INFO")
            time.sleep(cfg["sleep"])

        def finalize(runtime, cfg, inputs, state, outputs):
            pass
    """,
}


class Screen:
    """The command on a pseudo-terminal, and the screen a person sees."""

    def __init__(self, args, cwd, columns=80, rows=40, program=None):
        pyte = pytest.importorskip("pyte")
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        # The command, or a program (a shell) that runs it.
        command = [sys.executable, "-m", "orvane", *map(str, args)] if program is None else program
        self.proc = subprocess.Popen(
            [sys.executable, "-c", AS_SESSION_OF, *command],
            env={**os.environ, "PS1": "$ ", "TERM": "vt100"},
            stdin=slave,
            stdout=slave,
            stderr=slave,
            cwd=cwd,
            start_new_session=True,
        )
        os.close(slave)
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.is_closed = False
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
                self.stream.feed(chunk)
                self._lock.notify_all()

    def rows(self):
        """The screen's rows, trailing blanks cut, and the cursor's row."""
        with self._lock:
            return [row.rstrip() for row in self.screen.display], self.screen.cursor.y

    def until(self, check, timeout=20, what=""):
        """Wait until `check(rows, cursor_row)` is true; return the rows."""
        found = []

        def test():
            rows, y = [row.rstrip() for row in self.screen.display], self.screen.cursor.y
            if check(rows, y):
                found.append(rows)
                return True
            return False

        with self._lock:
            if not self._lock.wait_for(test, timeout):
                shown = "\n".join(row.rstrip() for row in self.screen.display)
                raise AssertionError(f"not on the screen in time: {what}\n{shown}")
        return found[0]

    def key(self, text):
        os.write(self.master, text)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self._thread.join(5)
        os.close(self.master)


def status_row(rows, y):
    """The status line, where the cursor is; None if it is not there."""
    return rows[y] if STATUS_RUNNING.match(rows[y]) or STATUS_PAUSED.match(rows[y]) else None


def is_running(rows, y):
    return bool(STATUS_RUNNING.match(rows[y]))


@pytest.fixture
def screen(folder):
    for name, text in COMPONENTS.items():
        (folder / name).write_text(textwrap.dedent(text))
    screens = []

    def start(*args, **kwargs):
        shown = Screen(args, folder, **kwargs)
        screens.append(shown)
        return shown

    yield start
    for shown in screens:
        shown.close()


def test_the_status_line_stays_on_screen_while_the_graph_runs(folder, screen):
    path = write_graph(
        folder, counter(), printer("out.txt"), probe("p", folder / "log", sleep=0.01)
    )
    shown = screen("run", path)
    shown.until(is_running, what="the status line")
    # Nothing but the status line writes to the terminal now: it is
    # there whenever one looks, redrawn in place as the rounds go on.
    counts = set()
    for _ in range(20):
        rows, y = shown.rows()
        assert is_running(rows, y), rows
        counts.add(rows[y])
        time.sleep(0.05)
    assert len(counts) > 1
    shown.key(b" ")
    rows = shown.until(lambda rows, y: STATUS_PAUSED.match(rows[y]), what="paused")
    # A paused graph shows no rate.
    assert not any("rounds/s" in row for row in rows if row.startswith("orvane: paused "))
    shown.key(b"q")
    assert shown.proc.wait(timeout=30) == 143


def test_the_output_of_nodes_on_the_same_terminal_stays_whole(folder, screen):
    # A line per round from the printer; the status line below them.
    path = write_graph(folder, counter(), printer("stdout"), probe("p", folder / "log", sleep=0.02))
    shown = screen("run", path, rows=300)
    rows = shown.until(
        lambda rows, y: is_running(rows, y) and "{'count': 12}" in rows, what="12 rounds"
    )
    shown.key(b"q")
    assert shown.proc.wait(timeout=30) == 143
    rows, _ = shown.rows()
    printed = [row for row in rows if row.startswith("{")]
    assert printed == [f"{{'count': {n}}}" for n in range(1, len(printed) + 1)], rows
    assert not any("running" in row for row in rows), rows  # cleared at the end
    after = [row for row in rows[rows.index(printed[-1]) + 1 :] if row]
    assert after[0] == "orvane: stopping after the step in progress"
    assert all(row.startswith("orvane: ") for row in after), rows
    assert re.search(r"exit_stopped after \d+ rounds", after[-1])


def test_a_partial_line_goes_on_where_it_stopped(folder, screen):
    path = write_graph(
        folder, {"name": "dots", "component": "dots", "cfg": {"dots": 40, "sleep": 0.04}}
    )
    shown = screen("run", "--max-rounds", 45, path)
    # The dots, a row of their own; the status line on the row below,
    # redrawn while dots are added above it.
    rows = shown.until(
        lambda rows, y: is_running(rows, y) and re.fullmatch(r"\.{10,30}", rows[y - 1] or ""),
        what="dots above the status line",
    )
    assert shown.proc.wait(timeout=30) == 0
    rows, _ = shown.rows()
    assert "." * 40 + "done" in rows, rows
    assert rows[rows.index("." * 40 + "done") + 1].startswith("orvane: ")


BASH = "/bin/bash"


@pytest.mark.skipif(not os.path.exists(BASH), reason="no bash for job control")
def test_keys_work_again_at_once_after_ctrl_z_bg_and_fg(folder, screen):
    path = write_graph(
        folder, counter(), printer("out.txt"), probe("p", folder / "log", sleep=0.02)
    )
    shell = screen(program=[BASH, "--norc", "--noprofile", "-i"])
    prompt = lambda rows, y: rows[y] == "$"  # noqa: E731
    shell.until(prompt, what="the prompt")
    shell.key(f"{sys.executable} -m orvane run {path}\n".encode())
    shell.until(is_running, what="the status line")
    shell.key(b"\x1a")  # Ctrl-Z
    shell.until(lambda rows, y: prompt(rows, y) and any("Stopped" in r for r in rows), what="^Z")
    shell.key(b"bg\n")
    shell.until(lambda rows, y: prompt(rows, y) and rows[y - 1].endswith("&"), what="bg")
    shell.key(b"fg\n")
    shell.until(is_running, what="the status line again")
    # One key, no Enter, no echo.
    shell.key(b"s")
    rows = shell.until(
        lambda rows, y: any(re.match(r"orvane: paused after round \d+", row) for row in rows),
        what="the pause a key asked for",
    )
    assert "s" not in [row.strip() for row in rows]
    shell.until(lambda rows, y: STATUS_PAUSED.match(rows[y]), what="the paused status line")
    shell.key(b"q")
    shell.until(prompt, what="the prompt after the run")
    shell.key(b"echo status=$?\n")
    shell.until(lambda rows, y: "status=143" in rows, what="the exit status")
    shell.key(b"exit\n")
    assert shell.proc.wait(timeout=30) == 0


@pytest.mark.parametrize("then", ["wait", "ctrl-c"])
def test_q_in_a_long_step_answers_at_once(folder, screen, then):
    mark, go = folder / "mark", folder / "go"
    path = write_graph(
        folder,
        {"name": "slow", "component": "slow", "cfg": {"at": 3, "mark": str(mark), "go": str(go)}},
    )
    shown = screen("run", path)
    deadline = time.monotonic() + 20
    while not mark.exists():
        assert time.monotonic() < deadline, "the long step did not start"
        time.sleep(0.01)
    shown.key(b"q")
    # Said while the step still runs: it ends only when the test says so.
    shown.until(
        lambda rows, y: "orvane: stopping after the step in progress" in rows, what="the answer"
    )
    assert shown.proc.poll() is None
    if then == "wait":
        go.touch()
        assert shown.proc.wait(timeout=30) == 143
        assert mark.read_text() == "finalized"
        shown.until(lambda rows, y: any("exit_stopped after 3 rounds" in row for row in rows))
    else:
        shown.key(b"\x03")
        assert shown.proc.wait(timeout=30) == 130
        rows = shown.until(lambda rows, y: any("interrupted" in row for row in rows))
        last = [row for row in rows if row][-1]
        assert last == "orvane: interrupted after 2 rounds while it stopped; every node finalized"
        assert mark.read_text() == "finalized"
        assert not any("SIGTERM" in row for row in rows)


def test_log_records_come_above_the_status_line(folder, screen):
    path = write_graph(
        folder, {"name": "talker", "component": "talker", "cfg": {"every": 5, "sleep": 0.02}}
    )
    shown = screen("run", path)
    records = [f"WARNING orvane.node.talker: round {n}" for n in (5, 10, 15)]
    rows = shown.until(
        lambda rows, y: is_running(rows, y) and records[-1] in rows, what="three records"
    )
    _, y = shown.rows()
    at = [rows.index(record) for record in records]
    assert at == sorted(at) and at[-1] < y, rows
    # Each record whole, on a row of its own; the default level hides INFO.
    assert not any("rounds/s" in row and "WARNING" in row for row in rows)
    assert not any("only with" in row for row in rows)
    shown.key(b"q")
    assert shown.proc.wait(timeout=30) == 143
