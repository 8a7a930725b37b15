"""Tests for orvane.runtime.Node beyond its everyday use (tests/test_runtime.py):
late binding of the component's functions through every look-up road,
the exactness of the module look-up cache, the attributes and the object
protocol (subclasses, pickling, repr, help), and tracebacks."""

import copy
import gc
import inspect
import pickle
import subprocess
import sys
import threading
import traceback
import types
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvane.signal as sig
from orvane.lib.test import counter
from orvane.proc.roundrun import run_with_retry
from orvane.runtime import Node


def component_module(name="comp", **functions):
    """A module holding the three functions, each returning None unless given."""
    module = types.ModuleType(name)

    def nothing(*args):
        return None

    for op in ("reset", "step", "finalize"):
        setattr(module, op, functions.get(op, nothing))
    return module


def returning(value):
    def step(inputs, state, outputs):
        return value

    return step


class Component:
    """A component object: the functions are methods of its class."""

    def reset(self, runtime, cfg, inputs, state, outputs):
        return None

    def step(self, inputs, state, outputs):
        return "class"

    def finalize(self, runtime, cfg, inputs, state, outputs):
        return None


CALLED = []  # the tags of the marker steps called, in order


def marker(tag):
    """A step that records `tag` when called, to tell steps apart."""

    def step(inputs, state, outputs):
        CALLED.append(tag)

    return step


def tag_of(signals):
    """The tag of the marker step that just returned `signals` (through a
    node, or called directly)."""
    assert signals == () or signals is None
    return CALLED.pop()


# ------------------------------------------------------------ late binding


def rebind_module_step(node, tag):
    node.component.step = marker(tag)


def delete_then_add_other_names(node, tag):
    # Writes to other names of the namespace must not hide the rebinding
    # that follows them.
    node.component.other = 1
    del node.component.other
    node.component.step = marker(tag)


def rebind_node_component(node, tag):
    node.component = component_module("other", step=marker(tag))


def shadow_method_on_instance(node, tag):
    node.component.step = marker(tag)


def replace_method_on_class(node, tag):
    type(node.component).step = lambda self, *args: CALLED.append(tag)


def module_becomes_subclass_instance(node, tag):
    # A module whose class is changed: its type's own attribute wins.
    class Special(types.ModuleType):
        @property
        def step(self):
            return marker(tag)

    node.component.__class__ = Special


LATE_BINDINGS = {
    "module: step rebound": ("module", rebind_module_step),
    "module: other names written first": ("module", delete_then_add_other_names),
    "node.component rebound": ("module", rebind_node_component),
    "module: its class changed": ("module", module_becomes_subclass_instance),
    "object: instance attribute shadows the method": ("object", shadow_method_on_instance),
    "object: the class's method replaced": ("object", replace_method_on_class),
}


@pytest.mark.parametrize("name", sorted(LATE_BINDINGS))
def test_a_rebound_function_is_called_at_the_next_call(name):
    kind, rebind = LATE_BINDINGS[name]
    if kind == "module":
        node = Node(component_module(step=marker("old")))
    else:
        node = Node(type("Fresh", (Component,), {"step": lambda self, *a: CALLED.append("old")})())
    for _ in range(3):  # served from the cache, where there is one
        assert tag_of(node.step()) == "old"
    rebind(node, "new")
    assert tag_of(node.step()) == "new"
    assert tag_of(node.step()) == "new"


class PythonNode:
    """What Node does, written in Python: each call reads the component's
    function first, then the node's objects."""

    def __init__(self, component, cfg):
        self.component, self.cfg, self.runtime = component, cfg, None
        self.inputs, self.state, self.outputs = {}, {}, {}

    def reset(self):
        c = self.component
        return c.reset(self.runtime, self.cfg, self.inputs, self.state, self.outputs)

    def step(self):
        return self.component.step(self.inputs, self.state, self.outputs)


class Getter:
    """A descriptor that is not a function: its __get__ runs code."""

    def __init__(self, get):
        self.get = get

    def __get__(self, obj, cls=None):
        return self.get(obj)


def rebinding_members(kind, nodes, calls):
    """Reset and step answered by `kind`, each answer rebinding the nodes'
    cfg and inputs before it is returned; the answer records its arguments
    in `calls`."""

    def answer(name):
        def get(component):
            for node in nodes:  # none yet while Node checks the component
                node.cfg, node.inputs = {"new": name}, {"new": name}
            return lambda *args: calls.append(args)

        return get

    if kind == "property":
        return {op: property(answer(op)) for op in ("reset", "step")}
    return {op: Getter(answer(op)) for op in ("reset", "step")}


