"""The native timing wrapper: calls through, records, traces in bounded memory."""

import gc
import json
import sys
import types
import weakref

import pytest

import orvane.runtime
import orvane.signal
from orvane import _timing

HEADS = (b'{"name":"a","cat":"', b'{"name":"b","cat":"', b'{"name":"c","cat":"')
INSTANT = b'{"ph":"i","name":"'


class Plain:
    def __init__(self, name="n", result=()):
        self.name = name
        self.result = result
        self.calls = []

    def reset(self):
        self.calls.append("reset")
        return self.result

    def step(self):
        self.calls.append("step")
        return self.result

    def finalize(self):
        self.calls.append("finalize")
        return self.result


def traced(count=3, capacity=64, **kwargs):
    recorder = _timing.Recorder(
        count, capacity=capacity, heads=HEADS[:count], instant_head=INSTANT, **kwargs
    )
    nodes = [Plain(chr(ord("a") + i)) for i in range(count)]
    return recorder, nodes, [_timing.Timed(n, recorder, i) for i, n in enumerate(nodes)]


def events(recorder):
    return [json.loads(line.rstrip(",")) for line in recorder.drain().decode().splitlines()]


def test_calls_through_and_returns_what_the_node_returns():
    recorder = _timing.Recorder(1)
    marker = (orvane.signal.continue_ok,)
    node = Plain(result=marker)
    timed = _timing.Timed(node, recorder, 0)
    assert timed.reset() is marker and timed.step() is marker and timed.finalize() is marker
    assert node.calls == ["reset", "step", "finalize"]
    assert timed.name == "n" and timed.node is node and timed.index == 0
    # The operation is looked up at every call: a rebinding counts at once.
    node.step = lambda: "rebound"
    assert timed.step() == "rebound"
    calls = {row[1]: row[2] for row in recorder.summary()}
    assert calls == {"reset": 1, "step": 2, "finalize": 1}


def test_an_exception_propagates_and_the_call_is_counted():
    recorder = _timing.Recorder(1)

    class Failing(Plain):
        def step(self):
            raise ValueError("no")

    timed = _timing.Timed(Failing(), recorder, 0)
    with pytest.raises(ValueError, match="no"):
        timed.step()
    assert [row[2] for row in recorder.summary()] == [0, 1, 0]


def test_one_clock_read_per_boundary_chains_the_nodes_of_a_pass():
    recorder, _, timed = traced()
    for t in timed:
        t.reset()
    for _ in range(2):
        for t in timed:
            t.step()
    for t in timed:
        t.finalize()
    got = events(recorder)
    assert [(e["name"], e["cat"], e["args"]["round"]) for e in got] == [
        (n, op, r)
        for op, r in [("reset", 0), ("step", 1), ("step", 2), ("finalize", 2)]
        for n in "abc"
    ]
    for one, two in zip(got, got[1:], strict=False):
        assert two["ts"] >= one["ts"] + one["dur"] - 1e-6
        if one["cat"] == two["cat"] and one["name"] < two["name"]:
            # The end of one is the start of the next, to the nanosecond.
            assert round((one["ts"] + one["dur"]) * 1000) == round(two["ts"] * 1000)


def test_a_second_reset_pass_is_marked_as_a_retry_and_marks_are_instants():
    recorder, _, timed = traced(count=1)
    timed[0].reset()
    timed[0].step()
    timed[0].reset()
    recorder.mark(_timing.MARK_PAUSE)
    got = events(recorder)
    assert [(e.get("cat"), e["name"]) for e in got] == [
        ("reset", "a"), ("step", "a"), (None, "retry"), ("reset", "a"), (None, "pause"),
    ]  # fmt: skip
    assert "dur" not in got[2] and got[2]["args"] == {"round": 1}
    with pytest.raises(ValueError):
        recorder.mark(99)


def test_only_the_rounds_asked_for_are_traced():
    recorder, _, timed = traced(count=1, first_round=2, last_round=3)
    timed[0].reset()
    for _ in range(5):
        timed[0].step()
    assert [e["args"]["round"] for e in events(recorder)] == [2, 3]
    assert recorder.round == 5


def test_a_full_buffer_is_handed_over_or_counted_as_dropped():
    chunks = []
    recorder = None

    def on_full():
        chunks.append(recorder.drain())

    recorder, _, timed = traced(count=1, capacity=4, on_full=on_full)
    for _ in range(10):
        timed[0].step()
    assert [c.count(b"\n") for c in chunks] == [4, 4] and recorder.used == 2
    assert recorder.dropped == 0

    dropping, _, timed = traced(count=1, capacity=4)
    for _ in range(10):
        timed[0].step()
    assert dropping.used == 4 and dropping.dropped == 6


