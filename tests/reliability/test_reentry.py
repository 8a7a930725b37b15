"""
Re-entry and mutation: nodes, signal values, collections and results
that, in the middle of a pass, call run_with_retry again, rebind or
delete the driver's globals, replace or change the vocabulary, or
change tup_node or list_signal. The native driver must do what the
same Python code (the model of the driver) does, never crash and never
use an object after its last reference went away.

"""

import gc
import subprocess
import sys
import types
import weakref

import pytest
from faultkit import (
    DRIVER_SCENARIOS,
    PRINTER_SCENARIOS,
    Coll,
    Node,
    Package,
    SignalModule,
    Truth,
    Vocab,
    World,
    describe,
    outcome,
    printer_calls,
    printer_state,
    printer_world,
)
from support import Exhausted, Operations

import orvane.signal as sv

# ---------------------------------------------------------------------------
# Every mutation at every call out of a run, native against model.


def _nested_run(world):
    inner = Node(world, "inner", {"reset": [("exit_ok",)], "finalize": [()]})
    world.driver.run_with_retry((inner,), [])


def _replace_vocab(world, **changes):
    values = dict(world.values)
    for name, members in changes.items():
        values[name] = Coll(name + "'", [world.sig(m) for m in members], world.tracer)
    vars(world.driver)["orvane"] = Package(world.tracer, Vocab(world.tracer, values))


def _drop_node(world):
    if isinstance(world.tup_node, Coll):
        world.tup_node.items.pop()
    elif isinstance(world.tup_node, list):
        world.tup_node.pop()


def _add_node(world):
    node = Node(world, "z", {"step": [(), ("continue_ok",)], "reset": [(), ()], "finalize": [()]})
    if isinstance(world.tup_node, Coll):
        world.tup_node.items.append(node)
    elif isinstance(world.tup_node, list):
        world.tup_node.append(node)


MUTATIONS = {
    "exit replaced": lambda w: setattr(
        w.vocab, "exit", Coll("exit'", [w.sig("exit_ok"), w.sig("exit_error")], w.tracer)
    ),
    "exit emptied in place": lambda w: w.values["exit"].items.clear(),
    "immediate gains exit_ok": lambda w: w.values["immediate"].items.append(w.sig("exit_ok")),
    "controlled loses control_reset": lambda w: (
        w.values["controlled"].items.remove(w.sig("control_reset"))
        if w.sig("control_reset") in w.values["controlled"].items
        else None
    ),
    "control_reset replaced": lambda w: setattr(w.vocab, "control_reset", w.sig("junk")),
    "control_pause replaced": lambda w: setattr(w.vocab, "control_pause", w.sig("junk")),
    "orvane rebound": lambda w: _replace_vocab(w, exit=("continue_ok", "exit_ok")),
    "orvane deleted": lambda w: vars(w.driver).pop("orvane"),
    "_has_reset_signal deleted": lambda w: vars(w.driver).pop("_has_reset_signal"),
    "_has_exit_signal always true": lambda w: vars(w.driver).__setitem__(
        "_has_exit_signal", lambda *a, **k: Truth(True, w.tracer, "always")
    ),
    "signal rebound": lambda w: vars(w.driver).__setitem__(
        "signal", SignalModule(w, ["control_step", "control_pause"])
    ),
    "tup_node loses a node": _drop_node,
    "tup_node gains a node": _add_node,
    "list_signal gains control_pause": lambda w: list.append(w.list_signal, w.sig("control_pause")),
    "list_signal emptied": lambda w: list.clear(w.list_signal),
    "nested run": _nested_run,
}


def _run_with_action(driver, spec, key, mutation):
    world = World(driver, spec)
    world.tracer.actions[key] = lambda: MUTATIONS[mutation](world)
    with world.installed():
        world.out = describe(outcome(world, world.run))
    return world


