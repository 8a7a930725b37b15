"""The command's own signals: SIGTERM, SIGHUP and the control signals at
every moment of its life, each in a real subprocess."""

import re
import signal
import subprocess
import time

import pytest
from lines import ORVANE, data, released_from_pause, run_orvane, tripped
from support import counter, needs_stop, printer, probe, write_graph

# Stopping: SIGTERM and Ctrl-C.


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
