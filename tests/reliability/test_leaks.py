"""
Leak checks: long runs through every road by which the driver returns
or fails, and a long reset/step loop of the printer, each measured in
chunks after a warm-up. A test fails on steady growth of the
interpreter's allocated blocks or on any change of the reference
counts of the vocabulary's objects (and of the nodes and lists).

On a debug interpreter (one with sys.gettotalrefcount) each measured
chunk also counts the interpreter's total of references before and
after it: a road leaks when every measured chunk leaves more references
than it found (the rule of CPython's own reference-leak hunting, which
lets a cache fill once without calling it a leak).

About a million node calls per road. ORVANE_LEAK_SCALE scales that
(the sanitizer run sets it lower: its allocator is slower, and it
counts no blocks, since the interpreter's allocator is off; a debug
interpreter is slower too).

"""

import gc
import itertools
import os
import sys
import types
from collections.abc import Iterator

import pytest
from support import LEAK_SCALE, Boom, ClearRaises

import orvane.signal as sv

CALLS = max(2000, int(1_000_000 * LEAK_SCALE))  # node calls per road
PRINTER_CALLS = CALLS // 5  # printer calls per loop
CHUNKS = 5  # measured after one warm-up chunk
# Allocated blocks may move by a few (free lists, the gc); a leak of one
# block per run or per round grows by thousands per chunk.
NOISE = 32

repeat = itertools.repeat


VOCABULARY = (
    "exit_halt",
    "exit_error",
    "exit_ok",
    "exit_ex_controlled",
    "exit_ex_immediate",
    "control_reset",
    "continue_ok",
    "exit",
    "immediate",
    "controlled",
)


def vocabulary():
    """The vocabulary's objects (the signal numbers are small ints: not counted)."""
    return [getattr(sv, name) for name in VOCABULARY if hasattr(sv, name)]


def blocks_now(samples):
    """
    The interpreter's allocated blocks, less one for each sample already
    taken (each is an int object of its own, kept in `samples`).

    """
    return sys.getallocatedblocks() - len(samples)


def node(step=(), reset=(), finalize=()):
    """
    A node whose operations are native callables (no Python frame), so the
    driver's own work dominates: each is an iterator's __next__ over the
    results given (an iterator, or one collection repeated).

    """

    def op(results):
        return (results if isinstance(results, Iterator) else repeat(results)).__next__

    return types.SimpleNamespace(step=op(step), reset=op(reset), finalize=op(finalize))


def then(first, count, last):
    """`first` count times, then `last` for ever."""
    return itertools.chain(repeat(first, count), repeat(last))


# The interpreter's total of references, where it keeps one (debug builds).
total_refs = getattr(sys, "gettotalrefcount", None)


def refs_over(call):
    """
    The total of references that call() and a collection leave behind,
    less what taking the measure itself leaves (an empty call's figure).

    """
    return _refs_over(call) - REFS_OVER_NOTHING


def _refs_over(call):
    gc.collect()
    before = total_refs()
    call()
    gc.collect()
    return total_refs() - before


def _nothing():
    pass


if total_refs is not None:
    _refs_over(_nothing)
    REFS_OVER_NOTHING = min(_refs_over(_nothing) for _ in range(3))


def measure(chunk, extra=()):
    """
    Runs chunk() once to warm up, then CHUNKS times; returns the allocated
    blocks after each measured chunk, and asserts the reference counts of
    the vocabulary and of `extra` unchanged from chunk to chunk. Where the
    interpreter keeps a total of references, the growth of that total over
    each measured chunk is kept as ``blocks.refs``.

    """
    watched = vocabulary() + list(extra)
    chunk()
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    blocks = Samples()
    blocks.append(blocks_now(blocks))
    for _ in range(CHUNKS):
        if total_refs is not None:
            blocks.refs.append(refs_over(chunk))
        else:
            chunk()
        gc.collect()
        blocks.append(blocks_now(blocks))
        assert [sys.getrefcount(o) for o in watched] == counts
    return blocks


class Samples(list):
    """Allocated blocks after each chunk, and (on a debug interpreter) ``refs``."""

    def __init__(self, *args):
        super().__init__(*args)
        self.refs = []


# Growth of allocated blocks per road, over the measured chunks, and on a
# debug interpreter the references each measured chunk left: the conftest
# prints them when ORVANE_LEAK_REPORT is set.
FIGURES = {}
REFS = {}