@pytest.mark.timeout(150)
@pytest.mark.parametrize("mutation", sorted(MUTATIONS))
@pytest.mark.parametrize(
    "scenario", ["retry then exit from step", "pause, step, reset, release, immediate exit"]
)
def test_mutation_at_every_call_out_matches_the_model(native, model, scenario, mutation):
    spec, _ = DRIVER_SCENARIOS[scenario]
    clean = World(model, spec)
    with clean.installed():
        outcome(clean, clean.run)
    for key in clean.tracer.keys():
        ours = _run_with_action(native, spec, key, mutation)
        theirs = _run_with_action(model, spec, key, mutation)
        assert ours.out == theirs.out, key
        assert ours.tracer.events == theirs.tracer.events, key
        assert ours.log == theirs.log, key
        assert [ours.name_of(s) for s in ours.list_signal] == [
            theirs.name_of(s) for s in theirs.list_signal
        ], key


# ---------------------------------------------------------------------------
# Objects whose last reference goes away while the driver uses them.


class Plain(Operations):
    """
    A node with scripted operations; each entry is a result or a callable.
    Reset and finalize repeat their last entry (by default: no signals);
    a step beyond its script raises Exhausted, so no run goes on for ever.

    """

    def __init__(self, name, log, **ops):
        self.name = name
        self.log = log
        self.ops = {op: list(v) for op, v in ops.items()}

    def _run(self, op):
        self.log.append(f"{self.name}.{op}")
        script = self.ops.get(op, [()] if op != "step" else [])
        if not script:
            raise Exhausted(self.name + "." + op)
        item = script.pop(0) if len(script) > 1 or op == "step" else script[0]
        return item() if callable(item) else item


def _compare(model, native, scenario):
    """Runs scenario(driver, log) with both drivers; returns the native's outcome."""
    results = []
    for driver in (model, native):
        log = []
        try:
            value = ("return", scenario(driver, log))
        except Exception as exc:  # noqa: B902 - compared below
            value = ("raise", type(exc).__name__, str(exc))
        results.append((value, log))
    assert results[0] == results[1]
    return results[1]


@pytest.fixture
def vocab(monkeypatch):
    """orvane.signal with list collections that a test may change in place."""
    monkeypatch.setattr(sv, "exit", [sv.exit_halt, sv.exit_error, sv.exit_ok])
    monkeypatch.setattr(sv, "immediate", [sv.exit_halt])
    monkeypatch.setattr(
        sv, "controlled", [sv.exit_error, sv.exit_ok, sv.control_reset, sv.continue_ok]
    )
    return sv


class Result:
    """A node result whose membership test and iteration run a callback first."""

    def __init__(self, items, on_contains=None, on_iter=None):
        self.items = list(items)
        self.on_contains = on_contains
        self.on_iter = on_iter

    def __contains__(self, value):
        if self.on_contains:
            callback, self.on_contains = self.on_contains, None
            callback()
        return value in self.items

    def __iter__(self):
        if self.on_iter:
            callback, self.on_iter = self.on_iter, None
            callback()
        return iter(self.items)


def test_node_removed_from_tup_node_while_its_result_is_walked(model, native, vocab):
    refs = []

    def scenario(driver, log):
        nodes = []

        def drop_all():
            del nodes[:]  # the list held the only references
            gc.collect()

        nodes.extend(
            [
                Plain("a", log, step=[lambda: Result([sv.exit_ok], on_iter=drop_all)]),
                Plain("b", log),
            ]
        )
        refs.append(weakref.ref(nodes[0]))
        return driver.run_with_retry(nodes, []), nodes

    (value, log) = _compare(model, native, scenario)
    # b was never stepped nor finalized: the list was empty by then.
    assert value == ("return", (sv.exit_ok, []))
    assert log == ["a.reset", "b.reset", "a.step"]
    assert all(ref() is None for ref in refs)


