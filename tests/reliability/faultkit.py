"""
Instrumented stand-ins for everything that the driver and the printer
call out to, for the fault-injection, mutation and bad-input tests.

A ``Tracer`` counts every call out as an event with a label ("call
a.step", "read signal.exit", "contains list_signal", ...). A clean run
gives the sequence of events; a test then makes the n-th occurrence of
one label raise (``fail``) or run an action (``actions``), and compares
what follows with the clean run, with the pure-Python model of the
driver, or with a Python form of the printer (``py_echosink``).

Nothing here looks at the native code: every object only reports what
is done to it.

"""

import contextlib
import gc
import os
import pprint as std_pprint
import sys
import weakref

from support import Boom, Exhausted


class Tracer:
    """
    Records call outs while armed. ``fail`` is a (label, occurrence)
    pair: that call out raises a new Boom, kept as ``raised``, after
    ``snapshot()`` (when set) was taken as ``snap_at_fail``. ``actions``
    maps (label, occurrence) to a callable run at that call out.

    """

    def __init__(self):
        self.events = []
        self.counts = {}
        self.fail = None
        self.actions = {}
        self.raised = None
        self.armed = False
        self.snapshot = None
        self.snap_at_fail = None
        self.transient = weakref.WeakSet()

    def hit(self, label):
        if not self.armed:
            return
        n = self.counts.get(label, 0)
        self.counts[label] = n + 1
        self.events.append(label)
        key = (label, n)
        action = self.actions.get(key)
        if action is not None:
            action()
        if key == self.fail:
            self.snap_at_fail = self.snapshot() if self.snapshot else None
            self.raised = Boom(label, n)
            raise self.raised

    def made(self, obj):
        """Registers an object that must not outlive the run."""
        self.transient.add(obj)
        return obj

    def keys(self):
        """(label, occurrence) of every event so far, in order."""
        seen = {}
        out = []
        for label in self.events:
            n = seen.get(label, 0)
            seen[label] = n + 1
            out.append((label, n))
        return out


class Truth:
    """A result whose truth test is a call out."""

    __slots__ = ("value", "tracer", "label", "__weakref__")

    def __init__(self, value, tracer, label):
        self.value = bool(value)
        self.tracer = tracer
        self.label = label
        tracer.made(self)

    def __bool__(self):
        self.tracer.hit("bool " + self.label)
        return self.value


class Sig:
    """A signal value whose equality test is a call out."""

    def __init__(self, name, tracer):
        self.name = name
        self.tracer = tracer

    __hash__ = object.__hash__

    def __eq__(self, other):
        self.tracer.hit("eq " + self.name)
        return Truth(self is other, self.tracer, "eq")

    def __ne__(self, other):
        return self is not other

    def __repr__(self):
        return f"Sig({self.name})"


class Coll:
    """
    A collection of values: membership, iteration and every step of its
    iterators are call outs; the membership result is truth-tested.

    """

    def __init__(self, label, items, tracer):
        self.label = label
        self.items = list(items)
        self.tracer = tracer

    def __contains__(self, value):
        self.tracer.hit("contains " + self.label)
        return Truth(value in self.items, self.tracer, "in " + self.label)

    def __iter__(self):
        self.tracer.hit("iter " + self.label)
        return self.tracer.made(CollIter(self))

    def __repr__(self):
        return f"Coll({self.label}, {self.items!r})"


class CollIter:
    def __init__(self, coll):
        self.coll = coll
        self.index = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.coll.tracer.hit("next " + self.coll.label)
        if self.index >= len(self.coll.items):
            raise StopIteration
        self.index += 1
        return self.coll.items[self.index - 1]


class Op:
    """A node's bound operation: calling it is a call out."""

    def __init__(self, node, op):
        self.node = node
        self.op = op

    def __call__(self):
        node = self.node
        tag = f"{node.name}.{self.op}"
        node.tracer.hit("call " + tag)
        node.log.append(tag)
        script = node.scripts.get(self.op, [])
        n = node.calls.get(self.op, 0)
        node.calls[self.op] = n + 1
        if n >= len(script):
            raise Exhausted(tag)
        item = script[n]
        if isinstance(item, BaseException):
            raise item
        if callable(item):
            return item()
        sigs = [node.world.sig(name) for name in item]
        return node.tracer.made(Coll(tag, sigs, node.tracer))