def test_an_exception_from_on_full_ends_the_operation():
    def on_full():
        raise OSError("disk full")

    recorder, nodes, timed = traced(count=1, capacity=1, on_full=on_full)
    with pytest.raises(OSError, match="disk full"):
        timed[0].step()
    assert nodes[0].calls == ["step"]


def test_percentiles_lie_between_the_extremes():
    recorder = _timing.Recorder(1)
    timed = _timing.Timed(Plain(), recorder, 0)
    timed.step()
    (_, op, calls, total, p50, p99, peak) = recorder.summary()[1]
    assert (op, calls) == ("step", 1) and p50 == p99 == peak == total
    for _ in range(1000):
        timed.step()
    (_, _, calls, total, p50, p99, peak) = recorder.summary()[1]
    assert calls == 1001 and 0 < p50 <= p99 <= peak <= total


def test_the_window_restarts_at_every_look():
    recorder = _timing.Recorder(2)
    timed = [_timing.Timed(Plain(), recorder, i) for i in range(2)]
    for _ in range(3):
        timed[1].step()
    first = recorder.window()
    assert first[0] == (0, 0, 0) and first[1][0] == 3 and first[1][2] <= first[1][1]
    assert recorder.window() == [(0, 0, 0), (0, 0, 0)]


def test_a_run_of_timed_nodes_through_the_runtime():
    recorder = _timing.Recorder(2)
    count = {"n": 0}

    class Ending(Plain):
        def step(self):
            count["n"] += 1
            return (orvane.signal.exit_ok,) if count["n"] == 3 else ()

    nodes = [_timing.Timed(Plain(), recorder, 0), _timing.Timed(Ending(), recorder, 1)]
    assert orvane.runtime.run(nodes) == orvane.signal.exit_ok
    assert [row[2] for row in recorder.summary()] == [1, 3, 1, 1, 3, 1]


def test_a_run_finds_the_node_inside_and_gives_it_its_runtime_and_round():
    # The wrapper names the member holding its node; the run looks through
    # it (and through a wrapper of the command's around it).
    assert _timing.Timed.__orvane_wraps__ == "node"
    with pytest.raises((AttributeError, TypeError)):
        _timing.Timed.__orvane_wraps__ = "other"
    seen = []

    def step(inputs, state, outputs):
        seen.append((state["runtime"].name, state["runtime"].round))
        if len(seen) == 2:
            raise RuntimeError("the second step fails")

    component = types.SimpleNamespace(
        reset=lambda runtime, cfg, inputs, state, outputs: state.update(runtime=runtime),
        step=step,
        finalize=lambda *args: None,
    )
    node = orvane.runtime.Node(component, name="inner")
    timed = _timing.Timed(node, _timing.Recorder(1), 0)
    with pytest.raises(RuntimeError) as info:
        orvane.runtime.run([Outer(timed)])
    assert seen == [("inner", 1), ("inner", 2)]
    assert info.value.__notes__[0].startswith("node 'inner' (")
    assert info.value.__notes__[0].endswith(", step, round 2")
    assert node.runtime is None  # the run's, for the run only


class Outer:
    """A wrapper of a program's own, around the timed node."""

    __orvane_wraps__ = "inner"

    def __init__(self, inner):
        self.inner = inner
        self.reset, self.step, self.finalize = inner.reset, inner.step, inner.finalize


@pytest.mark.parametrize(
    "args, error",
    [
        ((Plain(), object(), 0), TypeError),
        ((Plain(), _timing.Recorder(1), 1), ValueError),
        ((Plain(), _timing.Recorder(1), -1), ValueError),
    ],
)
def test_bad_arguments(args, error):
    with pytest.raises(error):
        _timing.Timed(*args)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"capacity": 2, "heads": (b"x",), "instant_head": b"i"},  # one head for two nodes
        {"capacity": 2, "heads": ("x", "y"), "instant_head": b"i"},
        {"capacity": 2, "heads": (b"x", b"y"), "instant_head": None},
        {"on_full": 3},
    ],
)
def test_bad_recorders(kwargs):
    with pytest.raises(TypeError):
        _timing.Recorder(2, **kwargs)


def test_cycles_are_collected_and_no_reference_is_kept():
    recorder = _timing.Recorder(1, capacity=4, heads=(b"x",), instant_head=b"i")
    node = Plain()
    timed = _timing.Timed(node, recorder, 0)
    node.me = timed  # a cycle through the wrapper
    node_ref, recorder_refs = weakref.ref(node), sys.getrefcount(recorder)
    result = node.result
    before = sys.getrefcount(result)
    for _ in range(100):
        timed.step()
    assert sys.getrefcount(result) == before
    del node, timed
    gc.collect()
    assert node_ref() is None and sys.getrefcount(recorder) == recorder_refs - 1


def test_a_clock_read_costs_something_measurable():
    taken, zero = _timing.clock_reads(1000)
    assert zero == 0 and 0 < taken < 1e9