def rebinding_component(kind, nodes, calls):
    members = rebinding_members(kind, nodes, calls)
    members["finalize"] = lambda self, *args: None
    return type("Rebinding", (), members)()


@pytest.mark.parametrize("kind", ["property", "descriptor"])
@pytest.mark.parametrize("operation", ["reset", "step"])
def test_a_descriptor_that_rebinds_the_node_is_run_before_the_nodes_objects_are_read(
    kind, operation
):
    seen = []
    for node_type in (PythonNode, Node):
        nodes, calls = [], []
        node = node_type(rebinding_component(kind, nodes, calls), {"old": 1})
        nodes.append(node)
        getattr(node, operation)()
        seen.append(calls)
    python_args, native_args = seen
    assert native_args == python_args
    assert {"new": operation} in native_args[0]


@pytest.mark.parametrize("change", ["class attribute", "base class attribute", "__class__"])
def test_a_class_that_turns_its_step_into_a_descriptor_is_seen_at_the_next_step(change):
    # The node has found the class's step a plain function, many times over;
    # the class is then changed under it, and the step must be read first.
    seen = []
    for node_type in (PythonNode, Node):
        nodes, calls = [], []

        class Base:
            pass

        class Plain(Base):
            def step(self, *args, calls=calls):
                calls.append(args)

            reset = finalize = step

        component = Plain()
        node = node_type(component, {"old": 1})
        nodes.append(node)
        for _ in range(3):
            node.step()
        getter = rebinding_members("descriptor", nodes, calls)["step"]
        if change == "class attribute":
            Plain.step = getter
        elif change == "base class attribute":
            del Plain.step
            Base.step = getter
        else:
            component.__class__ = type("Other", (), {"step": getter})
        node.step()
        seen.append(calls)
    python_args, native_args = seen
    assert native_args == python_args
    assert native_args[-1][0] == {"new": "step"}


def test_a_component_that_rebinds_its_step_mid_run_is_seen_at_the_next_round():
    calls = []
    module = component_module()

    def first(inputs, state, outputs):
        calls.append("first")
        module.step = second

    def second(inputs, state, outputs):
        calls.append("second")
        return sig.exit_ok

    module.step = first
    assert run_with_retry((Node(module),), []) is sig.exit_ok
    assert calls == ["first", "second"]


def test_a_function_deleted_from_the_module_raises_attribute_error():
    module = component_module(step=marker("x"))
    node = Node(module)
    node.step()
    del module.step
    with pytest.raises(AttributeError, match="step"):
        node.step()
    module.step = marker("back")
    assert tag_of(node.step()) == "back"


def test_module_getattr_answers_at_every_call():
    module = component_module()
    node = Node(module)
    del module.step
    answers = iter(["a", "b", "c"])
    module.__getattr__ = lambda name: marker(next(answers))
    assert [tag_of(node.step()) for _ in range(3)] == ["a", "b", "c"]


def test_a_read_that_rebinds_the_name_is_not_kept():
    # The module's __getattr__ binds a new step while the slow read runs:
    # the value it returned is used once, the bound one from then on.
    module = component_module()
    node = Node(module)
    node.step()
    del module.step

    def getattr_(name):
        module.step = marker("bound")
        return marker("answered")

    module.__getattr__ = getattr_
    assert tag_of(node.step()) == "answered"
    assert [tag_of(node.step()) for _ in range(2)] == ["bound", "bound"]


class HashesLikeStep:
    """A key that hashes like "step" and starts comparing equal on demand."""

    is_equal = False

    def __hash__(self):
        return hash("step")

    def __eq__(self, other):
        return self.is_equal and other == "step"


def test_a_namespace_with_a_non_str_key_is_read_the_long_way():
    # CPython's own look-up finds the key that compares equal: once that
    # starts, getattr answers differently with the dict unchanged.
    module = component_module(step=marker("str key"))
    key = HashesLikeStep()
    vars(module)[key] = marker("odd key")
    node = Node(module)
    assert tag_of(node.step()) == tag_of(module.step("i", "s", "o"))
    HashesLikeStep.is_equal = True
    try:
        assert tag_of(node.step()) == tag_of(module.step("i", "s", "o"))
    finally:
        HashesLikeStep.is_equal = False


class Interrupt(BaseException):
    pass


def test_an_exception_raised_by_the_look_up_propagates():
    module = component_module()
    node = Node(module)
    node.step()
    del module.step

    def getattr_(name):
        raise Interrupt(name)

    module.__getattr__ = getattr_
    with pytest.raises(Interrupt):
        node.step()


def test_the_cache_keeps_no_function_alive():
    module = component_module()

    def old_step(inputs, state, outputs):
        return None

    module.step = old_step
    node = Node(module)
    node.step()
    node.step()
    ref = weakref.ref(old_step)
    module.step = returning(None)
    del old_step
    gc.collect()
    assert ref() is None
    assert node.step() == ()