class Node:
    """
    A node whose attribute look-ups of step, reset and finalize are call
    outs. ``scripts`` maps an operation to its results, one per call: a
    tuple of signal names (turned into a Coll of the world's Sig values),
    an exception to raise, or a callable whose result is returned.

    """

    def __init__(self, world, name, scripts):
        self.world = world
        self.tracer = world.tracer
        self.name = name
        self.scripts = scripts
        self.calls = {}
        self.log = world.log

    def __getattribute__(self, attr):
        if attr in ("step", "reset", "finalize"):
            get = object.__getattribute__
            get(self, "tracer").hit("getattr {}.{}".format(get(self, "name"), attr))
            return get(self, "tracer").made(Op(self, attr))
        return object.__getattribute__(self, attr)

    def __repr__(self):
        return f"Node({self.name})"


class Vocab:
    """Stands for orvane.signal: every attribute read is a call out."""

    def __init__(self, tracer, values):
        object.__setattr__(self, "_tracer", tracer)
        object.__setattr__(self, "_values", values)

    def __getattribute__(self, name):
        get = object.__getattribute__
        get(self, "_tracer").hit("read signal." + name)
        try:
            return get(self, "_values")[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        object.__getattribute__(self, "_values")[name] = value

    def __delattr__(self, name):
        del object.__getattribute__(self, "_values")[name]


class Package:
    """Stands for the package orvane: reading its ``signal`` is a call out."""

    def __init__(self, tracer, vocab):
        object.__setattr__(self, "_tracer", tracer)
        object.__setattr__(self, "_vocab", vocab)

    def __getattribute__(self, name):
        get = object.__getattribute__
        get(self, "_tracer").hit("read orvane." + name)
        if name == "signal":
            return get(self, "_vocab")
        raise AttributeError(name)


class SignalModule:
    """
    Stands for the standard module signal: reading ``sigwait`` and calling
    it are call outs; the wait returns the scripted values in turn (names
    of the world's signals, or exceptions) and then raises Exhausted.

    """

    def __init__(self, world, script):
        object.__setattr__(self, "_world", world)
        object.__setattr__(self, "_script", list(script))
        object.__setattr__(self, "sets", [])

    def __getattribute__(self, name):
        get = object.__getattribute__
        if name == "sigwait":
            get(self, "_world").tracer.hit("getattr signal.sigwait")
            return get(self, "_wait")
        return get(self, name)

    def _wait(self, sigset):
        world = object.__getattribute__(self, "_world")
        world.tracer.hit("call sigwait")
        object.__getattribute__(self, "sets").append([world.name_of(s) for s in sigset])
        script = object.__getattribute__(self, "_script")
        if not script:
            raise Exhausted("sigwait")
        item = script.pop(0)
        if isinstance(item, BaseException):
            raise item
        return world.sig(item)


class ListSignal(list):
    """list_signal: its membership test, clear and append are call outs."""

    def __init__(self, tracer, items):
        super().__init__(items)
        self._tracer = tracer

    def __getattribute__(self, name):
        if name in ("clear", "append"):
            list.__getattribute__(self, "_tracer").hit("getattr list_signal." + name)
        return list.__getattribute__(self, name)

    def __contains__(self, value):
        tracer = list.__getattribute__(self, "_tracer")
        tracer.hit("contains list_signal")
        return Truth(list.__contains__(self, value), tracer, "in list_signal")

    def clear(self):
        list.__getattribute__(self, "_tracer").hit("call list_signal.clear")
        list.clear(self)

    def append(self, value):
        list.__getattribute__(self, "_tracer").hit("call list_signal.append")
        list.append(self, value)


def predicate_wrapper(name, inner, tracer, selector=False):
    """A predicate stand-in: the call and the truth test of its result are call outs."""

    def wrapper(*args, **kwargs):
        tracer.hit("call " + name)
        result = inner(*args, **kwargs)
        return result if selector else Truth(result, tracer, name)

    wrapper.__name__ = name
    return wrapper


PREDICATES = ("_has_pause_signal", "_has_reset_signal", "_has_exit_signal", "_get_exit_signal")

SIGNAL_NAMES = (
    "exit_halt",
    "exit_error",
    "exit_ok",
    "exit_ex_controlled",
    "exit_ex_immediate",
    "control_reset",
    "continue_ok",
    "control_pause",
    "control_step",
    "junk",
)


class World:
    """
    One instrumented run of a driver module: the vocabulary, the nodes,
    list_signal, the stand-in signal module and predicate wrappers. The
    module's globals are replaced for the duration of ``installed()``.

    """

    def __init__(self, driver, spec, tracer=None):
        self.driver = driver
        self.tracer = tracer or Tracer()
        self.log = []
        self.sigs = {name: Sig(name, self.tracer) for name in SIGNAL_NAMES}
        s = self.sigs
        t = self.tracer
        self.values = {
            "exit": Coll("exit", [s["exit_halt"], s["exit_error"], s["exit_ok"]], t),
            "immediate": Coll("immediate", [s["exit_halt"]], t),
            "controlled": Coll(
                "controlled",
                [s["exit_error"], s["exit_ok"], s["control_reset"], s["continue_ok"]],
                t,
            ),
        }
        for name in SIGNAL_NAMES:
            if name != "junk":
                self.values[name] = s[name]
        self.vocab = Vocab(t, self.values)
        self.package = Package(t, self.vocab)
        self.nodes = [Node(self, name, scripts) for name, scripts in spec["nodes"]]
        kind = spec.get("tup_node", "tuple")
        if kind == "tuple":
            self.tup_node = tuple(self.nodes)
        elif kind == "list":
            self.tup_node = list(self.nodes)
        else:
            self.tup_node = Coll("nodes", self.nodes, t)
        self.list_signal = ListSignal(t, [self.sig(n) for n in spec.get("list_signal", ())])
        self.initial_signals = list(self.list_signal)
        self.signal = SignalModule(self, spec.get("sigwait", ()))
        self.tracer.snapshot = lambda: list(self.list_signal)

    def sig(self, name):
        return self.sigs[name]

    def restore_list_signal(self):
        """Puts back what list_signal held at the start (for reference counts)."""
        list.clear(self.list_signal)
        list.extend(self.list_signal, self.initial_signals)

    def name_of(self, value):
        for name, sig in self.sigs.items():
            if sig is value:
                return name
        return value

    def persistent(self):
        """The objects whose reference counts a run must leave unchanged."""
        objs = list(self.sigs.values()) + list(self.nodes)
        objs += [
            self.values["exit"],
            self.values["immediate"],
            self.values["controlled"],
            self.vocab,
            self.package,
            self.list_signal,
            self.tup_node,
            self.signal,
            self.tracer,
        ]
        return objs

    @contextlib.contextmanager
    def installed(self, global_keys=False):
        names = ("orvane", "signal") + PREDICATES
        namespace = vars(self.driver)
        saved = {name: namespace[name] for name in names if name in namespace}
        try:
            namespace["orvane"] = self.package
            namespace["signal"] = self.signal
            for name in PREDICATES:
                namespace[name] = predicate_wrapper(
                    name, saved[name], self.tracer, selector=name == "_get_exit_signal"
                )
            keys = install_global_keys(namespace, names, self.tracer) if global_keys else []
            try:
                yield self
            finally:
                remove_global_keys(namespace, keys)
        finally:
            for name in names:
                namespace.pop(name, None)
            namespace.update(saved)

    def run(self):
        return self.driver.run_with_retry(self.tup_node, self.list_signal)


# Global reads. A module's namespace is a plain dict, so a global read is a
# dict look-up: a key of the same hash placed ahead of the real one in the
# probe order has its __eq__ called by every look-up of that name.


class GlobalKey:
    def __init__(self, name, tracer):
        self.name = name
        self.tracer = tracer
        self._hash = hash(name)

    def __hash__(self):
        return self._hash

    def __eq__(self, other):
        # The probe sequence of one look-up may pass this key more than
        # once; every global read is followed by another call out, so a
        # repeat with nothing in between belongs to the same look-up.
        label = "global " + self.name
        if other == self.name and not (self.tracer.events and self.tracer.events[-1] == label):
            self.tracer.hit(label)
        return False

    def __repr__(self):
        return f"GlobalKey({self.name!r})"


def install_global_keys(namespace, names, tracer):
    keys = []
    for name in names:
        key = GlobalKey(name, tracer)
        present = name in namespace
        value = namespace.pop(name, None)
        namespace[key] = None
        if present:
            namespace[name] = value
        keys.append(key)
    return keys


def remove_global_keys(namespace, keys):
    for key in keys:
        for k in list(namespace):
            if k is key:
                del namespace[k]


def outcome(world, call):
    """
    Runs ``call``; returns ("return", name) or ("raise", exception),
    leaving nothing of the exception's traceback behind.

    """
    world.tracer.armed = True
    try:
        result = call()
    except BaseException as exc:  # noqa: B902 - the test compares it
        world.tracer.armed = False
        exc.__traceback__ = None
        return ("raise", exc)
    world.tracer.armed = False
    name_of = getattr(world, "name_of", None)
    return ("return", name_of(result) if name_of else result)


def describe(out):
    """An outcome in a form that compares across drivers."""
    kind, value = out
    if kind == "raise":
        return (kind, type(value).__name__, tuple(str(a) for a in value.args))
    return out


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def settle():
    gc.collect()


def filtered(events):
    """The events that the model makes as well (it reads globals through a cache)."""
    return [e for e in events if not e.startswith("global ")]


# ---------------------------------------------------------------------------
# The printer


class Name(str):
    """A stream name or a path: startswith, equality and length are call outs."""

    def __new__(cls, text, tracer, label):
        self = super().__new__(cls, text)
        self.tracer = tracer
        self.label = label
        return self

    def startswith(self, prefix, *args):
        self.tracer.hit(f"call {self.label}.startswith")
        return Truth(str.startswith(self, prefix, *args), self.tracer, "startswith")

    def __eq__(self, other):
        self.tracer.hit("eq " + self.label)
        return Truth(str.__eq__(self, other), self.tracer, "eq " + self.label)

    __hash__ = str.__hash__

    def __len__(self):
        self.tracer.hit("len " + self.label)
        return str.__len__(self)


class Stream:
    """A text stream: reading name, close, write and flush, and calling them, are call outs."""

    def __init__(self, tracer, name):
        object.__setattr__(self, "_tracer", tracer)
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "written", [])
        object.__setattr__(self, "closed", False)

    def __getattribute__(self, attr):
        get = object.__getattribute__
        if attr in ("name", "close", "write", "flush"):
            get(self, "_tracer").hit("getattr {}.{}".format(str.__str__(get(self, "_name")), attr))
            if attr == "name":
                return get(self, "_name")
        return get(self, attr)

    def close(self):
        object.__getattribute__(self, "_tracer").hit("call close")
        object.__setattr__(self, "closed", True)

    def write(self, text):
        object.__getattribute__(self, "_tracer").hit("call write")
        object.__getattribute__(self, "written").append(text)
        return len(text)

    def flush(self):
        object.__getattribute__(self, "_tracer").hit("call flush")

    def __repr__(self):
        return "Stream({})".format(str.__str__(object.__getattribute__(self, "_name")))


