"""
Bad input: every argument of the published functions given the wrong
types and values. The modules type-test nothing, so the error must be
the one that the failing operation itself raises: the same exception
type and message as the same Python code gives (the model of the
driver, the Python form of the printer), never a crash, a hang, a
SystemError or a leaked reference.

"""

import io
import os
import signal
import sys
import types

import pytest
from support import Boom, ClearRaises, Operations

import orvane.signal as sv


class BoolRaises:
    def __bool__(self):
        raise Boom("bool")


class BoolOdd:
    def __bool__(self):
        return 2


class IterRaises:
    def __iter__(self):
        raise Boom("iter")


class IterOdd:
    def __iter__(self):
        return 5


class NextRaises:
    def __iter__(self):
        return self

    def __next__(self):
        raise Boom("next")


class ContainsRaises:
    def __contains__(self, value):
        raise Boom("contains")

    def __iter__(self):
        return iter(())


class ContainsOdd:
    def __contains__(self, value):
        return BoolRaises()

    def __iter__(self):
        return iter(())


class ContainsOddInt:
    def __contains__(self, value):
        return BoolOdd()


class EqRaises:
    __hash__ = object.__hash__

    def __eq__(self, other):
        raise Boom("eq")


class EqOdd:
    __hash__ = object.__hash__

    def __eq__(self, other):
        return BoolRaises()


class HashRaises:
    def __hash__(self):
        raise Boom("hash")


class EmptyTuple(tuple):
    pass


class EmptyList(list):
    pass


class LenRaises(list):
    def __len__(self):
        raise Boom("len")


# The vocabulary as imported (tests below replace its attributes).
EXIT_OK, CONTROL_RESET = sv.exit_ok, sv.control_reset

# Collections that a membership test or an iteration can fail on, each
# made fresh for every call (some are used up by one).
COLLECTIONS = {
    "None": lambda: None,
    "int": lambda: 42,
    "object": object,
    "str": lambda: "exit_ok",
    "bytes": lambda: b"exit_ok",
    "one-shot iterator": lambda: iter([EXIT_OK, CONTROL_RESET]),
    "generator": lambda: (s for s in [CONTROL_RESET]),
    "dict": lambda: {EXIT_OK: 1},
    "set": lambda: {CONTROL_RESET},
    "__iter__ raises": IterRaises,
    "__iter__ returns a non-iterator": IterOdd,
    "__next__ raises": NextRaises,
    "__contains__ raises": ContainsRaises,
    "__contains__ returns what __bool__ refuses": ContainsOdd,
    "__contains__ returns a bad __bool__": ContainsOddInt,
    "__eq__ raises": lambda: [EqRaises()],
    "__eq__ returns what __bool__ refuses": lambda: (EqOdd(),),
    "unhashable member": lambda: [[1]],
    "__hash__ raises": lambda: [HashRaises()],
    "range": lambda: range(3),
}


def attempt(function, *args, **kwargs):
    """The outcome of a call, in a form that compares across implementations."""
    try:
        return ("return", function(*args, **kwargs))
    except Exception as exc:  # noqa: B902 - compared by the tests
        exc.__traceback__ = None
        return ("raise", type(exc), str(exc))


def check(native_call, model_call, make_args):
    """
    Calls both with fresh arguments; asserts the same outcome, no
    SystemError, and the native call leaving the arguments' reference
    counts as they were.

    """
    expected = model_call(*make_args())
    args = make_args()
    # Shared constants (None, small ints, interned str) are used by all.
    counted = [a for a in args if not isinstance(a, (type(None), bool, int, str, bytes))]
    before = [sys.getrefcount(a) for a in counted]
    got = native_call(*args)
    assert got == expected
    assert got[0] == "return" or got[1] is not SystemError
    del got, expected
    assert [sys.getrefcount(a) for a in counted] == before


# ---------------------------------------------------------------------------
# The predicates


@pytest.mark.parametrize(
    "name", ["_has_pause_signal", "_has_reset_signal", "_has_exit_signal", "_get_exit_signal"]
)
@pytest.mark.parametrize("value", sorted(COLLECTIONS))
def test_predicates_given_bad_collections(native, model, name, value):
    check(
        lambda v: attempt(getattr(native, name), v),
        lambda v: attempt(getattr(model, name), v),
        lambda: (COLLECTIONS[value](),),
    )


