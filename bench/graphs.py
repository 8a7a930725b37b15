"""
The graphs and the drivers that the benchmarks run.

A graph is `n` nodes of one kind, each a plain object whose `step`,
`reset` and `finalize` are instance attributes:

native steps (``cstep``)
    `step` is a C-level callable returning a prebuilt tuple: the
    ``__next__`` of ``itertools.repeat(result)``.
Python steps (``pystep``)
    `step` is a Python function of its own, ``def step(): return
    result``.

and of one result kind: ``empty`` (every step returns ``()``) or
``signal`` (every step returns ``(continue_ok,)``, one controlled,
non-exit signal). The last node ends the run: its `step` hands out the
same results, then ``(exit_ok,)`` at round R, so every run ends by the
ordinary exit signal after exactly R rounds and the driver's own exit
road is part of what is timed. Its step is the ``__next__`` of an
iterator over the prebuilt results (native graphs), or a Python function
calling it (Python graphs); it is re-armed before every run, outside the
timed part.

One run of a graph is n * R node-steps (plus one reset pass and one
finalize pass); times are reported per node-step.

The drivers, all called as run(graph):

native   orvane.proc.roundrun.run_with_retry
python   the pure-Python model of the driver, orvane.proc.roundrun_model
cython   the same file compiled by Cython (bench/buildext.py)
floor    bench/floor.c: look up, call and walk every node's operation
         for R rounds, nothing else

"""

import importlib
import importlib.util
import itertools
import os
import sys

# orvane itself is imported where a graph is made or checked: the report
# reads only the names below, and may be written by an interpreter that
# has no orvane installed.

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(HERE, "build")

SIZES = (1, 10, 100, 1000)
STEP_KINDS = ("cstep", "pystep")
RESULT_KINDS = ("empty", "signal")
IMPLS = ("native", "python", "cython", "floor")

IMPL_LABELS = {
    "native": "native run_with_retry",
    "python": "pure-Python model",
    "cython": "model compiled by Cython",
    "floor": "floor (look up, call, walk)",
}
STEP_LABELS = {"cstep": "native steps", "pystep": "Python-function steps"}
RESULT_LABELS = {"empty": "empty results", "signal": "one continue_ok each"}