class Mapping:
    """cfg or state: membership, subscription and item assignment are call outs."""

    def __init__(self, label, data, tracer):
        self.label = label
        self.data = dict(data)
        self.tracer = tracer

    def __contains__(self, key):
        self.tracer.hit("contains " + self.label)
        return Truth(key in self.data, self.tracer, "in " + self.label)

    def __getitem__(self, key):
        self.tracer.hit(f"getitem {self.label}[{key}]")
        return self.data[key]

    def __setitem__(self, key, value):
        self.tracer.hit(f"setitem {self.label}[{key}]")
        self.data[key] = value


class Inputs:
    """The printed data: its str and repr are call outs."""

    def __init__(self, tracer):
        self.tracer = tracer

    def __str__(self):
        self.tracer.hit("str inputs")
        return "inputs"

    def __repr__(self):
        self.tracer.hit("repr inputs")
        return "<inputs>"


class Proxy:
    """A module stand-in whose attribute reads are call outs."""

    def __init__(self, tracer, label, attrs):
        object.__setattr__(self, "_tracer", tracer)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_attrs", attrs)

    def __getattribute__(self, attr):
        get = object.__getattribute__
        get(self, "_tracer").hit("read {}.{}".format(get(self, "_label"), attr))
        try:
            return get(self, "_attrs")[attr]
        except KeyError:
            raise AttributeError(attr) from None


