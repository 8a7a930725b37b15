"""`orvane inspect FILE.mcap`: what a recording holds, complete or cut short."""

import pytest
from lines import run_orvane
from support import counter, write_graph

pytest.importorskip("mcap")


@pytest.fixture
def recording(folder):
    write_graph(folder, counter(rounds=7))
    done = run_orvane(
        "run", "graph.toml", "--record", "run.mcap", "--set", "source.key=n", cwd=folder
    )
    assert done.returncode == 0, done.stderr
    return folder / "run.mcap"


def fields(stdout):
    return {line[:11].strip(): line[11:] for line in stdout.splitlines() if line[:1] != " "}


def test_inspect_shows_rounds_nodes_channels_and_span(recording):
    done = run_orvane("inspect", "run.mcap", cwd=recording.parent)
    assert done.returncode == 0, done.stderr
    shown = fields(done.stdout)
    assert shown["rounds"] == "7 (1 to 7)"
    assert shown["nodes"] == "source"
    assert shown["overrides"] == "--set source.key=n"
    assert "(complete)" in shown["size"]
    assert shown["time"].endswith(tuple("0123456789")) or " s from " in shown["time"]
    table = done.stdout.splitlines()[-2:]
    assert table[0].split() == ["channel", "topic", "encoding", "messages"]
    assert table[1].split() == ["1", "source", "json", "7"]


@pytest.mark.parametrize("cut", [10, 100])
def test_inspect_reads_a_truncated_file(recording, cut):
    data = recording.read_bytes()
    (recording.parent / "cut.mcap").write_bytes(data[:-cut])
    done = run_orvane("inspect", "cut.mcap", cwd=recording.parent)
    assert done.returncode == 0, done.stderr
    assert "truncated: " in done.stdout and "7 rounds could be read" in done.stdout


@pytest.mark.parametrize(
    "target, message",
    [
        ("missing.mcap", "missing.mcap: No such file"),
        ("doubler", "component 'doubler', key 'component': no module named 'doubler'"),
    ],
)
def test_inspect_refuses(folder, target, message):
    done = run_orvane("inspect", target, cwd=folder)
    assert done.returncode == 2
    assert message in done.stderr