def rounds_for(n, quick=False):
    """R for an n-node graph: some 2*10^4 node-steps per run (10^3 quick)."""
    if quick:
        return max(5, 1000 // n)
    return max(100, 20000 // n)


class Node:
    """A graph node: the three operations are instance attributes."""

    def __init__(self, step, reset, finalize):
        self.step = step
        self.reset = reset
        self.finalize = finalize


def _py_returning(value):
    def step():
        return value

    return step


def _py_calling(fn):
    def step():
        return fn()

    return step


class ScriptedGraph:
    """What every benchmark graph shares: `n` nodes of its own (after any
    `lead` nodes) run for `rounds` rounds, its last node's step walking a
    script of rounds - 1 results and then the exit, re-armed before every
    run. A subclass makes the nodes and hands the last one its script (arm)."""

    def __init__(self, n, rounds, result, exit_result, label):
        self.n = n
        self.rounds = rounds
        self.label = label
        self.script = [result] * (rounds - 1) + [exit_result]

    @property
    def node_steps(self):
        return self.n * self.rounds

    def rearm(self):
        """Gives the last node a fresh script: R-1 results, then the exit."""
        self.arm(iter(self.script).__next__)

    def arm(self, script):
        raise NotImplementedError

    def check(self, call, expected, who):
        """One run by call(graph), checking that it returns `expected` and
        that it took every node-step."""
        self.rearm()
        result = call(self)
        if result is not expected:
            raise AssertionError("%s on %s returned %r" % (who, self.label, result))
        # Every node-step was taken: the last node's script is used up.
        try:
            self.nodes[-1].step()
        except StopIteration:
            return
        raise AssertionError("%s on %s stopped early" % (who, self.label))


class Graph(ScriptedGraph):
    def __init__(self, n, step_kind, result_kind, rounds):
        if step_kind not in STEP_KINDS or result_kind not in RESULT_KINDS:
            raise ValueError((step_kind, result_kind))
        import orvane.signal

        self.step_kind = step_kind
        self.result = () if result_kind == "empty" else (orvane.signal.continue_ok,)
        super().__init__(n, rounds, self.result, (orvane.signal.exit_ok,), "%d nodes" % n)
        nodes = []
        for _ in range(n):
            if step_kind == "cstep":
                nothing = itertools.repeat(()).__next__
                nodes.append(Node(itertools.repeat(self.result).__next__, nothing, nothing))
            else:
                nodes.append(Node(_py_returning(self.result), _py_returning(()), _py_returning(())))
        self.nodes = tuple(nodes)
        self.rearm()

    def arm(self, script):
        last = self.nodes[-1]
        last.step = script if self.step_kind == "cstep" else _py_calling(script)


def _load_model():
    return importlib.import_module("orvane.proc.roundrun_model")


def _load_built(name):
    if BUILD not in sys.path:
        sys.path.insert(0, BUILD)
    return importlib.import_module(name)


def load_driver(impl):
    """The driver module's run_with_retry for a driver implementation."""
    if impl == "native":
        return importlib.import_module("orvane.proc.roundrun").run_with_retry
    if impl == "python":
        return _load_model().run_with_retry
    if impl == "cython":
        return _load_built("roundrun_cython").run_with_retry
    raise ValueError(impl)


def make_call(impl):
    """call(graph): one complete run of the graph by `impl`; re-arm first."""
    if impl == "floor":
        floor = _load_built("_bench_floor").run

        def call(graph):
            return floor(graph.nodes, graph.rounds)

        return call
    driver = load_driver(impl)

    def call(graph):
        return driver(graph.nodes, [])

    return call


def run_result(impl):
    """What a complete run by `impl` returns: the exit signal, or None from
    the floor, which only counts rounds."""
    import orvane.signal

    return None if impl == "floor" else orvane.signal.exit_ok


def check(impl, graph):
    """One run, checking that it ends as the graph says it must."""
    graph.check(make_call(impl), run_result(impl), impl)


# ---------------------------------------------------------------------------
# Graphs built with orvane.runtime.Node
#
# `n` nodes, 100 in the benchmarks, all driven by the native driver:
#
#   bare-empty      plain objects whose step() method returns ()
#   bare-signal     the same, returning (continue_ok,)
#   node-none       Node over a component module whose
#                   step(inputs, state, outputs) returns None
#   node-signal     the same, returning a bare continue_ok
#   node-none-object, node-signal-object
#                   the same over an instance of a component class
#
# The last node ends the run at round R as in the other graphs; it is of
# the graph's own kind (a plain object, or a Node over a component), and
# its step walks a prebuilt list of results ending in exit_ok.

NODE_KINDS = (
    "bare-empty",
    "node-none",
    "node-none-object",
    "bare-signal",
    "node-signal",
    "node-signal-object",
)
NODE_LABELS = {
    "bare-empty": "plain objects, step() returns ()",
    "node-none": "Node over a component module returning None",
    "node-none-object": "Node over a component object returning None",
    "bare-signal": "plain objects, step() returns (continue_ok,)",
    "node-signal": "Node over a component module returning continue_ok",
    "node-signal-object": "Node over a component object returning continue_ok",
}
# What each Node graph is compared with.
NODE_REFERENCE = {
    "node-none": "bare-empty",
    "node-none-object": "bare-empty",
    "node-signal": "bare-signal",
    "node-signal-object": "bare-signal",
}


class BareNode:
    """A plain graph node: its operations are methods of its class."""

    def __init__(self, result):
        self.result = result

    def reset(self):
        return ()

    def step(self):
        return self.result

    def finalize(self):
        return ()


class BareLast(BareNode):
    """The plain node that ends the run: its step walks a script."""

    def step(self):
        return self.next_result()


_COMPONENT_SOURCE = """
def reset(runtime, cfg, inputs, state, outputs):
    return None

def step(inputs, state, outputs):
    return RESULT

def finalize(runtime, cfg, inputs, state, outputs):
    return None
"""

_LAST_SOURCE = """
def reset(runtime, cfg, inputs, state, outputs):
    return None

def step(inputs, state, outputs):
    return state["next"]()

def finalize(runtime, cfg, inputs, state, outputs):
    return None
"""


def _component_module(name, source, **namespace):
    import types

    module = types.ModuleType(name)
    module.__dict__.update(namespace)
    exec(compile(source, "<bench component %s>" % name, "exec"), module.__dict__)
    return module


class ComponentObject:
    """A component as an object: the functions are methods of its class."""

    def __init__(self, result):
        self.result = result

    def reset(self, runtime, cfg, inputs, state, outputs):
        return None

    def step(self, inputs, state, outputs):
        return self.result

    def finalize(self, runtime, cfg, inputs, state, outputs):
        return None


class LastObject(ComponentObject):
    def step(self, inputs, state, outputs):
        return state["next"]()


class NodeGraph(ScriptedGraph):
    """A graph of one NODE_KINDS kind, run by the native driver; `lead`
    nodes, if any, run before the graph's own (the printer graph's
    printers)."""

    def __init__(self, n, kind, rounds, lead=()):
        if kind not in NODE_KINDS:
            raise ValueError(kind)
        import orvane.signal
        from orvane.runtime import Node

        self.kind = kind
        is_bare = kind.startswith("bare")
        if "signal" in kind:
            result = (orvane.signal.continue_ok,) if is_bare else orvane.signal.continue_ok
        else:
            result = () if is_bare else None
        last = (orvane.signal.exit_ok,) if is_bare else orvane.signal.exit_ok
        super().__init__(n, rounds, result, last, "%s graph of %d nodes" % (kind, n))
        if is_bare:
            nodes = [BareNode(result) for _ in range(n - 1)]
            self.last = BareLast(result)
            nodes.append(self.last)
        elif kind.endswith("object"):
            component = ComponentObject(result)
            nodes = [Node(component, name="n%d" % i) for i in range(n - 1)]
            self.last = Node(LastObject(result), name="last")
            nodes.append(self.last)
        else:
            component = _component_module("bench_component", _COMPONENT_SOURCE, RESULT=result)
            nodes = [Node(component, name="n%d" % i) for i in range(n - 1)]
            self.last = Node(_component_module("bench_last", _LAST_SOURCE), name="last")
            nodes.append(self.last)
        self.nodes = tuple(lead) + tuple(nodes)
        self.rearm()

    def arm(self, script):
        if isinstance(self.last, BareNode):
            self.last.next_result = script
        else:
            self.last.state["next"] = script