def counted(tracer, label, function):
    def wrapper(*args, **kwargs):
        tracer.hit("call " + label)
        return function(*args, **kwargs)

    return wrapper


class PrinterWorld:
    """
    One instrumented printer node: its state and configurations, the
    stand-in modules os, os.path, pprint and sys, and the builtin open.
    The component module's globals are replaced for ``installed()``.

    """

    PRINTER_GLOBALS = ("os", "pprint", "sys", "open", "print")

    def __init__(self, component, tracer=None):
        self.component = component
        self.tracer = t = tracer or Tracer()
        self.stdout = Stream(t, Name("<stdout>", t, "stdout.name"))
        self.stderr = Stream(t, Name("<stderr>", t, "stderr.name"))
        self.opened = []
        self.made_dirs = []
        path = Proxy(
            t,
            "os.path",
            {"dirname": counted(t, "dirname", lambda p: Name(os.path.dirname(p), t, "dirpath"))},
        )
        self.os = Proxy(t, "os", {"path": path, "makedirs": counted(t, "makedirs", self._makedirs)})
        self.sys = Proxy(t, "sys", {"stdout": self.stdout, "stderr": self.stderr})
        self.pprint = Proxy(t, "pprint", {"pprint": counted(t, "pprint", std_pprint.pprint)})
        self.open = counted(t, "open", self._open)
        self.state = Mapping("state", {}, t)
        t.snapshot = lambda: dict(self.state.data)

    def _makedirs(self, path, exist_ok=False):
        self.made_dirs.append((str(path), exist_ok))

    def _open(self, path, mode):
        stream = Stream(self.tracer, Name(str(path), self.tracer, "file.name"))
        self.opened.append((str(path), mode, stream))
        return stream

    def cfg(self, **entries):
        values = {
            k: (Name(v, self.tracer, "cfg." + k) if isinstance(v, str) else v)
            for k, v in entries.items()
        }
        return Mapping("cfg", values, self.tracer)

    def persistent(self):
        # Not the tracer: the files opened during a run refer to it.
        return [self.stdout, self.stderr, self.os, self.sys, self.pprint, self.state]

    @contextlib.contextmanager
    def installed(self, global_keys=False):
        namespace = vars(self.component)
        saved = {name: namespace[name] for name in self.PRINTER_GLOBALS if name in namespace}
        try:
            namespace.update(os=self.os, sys=self.sys, pprint=self.pprint, open=self.open)
            keys = (
                install_global_keys(namespace, self.PRINTER_GLOBALS, self.tracer)
                if global_keys
                else []
            )
            try:
                yield self
            finally:
                remove_global_keys(namespace, keys)
        finally:
            for name in self.PRINTER_GLOBALS:
                namespace.pop(name, None)
            namespace.update(saved)


