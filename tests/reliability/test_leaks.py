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
from support import Boom, ClearRaises

import orvane.signal as sv

SCALE = float(os.environ.get("ORVANE_LEAK_SCALE", "1"))
CALLS = max(2000, int(1_000_000 * SCALE))  # node calls per road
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


def runs(native, nodes, list_signal_items=(), expected=None, count=1):
    """A chunk: `count` calls of run_with_retry on the same nodes."""
    tup_node = tuple(nodes)
    list_signal = []

    def chunk():
        for _ in range(count):
            list_signal[:] = list_signal_items
            assert native.run_with_retry(tup_node, list_signal) is expected

    chunk.extra = list(nodes) + [tup_node, list_signal]
    return chunk


NODES = 10


# ---------------------------------------------------------------------------
# Return roads


@pytest.mark.timeout(120)
def test_exit_from_the_reset_pass(native):
    nodes = [node(reset=(sv.continue_ok,)) for _ in range(NODES - 1)] + [
        node(reset=(sv.exit_ok, sv.control_reset))
    ]
    chunk = runs(native, nodes, expected=sv.exit_ok, count=CALLS // (2 * NODES) // CHUNKS)
    assert_flat(measure(chunk, chunk.extra))


@pytest.mark.timeout(120)
def test_reset_from_the_reset_pass(native):
    nodes = [node(reset=(sv.continue_ok, sv.control_reset)) for _ in range(NODES)]
    chunk = runs(native, nodes, expected=sv.exit_ex_immediate, count=CALLS // (2 * NODES) // CHUNKS)
    assert_flat(measure(chunk, chunk.extra))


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

    nodes = [node(step=(sv.continue_ok,)) for _ in range(NODES - 2)]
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


@pytest.mark.timeout(120)
def test_exit_from_a_step_run_after_run(native):
    rounds = 20
    nodes = [node(step=(sv.continue_ok,)) for _ in range(NODES - 1)]

    def chunk():
        for _ in range(CALLS // (NODES * (rounds + 2)) // CHUNKS):
            last = node(step=then((), rounds - 1, (sv.exit_halt,)))
            assert native.run_with_retry(tuple(nodes) + (last,), []) is sv.exit_halt

    assert_flat(measure(chunk, nodes))


@pytest.mark.timeout(120)
def test_retries(native):
    # Every other round asks for a reset: a retry per two rounds.
    retries = CALLS // (3 * NODES)
    nodes = [node(step=(sv.continue_ok,)) for _ in range(NODES - 1)]
    flip = itertools.cycle([(sv.continue_ok,), (sv.control_reset, sv.continue_ok)])

    def chunk():
        last = node(
            step=itertools.chain(
                itertools.islice(flip, 2 * (retries // CHUNKS)), repeat((sv.exit_ok,))
            )
        )
        assert native.run_with_retry(tuple(nodes) + (last,), []) is sv.exit_ok

    assert_flat(measure(chunk, nodes))


@pytest.mark.timeout(120)
def test_pause_loop_single_steps(native, fake_signal):
    # One pause of many single steps, every tenth of which resets (so the
    # graph pauses again), then a release and an exit.
    steps = CALLS // NODES // CHUNKS
    nodes = [node(step=(sv.continue_ok,)) for _ in range(NODES - 1)]

    def chunk():
        fake_signal.script = itertools.chain(repeat(sv.control_step, steps), [sv.control_pause])
        pattern = itertools.cycle([()] * 9 + [(sv.control_reset,)])
        last = node(step=itertools.chain(itertools.islice(pattern, steps), [(sv.exit_ok,)]))
        assert native.run_with_retry(tuple(nodes) + (last,), [sv.control_pause]) is sv.exit_ok

    assert_flat(measure(chunk, nodes + [fake_signal]))


@pytest.mark.timeout(120)
def test_exit_from_a_pause(native, fake_signal):
    nodes = [node(step=(sv.continue_ok,)) for _ in range(NODES - 1)] + [
        node(step=(sv.exit_ok, sv.control_reset))
    ]
    count = CALLS // (3 * NODES) // CHUNKS
    base = runs(native, nodes, [sv.control_pause], expected=sv.exit_ok, count=count)

    def chunk():
        fake_signal.script = repeat(sv.control_step)
        base()

    assert_flat(measure(chunk, base.extra + [fake_signal]))


@pytest.mark.timeout(120)
def test_released_pauses(native, fake_signal):
    # Each round pauses (a node asks for it through list_signal), is
    # released at once, then steps.
    rounds = CALLS // NODES // CHUNKS
    list_signal = []

    def ask():
        list_signal.append(sv.control_pause)
        return (sv.continue_ok,)

    nodes = [node(step=(sv.continue_ok,)) for _ in range(NODES - 2)]
    nodes.append(types.SimpleNamespace(step=ask, reset=tuple, finalize=tuple))

    def chunk():
        fake_signal.script = itertools.chain([sv.control_step], repeat(sv.control_pause))
        last = node(step=then((), rounds - 1, (sv.exit_ok,)))
        assert native.run_with_retry(tuple(nodes) + (last,), list_signal) is sv.exit_ok

    assert_flat(measure(chunk, nodes + [list_signal, fake_signal]))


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


def _failure_road(native, monkeypatch, fake_signal, road):
    """The nodes, a maker of list_signal, the expected error and node calls per run."""
    nodes = [node(step=(sv.continue_ok,)) for _ in range(NODES - 1)]
    make_list = list
    error = Boom
    per_run = NODES * ROUNDS
    calls = itertools.count(1)
    if road == "node raises":

        def step():
            if next(calls) % ROUNDS == 0:
                raise Boom()
            return (sv.continue_ok,)

        nodes.append(types.SimpleNamespace(step=step, reset=tuple, finalize=tuple))
    elif road == "predicate raises":
        real = native._has_reset_signal

        def flaky(iter_sig):
            if next(calls) % ROUNDS == 0:
                raise Boom()
            return real(iter_sig)

        monkeypatch.setattr(native, "_has_reset_signal", flaky)
    elif road == "truth test raises":
        monkeypatch.setattr(
            native,
            "_has_exit_signal",
            lambda iter_sig: Raises() if next(calls) % ROUNDS == 0 else False,
        )
    elif road == "vocabulary missing":
        monkeypatch.delattr(sv, "exit_ex_immediate")
        nodes = [node(reset=(sv.control_reset,)) for _ in range(NODES)]
        error, per_run = AttributeError, 2 * NODES
    elif road == "global missing":
        monkeypatch.delattr(native, "_get_exit_signal")
        nodes.append(node(step=every(ROUNDS, (sv.exit_ok,))))
        error, per_run = NameError, NODES * (ROUNDS + 1)
    elif road == "clear raises":
        make_list = ClearRaises
        per_run = NODES
    elif road == "sigwait raises":

        def make_list():
            fake_signal.script = itertools.chain(repeat(sv.control_step, ROUNDS - 1), _raise())
            return [sv.control_pause]

        per_run = NODES * ROUNDS
    elif road == "append raises":
        nodes.append(node(step=every(ROUNDS, (sv.control_reset,))))

        def make_list():
            fake_signal.script = repeat(sv.control_step)
            return AppendRaises([sv.control_pause])

    return nodes, make_list, error, per_run


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "road",
    [
        "node raises",
        "predicate raises",
        "truth test raises",
        "vocabulary missing",
        "global missing",
        "clear raises",
        "sigwait raises",
        "append raises",
    ],
)
def test_failure_roads(native, monkeypatch, fake_signal, road):
    nodes, make_list, error, per_run = _failure_road(native, monkeypatch, fake_signal, road)
    tup_node = tuple(nodes)

    def chunk():
        for _ in range(max(1, CALLS // per_run // CHUNKS)):
            try:
                native.run_with_retry(tup_node, make_list())
            except error:
                pass
            else:
                raise AssertionError("the run did not fail")

    assert_flat(measure(chunk, nodes + [tup_node]))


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

        def __init__(self, name):
            self.name = name

        def write(self, text):
            return len(text)

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Null("<stdout>"))
    monkeypatch.setattr(sys, "stderr", Null("<stderr>"))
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
        if stream is not None and not stream.name.startswith("<std"):
            stream.close()


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "case", ["step before reset", "no stream", "bad output", "closed stream", "close fails"]
)
def test_printer_failure_loop(echosink, tmp_path, case):
    inputs = [1, 2]
    errors = {
        "step before reset": KeyError,
        "no stream": KeyError,
        "bad output": TypeError,
        "closed stream": ValueError,
        "close fails": OSError,
    }

    class Refuses:
        name = "refuses"

        def close(self):
            raise OSError("no")

    closed = open(os.devnull, "w")
    closed.close()

    def call():
        if case == "step before reset":
            echosink.step(inputs, {}, None)
        elif case == "no stream":
            echosink.step(inputs, {"pretty": True}, None)
        elif case == "bad output":
            echosink.reset(None, {"output": 12}, inputs, {}, None)
        elif case == "closed stream":
            echosink.step(inputs, {"pretty": False, "stream": closed}, None)
        else:
            echosink.reset(None, {}, inputs, {"stream": Refuses()}, None)

    def chunk():
        for _ in range(PRINTER_CALLS // CHUNKS):
            try:
                call()
            except errors[case]:
                pass
            else:
                raise AssertionError("no error")

    assert_flat(measure(chunk, [inputs, closed]))