def test_many_rebindings_between_calls_all_seen():
    # Rebinding at every call defeats the cache: the node must stay exact
    # through the back-off that follows.
    module = component_module()
    node = Node(module)
    for i in range(600):
        module.step = marker(i)
        assert tag_of(node.step()) == i


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers are from 3.12")
def test_a_read_made_while_a_change_is_announced_is_not_served_after_it():
    # Another dict watcher runs before the change it is told of; a read
    # through the node from its callback still sees the old function, and
    # the first read after the change must see the new one.
    import ctypes

    module = component_module(step=marker("old"))
    node = Node(module)
    node.step()
    seen = []
    callback_type = ctypes.CFUNCTYPE(
        ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_void_p
    )

    @callback_type
    def on_event(event, watched, key, new_value):
        if watched is vars(module) and key == "step":
            seen.append(tag_of(node.step()))
        return 0

    api = ctypes.pythonapi
    api.PyDict_AddWatcher.restype = ctypes.c_int
    api.PyDict_AddWatcher.argtypes = [callback_type]
    api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
    api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
    api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
    watcher = api.PyDict_AddWatcher(on_event)
    assert watcher >= 0
    try:
        assert api.PyDict_Watch(watcher, vars(module)) == 0
        module.step = marker("new")
        assert seen == ["old"]
        assert tag_of(node.step()) == "new"
        module.step = marker("newer")
        assert tag_of(node.step()) == "newer"
    finally:
        api.PyDict_Unwatch(watcher, vars(module))
        api.PyDict_ClearWatcher(watcher)


LATER_WATCHER_PROGRAM = """
import ctypes, types
from orvane.runtime import Node

Callback = ctypes.CFUNCTYPE(
    ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_void_p
)
api = ctypes.pythonapi
api.PyDict_AddWatcher.restype = ctypes.c_int
api.PyDict_AddWatcher.argtypes = [Callback]
api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]

tags = []

def marker(tag):
    return lambda *args: tags.append(tag)

def step_tag():
    assert node.step() == ()
    return tags.pop()

module = types.ModuleType("comp")
for op in ("reset", "step", "finalize"):
    setattr(module, op, marker(op))
node = Node(module)
seen = []

@Callback
def on_event(event, watched, key, new_value):
    if key == "step":
        seen.append(step_tag())
    return 0

# Every free id is taken and all but the highest given back, so that the
# node's watcher, added next, runs before this one on every change.
taken = []
while True:
    try:
        taken.append(api.PyDict_AddWatcher(on_event))
    except RuntimeError:  # no more ids
        break
later = max(taken)
for watcher in taken:
    if watcher != later:
        api.PyDict_ClearWatcher(watcher)
assert step_tag() == "step"
assert api.PyDict_Watch(later, vars(module)) == 0
for tag in ("new", "newer"):
    module.step = marker(tag)
    assert [step_tag() for _ in range(3)] == [tag] * 3, tag
assert seen == ["step", "new"], seen
print("ok")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers are from 3.12")
def test_a_read_by_a_watcher_that_runs_after_the_nodes_is_not_served_after_the_change():
    # A watcher that runs after the node's own is told of a change once the
    # node's stamp has moved, and before the change is made: a read through
    # the node from its callback sees the old function under the new stamp.
    done = subprocess.run(
        [sys.executable, "-c", LATER_WATCHER_PROGRAM], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers are from 3.12")
def test_nodes_stay_exact_when_no_dict_watcher_is_free():
    import ctypes

    callback_type = ctypes.CFUNCTYPE(
        ctypes.c_int, ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.c_void_p
    )
    keep = callback_type(lambda *args: 0)
    api = ctypes.pythonapi
    api.PyDict_AddWatcher.restype = ctypes.c_int
    api.PyDict_AddWatcher.argtypes = [callback_type]
    api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
    taken = []
    try:
        while True:
            try:
                taken.append(api.PyDict_AddWatcher(keep))
            except RuntimeError:  # no more ids
                break
        module = component_module(step=marker(0))
        node = Node(module)
        for i in range(5):
            module.step = marker(i)
            assert tag_of(node.step()) == i
        assert (
            run_with_retry((Node(component_module(step=returning(sig.exit_ok))),), [])
            is sig.exit_ok
        )
    finally:
        for watcher in taken:
            api.PyDict_ClearWatcher(watcher)


# A key of the namespace that is freed once it is deleted, then the node
# called again: nothing the cache remembers of a change may point at the
# key. The key is big enough that its memory goes back to the system when
# it is freed, so that a read of it after that crashes the child process.
FREED_KEY_ROADS = {
    "del of a bytes key": "ns[key] = 1\ndel ns[key]",
    "pop of an int key": "ns[key] = 1\nns.pop(key)",
    "a bytes key rebound, then deleted": "ns[key] = 1\nns[key] = 2\ndel ns[key]",
    "popitem of the last key": "ns[key] = 1\nns.popitem()",
}

FREED_KEY_PROGRAM = """
import types
from orvane.runtime import Node

