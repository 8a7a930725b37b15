"""End-to-end tests of the demo graph, `python -m orvane.demo`, in a subprocess."""

import re
import signal
import subprocess
import sys

import pytest
from lines import Lines, data, reap, released_from_pause, tripped

DEMO = [sys.executable, "-m", "orvane.demo"]


@pytest.fixture
def start_demo(tmp_path):
    procs = []

    def start(*args):
        proc = subprocess.Popen(
            [*DEMO, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            cwd=tmp_path,
        )
        procs.append(proc)
        return proc, Lines(proc.stdout)

    yield start
    for proc in procs:
        reap(proc)


@pytest.mark.timeout(60)
def test_pause_three_single_steps_and_release(start_demo):
    rounds = 12
    proc, out = start_demo("--rounds", str(rounds), "--delay", "0.1")
    for action in ("USR1", "USR2", "USR1"):
        out.until(rf"kill -{action} {proc.pid}\b")
    out.until(re.escape(data(2)))

    proc.send_signal(signal.SIGUSR1)
    paused = out.until(r"paused after round")
    # One round at a time: the OS merges a signal sent before the last one
    # was taken, so wait for each round's line before asking for the next.
    for _ in range(3):
        proc.send_signal(signal.SIGUSR2)
        out.until(r"stepped to round")
    proc.send_signal(signal.SIGUSR1)
    out.until(r"released$")
    assert proc.wait(timeout=20) == 0
    lines = out.rest()

    assert [line for line in lines if line.startswith("{")] == [
        data(n) for n in range(1, rounds + 1)
    ]
    while_paused = lines[lines.index(paused) + 1 : lines.index("orvane.demo: released")]
    n = int(re.search(r"round (\d+)", paused).group(1))
    assert while_paused == [
        line for i in (1, 2, 3) for line in (data(n + i), f"orvane.demo: stepped to round {n + i}")
    ]
    assert (
        lines[-1]
        == f"orvane.demo: the graph ended with orvane.signal.exit_ok after {rounds} rounds"
    )


@pytest.mark.timeout(60)
@pytest.mark.parametrize("is_paused", [False, True], ids=["running", "paused"])
def test_ctrl_c_ends_the_demo_with_one_line_and_status_130(start_demo, is_paused):
    proc, out = start_demo("--rounds", "1000", "--delay", "0.1")
    out.until(re.escape(data(1)))
    if is_paused:
        proc.send_signal(signal.SIGUSR1)
        out.until(r"paused after round")
    proc.send_signal(signal.SIGINT)
    # Either way the run would go on for far longer than this.
    returncode = proc.wait(timeout=5)
    lines = out.rest()
    assert returncode == 130
    last = r"orvane\.demo: interrupted after \d+ rounds?; every node finalized"
    assert re.fullmatch(last, lines[-1])
    assert not any("Traceback" in line or "KeyboardInterrupt" in line for line in lines)


@pytest.mark.timeout(60)
def test_the_default_run_shows_the_whole_job(tmp_path):
    done = subprocess.run(DEMO, capture_output=True, text=True, cwd=tmp_path, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [data(n) for n in range(1, 21)]
    assert done.stderr.splitlines()[-1] == (
        "orvane.demo: the graph ended with orvane.signal.exit_ok after 20 rounds"
    )


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "args, where",
    [
        ([], "stdout"),
        (["--output", "stdout", "--pretty"], "stdout"),
        (["--output", "stderr"], "stderr"),
        (["--output", "{tmp}/sub/out.txt", "--pretty"], "file"),
        (["--rounds", "0"], "stdout"),
        (["--rounds", "1"], "stdout"),
    ],
)
def test_demo_prints_each_round_where_asked(tmp_path, args, where):
    args = [arg.format(tmp=tmp_path) for arg in args]
    rounds = int(args[args.index("--rounds") + 1]) if "--rounds" in args else 3
    if "--rounds" not in args:
        args += ["--rounds", str(rounds)]
    done = subprocess.run(
        [*DEMO, *args, "--delay", "0"], capture_output=True, text=True, cwd=tmp_path, timeout=30
    )
    assert done.returncode == 0, done.stderr
    streams = {
        "stdout": done.stdout,
        "stderr": done.stderr,
        "file": (tmp_path / "sub" / "out.txt").read_text() if where == "file" else "",
    }
    expected = [data(n) for n in range(1, rounds + 1)]
    for name, text in streams.items():
        found = [line for line in text.splitlines() if line.startswith("{")]
        assert found == (expected if name == where else []), name
    assert "kill -USR1 " in done.stderr
    ended = "1 round" if rounds == 1 else f"{rounds} rounds"
    assert done.stderr.splitlines()[-1] == (
        f"orvane.demo: the graph ended with orvane.signal.exit_ok after {ended}"
    )


@pytest.mark.timeout(60)
@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--rounds", "-1"], 2, "argument --rounds: expected a whole number >= 0, not '-1'"),
        (["--rounds", "x"], 2, "argument --rounds: expected a whole number >= 0, not 'x'"),
        (
            ["--delay", "soon"],
            2,
            "argument --delay: expected a finite number of seconds >= 0, not 'soon'",
        ),
        (
            ["--delay", "inf"],
            2,
            "argument --delay: expected a finite number of seconds >= 0, not 'inf'",
        ),
        (["--output", "{tmp}", "--rounds", "2", "--delay", "0"], 1, "IsADirectoryError"),
    ],
)
def test_demo_refuses_bad_arguments(tmp_path, args, status, message):
    args = [arg.format(tmp=tmp_path) for arg in args]
    done = subprocess.run([*DEMO, *args], capture_output=True, text=True, cwd=tmp_path, timeout=30)
    assert done.returncode == status
    assert message in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("name", ["SIGUSR1", "SIGUSR2"])
def test_a_control_signal_sent_as_the_demo_says_how_pauses_it(tmp_path, name):
    released_from_pause(
        tripped("pause:", name, "once", "orvane.demo", "--rounds", 3, "--delay", 0),
        tmp_path,
        r"^orvane\.demo: paused before the first round",
        stderr=subprocess.STDOUT,
    )


@pytest.mark.parametrize(
    "text, name, how, status",
    [
        ("the graph ended with", "SIGUSR1", "every", 0),
        ("exit", "SIGUSR2", "once", 0),
        ("the graph ended with", "SIGTERM", "every", 143),
        ("exit", "SIGTERM", "once", 143),
    ],
)
def test_a_signal_as_the_demo_ends(tmp_path, text, name, how, status):
    done = subprocess.run(
        tripped(text, name, how, "orvane.demo", "--rounds", 3, "--delay", 0),
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=60,
    )
    assert done.returncode == status, done.stderr
    assert done.stdout.splitlines() == [data(n) for n in (1, 2, 3)]
    assert "Traceback" not in done.stderr
    if status == 143:
        assert re.fullmatch(
            r"orvane\.demo: stopped by SIGTERM( after 3 rounds)?", done.stderr.splitlines()[-1]
        ), done.stderr