# ---------------------------------------------------------------------------
# Driver runs that between them take every road of the driver: each is a
# spec for World and the signal the clean run returns.

DRIVER_SCENARIOS = {
    # Steps with dropped and controlled signals, a retry, then an exit
    # from a step pass; list_signal holds junk, a list as tup_node.
    "retry then exit from step": (
        {
            "nodes": [
                (
                    "a",
                    {
                        "reset": [(), ()],
                        "step": [("continue_ok", "junk"), (), ("exit_error",)],
                        "finalize": [("exit_ok",)],
                    },
                ),
                (
                    "b",
                    {
                        "reset": [("junk",), ()],
                        "step": [(), ("control_reset", "continue_ok"), ("exit_ok",)],
                        "finalize": [()],
                    },
                ),
            ],
            "list_signal": ["junk"],
            "tup_node": "list",
        },
        "exit_error",
    ),
    # A pause at the first round: a junk number, two single steps (the
    # second resets, so the graph pauses again), a release, then an
    # immediate exit that cuts the step pass short; nodes from an iterable.
    "pause, step, reset, release, immediate exit": (
        {
            "nodes": [
                (
                    "a",
                    {
                        "reset": [(), ()],
                        "step": [(), ("control_reset",), ("continue_ok",)],
                        "finalize": [()],
                    },
                ),
                (
                    "b",
                    {
                        "reset": [(), ()],
                        "step": [(), (), ("exit_ok", "exit_halt")],
                        "finalize": [()],
                    },
                ),
                ("c", {"reset": [(), ()], "step": [(), ()], "finalize": [()]}),
            ],
            "list_signal": ["control_pause"],
            "sigwait": ["junk", "control_step", "control_step", "control_pause"],
            "tup_node": "iterable",
        },
        "exit_halt",
    ),
    "exit from a single step": (
        {
            "nodes": [
                ("a", {"reset": [()], "step": [("control_reset", "exit_ok")], "finalize": [()]})
            ],
            "list_signal": ["control_pause"],
            "sigwait": ["control_step"],
        },
        "exit_ok",
    ),
    "exit from the reset pass": (
        {
            "nodes": [
                ("a", {"reset": [("control_reset", "exit_ok")], "finalize": [()]}),
                ("b", {"reset": [("exit_error",)], "finalize": [("exit_halt",)]}),
            ],
        },
        "exit_error",
    ),
    "reset from the reset pass": (
        {
            "nodes": [
                ("a", {"reset": [("control_reset",)], "finalize": [()]}),
                ("b", {"reset": [()], "finalize": [()]}),
            ],
            "list_signal": ["control_pause"],
        },
        "exit_ex_immediate",
    ),
}


