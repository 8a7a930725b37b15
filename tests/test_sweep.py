"""
orvane.sweep: grids and their points run as real processes, failed,
crashed and timed-out points, the results files and resuming them, and
the same sweep on a real Dask cluster.

"""

import itertools
import os

import pytest
from sweeps import runs, without_seconds, write_sweep_graph

from orvane import graphfile
from orvane.sweep import Sweep, results, sweep
from orvane.sweep.local import Local

GRID = {"double.factor": [2, 0, "boom", "abort", "hang"], "source.rounds": [1, 4]}


def expected(factor, rounds):
    """The row the grid's point should give, but for seconds."""
    ok = {"status": 0, "signal": "exit_ok", "rounds": rounds, "error": ""}
    by_factor = {
        2: {**ok, "double.double": 2 * rounds},
        0: {**ok, "status": 1, "signal": "exit_error", "double.double": 0, "rounds": 1},
        "boom": {
            "status": 1,
            "signal": None,
            "rounds": 0,
            "double.double": None,
            "error": "RuntimeError: no factor for 1",
        },
        "abort": {
            "status": 134,
            "signal": None,
            "rounds": None,
            "double.double": None,
            "error": "killed by SIGABRT",
        },
        "hang": {
            "status": 137,
            "signal": None,
            "rounds": None,
            "double.double": None,
            "error": "timed out after 1.5 s",
        },
    }
    return {"double.factor": factor, "source.rounds": rounds, **by_factor[factor]}


@pytest.fixture
def graph(tmp_path):
    return write_sweep_graph(tmp_path)


@pytest.mark.timeout(60)
def test_every_point_is_a_row_whatever_its_end(graph):
    path, log = graph
    rows = list(sweep(path, GRID, collect=["double.double"], jobs=4, timeout=1.5))
    want = [expected(f, r) for f, r in itertools.product(*GRID.values())]
    got = without_seconds(rows)
    # A raised exception names itself (and any notes the runtime added).
    for row in got:
        if row["double.factor"] == "boom":
            assert row["error"].startswith("RuntimeError: no factor for 1")
            row["error"] = "RuntimeError: no factor for 1"
    assert got == without_seconds(want)
    assert all(row["seconds"] > 0 for row in rows)
    assert [r["seconds"] >= 1.5 for r in rows] == [r["double.factor"] == "hang" for r in rows]
    # The points that ran to their end, and those whose node raised (the
    # runtime finalizes what was reset), each finalized once; the crashed
    # and killed ones never did.
    assert sorted(runs(log)) == ["'boom' 1", "'boom' 1", "0 1", "0 1", "2 1", "2 4"]


def test_zip_pairs_the_values_and_skip_leaves_points_out(graph):
    path, log = graph
    axes = {"double.factor": [1, 2, 3], "source.rounds": [2, 3, 4]}
    plan = Sweep(path, axes, zip=True, skip=[{"double.factor": 2, "source.rounds": 3}])
    assert plan.total == 2
    assert plan.columns == ("double.factor", "source.rounds", *results_columns())
    rows = sorted(plan, key=lambda row: row["double.factor"])
    assert [(r["double.factor"], r["source.rounds"], r["rounds"]) for r in rows] == [
        (1, 2, 2),
        (3, 4, 4),
    ]


def results_columns():
    return ("status", "signal", "rounds", "seconds", "error")


def test_a_value_the_file_does_not_take_fails_that_point_only(graph):
    path, _ = graph
    rows = list(sweep(path, {"source.rounds": [2, "many"]}))
    by_value = {row["source.rounds"]: row for row in rows}
    assert by_value[2]["status"] == 0
    bad = by_value["many"]
    assert (bad["status"], bad["rounds"]) == (2, None)
    assert "source" in bad["error"] and "rounds" in bad["error"]


@pytest.mark.parametrize(
    ("axes", "options", "error", "text"),
    [
        (
            {"double.factor": [1, 2], "source.rounds": [1]},
            {"zip": True},
            ValueError,
            "double.factor has 2, source.rounds has 1",
        ),
        ({"double.factor": [1]}, {"collect": ["nowhere.x"]}, ValueError, "'nowhere'"),
        (
            {"double.factor": [1]},
            {"collect": ["double.factor"]},
            ValueError,
            "both swept and collected",
        ),
        ({"doubel.factor": [1]}, {}, graphfile.GraphFileError, "doubel"),
        ({"double": [1]}, {}, ValueError, "expected NODE.KEY"),
        ({"double.factor": [1]}, {"executor": "dask"}, ValueError, "scheduler"),
    ],
)
def test_a_sweep_that_cannot_run_is_refused_before_any_point(graph, axes, options, error, text):
    path, log = graph
    with pytest.raises(error, match=None) as info:
        Sweep(path, axes, **options)
    assert text in str(info.value)
    assert runs(log) == []


@pytest.mark.timeout(30)
def test_local_points_are_queued_a_few_at_a_time(graph):
    # An endless stream of points: the executor takes only what it runs.
    path, _ = graph
    request = {
        "graph": str(path),
        "overrides": [graphfile.parse_override("double.factor=1")],
        "collect": [],
    }
    taken = []

    def endless():
        for n in itertools.count():
            taken.append(n)
            yield n, request

    finished = Local(jobs=2).run(endless())
    first = [next(finished) for _ in range(3)]
    finished.close()
    assert all(result["status"] == 0 for _, result in first)
    assert len(taken) <= 3 + 2 * 2