@pytest.mark.parametrize("change", ["append", "remove", "clear", "replace"])
def test_exit_list_changed_while_it_is_walked(model, native, vocab, change):
    # The member's __eq__ runs inside the walk over orvane.signal.exit.
    class Sneaky:
        done = False

        def __eq__(self, other):
            # Once, from inside the walk over exit (the step tuple holds it).
            if other is sv.exit_error and not Sneaky.done:
                Sneaky.done = True
                if change == "append":
                    sv.exit.append(sv.continue_ok)
                elif change == "remove":
                    sv.exit.remove(sv.exit_error)
                elif change == "clear":
                    sv.exit.clear()
                else:
                    sv.exit = [sv.exit_ok]  # the old list's last reference goes
                    gc.collect()
            return False

        __hash__ = object.__hash__

    def scenario(driver, log):
        Sneaky.done = False
        sneaky = Sneaky()
        vocab.exit = [sv.exit_halt, sv.exit_error, sv.exit_ok]
        vocab.controlled = [sneaky, sv.continue_ok, sv.exit_ok, sv.exit_error]
        node = Plain("a", log, step=[(sneaky, sv.continue_ok)] * 3 + [(sv.exit_ok,)])
        return driver.run_with_retry((node,), [])

    _compare(model, native, scenario)


def test_list_signal_emptied_during_the_pause_test(model, native, vocab):
    class Clears:
        def __init__(self, list_signal):
            self.list_signal = list_signal

        def __eq__(self, other):
            self.list_signal.clear()
            gc.collect()
            return False

        __hash__ = object.__hash__

    def scenario(driver, log):
        list_signal = []
        list_signal.extend([Clears(list_signal), sv.control_pause])
        node = Plain("a", log, step=[(sv.exit_ok,)])
        return driver.run_with_retry((node,), list_signal), list_signal

    value, log = _compare(model, native, scenario)
    assert value == ("return", (sv.exit_ok, []))


def test_package_replaced_while_its_vocabulary_is_read(model, native, monkeypatch):
    # A fresh module object stands in for orvane; reading its signal
    # rebinds the driver's global to another one, dropping the first.
    def scenario(driver, log):
        class Vocabulary(types.ModuleType):
            def __getattr__(self, name):
                return getattr(sv, name)

        def package(depth):
            pkg = types.ModuleType("orvane")
            vocabulary = Vocabulary("orvane.signal")
            if depth:

                class Swapping(types.ModuleType):
                    def __getattribute__(self, name):
                        if name == "signal":
                            driver.orvane = package(depth - 1)
                            gc.collect()
                            return vocabulary
                        return types.ModuleType.__getattribute__(self, name)

                pkg.__class__ = Swapping
            else:
                pkg.signal = vocabulary
            return pkg

        monkeypatch.setattr(driver, "orvane", package(50))
        node = Plain("a", log, step=[(sv.continue_ok,)] * 5 + [(sv.exit_ok,)])
        return driver.run_with_retry((node,), [])

    value, log = _compare(model, native, scenario)
    assert value == ("return", sv.exit_ok)


def test_a_node_runs_the_driver_again(model, native, vocab):
    def scenario(driver, log):
        def inner_run():
            inner = Plain(
                "inner", log, step=[(sv.continue_ok,), (sv.control_reset,), (sv.exit_error,)]
            )
            log.append(driver.run_with_retry([inner], [sv.continue_ok]))
            return (sv.continue_ok,)

        node = Plain("a", log, step=[inner_run, (sv.exit_ok,)], reset=[inner_run])
        return driver.run_with_retry((node,), [])

    value, log = _compare(model, native, scenario)
    assert value == ("return", sv.exit_ok)
    assert log.count(sv.exit_error) == 2


def test_unbounded_re_entry_raises_recursion_error(native):
    class Again:
        def reset(self):
            return native.run_with_retry((self,), [])

    with pytest.raises(RecursionError):
        native.run_with_retry((Again(),), [])
    # The interpreter is unharmed: a normal run follows.
    node = Plain("a", [], reset=[(sv.exit_ok,)])
    assert native.run_with_retry((node,), []) is sv.exit_ok


