"""Reading a recording: whole rounds, a file cut anywhere read to its last complete chunk."""

import pytest

pytest.importorskip("mcap")

from orvane.recording import RecordingError  # noqa: E402
from orvane.recording.player import Replay, Tape, same  # noqa: E402
from orvane.recording.reader import open_recording, summarize  # noqa: E402
from orvane.recording.writer import Recorder  # noqa: E402


class Out:
    def __init__(self, name):
        self.name = name
        self.outputs = {}


def record(path, rounds, flush_every):
    a, b = Out("a"), Out("b")
    recorder = Recorder(str(path), graph_text="", graph_path="graph.toml")
    node = recorder.node([a, b])
    for n in range(1, rounds + 1):
        a.outputs["n"] = n
        b.outputs["t"] = (n,)
        node.step()
        if n % flush_every == 0:
            recorder.flush()
    recorder.close()
    return path


def test_a_file_cut_anywhere_reads_whole_chunks_of_rounds(tmp_path):
    data = record(tmp_path / "r.mcap", 12, 4).read_bytes()
    cut_file = tmp_path / "cut.mcap"
    seen = set()
    for cut in range(200, len(data), 7):
        cut_file.write_bytes(data[:cut])
        try:
            reading = open_recording(str(cut_file))
        except RecordingError as exc:
            assert "ends before the recording's metadata" in str(exc)
            continue
        with reading:
            rounds = list(reading.rounds())
        assert [r.number for r in rounds] == list(range(1, len(rounds) + 1))
        assert all(r.outputs == {"a": {"n": r.number}, "b": {"t": (r.number,)}} for r in rounds)
        assert len(rounds) % 4 == 0
        assert summarize(str(cut_file)).rounds == len(rounds)
        seen.add(len(rounds))
    assert seen == {0, 4, 8, 12}


def test_a_tape_plays_rounds_in_order_and_none_past_the_end(tmp_path):
    with open_recording(str(record(tmp_path / "r.mcap", 5, 2))) as reading:
        tape = Tape(reading)
        assert [tape.at(n).outputs["a"] for n in (1, 1, 2, 4)] == [{"n": n} for n in (1, 1, 2, 4)]
        assert tape.at(6) is None


def test_the_check_stops_at_the_first_difference(tmp_path):
    with open_recording(str(record(tmp_path / "r.mcap", 5, 5))) as reading:
        a = Out("a")
        replay = Replay(Tape(reading), [0], [("a", a)])
        for n in (1, 2):
            a.outputs["n"] = n
            assert replay.step() == ()
        a.outputs["n"] = 4
        assert replay.step() != () and replay.compared == 2
        assert replay.difference == "round 3, node 'a', key 'n': recorded 3, now 4"


class NoTruth:
    def __eq__(self, other):
        raise ValueError("the truth value is ambiguous")


@pytest.mark.parametrize(
    "recorded, now, expected",
    [(float("nan"), float("nan"), True), (1, 1.0, True), ((1,), [1], False), (1, NoTruth(), False)],
)
def test_same(recorded, now, expected):
    assert same(recorded, now) is expected