# Results files.

TRICKY = [
    {
        "k.a": 1,
        "k.b": "1",
        "status": 0,
        "signal": "exit_ok",
        "rounds": 3,
        "seconds": 0.5,
        "error": "",
        "n.out": [1, {"x": None}],
    },
    {
        "k.a": 2.5,
        "k.b": "",
        "status": 134,
        "signal": None,
        "rounds": None,
        "seconds": 0.1,
        "error": 'killed by SIGABRT: line one\nline, "two"',
        "n.out": None,
    },
    {
        "k.a": 3,
        "k.b": "plain text",
        "status": 1,
        "signal": None,
        "rounds": 0,
        "seconds": 1.0,
        "error": "RuntimeError: x",
        "n.out": "null",
    },
]
COLUMNS = tuple(TRICKY[0])
SWEPT = ("k.a", "k.b")
FORMATS = [".csv", ".jsonl", pytest.param(".parquet", id=".parquet")]


@pytest.mark.parametrize("ext", FORMATS)
def test_results_read_back_as_written_and_resume_appends(tmp_path, ext):
    if ext == ".parquet":
        pytest.importorskip("pyarrow")
    path = str(tmp_path / f"results{ext}")
    writer, done = results.open_results(path, COLUMNS, SWEPT, resume=False)
    assert done == []
    writer.write(TRICKY[0])
    writer.write(TRICKY[1])
    writer.close()
    with pytest.raises(results.ResultsError, match="--resume"):
        results.open_results(path, COLUMNS, SWEPT, resume=False)
    with pytest.raises(results.ResultsError, match="columns"):
        results.open_results(path, (*COLUMNS, "more"), SWEPT, resume=True)
    writer, done = results.open_results(path, COLUMNS, SWEPT, resume=True)
    assert done == [{k: row[k] for k in SWEPT} for row in TRICKY[:2]]
    writer.write(TRICKY[2])
    writer.close()
    got = list(results.read_rows(path))
    if ext == ".parquet":
        # A column of whole numbers and others is a column of numbers.
        got = [
            {**row, "k.a": row["k.a"] if row["k.a"] != int(row["k.a"]) else int(row["k.a"])}
            for row in got
        ]
    assert got == TRICKY


@pytest.mark.parametrize("ext", [".csv", ".jsonl"])
def test_a_row_cut_short_by_a_crash_is_dropped_on_resume(tmp_path, ext):
    path = tmp_path / f"results{ext}"
    writer, _ = results.open_results(str(path), COLUMNS, SWEPT, resume=False)
    writer.write(TRICKY[0])
    writer.close()
    with open(path, "a") as file:
        file.write('2.5,"half a ro' if ext == ".csv" else '{"k.a": 2.5, "k.b"')
    writer, done = results.open_results(str(path), COLUMNS, SWEPT, resume=True)
    writer.write(TRICKY[1])
    writer.close()
    assert done == [{"k.a": 1, "k.b": "1"}]
    assert list(results.read_rows(str(path))) == TRICKY[:2]


def test_parquet_rows_of_a_sweep_that_died_are_in_its_journal(tmp_path):
    pytest.importorskip("pyarrow")
    path = str(tmp_path / "results.parquet")
    writer, _ = results.open_results(path, COLUMNS, SWEPT, resume=False)
    writer.write(TRICKY[0])
    # No close: the sweep was killed. The rows so far are in the journal.
    assert not os.path.exists(path)
    writer, done = results.open_results(path, COLUMNS, SWEPT, resume=True)
    assert done == [{"k.a": 1, "k.b": "1"}]
    writer.write(TRICKY[2])
    writer.close()
    assert not os.path.exists(path + ".partial.jsonl")
    assert [row["k.b"] for row in results.read_rows(path)] == ["1", "plain text"]


@pytest.mark.parametrize("name", ["results.txt", "results"])
def test_a_results_file_of_no_known_format_is_refused(tmp_path, name):
    with pytest.raises(results.ResultsError, match=r"\.csv, \.jsonl, \.parquet"):
        results.open_results(str(tmp_path / name), COLUMNS, SWEPT, resume=False)


# The same sweep on a Dask cluster.


@pytest.fixture(scope="module")
def cluster():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=2,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        protocol="tcp",
    ) as cluster:
        yield cluster


@pytest.mark.timeout(120)
def test_a_dask_sweep_gives_the_rows_of_a_local_one(tmp_path, cluster):
    local_dir, dask_dir = tmp_path / "local", tmp_path / "dask"
    local_dir.mkdir()
    dask_dir.mkdir()
    # One folder for both: the log names it, and the workers get a copy.
    path, log = write_sweep_graph(local_dir)
    options = {"collect": ["double.double"], "timeout": 1.5}
    local = list(sweep(path, GRID, jobs=4, **options))
    assert cluster.scheduler_address.startswith("tcp://127.0.0.1:")
    dask = list(sweep(path, GRID, executor="dask", scheduler=cluster.scheduler_address, **options))
    assert without_seconds(dask) == without_seconds(local)
    assert len(runs(log)) == 2 * 6  # each finalized point, once a sweep