DEEP_RE_ENTRY = """
import sys, threading
import orvane.signal as sv
from orvane.proc.roundrun import run_with_retry

class Again:
    def reset(self):
        return run_with_retry((Again(),), [])

class Done:
    def reset(self):
        return (sv.exit_ok,)
    def finalize(self):
        return ()

def main():
    try:
        run_with_retry((Again(),), [])
    except RecursionError:
        print("RecursionError")
    print(run_with_retry((Done(),), []) is sv.exit_ok)

sys.setrecursionlimit(18000)
if STACK:
    try:
        threading.stack_size(STACK)
    except ValueError:
        sys.exit("too small")  # the interpreter's own floor is higher
    thread = threading.Thread(target=main)
    thread.start()
    thread.join()
else:
    main()
"""


STACK_SIZES = [0, 1 << 20, 256 << 10, 64 << 10, 32 << 10]
STACK_IDS = ["main thread", "1 MiB thread", "256 KiB thread", "64 KiB thread", "32 KiB thread"]


def run_on_stack(code, stack):
    proc = subprocess.run(
        [sys.executable, "-c", "STACK = %d\n" % stack + code],
        capture_output=True,
        text=True,
        timeout=100,
    )
    if proc.returncode == 1 and proc.stderr.strip() == "too small":
        pytest.skip("this interpreter refuses a %d-byte thread stack" % stack)
    return proc


@pytest.mark.timeout(120)
@pytest.mark.parametrize("stack", STACK_SIZES, ids=STACK_IDS)
def test_deep_re_entry_under_a_high_recursion_limit_raises_recursion_error(stack):
    # Every level puts several native frames on the C stack for the one
    # recursion unit it is charged: the stack runs out long before the
    # recursion limit, and the driver must notice first.
    proc = run_on_stack(DEEP_RE_ENTRY, stack)
    assert (proc.returncode, proc.stdout) == (0, "RecursionError\nTrue\n"), proc.stderr[-2000:]