@pytest.fixture(autouse=True)
def _road(request):
    FIGURES["current"] = request.node.name
    yield
    FIGURES.pop("current", None)


def leaks_references(deltas, noise=0):
    """
    Every measured chunk left more than `noise` references behind (a cache
    fills once, a leak every time).

    """
    return bool(deltas) and all(delta > noise for delta in deltas)


def assert_flat(blocks, noise=NOISE, ref_noise=0):
    growth = [b - a for a, b in zip(blocks, blocks[1:], strict=False)]
    road = FIGURES.get("current", "?")
    FIGURES[road] = blocks[-1] - blocks[0]
    refs = getattr(blocks, "refs", [])
    if refs:
        REFS[road] = list(refs)
    assert not leaks_references(refs, ref_noise), f"references left by each chunk: {refs}"
    if BLOCKS_COUNTED:
        assert blocks[-1] - blocks[0] <= noise, f"allocated blocks grew: {growth}"


# With the interpreter's allocator off (PYTHONMALLOC=malloc, as in the
# sanitizer run) no block is counted: only the reference counts are checked.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0


@pytest.mark.skipif(not BLOCKS_COUNTED, reason="the interpreter counts no blocks")
def test_a_leak_of_one_block_per_run_is_seen():
    kept = []

    def chunk():
        for _ in range(1000):
            kept.append(object())

    with pytest.raises(AssertionError, match="allocated blocks grew|references left"):
        assert_flat(measure(chunk))
    FIGURES.pop("test_a_leak_of_one_block_per_run_is_seen", None)
    REFS.pop("test_a_leak_of_one_block_per_run_is_seen", None)


@pytest.mark.skipif(total_refs is None, reason="the interpreter keeps no total of references")
def test_a_leak_of_one_reference_per_chunk_is_seen():
    # One reference more to an object that lives anyway: no block is
    # allocated, only the total of references tells.
    kept = []
    anchor = object()

    def chunk():
        kept.append(anchor)

    blocks = measure(chunk)
    assert blocks.refs == [1] * CHUNKS
    with pytest.raises(AssertionError, match="references left by each chunk"):
        assert_flat(blocks)
    FIGURES.pop("test_a_leak_of_one_reference_per_chunk_is_seen", None)
    REFS.pop("test_a_leak_of_one_reference_per_chunk_is_seen", None)


@pytest.mark.skipif(total_refs is None, reason="the interpreter keeps no total of references")
def test_a_clean_chunk_leaves_no_reference():
    scratch = []

    def chunk():
        scratch.append(object())
        scratch.clear()

    assert measure(chunk).refs == [0] * CHUNKS


@pytest.mark.parametrize(
    "deltas, leak",
    [
        ([1, 1, 1, 1, 1], True),
        ([5, 5, 6, 5, 5], True),
        ([0, 0, 0, 0, 0], False),
        ([3, 0, 0, 0, 0], False),  # a cache filled in the first chunk
        ([8, -8, 1, 0, 1], False),
        ([], False),  # no total kept
    ],
)
def test_reference_leak_rule(deltas, leak):
    assert leaks_references(deltas) is leak


def test_reference_leak_rule_with_noise():
    assert not leaks_references([3, 13, 4, 5, 4], noise=400)
    assert leaks_references([4000, 4001, 4000, 4000, 4000], noise=400)


@pytest.fixture
def fake_signal(native, monkeypatch):
    """The driver's global signal: sigwait hands out the numbers of ``script``."""

    class Signal:
        script = iter(())

        def sigwait(self, sigset):
            return next(self.script)

    fake = Signal()
    monkeypatch.setattr(native, "signal", fake)
    return fake


NODES = 10


def quiet_nodes(count=NODES - 1):
    """Nodes whose every step says continue_ok."""
    return [node(step=(sv.continue_ok,)) for _ in range(count)]


def runs(native, nodes, list_signal_items=(), expected=None, count=1):
    """A chunk: `count` calls of run_with_retry on the same nodes; what it watches."""
    tup_node = tuple(nodes)
    list_signal = []

    def chunk():
        for _ in range(count):
            list_signal[:] = list_signal_items
            assert native.run_with_retry(tup_node, list_signal) is expected

    return chunk, list(nodes) + [tup_node, list_signal]


# ---------------------------------------------------------------------------
# Return roads. Each road makes its nodes and gives a chunk of runs and
# the objects whose reference counts must not change.


