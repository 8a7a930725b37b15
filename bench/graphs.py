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
    python   the pure-Python model of the driver, tests/proc/roundrun_model.py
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
MODEL = os.path.join(ROOT, "tests", "proc", "roundrun_model.py")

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


class Graph:
    def __init__(self, n, step_kind, result_kind, rounds):
        if step_kind not in STEP_KINDS or result_kind not in RESULT_KINDS:
            raise ValueError((step_kind, result_kind))
        self.n = n
        self.rounds = rounds
        self.step_kind = step_kind
        import orvane.signal
        self.result = () if result_kind == "empty" else (orvane.signal.continue_ok,)
        self.script = [self.result] * (rounds - 1) + [(orvane.signal.exit_ok,)]
        nodes = []
        for i in range(n):
            if step_kind == "cstep":
                nothing = itertools.repeat(()).__next__
                nodes.append(Node(itertools.repeat(self.result).__next__, nothing, nothing))
            else:
                nodes.append(Node(_py_returning(self.result),
                                  _py_returning(()), _py_returning(())))
        self.nodes = tuple(nodes)
        self.rearm()

    @property
    def node_steps(self):
        return self.n * self.rounds

    def rearm(self):
        """Gives the last node a fresh script: R-1 results, then exit_ok."""
        script = iter(self.script).__next__
        last = self.nodes[-1]
        last.step = script if self.step_kind == "cstep" else _py_calling(script)


def _load_model():
    name = "roundrun_model"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, MODEL)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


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


def check(impl, graph):
    """One run, checking that it ends as the graph says it must."""
    graph.rearm()
    result = make_call(impl)(graph)
    import orvane.signal
    expected = None if impl == "floor" else orvane.signal.exit_ok
    if result is not expected:
        raise AssertionError("%s on %d nodes returned %r" % (impl, graph.n, result))
    # Every node-step was taken: the last node's script is used up.
    try:
        graph.nodes[-1].step()
    except StopIteration:
        return
    raise AssertionError("%s on %d nodes stopped early" % (impl, graph.n))