module = types.ModuleType("comp")
for op in ("reset", "step", "finalize"):
    setattr(module, op, lambda *args: None)
ns = vars(module)
node = Node(module)
node.step()
key = {key}
{mutation}
del key
for _ in range(3):
    assert node.step() == ()
after = []
module.step = lambda *args: after.append(1)
assert node.step() == () and after == [1]
print("ok")
"""


@pytest.mark.parametrize("road", sorted(FREED_KEY_ROADS))
def test_a_freed_key_of_the_namespace_is_never_read_again(road):
    key = "1 << 32_000_000" if "int key" in road else 'b"k" * 4_000_000'
    code = FREED_KEY_PROGRAM.format(key=key, mutation=FREED_KEY_ROADS[road])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr


class StepProperty(types.ModuleType):
    """A module class whose own `step` wins over the namespace's."""

    @property
    def step(self):
        return marker("property")


def _mutate(node, modules, op, tag):
    module = node.component
    ns = vars(module)
    if op == "bind step":
        ns["step"] = marker(tag)
    elif op == "delete step":
        ns.pop("step", None)
    elif op == "bind other":
        ns["other%d" % (tag % 3)] = tag
    elif op == "delete other":
        ns.pop("other%d" % (tag % 3), None)
    elif op == "bind non-str key":
        ns[b"k%d" % (tag % 2)] = tag
    elif op == "delete non-str key":
        ns.pop(b"k%d" % (tag % 2), None)
    elif op == "bind __getattr__":
        ns["__getattr__"] = lambda name: marker("getattr %d" % tag)
    elif op == "delete __getattr__":
        ns.pop("__getattr__", None)
    elif op == "clear":
        ns.clear()
    elif op == "class with a step property":
        module.__class__ = StepProperty
    elif op == "plain module class":
        module.__class__ = types.ModuleType
    elif op == "other module":
        node.component = modules[tag % len(modules)]
    elif op == "fresh module":
        node.component = component_module(step=marker(tag))
    else:
        raise AssertionError(op)


NAMESPACE_MUTATIONS = [
    "bind step",
    "delete step",
    "bind other",
    "delete other",
    "bind non-str key",
    "delete non-str key",
    "bind __getattr__",
    "delete __getattr__",
    "clear",
    "class with a step property",
    "plain module class",
    "other module",
    "fresh module",
]


def _python_step(component):
    """What getattr(component, "step")(...) gives: a tag, or the error's type."""
    try:
        # Not `component.step`: 3.14's specialized attribute read of a
        # module misses a change of the module's class.
        step = getattr(component, "step")  # noqa: B009
    except AttributeError:
        return AttributeError
    return tag_of(step("i", "s", "o"))


def _node_step(node):
    try:
        return tag_of(node.step())
    except AttributeError:
        return AttributeError


@settings(max_examples=300, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(NAMESPACE_MUTATIONS), st.integers(1, 3)), max_size=30))
def test_the_cached_look_up_answers_as_getattr_does(script):
    # The node against plain getattr over any sequence of namespace changes;
    # each change is followed by a few calls, so that cached reads are served.
    modules = [component_module("m%d" % i, step=marker("m%d" % i)) for i in range(2)]
    node = Node(modules[0])
    assert _node_step(node) == "m0"
    for tag, (op, calls) in enumerate(script):
        _mutate(node, modules, op, tag)
        for _ in range(calls):
            assert _node_step(node) == _python_step(node.component), (op, tag)


# ----------------------------------------------------------------- results


class SignalSubclass(type(sig.exit_ok)):
    __slots__ = ()


class TupleSubclass(tuple):
    pass


class ClaimsToBeATuple:
    @property
    def __class__(self):
        return tuple

    def __iter__(self):
        return iter((sig.exit_ok,))


@pytest.mark.parametrize(
    "result, expected",
    [
        (TupleSubclass((sig.exit_ok,)), "as is"),
        (frozenset(), "as is"),
        (ClaimsToBeATuple(), "as is"),
        (sig.exit_ok, "one-tuple"),
    ],
    ids=["tuple subclass", "frozenset", "__class__ claims tuple", "bare signal"],
)
def test_results_are_judged_as_isinstance_judges_them(result, expected):
    got = Node(component_module(step=returning(result))).step()
    if expected == "as is":
        assert got is result
    else:
        assert type(got) is tuple and len(got) == 1 and got[0] is result