@pytest.mark.parametrize("attr", ["exit", "control_reset", "control_pause", "exit_ex_controlled"])
@pytest.mark.parametrize("value", sorted(COLLECTIONS))
def test_predicates_given_a_bad_vocabulary(native, model, monkeypatch, attr, value):
    signals = [sv.exit_ok, sv.control_reset, sv.control_pause]
    for name in ["_has_pause_signal", "_has_reset_signal", "_has_exit_signal", "_get_exit_signal"]:
        for iter_sig in (signals, []):
            outcomes = []
            for driver in (model, native):
                installed = COLLECTIONS[value]()
                monkeypatch.setattr(sv, attr, installed)
                out = attempt(getattr(driver, name), list(iter_sig))
                # The installed object itself may come back (exit_ex_controlled).
                outcomes.append(
                    ("return", "installed") if out[0] == "return" and out[1] is installed else out
                )
            assert outcomes[0] == outcomes[1], name
            assert outcomes[1][0] == "return" or outcomes[1][1] is not SystemError


# ---------------------------------------------------------------------------
# run_with_retry


class Node(Operations):
    """A node whose every operation returns what the test gives it."""

    def __init__(self, reset=(), step=(sv.exit_ok,), finalize=()):
        self._results = {"reset": reset, "step": step, "finalize": finalize}

    def _run(self, op):
        value = self._results[op]
        return value() if callable(value) else value


NODES = {
    "None": lambda: (None,),
    "int": lambda: (42,),
    "str": lambda: "ab",
    "dict of nodes": lambda: {Node(reset=(sv.exit_ok,)): 1},
    "reset not callable": lambda: (types.SimpleNamespace(reset=5),),
    "no step": lambda: (types.SimpleNamespace(reset=tuple, finalize=tuple),),
    "a one-shot iterator that exits in the reset pass": lambda: iter([Node(reset=(sv.exit_ok,))]),
    "list subclass whose len raises": lambda: LenRaises([Node()]),
    "__iter__ raises": IterRaises,
    "__iter__ returns a non-iterator": IterOdd,
    "__next__ raises": NextRaises,
}


@pytest.mark.timeout(10)
@pytest.mark.parametrize("value", sorted(NODES))
def test_run_with_retry_given_bad_nodes(native, model, value):
    check(
        lambda t, s: attempt(native.run_with_retry, t, s),
        lambda t, s: attempt(model.run_with_retry, t, s),
        lambda: (NODES[value](), []),
    )


@pytest.mark.timeout(10)
@pytest.mark.parametrize("op", ["reset", "step", "finalize"])
@pytest.mark.parametrize("value", sorted(COLLECTIONS))
def test_run_with_retry_given_bad_node_results(native, model, op, value):
    def make():
        results = {"reset": (), "step": (sv.exit_ok,), "finalize": ()}
        results[op] = COLLECTIONS[value]
        # The second node ends the run at its first step, whatever the
        # first one's results say.
        return ((Node(**results), Node(step=(sv.exit_ok,))), [])

    check(
        lambda t, s: attempt(native.run_with_retry, t, s),
        lambda t, s: attempt(model.run_with_retry, t, s),
        make,
    )


class AppendNotCallable(list):
    append = 5


LIST_SIGNALS = dict(COLLECTIONS)
LIST_SIGNALS.update(
    {
        "tuple": lambda: (sv.control_pause,),
        "frozenset": lambda: frozenset(),
        "clear raises": ClearRaises,
        "append not callable": lambda: AppendNotCallable([sv.control_pause]),
        "paused dict": lambda: {sv.control_pause: None},
    }
)


@pytest.fixture
def fake_wait(native, model, monkeypatch):
    """A stand-in signal module for both drivers: the waits step, then release."""

    def install():
        waits = iter([sv.control_step, sv.control_pause])
        fake = types.SimpleNamespace(sigwait=lambda sigset: next(waits))
        monkeypatch.setattr(native, "signal", fake)
        monkeypatch.setattr(model, "signal", fake)

    return install


