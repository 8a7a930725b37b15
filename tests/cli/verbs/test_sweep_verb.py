"""
orvane sweep: the verb as a real process: its results file and exit
status, its usage errors, Ctrl-C and --resume, the progress bar on a
real pseudo-terminal.

"""

import csv
import os
import signal
import subprocess
import time

import pyte
import pytest
from lines import ORVANE, run_orvane
from sweeps import runs, write_sweep_graph

from orvane.sweep import results


@pytest.fixture
def graph(tmp_path):
    return write_sweep_graph(tmp_path)


def read_csv(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


@pytest.mark.timeout(60)
def test_sweep_writes_a_row_per_point_and_fails_with_a_failed_point(graph, tmp_path):
    path, log = graph
    done = run_orvane(
        "sweep",
        path,
        "--set",
        "double.factor=[1, 2, 'boom']",
        "--set",
        "source.rounds=[2, 3]",
        "--collect",
        "double.double",
        "--out",
        "out.csv",
        "--jobs",
        "3",
        cwd=tmp_path,
    )
    assert done.returncode == 1, done.stderr
    assert done.stdout == ""
    assert done.stderr == "orvane: 6 points run, 2 failed; results in out.csv\n"
    rows = read_csv(tmp_path / "out.csv")
    assert list(rows[0]) == [
        "double.factor",
        "source.rounds",
        "status",
        "signal",
        "rounds",
        "seconds",
        "error",
        "double.double",
    ]
    got = sorted(
        (r["double.factor"], r["source.rounds"], r["status"], r["signal"], r["double.double"])
        for r in rows
    )
    assert got == [
        ("1", "2", "0", "exit_ok", "2"),
        ("1", "3", "0", "exit_ok", "3"),
        ("2", "2", "0", "exit_ok", "4"),
        ("2", "3", "0", "exit_ok", "6"),
        ("boom", "2", "1", "", ""),
        ("boom", "3", "1", "", ""),
    ]
    assert all(
        r["error"].startswith("RuntimeError") == (r["double.factor"] == "boom") for r in rows
    )


def test_without_out_the_rows_are_csv_on_standard_output(graph, tmp_path):
    path, _ = graph
    done = run_orvane(
        "sweep", path, "--set", "double.factor=[4, 5]", "--zip", "--quiet", cwd=tmp_path
    )
    assert (done.returncode, done.stderr) == (0, "")
    lines = done.stdout.splitlines()
    assert lines[0] == "double.factor,status,signal,rounds,seconds,error"
    assert sorted(line.split(",")[:4] for line in lines[1:]) == [
        ["4", "0", "exit_ok", "5"],
        ["5", "0", "exit_ok", "5"],
    ]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["--set", "double.factor=[1]", "--resume"], "--resume needs --out FILE"),
        (["--set", "double.factor=[1]", "--executor", "dask"], "needs --scheduler"),
        (["--set", "double.factor=[1]", "--set", "double.factor=[2]"], "given twice"),
        (["--set", "double.factor=[1]", "--out", "out.txt"], ".csv, .jsonl, .parquet"),
        (["--set", "double.factor=[1]", "--out", "old.csv"], "old.csv exists: --resume"),
        (["--set", "doubel.factor=[1]"], "doubel"),
        (["--set", "double.factor=[1]", "--collect", "nowhere.x"], "'nowhere'"),
        (
            ["--set", "double.factor=[1, 2]", "--set", "source.rounds=[1]", "--zip"],
            "double.factor has 2, source.rounds has 1",
        ),
        (["--set", "double"], "NODE.KEY=VALUE"),
        (["--set", "double.factor=[1]", "--jobs", "0"], "whole number >= 1"),
    ],
)
def test_a_sweep_that_cannot_run_runs_no_point(graph, tmp_path, args, message):
    path, log = graph
    (tmp_path / "old.csv").write_text("kept\n")
    done = run_orvane("sweep", path, *args, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr
    assert runs(log) == []
    assert (tmp_path / "old.csv").read_text() == "kept\n"


@pytest.mark.timeout(90)
@pytest.mark.parametrize(
    ("ext", "signum", "status", "said"),
    [
        (".csv", signal.SIGINT, 130, "interrupted:"),
        (".jsonl", signal.SIGINT, 130, "interrupted:"),
        (".parquet", signal.SIGINT, 130, "interrupted:"),
        (".csv", signal.SIGTERM, 143, "stopped by SIGTERM:"),
    ],
)
def test_an_interruption_keeps_every_finished_point_and_resume_runs_the_rest(
    tmp_path, ext, signum, status, said
):
    if ext == ".parquet":
        pytest.importorskip("pyarrow")
    path, log = write_sweep_graph(tmp_path, sleep=0.05)
    out = tmp_path / f"out{ext}"
    args = [
        "sweep",
        path,
        "--set",
        f"double.factor={list(range(12))}",
        "--set",
        "source.rounds=[4]",
        "--jobs",
        "2",
        "--out",
        out,
    ]
    proc = subprocess.Popen(
        [*ORVANE, *map(str, args)],
        cwd=tmp_path,
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    written = out.with_name(out.name + ".partial.jsonl") if ext == ".parquet" else out
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if written.exists() and len(written.read_text().splitlines()) >= 3 + (ext == ".csv"):
            break
        time.sleep(0.02)
    proc.send_signal(signum)
    stdout, stderr = proc.communicate(timeout=30)
    assert proc.returncode == status, stderr
    assert said in stderr and "--resume" in stderr
    first = [row["double.factor"] for row in results.read_rows(str(out))]
    assert 3 <= len(first) < 12
    done = run_orvane(*args, "--resume", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"({len(first)} already in {out})" in done.stderr
    rows = list(results.read_rows(str(out)))
    assert sorted(row["double.factor"] for row in rows) == list(range(12))
    assert rows[: len(first)] == [r for r in rows if r["double.factor"] in first]
    # No point in the file ran again; every other one ran. (One killed
    # between its finalize and its end ran to its finalize twice.)
    finalized = [int(line.split()[0]) for line in runs(log)]
    assert set(finalized) == set(range(12))
    assert all(finalized.count(factor) == 1 for factor in first)


@pytest.mark.timeout(60)
def test_the_progress_bar_on_a_terminal(graph, tmp_path):
    path, _ = graph
    master, slave = os.openpty()
    proc = subprocess.Popen(
        [*ORVANE, "sweep", str(path), "--set", "double.factor=[1, 2, 'boom']", "--out", "o.csv"],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=slave,
    )
    os.close(slave)
    screen = pyte.Screen(80, 5)
    stream = pyte.ByteStream(screen)
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:
            break
        if not data:
            break
        stream.feed(data)
    os.close(master)
    assert proc.wait(timeout=30) == 1
    shown = [line.rstrip() for line in screen.display if line.strip()]
    assert shown[0].startswith("[########################] 3/3 done, 1 failed, ")
    assert shown[0].endswith("/s, 0:00 left")
    assert shown[1] == "orvane: 3 points run, 1 failed; results in o.csv"
    assert len(shown) == 2
