"""One run as the command watches it: what it says on standard error, and
how it ends on Ctrl-C or a closed stream."""

import re
import signal
import subprocess

import pytest
from lines import ORVANE, data, run_orvane
from support import counter, printer, probe, write_graph


def test_stdout_carries_only_the_data_and_quiet_says_nothing(folder):
    path = write_graph(folder, counter(rounds=2), printer("stdout", pretty=True))
    done = run_orvane("run", "--quiet", path, cwd=folder)
    assert (done.returncode, done.stdout, done.stderr) == (0, data(1) + "\n" + data(2) + "\n", "")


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
    lines = done.stderr.splitlines()
    assert lines[-2:] == [
        "RuntimeError: the probe fails at step 2",
        "orvane: the run failed after 1 round; every node that was reset is finalized",
    ]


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
    assert re.fullmatch(r"orvane: interrupted after \d+ rounds?; every node finalized", lines[-1])
    assert (folder / "log").read_text().splitlines()[-1] == "finalize"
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
        r" the run ends there \(every node finalized\)",
        lines[-1],
    )
    assert "Traceback" not in err.decode() and "Exception ignored" not in err.decode()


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
