"""`--stats`: every operation of every node timed; the table, JSON and CSV forms."""

import csv
import io
import json
import pathlib

import jsonschema
import pytest
from lines import data, run_orvane
from support import counter, printer, write_graph

SCHEMA = json.loads((pathlib.Path(__file__).parents[2] / "docs" / "stats.schema.json").read_text())
OPS = ("reset", "step", "finalize")


def test_stats_table_counts_every_operation(folder):
    path = write_graph(folder, counter(rounds=5), printer("stdout"))
    done = run_orvane("run", "--stats", "--quiet", path, cwd=folder)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [data(n) for n in range(1, 6)]
    lines = done.stderr.splitlines()
    assert lines[0].startswith("orvane: statistics of 5 rounds in ")
    assert lines[1].split() == [
        "node", "operation", "calls", "total", "s", "mean", "us",
        "p50", "us", "p99", "us", "max", "us", "share",
    ]  # fmt: skip
    rows = [line.split() for line in lines[2:]]
    assert rows[-1][0] == "(runtime)" and rows[-1][-1].endswith("%")
    calls = {(row[0], row[1]): int(row[2]) for row in rows[:-1]}
    assert calls == {
        (node, op): (5 if op == "step" else 1) for node in ("source", "printer") for op in OPS
    }
    totals = [float(row[3]) for row in rows[:-1]]
    assert totals == sorted(totals, reverse=True)


def _sleeper(name, seconds):
    return {"name": name, "component": "probe", "cfg": {"sleep": seconds}}


@pytest.fixture
def sleepy(folder):
    """Two probes that sleep a known time every step, ended at round 20."""
    return write_graph(
        folder,
        counter(rounds=20),
        _sleeper("slow", 0.004),
        _sleeper("fast", 0.001),
    )


def test_stats_json_matches_its_schema_and_the_sleeps(sleepy, folder):
    done = run_orvane("run", "--stats-format", "json", "--quiet", sleepy, cwd=folder)
    assert done.returncode == 0, done.stderr
    stats = json.loads(done.stderr)
    jsonschema.validate(stats, SCHEMA)
    assert stats["version"] == 1 and stats["rounds"] == 20 and stats["rows_omitted"] == 0
    rows = {(row["node"], row["operation"]): row for row in stats["rows"]}
    assert len(rows) == 9
    totals = [row["total_s"] for row in stats["rows"]]
    assert totals == sorted(totals, reverse=True)
    for name, seconds in (("slow", 0.004), ("fast", 0.001)):
        row = rows[(name, "step")]
        assert row["calls"] == 20
        low = seconds * 1e6
        # The sleep is a floor; the bucket of a percentile is an eighth wide.
        assert low * 0.93 <= row["p50_us"] <= row["p99_us"] <= row["max_us"] * 1.0001
        assert low <= row["mean_us"] <= row["max_us"]
        assert row["p50_us"] < low * 10
    assert rows[("slow", "step")]["p50_us"] > rows[("fast", "step")]["p50_us"]
    # The runtime's share and the nodes' make up the wall time.
    assert stats["nodes_s"] + stats["runtime"]["total_s"] == pytest.approx(stats["wall_s"])


def test_stats_top_and_file_in_csv(sleepy, folder):
    out = folder / "stats.csv"
    done = run_orvane(
        "run", "--stats-top", "2", "--stats-format", "csv", "--stats-file", out, sleepy,
        cwd=folder,
    )  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert "statistics" not in done.stderr and "node,operation" not in done.stderr
    rows = list(csv.DictReader(io.StringIO(out.read_text())))
    assert [(row["node"], row["operation"]) for row in rows] == [
        ("slow", "step"),
        ("fast", "step"),
        ("(runtime)", ""),
    ]
    assert int(rows[0]["calls"]) == 20 and float(rows[0]["p99_us"]) >= 4000


def test_stats_top_says_what_it_left_out(sleepy, folder):
    done = run_orvane("run", "--stats-top", "1", "--quiet", sleepy, cwd=folder)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert "the 1 rows with the largest total, 8 more not shown" in lines[0]
    assert [line.split()[:2] for line in lines[2:]] == [["slow", "step"], ["(runtime)", "-"]]


@pytest.mark.parametrize(
    "args, message",
    [
        (["--stats-format", "xml"], "invalid choice"),
        (["--stats-top", "-1"], "expected a whole number"),
        (["--trace-rounds", "3:1"], "expected A:B"),
        (["--trace-rounds", "1:2"], "--trace-rounds needs --trace"),
    ],
)
def test_bad_timing_options_are_usage_errors(folder, args, message):
    path = write_graph(folder, counter(rounds=1))
    done = run_orvane("run", *args, path, cwd=folder)
    assert done.returncode == 2 and message in done.stderr, done.stderr
