"""Tests for orvane._inputs, the native view of a node's named inputs
(published as orvane.runtime.Inputs): the Mapping behaviour, the messages,
the refusal to write, re-entrant keys and mappings, pickling, the GC, the
printer's printout of a view, and a leak loop."""

import collections.abc
import copy
import gc
import io
import pickle
import sys
import types
import weakref

import pytest
from support import LEAK_SCALE

from orvane.lib.test.native import echosink
from orvane.runtime import Inputs, Node, run


def source(name, **outputs):
    """A node as the view sees one: an ``outputs`` mapping and a ``name``."""
    return types.SimpleNamespace(name=name, outputs=dict(outputs))


@pytest.fixture
def wired():
    """A view of one entry of ``source``, one not written yet, and all of ``camera``."""
    src = source("source", count=3)
    camera = source("camera", frame=7)
    view = Inputs({"count": (src, "count"), "limit": (src, "limit"), "raw": camera}, node="double")
    return view, src, camera


def test_reads_each_entry_at_the_moment_it_is_read(wired):
    view, src, camera = wired
    assert view["count"] == 3
    assert view["raw"] is camera.outputs
    src.outputs["count"] = 4
    src.outputs["limit"] = 10
    assert (view["count"], view["limit"]) == (4, 10)
    del src.outputs["count"]
    assert "count" not in view


@pytest.mark.parametrize(
    ("expression", "expected"),
    [
        (lambda v: list(v), ["count", "limit", "raw"]),
        (lambda v: len(v), 3),
        (lambda v: "count" in v, True),
        (lambda v: "limit" in v, False),  # wired, not written: reading it fails now
        (lambda v: "nothing" in v, False),
        (lambda v: v.get("count"), 3),
        (lambda v: v.get("limit"), None),
        (lambda v: v.get("limit", -1), -1),
        (lambda v: v.get("nothing", -1), -1),
        (lambda v: list(v.keys()), ["count", "limit", "raw"]),
        (lambda v: repr(v), "{'count': 3, 'raw': {'frame': 7}}"),
        (lambda v: str(v), "{'count': 3, 'raw': {'frame': 7}}"),
        (lambda v: v.current(), {"count": 3, "raw": {"frame": 7}}),
        (lambda v: v == {"count": 3, "raw": {"frame": 7}}, True),
        (lambda v: {"count": 3, "raw": {"frame": 7}} == v, True),
        (lambda v: v != {"count": 3}, True),
        (lambda v: isinstance(v, collections.abc.Mapping), True),
        (lambda v: v.node, "double"),
        (lambda v: v.wiring, {"count": "source.count", "limit": "source.limit", "raw": "camera"}),
    ],
)
def test_behaves_as_a_mapping(wired, expression, expected):
    assert expression(wired[0]) == expected


def test_an_entry_not_written_raises_key_error_naming_the_wiring(wired):
    view, _, _ = wired
    with pytest.raises(KeyError) as caught:
        view["limit"]
    assert caught.value.args == (
        "input 'limit' of node 'double' reads 'source.limit', which 'source' has not written",
    )
    with pytest.raises(KeyError) as caught:
        dict(view.items())  # items() reads every wired name
    assert "'source.limit'" in caught.value.args[0]
    with pytest.raises(KeyError) as caught:
        view["nothing"]
    assert caught.value.args == ("nothing",)


def test_without_a_node_name_the_message_names_the_input_only():
    view = Inputs({"n": (source("src"), 5)})
    with pytest.raises(KeyError) as caught:
        view["n"]
    assert caught.value.args == ("input 'n' reads 'src[5]', which 'src' has not written",)


@pytest.mark.parametrize(
    "write",
    [
        lambda v: v.__setitem__("count", 1),
        lambda v: v.__setitem__("new", 1),
        lambda v: v.__delitem__("count"),
    ],
)
def test_writing_is_refused(wired, write):
    view, src, _ = wired
    with pytest.raises(TypeError, match="the inputs of node 'double' are read-only"):
        write(view)
    assert src.outputs == {"count": 3}


def test_a_view_is_unhashable_and_takes_only_hashable_names():
    view = Inputs({"a": source("s")})
    with pytest.raises(TypeError):
        hash(view)
    with pytest.raises(TypeError):
        view[[]]  # an unhashable name: the dict's own TypeError


