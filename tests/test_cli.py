"""End-to-end tests of the `orvane` command, each in a real subprocess."""

import fcntl
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time

import pytest
from lines import Lines, data, reap, released_from_pause, tripped

import orvane
import orvane.runtime
import orvane.signal

ORVANE = [sys.executable, "-m", "orvane"]

needs_stop = pytest.mark.skipif(
    not hasattr(orvane.runtime, "stop") or not hasattr(orvane.signal, "exit_stopped"),
    reason="the runtime's clean stop (orvane.runtime.stop, orvane.signal.exit_stopped)"
    " is not there yet",
)

# A component for the tests: logs its calls to cfg["log"] (line by line,
# so the log is complete however the process ends), returns the signal
# cfg["signal"] at step cfg["at"], raises at step cfg["raise_at"], and
# sleeps cfg["sleep"] seconds at every step.
PROBE = textwrap.dedent("""
    import time
    import orvane.signal

    def _log(cfg, text):
        if "log" in cfg:
            with open(cfg["log"], "a") as f:
                f.write(text + "\\n")

    def reset(runtime, cfg, inputs, state, outputs):
        state["cfg"] = cfg
        state["n"] = 0
        _log(cfg, "reset")

    def step(inputs, state, outputs):
        cfg = state["cfg"]
        state["n"] += 1
        _log(cfg, f"step {state['n']}")
        time.sleep(cfg.get("sleep", 0))
        if state["n"] == cfg.get("raise_at"):
            raise RuntimeError("the probe fails at step %d" % state["n"])
        if state["n"] == cfg.get("at"):
            return (getattr(orvane.signal, cfg["signal"]),)

    def finalize(runtime, cfg, inputs, state, outputs):
        _log(cfg, "finalize")
""")


def toml_value(value):
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {toml_value(v)}" for k, v in value.items()) + " }"
    return repr(value)


def graph_text(*nodes):
    """A graph file's text: one [[node]] table per mapping of keys."""
    return "\n".join(
        "[[node]]\n" + "".join(f"{key} = {toml_value(value)}\n" for key, value in node.items())
        for node in nodes
    )


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "probe.py").write_text(PROBE)
    return tmp_path


def write_graph(folder, *nodes, name="graph.toml"):
    path = folder / name
    path.write_text(graph_text(*nodes))
    return path


def counter(**cfg):
    return {"name": "source", "component": "orvane.lib.test.counter", "cfg": cfg}


def printer(output, **cfg):
    return {
        "name": "printer",
        "component": "orvane.lib.test.native.echosink",
        "cfg": {"output": output, **cfg},
        "inputs": "source",
    }


def probe(name, log, **cfg):
    return {"name": name, "component": "probe", "cfg": {"log": str(log), **cfg}}


