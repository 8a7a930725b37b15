"""The command's own nodes: the round limit and the delay between rounds."""

import re
import signal
import subprocess

import pytest
from lines import ORVANE, Lines, data, reap, run_orvane
from support import counter, needs_stop, printer, probe, write_graph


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
