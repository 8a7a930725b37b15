"""`--stats`: every operation of every node timed and tabled."""

from lines import data, run_orvane
from support import counter, printer, write_graph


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