@pytest.mark.parametrize(
    ("wiring", "kwargs", "message"),
    [
        ("count", {}, "wiring must be a mapping"),
        ({1: source("s")}, {}, "an input's name must be a str"),
        ({"a": {"x": 1}}, {}, "input 'a': a source is a node"),
        ({"a": (source("s"), "k", "extra")}, {}, "not a tuple of 3"),
        ({"a": source("s")}, {"node": 3}, "node must be a node's name"),
    ],
)
def test_a_malformed_wiring_raises_type_error(wiring, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Inputs(wiring, **kwargs)


class NoisyKey:
    """A key whose __hash__ and __eq__ run code: here, they drop what they can."""

    def __init__(self, text, victim):
        self.text = text
        self.victim = victim

    def __hash__(self):
        self.victim.clear()  # the source's outputs empty under the look-up
        gc.collect()
        return hash(self.text)

    def __eq__(self, other):
        return isinstance(other, NoisyKey) and other.text == self.text


def test_a_key_that_runs_code_while_read_leaves_the_view_whole():
    src = source("src")
    key = NoisyKey("k", src.outputs)
    src.outputs[NoisyKey("k", {})] = 1
    view = Inputs({"k": (src, key)}, node="n")
    del key, src  # the view holds what it reads
    gc.collect()
    with pytest.raises(KeyError, match=r"reads 'src\[<"):
        view["k"]
    assert view.get("k") is None


class OddMapping(collections.abc.Mapping):
    """A mapping that is no dict: read with its __getitem__."""

    def __init__(self, data, fail=None):
        self.data = data
        self.fail = fail

    def __getitem__(self, key):
        if self.fail is not None:
            raise self.fail
        return self.data[key]

    def __iter__(self):
        return iter(self.data)

    def __len__(self):
        return len(self.data)


def test_any_mapping_may_be_a_source():
    src = types.SimpleNamespace(name="odd", outputs=OddMapping({"a": 1}))
    view = Inputs({"a": (src, "a"), "b": (src, "b")}, node="n")
    assert view["a"] == 1
    with pytest.raises(KeyError) as caught:
        view["b"]
    assert "reads 'odd.b'" in caught.value.args[0]
    assert isinstance(caught.value.__context__, KeyError)  # the mapping's own, kept
    assert (view.get("b"), "b" in view) == (None, False)
    # Any other failure of the source is its own, unchanged.
    src.outputs.fail = ZeroDivisionError("odd")
    with pytest.raises(ZeroDivisionError):
        view["a"]
    with pytest.raises(ZeroDivisionError):
        view.get("a")
    with pytest.raises(ZeroDivisionError):
        repr(view)


def test_a_view_in_its_own_source_prints_as_a_dict_holding_itself():
    src = source("src")
    view = Inputs({"all": src, "me": (src, "me")})
    src.outputs["me"] = view
    assert repr(view) == "{'all': {'me': {...}}, 'me': {...}}"


def test_pickles_and_copies_with_its_sources():
    src = source("source", count=1)
    view = Inputs({"count": (src, "count"), "all": src}, node="double")
    again, outputs = pickle.loads(pickle.dumps((view, src.outputs)))
    outputs["count"] = 2
    assert again == {"count": 2, "all": {"count": 2}}
    assert again.node == "double"
    assert again.wiring == view.wiring
    shallow = copy.copy(view)
    src.outputs["count"] = 5
    assert shallow["count"] == 5


class Outputs(dict):
    """A dict that a weak reference can follow."""


def test_a_cycle_through_the_view_is_collected():
    src = types.SimpleNamespace(name="src", outputs=Outputs())
    view = Inputs({"all": src})
    src.outputs["view"] = view  # outputs -> view -> outputs
    ref = weakref.ref(src.outputs)
    del view, src
    gc.collect()
    assert ref() is None


def test_a_node_reads_named_inputs_from_nodes_before_and_after_it():
    seen = []

    class Reader:
        def reset(self, runtime, cfg, inputs, state, outputs):
            pass

        def step(self, inputs, state, outputs):
            seen.append((inputs["early"], inputs.get("late")))

        def finalize(self, runtime, cfg, inputs, state, outputs):
            pass

    class Writer:
        def __init__(self, key, stop=None):
            self.key, self.stop = key, stop

        def reset(self, runtime, cfg, inputs, state, outputs):
            state["n"] = 0

        def step(self, inputs, state, outputs):
            import orvane.signal

            state["n"] += 1
            outputs[self.key] = state["n"]
            if state["n"] == self.stop:
                return orvane.signal.exit_ok

        def finalize(self, runtime, cfg, inputs, state, outputs):
            pass

    early = Node(Writer("v"), name="early")
    reader = Node(Reader(), name="reader")
    late = Node(Writer("v", stop=3), name="late")
    reader.inputs = Inputs({"early": (early, "v"), "late": (late, "v")}, node="reader")
    run((early, reader, late))
    assert seen == [(1, None), (2, 1), (3, 2)]  # the later node: one round late


@pytest.mark.parametrize("pretty", [False, True])
def test_the_printer_prints_a_view_as_the_dict_of_its_values(pretty):
    src = source("src", z=1, a=list(range(40)))
    view = Inputs({"z": (src, "z"), "a": (src, "a"), "gone": (src, "gone")})
    printed, expected = io.StringIO(), io.StringIO()
    state = {}
    echosink.reset(None, {"pretty": pretty}, view, state, None)
    state["stream"] = printed
    echosink.step(view, state, None)
    state["stream"] = expected
    echosink.step({"z": 1, "a": list(range(40))}, state, None)
    assert printed.getvalue() == expected.getvalue()


def test_reading_leaks_nothing():
    src = source("src", count=1)
    view = Inputs({"count": (src, "count"), "gone": (src, "gone"), "all": src}, node="n")
    odd = Inputs({"x": (types.SimpleNamespace(name="o", outputs=OddMapping({})), "x")})
    calls = max(2000, int(100_000 * LEAK_SCALE))

    def chunk():
        for _ in range(calls):
            view["count"]
            view.get("gone")
            _ = "gone" in view
            try:
                view["gone"]
            except KeyError:
                pass
            try:
                odd["x"]
            except KeyError:
                pass
            repr(view)
            Inputs({"count": (src, "count")}, node="n")

    chunk()
    gc.collect()
    watched = [src.outputs, view, odd, "count"]
    counts = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    for _ in range(3):
        chunk()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == counts
    if blocks > 0:  # counted where the interpreter's allocator is on
        assert sys.getallocatedblocks() - blocks < 64