NODE_GRAPH_ON_STACK = """
import sys, threading, types
import orvane.signal as sv
from orvane.proc.roundrun import run_with_retry
from orvane.runtime import Node

def component(step):
    module = types.ModuleType("comp")
    module.reset = module.finalize = lambda *args: None
    module.step = step
    return module

def main():
    counts = []
    def count(inputs, state, outputs):
        counts.append(None)
        return sv.exit_ok if len(counts) == 3 else None
    graph = (Node(component(count)), Node(component(lambda *args: None)))
    print(run_with_retry(graph, []) is sv.exit_ok, len(counts))
    node = Node(component(lambda *args: node.step()))
    try:
        node.step()
    except RecursionError:
        print("RecursionError")

if STACK:
    try:
        threading.stack_size(STACK)
    except ValueError:
        sys.exit("too small")
    thread = threading.Thread(target=main)
    thread.start()
    thread.join()
else:
    main()
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("stack", STACK_SIZES, ids=STACK_IDS)
def test_a_graph_of_nodes_runs_on_a_small_thread_stack(stack):
    # The stack's safety margin must leave room to run a small graph on the
    # smallest stack a thread may have, and still stop deep re-entry there.
    proc = run_on_stack(NODE_GRAPH_ON_STACK, stack)
    assert (proc.returncode, proc.stdout) == (0, "True 3\nRecursionError\n"), proc.stderr[-2000:]


def test_predicates_rebound_and_deleted_mid_run(model, native, monkeypatch, vocab):
    def scenario(driver, log):
        real_exit = driver._has_exit_signal

        def rebind():
            # From inside a step: the next exit test is a lambda, the
            # next reset test finds no global at all.
            monkeypatch.setattr(
                driver,
                "_has_exit_signal",
                lambda iter_sig: real_exit(iter_sig) or sv.continue_ok in iter_sig,
            )
            monkeypatch.delattr(driver, "_get_exit_signal")
            return (sv.continue_ok,)

        node = Plain("a", log, step=[(), rebind])
        return driver.run_with_retry((node,), [])

    value, log = _compare(model, native, scenario)
    assert value == ("raise", "NameError", "name '_get_exit_signal' is not defined")


def test_vocabulary_attributes_deleted_mid_pass(model, native, monkeypatch, vocab):
    def scenario(driver, log):
        monkeypatch.setattr(sv, "controlled", [sv.continue_ok], raising=False)

        def drop():
            monkeypatch.delattr(sv, "controlled")
            return (sv.continue_ok,)

        node = Plain("a", log, step=[drop])
        return driver.run_with_retry((node,), [])

    value, log = _compare(model, native, scenario)
    assert value[:2] == ("raise", "AttributeError")


def test_signal_rebound_inside_the_wait(model, native, monkeypatch, vocab):
    # The first wait rebinds the driver's signal global and frees the old
    # stand-in; the next wait goes to the new one.
    def scenario(driver, log):
        class Second:
            @staticmethod
            def sigwait(sigset):
                log.append(("second", list(sigset)))
                return sv.control_pause

        class First:
            def sigwait(self, sigset):
                log.append(("first", list(sigset)))
                driver.signal = Second()
                gc.collect()
                return sv.control_step

        monkeypatch.setattr(driver, "signal", First())
        node = Plain("a", log, step=[(), (sv.exit_ok,)])
        return driver.run_with_retry((node,), [sv.control_pause])

    value, log = _compare(model, native, scenario)
    assert value == ("return", sv.exit_ok)
    assert [entry[0] for entry in log if isinstance(entry, tuple)] == ["first", "second"]


# ---------------------------------------------------------------------------
# The printer: its state, configuration, streams and globals changed, and
# the component re-entered, at every call out of its calls.


def _printer_run(component, setup, calls, key, mutation):
    world = printer_world(component, setup)

    def act():
        PRINTER_MUTATIONS[mutation](world, component)

    world.tracer.actions[key] = act
    with world.installed():
        world.out = describe(outcome(world, printer_calls(world, component, calls)))
    world.final = printer_state(world)
    world.closed = [(p, m, s.closed) for p, m, s in world.opened]
    return world


PRINTER_MUTATIONS = {
    "state emptied": lambda w, c: w.state.data.clear(),
    "stream replaced": lambda w, c: w.state.data.__setitem__("stream", w.stderr),
    "pretty removed": lambda w, c: w.state.data.pop("pretty", None),
    "sys deleted": lambda w, c: vars(c).pop("sys", None),
    "os rebound": lambda w, c: vars(c).__setitem__(
        "os", types.SimpleNamespace(path=os_path_like(), makedirs=lambda p, exist_ok: None)
    ),
    "reset re-entered": lambda w, c: c.reset(None, w.cfg(output="stderr"), w.inputs, w.state, None),
    "step re-entered": lambda w, c: c.step(w.inputs, w.state, None),
}


def os_path_like():
    return types.SimpleNamespace(dirname=lambda p: "")


@pytest.mark.timeout(120)
@pytest.mark.parametrize("mutation", sorted(PRINTER_MUTATIONS))
def test_printer_mutation_at_every_call_out_matches_python(echosink, py_echosink, mutation):
    setup, calls = PRINTER_SCENARIOS["every output in turn"]
    clean = printer_world(py_echosink, setup)
    with clean.installed():
        outcome(clean, printer_calls(clean, py_echosink, calls))
    for key in clean.tracer.keys():
        ours = _printer_run(echosink, setup, calls, key, mutation)
        theirs = _printer_run(py_echosink, setup, calls, key, mutation)
        assert ours.out == theirs.out, key
        assert ours.tracer.events == theirs.tracer.events, key
        assert ours.final == theirs.final, key
        assert ours.closed == theirs.closed, key