@pytest.mark.timeout(10)
@pytest.mark.parametrize("value", sorted(LIST_SIGNALS))
def test_run_with_retry_given_bad_list_signal(native, model, fake_wait, value):
    def make():
        fake_wait()
        # The single step asks for a reset (so the pause loop appends), the
        # step after the second reset exits.
        steps = iter([(sv.control_reset,), (sv.exit_ok,)] + [(sv.exit_ok,)] * 3)
        return ((Node(step=lambda: next(steps)),), LIST_SIGNALS[value]())

    check(
        lambda t, s: attempt(native.run_with_retry, t, s),
        lambda t, s: attempt(model.run_with_retry, t, s),
        make,
    )


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((), {}),
        (((),), {}),
        (((), [], []), {}),
        (((),), {"tup_node": ()}),
        ((), {"tup_node": (), "list_signal": [], "extra": 1}),
        ((), {"iter_sig": ()}),
    ],
)
def test_run_with_retry_given_wrong_arguments(native, model, args, kwargs):
    def message(driver):
        with pytest.raises(TypeError) as info:
            driver.run_with_retry(*args, **kwargs)
        return str(info.value)

    assert message(native) == message(model)


@pytest.mark.timeout(10)
@pytest.mark.parametrize("kind", [EmptyTuple, EmptyList])
def test_empty_tuple_and_list_subclasses_are_refused(native, kind):
    # As for a plain tuple or list: without nodes the run could never halt.
    signals = [sv.control_pause]
    with pytest.raises(ValueError):
        native.run_with_retry(kind(), signals)
    assert signals == [sv.control_pause]


class SelfIterator:
    """An iterator written in Python: its __iter__ returns itself."""

    def __init__(self, items):
        self.items = iter(items)
        self.iter_calls = 0

    def __iter__(self):
        self.iter_calls += 1
        return self

    def __next__(self):
        return next(self.items)


@pytest.mark.timeout(10)
@pytest.mark.parametrize(
    "make",
    [
        lambda nodes: iter(nodes),
        lambda nodes: (node for node in nodes),
        lambda nodes: map(lambda node: node, nodes),
        SelfIterator,
    ],
    ids=["list iterator", "generator", "map", "Python iterator"],
)
def test_one_shot_iterator_of_nodes_is_refused_before_any_pass(native, model, make):
    # The reset pass would use it up and every later round would step no
    # node, so the run could never halt.
    for driver in (native, model):
        log = []
        node = Node(reset=(), step=(sv.exit_ok,))
        node.reset = lambda: log.append("reset") or ()  # noqa: B023 (called in this pass)
        with pytest.raises(TypeError, match="not a one-shot iterator"):
            driver.run_with_retry(make([node]), [])
        assert log == []


def test_collection_with_next_that_is_not_its_own_iterator_runs(native):
    class Both(list):
        def __next__(self):
            raise AssertionError("not an iterator of itself")

    class Walkable:
        def __init__(self, nodes):
            self.nodes = nodes

        def __iter__(self):
            return iter(self.nodes)

        def __next__(self):
            raise AssertionError("never used")

    for kind in (Both, Walkable):
        assert native.run_with_retry(kind([Node(step=(sv.exit_ok,))]), []) is sv.exit_ok


@pytest.mark.timeout(30)
def test_a_run_that_cannot_halt_can_be_interrupted(native):
    # A range without items has no node: the rounds step no node and
    # nothing ends them, as in a Python driver. A signal handler still runs
    # between rounds (the loop itself never lets another thread run), so the
    # run can be stopped.
    nodes = lambda: range(0)  # noqa: E731

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop()

    old = signal.signal(signal.SIGVTALRM, handler)
    signal.setitimer(signal.ITIMER_VIRTUAL, 0.2)
    try:
        with pytest.raises(Stop):
            native.run_with_retry(nodes(), [])
    finally:
        signal.setitimer(signal.ITIMER_VIRTUAL, 0)
        signal.signal(signal.SIGVTALRM, old)


# ---------------------------------------------------------------------------
# The printer


class StrRaises:
    def __str__(self):
        raise Boom("str")

    def __repr__(self):
        raise Boom("repr")


class Stream:
    def __init__(self, name):
        self.name = name
        self.written = []

    def write(self, text):
        self.written.append(text)

    def close(self):
        pass

    def flush(self):
        pass


class NoAttributes:
    """A stream of which nothing can be read: reset leaves it alone, step fails."""

    def __getattribute__(self, name):
        raise AttributeError(name)


MAPPINGS = {
    "None": lambda: None,
    "int": lambda: 42,
    "str": lambda: "output stream pretty",
    "list": lambda: ["output", "stream", "pretty"],
    "tuple": lambda: ("stream",),
    "read-only mapping": lambda: types.MappingProxyType({}),
    "__contains__ raises": ContainsRaises,
    "__contains__ returns what __bool__ refuses": ContainsOdd,
    "__iter__ raises": IterRaises,
}