def test_each_bare_signal_gets_its_own_tuple():
    results = iter([sig.exit_ok, sig.exit_ok, sig.continue_ok, sig.exit_ok])
    node = Node(component_module(step=lambda *a: next(results)))
    assert [node.step() for _ in range(4)] == [
        (sig.exit_ok,),
        (sig.exit_ok,),
        (sig.continue_ok,),
        (sig.exit_ok,),
    ]


OPERATIONS = ("reset", "step", "finalize")
COLLECTIONS = {"tuple": tuple, "list": list, "set": set, "frozenset": frozenset}
PUBLIC_SIGNALS = [
    name
    for name in sig.__all__
    if not isinstance(getattr(sig, name), (type, tuple, list, set, frozenset, dict))
]


def a_copy_of_the_vocabulary():
    import importlib.util

    spec = importlib.util.spec_from_file_location("signal_copy", sig.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class EqualToExitOk:
    """Equal to exit_ok (and hashed like it), without being it."""

    def __eq__(self, other):
        return other is sig.exit_ok

    def __hash__(self):
        return hash(sig.exit_ok)


NOT_SIGNALS = {
    "a str": ("exit_ok", r"'exit_ok' \(a str\)"),
    "an int": (7, r"7 \(an int\)"),
    "None": (None, r"None \(a NoneType\)"),
    "an unhashable list": ([sig.exit_ok], r"\[orvane.signal.exit_ok\] \(a list\)"),
    "a vocabulary collection": (sig.immediate, r"\(orvane.signal.exit_halt, .*\) \(a tuple\)"),
    "the signal type": (sig.Signal, r"<class 'orvane.signal.Signal'> \(a type\)"),
    "an unbound signal": (sig.Signal("exit_ok"), r"orvane.signal.exit_ok \(a Signal\)"),
    "a signal subclass": (SignalSubclass("custom"), r"orvane.signal.custom \(a SignalSubclass\)"),
    "a copy's signal": (a_copy_of_the_vocabulary().exit_ok, r"orvane.signal.exit_ok \(a Signal\)"),
}


def not_signal_cases():
    """(case, kind): each value bare (where it is no result of its own) and
    in each collection that can hold it."""
    for case, (value, _) in sorted(NOT_SIGNALS.items()):
        if not (value is None or isinstance(value, (tuple, list))):
            yield case, "bare"
        for kind in COLLECTIONS:
            if kind == "tuple" or kind == "list" or value.__hash__ is not None:
                yield case, kind


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("case, kind", list(not_signal_cases()))
def test_a_value_that_is_no_signal_raises_type_error_naming_node_operation_and_value(
    case, kind, operation
):
    value, shown = NOT_SIGNALS[case]
    if kind == "bare":
        result = value
    else:
        result = COLLECTIONS[kind]([sig.continue_ok, value])
    node = Node(component_module("stop", **{operation: lambda *a: result}))
    expected = r"^%s\(\) of node 'stop' returned %s, not a signal of orvane.signal" % (
        operation,
        shown,
    )
    if kind == "bare":
        expected += "; a component returns None, a signal, or a tuple, list, set or frozenset"
    else:
        expected += r"(\n|$)"  # the message's own line ends there (the node's note may follow)
    for _ in range(2):  # the value read afresh, then with the signals known
        with pytest.raises(TypeError, match=expected):
            getattr(node, operation)()


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("kind", list(COLLECTIONS))
def test_every_signal_of_the_vocabulary_and_empty_collections_pass(kind, operation):
    values = [getattr(sig, name) for name in PUBLIC_SIGNALS] + [EqualToExitOk()]
    for result in (COLLECTIONS[kind](values), COLLECTIONS[kind]()):
        node = Node(component_module(**{operation: lambda *a, result=result: result}))
        for _ in range(2):
            assert getattr(node, operation)() is result


def test_a_value_equal_to_a_signal_counts_as_the_driver_counts_it():
    # The driver finds it by `in`: a node returning it ends the run.
    node = Node(component_module(step=returning((EqualToExitOk(),))))
    assert run_with_retry((node,), []) is sig.exit_ok


def test_a_str_in_place_of_a_signal_stops_the_run_naming_the_node():
    node = Node(component_module("stop", step=returning(("exit_ok",))))
    with pytest.raises(TypeError, match=r"^step\(\) of node 'stop' returned 'exit_ok' \(a str\)"):
        run_with_retry((node,), [])


@pytest.mark.parametrize(
    "change",
    ["rebound", "added", "deleted", "module replaced", "package attribute replaced"],
)
def test_the_vocabulary_is_read_as_it_stands_at_each_call(change, monkeypatch):
    import orvane

    new = sig.Signal("fresh")
    old = sig.exit_ok
    results = {"value": (old,)}
    node = Node(component_module("n", step=lambda *a: results["value"]))
    for _ in range(3):
        assert node.step() == (old,)
    if change == "rebound":
        monkeypatch.setattr(sig, "exit_ok", new)
        accepted, refused = new, old
    elif change == "added":
        monkeypatch.setattr(sig, "exit_fresh", new, raising=False)
        accepted, refused = new, SignalSubclass("other")
    elif change == "deleted":
        monkeypatch.delattr(sig, "exit_ok")
        accepted, refused = sig.continue_ok, old
    else:
        vocabulary = a_copy_of_the_vocabulary()
        if change == "module replaced":
            monkeypatch.setattr(orvane, "signal", vocabulary)
        else:
            monkeypatch.setitem(vars(orvane), "signal", vocabulary)
        accepted, refused = vocabulary.exit_ok, old
    for value in (accepted, accepted, refused, accepted):
        results["value"] = (value,)
        if value is refused:
            with pytest.raises(TypeError, match="not a signal of orvane.signal"):
                node.step()
        else:
            assert node.step() == (value,)


class RebindsTheVocabulary:
    """Compares unequal to everything, rebinding orvane.signal first: its
    signals freed, its names deleted, or the result being checked emptied."""

    def __init__(self, how, result=None):
        self.how, self.result = how, result

    def __eq__(self, other):
        if self.how == "rebind every signal":
            for name in PUBLIC_SIGNALS:
                setattr(sig, name, sig.Signal(name))
        elif self.how == "delete every name":
            for name in PUBLIC_SIGNALS:
                vars(sig).pop(name, None)
        elif self.how == "clear the result":
            self.result.clear()
        gc.collect()
        return False

    __hash__ = object.__hash__


@pytest.mark.parametrize("how", ["rebind every signal", "delete every name", "clear the result"])
def test_a_value_whose_comparison_rebinds_the_vocabulary(how, monkeypatch):
    for name in PUBLIC_SIGNALS:
        monkeypatch.setattr(sig, name, getattr(sig, name))  # restored afterwards
    result = [sig.continue_ok]
    odd = RebindsTheVocabulary(how, result)
    result += [odd, sig.exit_ok, sig.continue_ok]
    node = Node(component_module("n", step=lambda *a: result))
    with pytest.raises(TypeError, match=r"^step\(\) of node 'n' returned <.*RebindsTheVocabulary"):
        node.step()


def test_a_comparison_that_runs_the_node_again_goes_deeper_safely():
    # Each check of the result compares a value that steps the node again.
    node = Node(component_module("n"))

    class Deeper:
        def __eq__(self, other):
            node.step()
            return False

        __hash__ = object.__hash__

    node.component.step = lambda *a: (Deeper(),)
    with pytest.raises(RecursionError):
        node.step()


@pytest.mark.parametrize("name", ["second", None, "deleted"])
def test_a_bad_result_names_the_node_as_it_is_named_now(name):
    node = Node(component_module("comp", step=returning(42)), name="first")
    if name == "deleted":
        del node.name
    else:
        node.name = name
    shown = "second" if name == "second" else "comp"
    with pytest.raises(
        TypeError,
        match=r"^step\(\) of node '%s' returned 42 \(an int\), not a signal of orvane.signal; "
        % shown,
    ):
        node.step()


# -------------------------------------------------------------- attributes


ATTRIBUTES = ("component", "cfg", "inputs", "outputs", "state", "runtime", "name")


@pytest.mark.parametrize("attribute", ["inputs", "state", "outputs", "component"])
def test_a_deleted_attribute_raises_attribute_error_at_the_next_step(attribute):
    node = Node(component_module())
    delattr(node, attribute)
    with pytest.raises(AttributeError, match=attribute):
        node.step()
    setattr(node, attribute, {} if attribute != "component" else component_module())
    assert node.step() == ()


def test_attributes_are_settable_and_reach_the_component():
    seen = []
    node = Node(component_module(reset=lambda *args: seen.append(args)))
    values = {a: object() for a in ("runtime", "cfg", "inputs", "state", "outputs")}
    for attribute, value in values.items():
        setattr(node, attribute, value)
    node.reset()
    assert all(a is b for a, b in zip(seen[0], values.values(), strict=True))


def test_extra_attributes_live_in_the_instance_dict():
    node = Node(counter)
    node.label = "mine"
    assert vars(node) == {"label": "mine"}


def test_attributes_rebound_mid_call_stay_alive_for_the_call():
    node = Node(component_module())

    class Inputs(dict):
        pass

    def step(inputs, state, outputs):
        node.inputs = node.state = node.outputs = None
        node.component = component_module()
        gc.collect()
        # The call's own objects are intact.
        inputs["k"] = 1
        state["k"] = 2
        seen.append(type(inputs).__name__)

    seen = []
    node.component.step = step
    node.inputs = Inputs()
    assert node.step() == ()
    assert seen == ["Inputs"]


def test_a_step_may_run_its_own_node_again():
    node = Node(component_module())
    depth = []

    def step(inputs, state, outputs):
        depth.append(len(depth))
        if len(depth) < 5:
            assert node.step() == ()
        return None

    node.component.step = step
    assert node.step() == ()
    assert depth == [0, 1, 2, 3, 4]


# ------------------------------------------------------------- subclasses


def test_a_subclass_step_is_what_the_driver_calls():
    calls = []

    class Logged(Node):
        def step(self):
            calls.append("sub")
            result = super().step()
            return (sig.exit_ok,) if len(calls) == 2 else result

    assert run_with_retry((Logged(component_module()),), []) is sig.exit_ok
    assert calls == ["sub", "sub"]


def test_a_subclass_property_is_read_as_python_reads_it():
    class Routed(Node):
        @property
        def inputs(self):
            return {"routed": True}

        @inputs.setter
        def inputs(self, value):
            pass

    seen = []
    node = Routed(component_module(step=lambda i, s, o: seen.append(i)))
    node.step()
    assert seen == [{"routed": True}]


def test_a_subclass_init_may_call_the_base_init():
    class Named(Node):
        def __init__(self, component):
            super().__init__(component, name="named")
            self.extra = 1

    node = Named(counter)
    assert node.name == "named" and node.extra == 1 and node.cfg == {}
    assert repr(node) == "<orvane.runtime.Node 'named'>"


# ------------------------------------------------------- object protocol


def test_node_is_published_as_orvane_runtime_node():
    assert Node.__module__ == "orvane.runtime" and Node.__qualname__ == "Node"
    assert str(inspect.signature(Node)) == (
        "(component, cfg=None, *, inputs=None, outputs=None, state=None, runtime=None, name=None)"
    )
    assert "component" in Node.__doc__
    for op in ("reset", "step", "finalize"):
        assert str(inspect.signature(getattr(Node, op))) == "(self, /)"


class Picklable:
    def reset(self, *args):
        return None

    def step(self, *args):
        return None

    def finalize(self, *args):
        return None


def test_pickle_and_copy_keep_the_attributes():
    node = Node(Picklable(), {"k": 1}, inputs={"i": 2}, name="p")
    node.extra = [3]
    clone = pickle.loads(pickle.dumps(node))
    assert type(clone) is Node
    assert (clone.cfg, clone.inputs, clone.name, clone.extra) == ({"k": 1}, {"i": 2}, "p", [3])
    assert clone.step() == ()
    original = Node(counter)
    shallow = copy.copy(original)
    assert shallow.component is counter and shallow.state is original.state
    assert shallow.reset() == () and shallow.step() == ()


class SlottedNode(Node):
    __slots__ = ("weight", "__secret", "unset")


@pytest.mark.parametrize(
    "clone",
    [copy.copy, copy.deepcopy, lambda node: pickle.loads(pickle.dumps(node))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_a_subclass_keeps_its_slots_through_pickle_and_copy(clone):
    node = SlottedNode(Picklable(), {"k": 1}, name="s")
    node.weight = 3
    node._SlottedNode__secret = "x"
    node.extra = [4]
    twin = clone(node)
    assert type(twin) is SlottedNode
    assert (twin.weight, twin._SlottedNode__secret) == (3, "x")
    assert (twin.cfg, twin.name, twin.extra) == ({"k": 1}, "s", [4])
    assert not hasattr(twin, "unset")
    assert twin.step() == ()


class LockedNode(Node):
    """Leaves its lock out of the state and makes a new one on the way back."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.lock = threading.Lock()
        self.calls = []

    def __getstate__(self):
        state = super().__getstate__()
        del state["lock"]
        state["calls"] = state["calls"] + ["getstate"]
        return state

    def __setstate__(self, state):
        super().__setstate__(state)
        self.lock = threading.Lock()
        self.calls.append("setstate")


class TupleStateNode(Node):
    """A state of its own making, which Node's __setstate__ would refuse."""

    def __getstate__(self):
        return ("v1", self.component, self.cfg)

    def __setstate__(self, state):
        version, component, cfg = state
        Node.__init__(self, component, cfg, name=version)


@pytest.mark.parametrize(
    "clone",
    [copy.copy, copy.deepcopy, lambda node: pickle.loads(pickle.dumps(node))],
    ids=["copy", "deepcopy", "pickle"],
)
def test_a_subclass_getstate_and_setstate_are_used_by_pickle_and_copy(clone):
    node = LockedNode(Picklable(), {"k": 1}, name="locked")
    twin = clone(node)
    assert type(twin) is LockedNode
    assert twin.calls == ["getstate", "setstate"]
    assert twin.lock is not node.lock and not twin.lock.locked()
    assert (twin.cfg, twin.name) == ({"k": 1}, "locked")
    assert twin.step() == ()
    other = clone(TupleStateNode(Picklable(), {"k": 2}))
    assert (type(other), other.cfg, other.name) == (TupleStateNode, {"k": 2}, "v1")


def test_getstate_gives_every_attribute_and_setstate_takes_it_back():
    node = SlottedNode(Picklable(), {"k": 1}, name="s")
    node.weight = 5
    node.extra = "x"
    state = node.__getstate__()
    assert state == {
        "component": node.component,
        "cfg": {"k": 1},
        "inputs": {},
        "outputs": {},
        "state": {},
        "runtime": None,
        "name": "s",
        "weight": 5,
        "extra": "x",
    }
    assert state["cfg"] is node.cfg
    twin = SlottedNode.__new__(SlottedNode)
    twin.__setstate__(state)
    assert (twin.cfg, twin.weight, twin.extra) == (node.cfg, 5, "x")


# A key of the node's __dict__ that hashes as "cfg" (a name the state holds
# before the merge), so that merging the dict into the state compares them;
# the comparison rebinds the node's __dict__, freeing the dict being read.
REBINDING_KEY = """
import copy, pickle
from orvane.runtime import Node
class Component:
    def reset(self, *args): pass
    def step(self, *args): pass
    def finalize(self, *args): pass
victims = []
class Rebinding(str):
    def __hash__(self):
        return hash("cfg")
    def __eq__(self, other):
        if victims:
            victims.pop().__dict__ = {}
            junk = [{i: None for i in range(300)} for _ in range(50)]
        return str.__eq__(self, other)
for clone in (copy.copy, lambda node: pickle.loads(pickle.dumps(node))):
    node = Node(Component())
    for i in range(200):
        node.__dict__["k%d" % i] = i
    node.__dict__[Rebinding("odd")] = "odd"
    victims.append(node)
    twin = clone(node)
    assert sorted(vars(twin)) == sorted(["odd"] + ["k%d" % i for i in range(200)]), vars(twin)
    assert twin.k199 == 199
print("cloned")
"""


def test_pickle_and_copy_survive_a_key_that_rebinds_the_dict_being_merged():
    # In a child: on a release build a read of the freed dict may crash.
    done = subprocess.run(
        [sys.executable, "-c", REBINDING_KEY], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stdout) == (0, "cloned\n"), done.stderr


def test_a_node_can_be_weakly_referenced_and_collected_in_a_cycle():
    node = Node(component_module())
    node.state["self"] = node
    ref = weakref.ref(node)
    del node
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("attribute", ["runtime", "name", "inputs", "cfg", "state"])
def test_a_long_chain_of_nodes_is_freed_without_exhausting_the_c_stack(attribute):
    # Each node holds the previous one; freeing the head frees the chain,
    # which must go through the trashcan rather than one native recursion
    # per link. Run in a child so that a crash fails the test, not the run.
    code = (
        "from orvane.lib.test import counter\n"
        "from orvane.runtime import Node\n"
        "node = Node(counter)\n"
        "for _ in range(300_000):\n"
        f"    node = Node(counter, {attribute}=node)\n"
        "del node\n"
        "print('freed')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "freed\n"), done.stderr


def test_construction_propagates_errors_other_than_attribute_error():
    class Odd:
        def __getattr__(self, name):
            raise Interrupt(name)

    with pytest.raises(Interrupt):
        Node(Odd())


# -------------------------------------------------------------- tracebacks


def test_a_failing_component_shows_in_the_traceback_under_the_nodes_method():
    def step(inputs, state, outputs):
        raise ValueError("inside")

    node = Node(component_module(step=step))
    with pytest.raises(ValueError) as info:
        run_with_retry((node,), [])
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["step", "step"]  # the node's method, then the component's
    assert "_node" in traceback.extract_tb(info.value.__traceback__)[-2].filename


def test_a_second_import_hands_back_the_same_type():
    import importlib

    import orvane._node as first

    del sys.modules["orvane._node"]
    try:
        second = importlib.import_module("orvane._node")
    finally:
        sys.modules["orvane._node"] = first
    assert second is first and second.Node is Node