# The printer's scenarios: a world of stand-ins for a component, and the
# calls each scenario makes to it.


def printer_calls(world, component, calls):
    def run():
        for call in calls:
            op = call[0]
            if op == "step":
                component.step(world.inputs, world.state, None)
            else:
                cfg = world.cfg(**call[1]) if len(call) > 1 else world.cfg()
                getattr(component, op)(None, cfg, world.inputs, world.state, None)

    return run


def printer_world(component, setup):
    world = PrinterWorld(component)
    world.inputs = Inputs(world.tracer)
    if setup == "file stream stored":
        world.old = Stream(world.tracer, Name("old.txt", world.tracer, "old.name"))
        world.state.data.update(stream=world.old, pretty=1)
    world.initial_state = dict(world.state.data)
    return world


PRINTER_SCENARIOS = {
    "defaults": ("empty", [("reset",), ("step",), ("step",), ("finalize",)]),
    "every output in turn": (
        "file stream stored",
        [
            ("reset", {"output": "stderr", "pretty": 1}),
            ("step",),
            ("reset", {"output": "out/dir/f.txt", "pretty": 0}),
            ("step",),
            ("reset", {"output": "f.txt", "pretty": "yes"}),
            ("step",),
            ("reset", {"output": "stdout"}),
            ("step",),
            ("finalize",),
        ],
    ),
}


def printer_state(world):
    return {k: repr(v) for k, v in world.state.data.items()}