def exit_from_the_reset_pass(native, monkeypatch, fake_signal):
    nodes = [node(reset=(sv.continue_ok,)) for _ in range(NODES - 1)] + [
        node(reset=(sv.exit_ok, sv.control_reset))
    ]
    return runs(native, nodes, expected=sv.exit_ok, count=CALLS // (2 * NODES) // CHUNKS)


def reset_from_the_reset_pass(native, monkeypatch, fake_signal):
    nodes = [node(reset=(sv.continue_ok, sv.control_reset)) for _ in range(NODES)]
    return runs(native, nodes, expected=sv.exit_ex_immediate, count=CALLS // (2 * NODES) // CHUNKS)


def exit_from_a_step_run_after_run(native, monkeypatch, fake_signal):
    rounds = 20
    nodes = quiet_nodes()

    def chunk():
        for _ in range(CALLS // (NODES * (rounds + 2)) // CHUNKS):
            last = node(step=then((), rounds - 1, (sv.exit_halt,)))
            assert native.run_with_retry(tuple(nodes) + (last,), []) is sv.exit_halt

    return chunk, nodes


def retries(native, monkeypatch, fake_signal):
    # Every other round asks for a reset: a retry per two rounds.
    count = CALLS // (3 * NODES)
    nodes = quiet_nodes()
    flip = itertools.cycle([(sv.continue_ok,), (sv.control_reset, sv.continue_ok)])

    def chunk():
        last = node(
            step=itertools.chain(
                itertools.islice(flip, 2 * (count // CHUNKS)), repeat((sv.exit_ok,))
            )
        )
        assert native.run_with_retry(tuple(nodes) + (last,), []) is sv.exit_ok

    return chunk, nodes


def pause_loop_single_steps(native, monkeypatch, fake_signal):
    # One pause of many single steps, every tenth of which resets (so the
    # graph pauses again), then a release and an exit.
    steps = CALLS // NODES // CHUNKS
    nodes = quiet_nodes()

    def chunk():
        fake_signal.script = itertools.chain(repeat(sv.control_step, steps), [sv.control_pause])
        pattern = itertools.cycle([()] * 9 + [(sv.control_reset,)])
        last = node(step=itertools.chain(itertools.islice(pattern, steps), [(sv.exit_ok,)]))
        assert native.run_with_retry(tuple(nodes) + (last,), [sv.control_pause]) is sv.exit_ok

    return chunk, nodes + [fake_signal]


def exit_from_a_pause(native, monkeypatch, fake_signal):
    nodes = quiet_nodes() + [node(step=(sv.exit_ok, sv.control_reset))]
    count = CALLS // (3 * NODES) // CHUNKS
    base, watched = runs(native, nodes, [sv.control_pause], expected=sv.exit_ok, count=count)

    def chunk():
        fake_signal.script = repeat(sv.control_step)
        base()

    return chunk, watched + [fake_signal]


def released_pauses(native, monkeypatch, fake_signal):
    # Each round pauses (a node asks for it through list_signal), is
    # released at once, then steps.
    rounds = CALLS // NODES // CHUNKS
    list_signal = []

    def ask():
        list_signal.append(sv.control_pause)
        return (sv.continue_ok,)

    nodes = quiet_nodes(NODES - 2)
    nodes.append(types.SimpleNamespace(step=ask, reset=tuple, finalize=tuple))

    def chunk():
        fake_signal.script = itertools.chain([sv.control_step], repeat(sv.control_pause))
        last = node(step=then((), rounds - 1, (sv.exit_ok,)))
        assert native.run_with_retry(tuple(nodes) + (last,), list_signal) is sv.exit_ok

    return chunk, nodes + [list_signal, fake_signal]


# ---------------------------------------------------------------------------
# Failure roads: each run fails after some rounds, again and again.


class Raises:
    def __bool__(self):
        raise Boom()


class AppendRaises(list):
    def append(self, value):
        raise Boom()


def _raise():
    raise Boom()
    yield  # pragma: no cover - makes this a generator


def every(n, then_value, value=()):
    """A step script for repeated runs: `value` n - 1 times, then `then_value`, cycling."""
    return itertools.cycle([value] * (n - 1) + [then_value])


ROUNDS = 50


def fails(native, nodes, make_list=list, error=Boom, per_run=NODES * ROUNDS):
    """A chunk of runs that each fail with `error`, `per_run` node calls each."""
    tup_node = tuple(nodes)

    def chunk():
        for _ in range(max(1, CALLS // per_run // CHUNKS)):
            try:
                native.run_with_retry(tup_node, make_list())
            except error:
                pass
            else:
                raise AssertionError("the run did not fail")

    return chunk, nodes + [tup_node]


def at_every_round(function):
    """`function`, except that every ROUNDS-th call raises Boom."""
    calls = itertools.count(1)

    def call(*args, **kwargs):
        if next(calls) % ROUNDS == 0:
            raise Boom()
        return function(*args, **kwargs)

    return call


def node_raises(native, monkeypatch, fake_signal):
    step = at_every_round(lambda: (sv.continue_ok,))
    nodes = quiet_nodes() + [types.SimpleNamespace(step=step, reset=tuple, finalize=tuple)]
    return fails(native, nodes)


def predicate_raises(native, monkeypatch, fake_signal):
    monkeypatch.setattr(native, "_has_reset_signal", at_every_round(native._has_reset_signal))
    return fails(native, quiet_nodes())


def truth_test_raises(native, monkeypatch, fake_signal):
    calls = itertools.count(1)
    monkeypatch.setattr(
        native,
        "_has_exit_signal",
        lambda iter_sig: Raises() if next(calls) % ROUNDS == 0 else False,
    )
    return fails(native, quiet_nodes())


def vocabulary_missing(native, monkeypatch, fake_signal):
    monkeypatch.delattr(sv, "exit_ex_immediate")
    nodes = [node(reset=(sv.control_reset,)) for _ in range(NODES)]
    return fails(native, nodes, error=AttributeError, per_run=2 * NODES)


def global_missing(native, monkeypatch, fake_signal):
    monkeypatch.delattr(native, "_get_exit_signal")
    nodes = quiet_nodes() + [node(step=every(ROUNDS, (sv.exit_ok,)))]
    return fails(native, nodes, error=NameError, per_run=NODES * (ROUNDS + 1))


def clear_raises(native, monkeypatch, fake_signal):
    return fails(native, quiet_nodes(), make_list=ClearRaises, per_run=NODES)


def sigwait_raises(native, monkeypatch, fake_signal):
    def make_list():
        fake_signal.script = itertools.chain(repeat(sv.control_step, ROUNDS - 1), _raise())
        return [sv.control_pause]

    return fails(native, quiet_nodes(), make_list=make_list)


def append_raises(native, monkeypatch, fake_signal):
    def make_list():
        fake_signal.script = repeat(sv.control_step)
        return AppendRaises([sv.control_pause])

    nodes = quiet_nodes() + [node(step=every(ROUNDS, (sv.control_reset,)))]
    return fails(native, nodes, make_list=make_list)


DRIVER_ROADS = {
    "exit from the reset pass": exit_from_the_reset_pass,
    "reset from the reset pass": reset_from_the_reset_pass,
    "exit from a step, run after run": exit_from_a_step_run_after_run,
    "retries": retries,
    "pause loop single steps": pause_loop_single_steps,
    "exit from a pause": exit_from_a_pause,
    "released pauses": released_pauses,
    "node raises": node_raises,
    "predicate raises": predicate_raises,
    "truth test raises": truth_test_raises,
    "vocabulary missing": vocabulary_missing,
    "global missing": global_missing,
    "clear raises": clear_raises,
    "sigwait raises": sigwait_raises,
    "append raises": append_raises,
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("road", DRIVER_ROADS)
def test_driver_road(native, monkeypatch, fake_signal, road):
    chunk, watched = DRIVER_ROADS[road](native, monkeypatch, fake_signal)
    assert_flat(measure(chunk, watched))


# ---------------------------------------------------------------------------
# One long run, sampled from inside by a node as it goes.


@pytest.mark.timeout(120)
def test_exit_from_a_step_in_one_long_run(native):
    # One run of CALLS node calls; a probe node samples as it goes.
    rounds = CALLS // NODES
    samples = Samples()
    probe_every = rounds // (CHUNKS + 1)
    counter = itertools.count()
    watched = vocabulary()
    counts = []

    def probe():
        if next(counter) % probe_every == 0:
            gc.collect()
            if total_refs is not None:
                # Less one for each sample already kept (an int object each).
                samples.refs.append(total_refs() - len(samples) - len(samples.refs))
            samples.append(blocks_now(samples))
            now = [sys.getrefcount(o) for o in watched]
            if not counts:
                counts.extend(now)
            assert now == counts
        return ()

    nodes = quiet_nodes(NODES - 2)
    nodes.append(types.SimpleNamespace(step=probe, reset=tuple, finalize=tuple))
    nodes.append(
        node(step=then((sv.continue_ok, "not a signal"), rounds - 1, (sv.exit_ok, sv.exit_error)))
    )
    assert native.run_with_retry(tuple(nodes), []) is sv.exit_error
    assert len(samples) > CHUNKS
    # The first sample is the warm-up; the totals' steps are the chunks'.
    measured = Samples(samples[1:])
    measured.refs = [b - a for a, b in zip(samples.refs[1:], samples.refs[2:], strict=False)]
    assert_flat(measured)


# ---------------------------------------------------------------------------
# The printer


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "cfg",
    [{}, {"output": os.devnull, "pretty": 1}, {"output": "stderr", "pretty": 0}],
    ids=["standard output", "a file, pretty", "standard error"],
)
def test_printer_reset_step_loop(echosink, monkeypatch, cfg):
    class Null:
        """A standard stream that writes nowhere."""

        def write(self, text):
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Null())
    monkeypatch.setattr(sys, "stderr", Null())
    state = {}
    inputs = {"values": [1, 2, 3]}
    cfg = dict(cfg)
    resets = PRINTER_CALLS // 10 // CHUNKS

    def chunk():
        for _ in range(resets):
            echosink.reset(None, cfg, inputs, state, None)
            for _ in range(8):
                echosink.step(inputs, state, None)
            echosink.finalize(None, cfg, inputs, state, None)

    try:
        # Opening and closing a file at every reset leaves the allocator of
        # 3.12 and later some tens of blocks up or down from chunk to chunk,
        # and the interpreter a few references more now and then (a loop of
        # open and close in Python does the same); a leak of one block or
        # one reference per reset would still show as thousands.
        opens_files = cfg.get("output") not in (None, "stdout", "stderr")
        assert_flat(
            measure(chunk, [state, inputs, cfg]),
            noise=max(NOISE, resets // 10),
            ref_noise=resets // 10 if opens_files else 0,
        )
    finally:
        stream = state.get("stream")
        if stream is not None and stream is not sys.stdout and stream is not sys.stderr:
            stream.close()


@pytest.mark.timeout(120)
def test_printer_forgets_a_file_it_opened_once_the_file_dies(echosink, monkeypatch):
    # Each state is released with the file that its reset opened, before any
    # reset closed it: the printer's record of the file goes with the file.
    class File:
        def write(self, text):
            return len(text)

    monkeypatch.setattr(echosink, "open", lambda path, mode: File(), raising=False)
    cfg = {"output": "file.txt"}
    inputs = [1, 2]

    def chunk():
        for _ in range(PRINTER_CALLS // CHUNKS):
            echosink.reset(None, cfg, inputs, {}, None)

    assert_flat(measure(chunk, [cfg, inputs]))


class Refuses:
    """A file whose close fails."""

    def close(self):
        raise OSError("no")


def close_fails(p, inputs, closed):
    state = {}
    vars(p)["open"] = lambda path, mode: Refuses()
    try:
        p.reset(None, {"output": "refuses"}, inputs, state, None)
    finally:
        del vars(p)["open"]
    p.reset(None, {}, inputs, state, None)


def closed_file():
    closed = open(os.devnull, "w")
    closed.close()
    return closed


# case: the call that fails (given the inputs and a closed file), the error
PRINTER_FAILURES = {
    "step before reset": (lambda p, inputs, closed: p.step(inputs, {}, None), KeyError),
    "no stream": (lambda p, inputs, closed: p.step(inputs, {"pretty": True}, None), KeyError),
    "bad output": (
        lambda p, inputs, closed: p.reset(None, {"output": 12}, inputs, {}, None),
        TypeError,
    ),
    "closed stream": (
        lambda p, inputs, closed: p.step(inputs, {"pretty": False, "stream": closed}, None),
        ValueError,
    ),
    "close fails": (close_fails, OSError),
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("case", PRINTER_FAILURES)
def test_printer_failure_loop(echosink, case):
    call, error = PRINTER_FAILURES[case]
    inputs = [1, 2]
    closed = closed_file()

    def chunk():
        for _ in range(PRINTER_CALLS // CHUNKS):
            try:
                call(echosink, inputs, closed)
            except error:
                pass
            else:
                raise AssertionError("no error")

    assert_flat(measure(chunk, [inputs, closed]))