def run_orvane(*args, cwd, command=ORVANE, timeout=60):
    return subprocess.run(
        [*command, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=timeout
    )


# The command end to end.


def console_script():
    path = os.path.join(os.path.dirname(sys.executable), "orvane")
    return [path] if os.path.exists(path) else None


@pytest.mark.parametrize("command", ["module", "script"])
def test_runs_the_package_components_from_a_file(folder, command):
    command = ORVANE if command == "module" else console_script()
    if command is None:
        pytest.skip("no orvane console script next to this interpreter")
    path = write_graph(folder, counter(rounds=3), printer("out/counts.txt"))
    done = run_orvane("run", path, cwd=folder, command=command)
    assert done.returncode == 0, done.stderr
    assert (folder / "out" / "counts.txt").read_text() == "".join(data(n) + "\n" for n in (1, 2, 3))
    assert done.stdout == ""
    assert done.stderr.splitlines()[-1] == (
        "orvane: the graph ended with orvane.signal.exit_ok after 3 rounds"
    )
    assert "kill -USR1 " in done.stderr


def test_stdout_carries_only_the_data_and_quiet_says_nothing(folder):
    path = write_graph(folder, counter(rounds=2), printer("stdout", pretty=True))
    done = run_orvane("run", "--quiet", path, cwd=folder)
    assert (done.returncode, done.stdout, done.stderr) == (0, data(1) + "\n" + data(2) + "\n", "")


@pytest.mark.parametrize(
    "sig, status", [("exit_ok", 0), ("exit_error", 1), ("exit_halt", 3), ("control_reset", 5)]
)
def test_exit_status_follows_the_deciding_signal(folder, sig, status):
    # control_reset from the reset pass itself ends the run with exit_ex_immediate.
    at = 0 if sig == "control_reset" else 2
    node = probe("p", folder / "log", signal=sig, at=at)
    if at == 0:
        node["component"] = "resetter"
        (folder / "resetter.py").write_text(
            "import orvane.signal\n"
            "def reset(runtime, cfg, inputs, state, outputs):\n"
            "    return (orvane.signal.control_reset,)\n"
            "def step(inputs, state, outputs): pass\n"
            "def finalize(runtime, cfg, inputs, state, outputs): pass\n"
        )
    path = write_graph(folder, node)
    done = run_orvane("run", path, cwd=folder)
    assert done.returncode == status, done.stderr
    assert "the graph ended with orvane.signal." in done.stderr.splitlines()[-1]


def test_a_round_cut_by_exit_halt_is_said_to_be_cut(folder):
    path = write_graph(folder, probe("p", folder / "log", signal="exit_halt", at=3))
    done = run_orvane("run", path, cwd=folder)
    assert done.returncode == 3, done.stderr
    assert done.stderr.splitlines()[-1] == (
        "orvane: the graph ended with orvane.signal.exit_halt after 2 rounds"
        " (exit_halt cut the pass in progress short)"
    )


def test_a_node_that_raises_shows_its_traceback(folder):
    path = write_graph(folder, probe("p", folder / "log", raise_at=2))
    done = run_orvane("run", path, cwd=folder)
    assert done.returncode == 1
    assert "Traceback (most recent call last)" in done.stderr
    assert re.search(r'probe\.py", line \d+, in step', done.stderr)
    assert done.stderr.rstrip().endswith("RuntimeError: the probe fails at step 2")


@pytest.mark.parametrize("limit", [0, 1, 4])
def test_max_rounds_ends_the_graph_with_exit_ok_after_finalizing(folder, limit):
    log = folder / "log"
    path = write_graph(folder, counter(), printer("stdout"), probe("p", log))
    done = run_orvane("run", "--max-rounds", limit, path, cwd=folder)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [data(n) for n in range(1, limit + 1)]
    assert log.read_text().splitlines() == (
        ["reset"] + [f"step {n}" for n in range(1, limit + 1)] + ["finalize"]
    )
    rounds = "1 round" if limit == 1 else f"{limit} rounds"
    assert done.stderr.splitlines()[-2:] == [
        f"orvane: reached --max-rounds {limit}",
        f"orvane: the graph ended with orvane.signal.exit_ok after {rounds}",
    ]


def test_max_rounds_counts_the_rounds_of_every_reset(folder):
    log = folder / "log"
    path = write_graph(folder, probe("p", log, at=2, signal="control_reset"))
    done = run_orvane("run", "--max-rounds", 5, path, cwd=folder)
    assert done.returncode == 0, done.stderr
    assert log.read_text().split("\n")[:-1] == [
        "reset",
        "step 1",
        "step 2",
        "reset",
        "step 1",
        "step 2",
        "reset",
        "step 1",
        "finalize",
    ]


def test_an_error_in_the_last_round_outranks_the_round_limit(folder):
    path = write_graph(folder, probe("p", folder / "log", signal="exit_error", at=3))
    done = run_orvane("run", "--max-rounds", 3, path, cwd=folder)
    assert done.returncode == 1
    assert "ended with orvane.signal.exit_error after 3 rounds" in done.stderr


def test_stats_table_counts_every_operation(folder):
    path = write_graph(folder, counter(rounds=5), printer("stdout"))
    done = run_orvane("run", "--stats", "--quiet", path, cwd=folder)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [data(n) for n in range(1, 6)]
    lines = done.stderr.splitlines()
    assert lines[0].startswith("orvane: statistics of 5 rounds in ")
    assert lines[1].split() == ["node", "operation", "calls", "total", "s", "mean", "us", "share"]
    calls = {(row.split()[0], row.split()[1]): int(row.split()[2]) for row in lines[2:]}
    assert calls == {
        (node, op): (5 if op == "step" else 1)
        for node in ("source", "printer")
        for op in ("reset", "step", "finalize")
    }
    assert all(row.endswith("%") for row in lines[2:])


@pytest.mark.parametrize(
    "args, message",
    [
        (["--max-rounds", "x"], "argument --max-rounds: expected a whole number >= 0, not 'x'"),
        (["--max-rounds", "-1"], "argument --max-rounds: expected a whole number >= 0, not '-1'"),
        (
            ["--delay", "inf"],
            "argument --delay: expected a finite number of seconds >= 0, not 'inf'",
        ),
        (
            ["--delay", "nan"],
            "argument --delay: expected a finite number of seconds >= 0, not 'nan'",
        ),
        (
            ["--delay", "1e308"],
            "argument --delay: expected at most 9223372036 seconds, not '1e308'",
        ),
    ],
)
def test_bad_options_name_the_option_and_what_it_accepts(folder, args, message):
    path = write_graph(folder, counter(rounds=1))
    done = run_orvane("run", *args, path, cwd=folder)
    assert done.returncode == 2
    assert message in done.stderr and "Traceback" not in done.stderr


def test_help_lists_the_exit_statuses():
    done = subprocess.run([*ORVANE, "run", "--help"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    for line in (
        "0    the graph ended with exit_ok",
        "2    usage error",
        "130  Ctrl-C",
        "143  stopped by SIGTERM",
    ):
        assert line in done.stdout


# Checking a file.


def test_check_prints_the_graph_as_a_table_and_runs_nothing(folder):
    log = folder / "log"
    path = write_graph(folder, counter(rounds=1), printer("out.txt"), probe("p", log))
    done = run_orvane("check", path, cwd=folder)
    assert done.returncode == 0, done.stderr
    assert [line.split() for line in done.stdout.splitlines()] == [
        ["name", "component", "inputs"],
        ["source", "orvane.lib.test.counter", "-"],
        ["printer", "orvane.lib.test.native.echosink", "source"],
        ["p", "probe", "-"],
    ]
    assert not log.exists() and not (folder / "out.txt").exists()


GOOD = {"name": "good", "component": "probe", "cfg": {"log": "LOG"}}

# (what is wrong, the file's text, the node and the key the message names)
INVALID = [
    ("toml syntax", graph_text(GOOD) + '[[node]]\nname = "a\n', None, None),
    ("no node", "", "top level", "node"),
    ("node not a table array", "node = 3\n", "top level", "node"),
    ("unknown top-level key", "colour = 1\n" + graph_text(GOOD), "top level", "colour"),
    ("unknown node key", graph_text({**GOOD, "output": "x"}), "node 'good'", "output"),
    ("missing name", graph_text(GOOD, {"component": "probe"}), "node #2", "name"),
    ("missing component", graph_text(GOOD, {"name": "lone"}), "node 'lone'", "component"),
    ("empty name", graph_text({"name": "", "component": "probe"}, GOOD), "node #1", "name"),
    ("name not a string", 'node = [{ name = 1, component = "probe" }]\n', "node #1", "name"),
    ("duplicate name", graph_text(GOOD, GOOD), "node 'good' (#2)", "name"),
    ("inputs naming no node", graph_text({**GOOD, "inputs": "nobody"}), "node 'good'", "inputs"),
    ("cfg not a table", graph_text({**GOOD, "cfg": 3}), "node 'good'", "cfg"),
    (
        "component not a path",
        graph_text({**GOOD, "component": "probe:"}),
        "node 'good'",
        "component",
    ),
    (
        "component not importable",
        graph_text({**GOOD, "component": "no_such.module"}),
        "node 'good'",
        "component",
    ),
    (
        "attribute missing",
        graph_text({**GOOD, "component": "probe:nothing"}),
        "node 'good'",
        "component",
    ),
    (
        "no step function",
        graph_text({**GOOD, "component": "orvane.signal"}),
        "node 'good'",
        "component",
    ),
    ("broken module", graph_text({**GOOD, "component": "broken"}), "node 'good'", "component"),
    ("module that exits", graph_text({**GOOD, "component": "exiter"}), "node 'good'", "component"),
    (
        "a class",
        graph_text({**GOOD, "component": "exiter_class:Component"}),
        "node 'good'",
        "component",
    ),
]


@pytest.mark.parametrize("command", ["run", "check"])
@pytest.mark.parametrize("what, text, node, key", INVALID, ids=[case[0] for case in INVALID])
def test_an_invalid_file_ends_with_status_2_naming_file_node_and_key(
    folder, command, what, text, node, key
):
    log = folder / "log"
    (folder / "broken.py").write_text(f"open({str(log)!r}, 'a').write('imported\\n')\n1 / 0\n")
    (folder / "exiter.py").write_text("import sys\nsys.exit(0)\n")
    (folder / "exiter_class.py").write_text(
        "class Component:\n"
        + "".join(f"    def {op}(self, *args): pass\n" for op in ("reset", "step", "finalize"))
    )
    # Where the file has a valid node, whatever is wrong, it is not reset.
    text = text.replace("LOG", str(log))
    path = folder / "bad graph.toml"
    path.write_text(text)
    done = run_orvane(command, path, cwd=folder)
    assert done.returncode == 2, done.stderr
    assert done.stdout == "" and "Traceback" not in done.stderr.splitlines()[0]
    first = done.stderr.splitlines()[0]
    assert first.startswith(f"{path}: ")
    if node is None:
        assert "not valid TOML" in first and "line 6" in first
    else:
        assert f"{path}: {node}, key {key!r}: " in done.stderr
    # Nothing reset; a module imported at most once.
    assert (log.read_text() if log.exists() else "") in ("", "imported\n")


def test_a_missing_file_ends_with_status_2(folder):
    done = run_orvane("run", folder / "nothing.toml", cwd=folder)
    assert done.returncode == 2
    assert (
        done.stderr
        == f"{folder / 'nothing.toml'}: cannot read the file: No such file or directory\n"
    )


# Stopping: SIGTERM and Ctrl-C.


@pytest.fixture
def start(folder):
    procs = []

    def start(*args):
        proc = subprocess.Popen(
            [*ORVANE, *map(str, args)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            cwd=folder,
        )
        procs.append(proc)
        return proc, Lines(proc.stdout), Lines(proc.stderr)

    yield start
    for proc in procs:
        reap(proc)


@needs_stop
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("is_paused", [False, True], ids=["running", "paused"])
def test_sigterm_finalizes_every_node_and_ends_with_143(folder, start, is_paused, signum):
    log = folder / "log"
    path = write_graph(folder, counter(), printer("counts.txt"), probe("p", log, sleep=0.02))
    proc, out, err = start("run", path)
    err.until(r"kill -USR1")
    while not log.exists() or "step 3" not in log.read_text():
        time.sleep(0.02)
    if is_paused:
        proc.send_signal(signal.SIGUSR1)
        err.until(r"paused after round")
    proc.send_signal(signum)
    assert proc.wait(timeout=15) == 143
    steps = [line for line in log.read_text().splitlines() if line.startswith("step")]
    assert log.read_text().splitlines()[-1] == "finalize"
    n = len(steps)
    assert (folder / "counts.txt").read_text() == "".join(data(i) + "\n" for i in range(1, n + 1))
    assert err.rest()[-1] == (
        f"orvane: the graph ended with orvane.signal.exit_stopped after {n} rounds"
    )


@pytest.mark.parametrize("is_paused", [False, True], ids=["running", "paused"])
def test_ctrl_c_ends_with_130_and_one_line(folder, start, is_paused):
    path = write_graph(folder, counter(), printer("stdout"), probe("p", folder / "log", sleep=0.02))
    proc, out, err = start("run", path)
    out.until(re.escape(data(2)))
    if is_paused:
        proc.send_signal(signal.SIGUSR1)
        err.until(r"paused after round")
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=15) == 130
    lines = err.rest()
    assert re.fullmatch(r"orvane: interrupted after \d+ rounds?", lines[-1])
    assert not any("Traceback" in line or "KeyboardInterrupt" in line for line in lines)


def test_pause_single_step_and_release_each_say_a_line(folder, start):
    path = write_graph(folder, counter(), printer("stdout"), probe("p", folder / "log", sleep=0.02))
    proc, out, err = start("run", "--paused", "--max-rounds", 3, path)
    assert err.until("^orvane: paused") == (
        f"orvane: paused before the first round; kill -USR2 {proc.pid} steps one round,"
        f" kill -USR1 {proc.pid} releases"
    )
    proc.send_signal(signal.SIGUSR2)
    assert err.until("stepped") == "orvane: stepped to round 1"
    assert out.until("count") == data(1)
    proc.send_signal(signal.SIGUSR1)
    err.until("released")
    assert proc.wait(timeout=15) == 0
    assert out.rest() == [data(n) for n in (1, 2, 3)]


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


# The README's walk-through, as a newcomer would follow it.

README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def readme_block(lang, first_line):
    """The README's code block in `lang` that starts with `first_line`."""
    text = open(README).read()
    for block in re.findall(rf"```{lang}\n(.*?)```", text, re.S):
        if block.startswith(first_line):
            return block
    raise AssertionError(f"no {lang} block starting {first_line!r} in the README")


@pytest.mark.skipif(not os.path.exists(README), reason="no README next to the tests")
def test_the_readme_walk_through_works_as_shown(tmp_path):
    (tmp_path / "doubler.py").write_text(readme_block("python", "# doubler.py"))
    graph = readme_block("toml", "# graph.toml")
    (tmp_path / "graph.toml").write_text(graph)
    session = readme_block("console", "$ orvane check graph.toml")
    shown = {}
    for part in re.split(r"^\$ ", session, flags=re.M)[1:]:
        command, _, output = part.partition("\n")
        shown[command] = output.splitlines()

    done = run_orvane("check", "graph.toml", cwd=tmp_path)
    assert (done.returncode, done.stdout.splitlines()) == (0, shown["orvane check graph.toml"])
    done = run_orvane("run", "graph.toml", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == shown["orvane run graph.toml"][-1]
    assert (tmp_path / "out" / "doubled.txt").read_text().splitlines() == shown[
        "cat out/doubled.txt"
    ]

    (tmp_path / "graph.toml").write_text(graph.replace('inputs = "source"', 'inputs = "sorce"'))
    done = run_orvane("check", "graph.toml", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.splitlines() == [readme_block("text", "graph.toml: ").strip()]


EXAMPLES = os.path.join(os.path.dirname(orvane.runtime.__file__), "examples")


@pytest.mark.parametrize("name", sorted(os.listdir(EXAMPLES)))
def test_every_shipped_example_runs(tmp_path, name):
    done = run_orvane("run", "--max-rounds", 3, os.path.join(EXAMPLES, name), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "after 3 rounds" in done.stderr.splitlines()[-1]


def test_a_reader_that_stops_reading_ends_the_run_quietly(folder):
    path = write_graph(folder, counter(), printer("stdout"))
    proc = subprocess.Popen(
        [*ORVANE, "run", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder
    )
    for n in (1, 2, 3):
        assert proc.stdout.readline() == (data(n) + "\n").encode()
    proc.stdout.close()  # as `| head -3` does
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 141
    lines = err.decode().splitlines()
    assert re.fullmatch(
        r"orvane: a pipe the graph writes to was closed after \d+ rounds;"
        r" the run ends there \(no node finalized\)",
        lines[-1],
    )
    assert "Traceback" not in err.decode() and "Exception ignored" not in err.decode()


def test_version_is_the_package_version():
    done = subprocess.run([*ORVANE, "--version"], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout) == (0, f"orvane {orvane.__version__}\n")


# The command's own signals, at every moment of its life: each test sends
# the signal from inside the command's process at the exact moment, through
# a wrapper of standard error that sends it as a given message is written
# (or through an atexit hook, as the process exits): see tests/trip.py.


@pytest.mark.parametrize("name", ["SIGUSR1", "SIGUSR2"])
def test_a_control_signal_sent_as_the_command_says_how_pauses_the_graph(folder, name):
    path = write_graph(folder, counter(rounds=3), printer("stdout"))
    out = released_from_pause(
        tripped("pause:", name, "once", "orvane", "run", path),
        folder,
        r"^orvane: paused before the first round",
    )
    assert out == [data(n) for n in (1, 2, 3)]


CONTROL_AFTER_THE_RUN = [
    ("the graph ended with", "once"),
    ("the graph ended with", "every"),
    ("statistics of", "every"),
    ("exit", "once"),
]


@pytest.mark.parametrize("name", ["SIGUSR1", "SIGUSR2"])
@pytest.mark.parametrize("text, how", CONTROL_AFTER_THE_RUN)
def test_a_control_signal_after_the_run_changes_nothing(folder, name, text, how):
    path = write_graph(folder, counter(rounds=3), printer("out.txt"))
    done = subprocess.run(
        tripped(text, name, how, "orvane", "run", "--stats", path),
        capture_output=True,
        text=True,
        cwd=folder,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert "orvane: the graph ended with orvane.signal.exit_ok after 3 rounds" in done.stderr
    assert (folder / "out.txt").read_text() == "".join(data(n) + "\n" for n in (1, 2, 3))


def test_a_control_signal_while_the_file_loads_is_kept_for_the_run(folder):
    # A component that sends SIGUSR1 as it is imported: the graph pauses
    # at its first round, as for a request sent while it runs.
    (folder / "eager.py").write_text(
        "import os, signal\nos.kill(os.getpid(), signal.SIGUSR1)\n"
        "from orvane.lib.test.counter import reset, step, finalize\n"
    )
    path = write_graph(folder, {**counter(rounds=2), "component": "eager"})
    released_from_pause(
        [*ORVANE, "run", str(path)],
        folder,
        r"^orvane: paused before the first round",
        stdout=subprocess.DEVNULL,
    )


# (where the SIGTERM comes, how often, the options, the last line of
# standard error)
SIGTERM_MOMENTS = [
    ("process ", "once", [], r"orvane: stopped by SIGTERM before the graph ran"),
    ("the graph ended with", "once", [], r"orvane: stopped by SIGTERM after 3 rounds"),
    ("the graph ended with", "every", [], r"orvane: stopped by SIGTERM after 3 rounds"),
    ("statistics of", "every", ["--stats"], r"orvane: stopped by SIGTERM after 3 rounds"),
    ("exit", "once", [], r"orvane: stopped by SIGTERM"),
]


@needs_stop
@pytest.mark.parametrize(
    "text, how, options, last",
    SIGTERM_MOMENTS,
    ids=[f"{case[0].strip()}-{case[1]}" for case in SIGTERM_MOMENTS],
)
def test_sigterm_at_any_moment_ends_with_143_and_no_traceback(folder, text, how, options, last):
    path = write_graph(folder, counter(rounds=3), printer("out.txt"))
    done = subprocess.run(
        tripped(text, "SIGTERM", how, "orvane", "run", *options, path),
        capture_output=True,
        text=True,
        cwd=folder,
        timeout=60,
    )
    assert done.returncode == 143, done.stderr
    assert "Traceback" not in done.stderr and "Exception ignored" not in done.stderr
    assert re.fullmatch(last, done.stderr.splitlines()[-1]), done.stderr
    if text != "process ":
        assert (folder / "out.txt").read_text() == "".join(data(n) + "\n" for n in (1, 2, 3))


@pytest.mark.parametrize("command", ["run", "check"])
def test_sigterm_while_the_file_loads_ends_with_143_and_one_line(folder, command):
    (folder / "stopper.py").write_text(
        "import os, signal\nos.kill(os.getpid(), signal.SIGTERM)\n"
        "from orvane.lib.test.counter import reset, step, finalize\n"
    )
    path = write_graph(folder, {**counter(rounds=2), "component": "stopper"})
    done = run_orvane(command, path, cwd=folder)
    assert (done.returncode, done.stdout) == (143, "")
    assert done.stderr == "orvane: stopped by SIGTERM before the graph ran\n"


@pytest.mark.parametrize(
    "args, status, out",
    [
        (["run"], 0, [data(1), data(2)]),
        (
            ["check"],
            0,
            [
                "name    component                        inputs",
                "source  orvane.lib.test.counter          -",
                "sink    orvane.lib.test.native.echosink  source",
            ],
        ),
        (["run", "--max-rounds", "x"], 2, []),
    ],
)
def test_a_closed_standard_error_changes_nothing_but_the_messages(folder, args, status, out):
    # (Standard output closed: see test_a_closed_standard_output_is_nowhere_to_print.)
    path = write_graph(folder, counter(rounds=2), {**printer("stdout"), "name": "sink"})
    command, *options = args
    done = subprocess.run(
        ["sh", "-c", 'exec "$@" 2>&-', "sh", *ORVANE, command, *options, str(path)],
        capture_output=True,
        text=True,
        cwd=folder,
        timeout=60,
    )
    assert (done.returncode, done.stdout.splitlines()) == (status, out)


def test_a_reader_that_stops_reading_the_table_ends_check_quietly(folder):
    nodes = [{"name": f"n{i}", "component": "orvane.lib.test.counter"} for i in range(3000)]
    path = write_graph(folder, *nodes)
    proc = subprocess.Popen(
        [*ORVANE, "check", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=folder
    )
    assert proc.stdout.readline().split() == [b"name", b"component", b"inputs"]
    proc.stdout.close()  # as `| head -1` does
    _, err = proc.communicate(timeout=30)
    assert (proc.returncode, err) == (141, b"")


@needs_stop
@pytest.mark.parametrize(
    "name, status, last",
    [
        ("SIGTERM", 143, r"orvane: the graph ended with orvane.signal.exit_stopped after 1 round"),
        ("SIGUSR1", 143, r"orvane: paused after round 1; .*"),
    ],
)
def test_a_long_delay_is_cut_short_by_a_stop_or_a_pause(folder, name, status, last):
    # The signal comes as the first round's data is flushed, at the start
    # of a delay of an hour: the test ends in seconds only if it is cut.
    path = write_graph(folder, counter(), printer("stdout"))
    proc = subprocess.Popen(
        [*ORVANE, "run", "--delay", "3600", str(path)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        cwd=folder,
    )
    try:
        out, err = Lines(proc.stdout), Lines(proc.stderr)
        out.until(re.escape(data(1)))
        proc.send_signal(getattr(signal, name))
        if name == "SIGUSR1":
            assert re.fullmatch(last, err.until("^orvane: paused"))
            proc.send_signal(signal.SIGTERM)
            last = r"orvane: the graph ended with orvane.signal.exit_stopped after 1 round"
        assert proc.wait(timeout=30) == status
        assert re.fullmatch(last, err.rest()[-1])
    finally:
        reap(proc)


@pytest.mark.parametrize("pretty", [False, True])
def test_a_closed_standard_output_is_nowhere_to_print(folder, pretty):
    path = write_graph(folder, counter(rounds=2), printer("stdout", pretty=pretty))
    done = subprocess.run(
        ["sh", "-c", 'exec "$@" >&-', "sh", *ORVANE, "run", str(path)],
        capture_output=True,
        text=True,
        cwd=folder,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == (
        "orvane: the graph ended with orvane.signal.exit_ok after 2 rounds"
    )