STATES = dict(MAPPINGS)
STATES.update(
    {
        "stream is an int": lambda: {"stream": 5, "pretty": False},
        "stream without a name": lambda: {"stream": object(), "pretty": False},
        "stream named by an int": lambda: {"stream": Stream(5), "pretty": False},
        "stream named by bytes": lambda: {"stream": Stream(b"<stdout>"), "pretty": False},
        "stream without attributes": lambda: {"stream": NoAttributes(), "pretty": False},
        "stream without close": lambda: {"stream": types.SimpleNamespace(name="x"), "pretty": 1},
        "stream without write": lambda: {"stream": types.SimpleNamespace(name="<std"), "pretty": 0},
        "pretty refuses __bool__": lambda: {"stream": Stream("<std"), "pretty": BoolRaises()},
        "pretty with a bad __bool__": lambda: {"stream": Stream("<std"), "pretty": BoolOdd()},
        "no pretty": lambda: {"stream": Stream("<std")},
        "no stream": lambda: {"pretty": True},
    }
)

CFGS = dict(MAPPINGS)
CFGS.update(
    {
        "output None": lambda: {"output": None},
        "output an int": lambda: {"output": 5},
        "output __eq__ raises": lambda: {"output": EqRaises()},
        "output __eq__ returns what __bool__ refuses": lambda: {"output": EqOdd()},
        "output a directory": lambda: {"output": "."},
        "output below a file": lambda: {"output": "afile/x.txt"},
        "output empty": lambda: {"output": ""},
        "output bytes": lambda: {"output": b"sub/out.txt"},
        "pretty refuses __bool__": lambda: {"pretty": BoolRaises()},
    }
)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "afile").write_text("")
    return tmp_path


def _printer_outcome(component, function, args):
    out = attempt(getattr(component, function), *args)
    state = args[3] if function == "reset" else args[1]
    stored = dict(state) if isinstance(state, dict) else None
    if stored and "stream" in stored:
        stream = stored["stream"]
        stored["stream"] = getattr(stream, "name", type(stream).__name__)
        if isinstance(stream, io.TextIOWrapper) and stream not in (sys.stdout, sys.stderr):
            stream.close()  # a file that reset opened
    if stored and "pretty" in stored and not isinstance(stored["pretty"], (bool, int, str)):
        stored["pretty"] = type(stored["pretty"]).__name__
    return out, stored


@pytest.mark.timeout(10)
@pytest.mark.parametrize("value", sorted(STATES))
@pytest.mark.parametrize("function", ["reset", "step"])
def test_printer_given_bad_state(echosink, py_echosink, in_tmp, function, value):
    def make():
        if function == "reset":
            return (None, {}, "data", STATES[value](), None)
        return ("data", STATES[value](), None)

    check(
        lambda *a: _printer_outcome(echosink, function, a),
        lambda *a: _printer_outcome(py_echosink, function, a),
        make,
    )


@pytest.mark.timeout(10)
@pytest.mark.parametrize("value", sorted(CFGS))
def test_printer_given_bad_cfg(echosink, py_echosink, in_tmp, value):
    check(
        lambda *a: _printer_outcome(echosink, "reset", a),
        lambda *a: _printer_outcome(py_echosink, "reset", a),
        lambda: (None, CFGS[value](), None, {}, None),
    )


@pytest.mark.parametrize("pretty", [False, True])
def test_printer_given_inputs_that_cannot_be_printed(echosink, py_echosink, pretty):
    check(
        lambda *a: _printer_outcome(echosink, "step", a),
        lambda *a: _printer_outcome(py_echosink, "step", a),
        lambda: (StrRaises(), {"pretty": pretty, "stream": Stream("<std")}, None),
    )


@pytest.mark.parametrize("runtime", [None, 5, object(), BoolRaises(), StrRaises()])
def test_printer_ignores_runtime_and_outputs(echosink, runtime):
    state = {}
    assert echosink.reset(runtime, {}, runtime, state, runtime) is None
    assert echosink.finalize(runtime, None, runtime, state, runtime) is None
    assert state["pretty"] is False and state["stream"] is sys.stdout


def test_bytes_output_made_its_directory(echosink, in_tmp):
    # The path operations take bytes as they take str.
    state = {}
    echosink.reset(None, {"output": b"sub/out.txt"}, None, state, None)
    state["stream"].close()
    assert os.path.isfile(in_tmp / "sub" / "out.txt")
