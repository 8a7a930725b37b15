"""
Helpers shared by the test modules (no tests of its own; `tests/` is on
the import path through its conftest, so every test directory imports it
as `support`): the driver's modules and the leak tests' scale, exceptions
and values of the tests' own, scripted nodes and components, predicate
recorders, a scripted stand-in for signal.sigwait, the handling of real
OS signals, the published face of the native functions, and the graph
files of the command's tests (a probe component, nodes of the package's
components, the file's text) and what Graphviz drew of one.

"""

import contextlib
import os
import shutil
import signal
import subprocess
import textwrap
import threading
from xml.etree import ElementTree

import pytest

import orvane.runtime
import orvane.signal

# The driver's two faces: its pure-Python model and the native module.
DRIVERS = {"model": "orvane.proc.roundrun_model", "native": "orvane.proc.roundrun"}

# The work of the leak tests, scaled (the sanitizer run and a debug
# interpreter are slower).
LEAK_SCALE = float(os.environ.get("ORVANE_LEAK_SCALE", "1"))


class Boom(Exception):
    """An exception that a test raises and expects back, unchanged."""


class ClearRaises(list):
    """A list signal whose clear raises Boom."""

    def clear(self):
        raise Boom("clear")


class Exhausted(Exception):
    """A script ran out of entries: the test did not expect this call."""


class Script:
    """
    Hands out one entry per call: an exception instance is raised, a
    callable is called (its result is the result), anything else is
    returned. Calling it more often than it has entries raises Exhausted,
    so a graph that would otherwise run for ever stops.

    """

    def __init__(self, *items):
        self.items = list(items)
        self.calls = 0

    def __call__(self):
        if self.calls >= len(self.items):
            raise Exhausted(f"script of {self.calls} entries called again")
        item = self.items[self.calls]
        self.calls += 1
        if isinstance(item, BaseException):
            raise item
        if callable(item):
            return item()
        return item


class Sentinel:
    """A signal value of a test's own: equal only to itself."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


class EqualTo:
    """Equal to one given object, but not identical to it."""

    def __init__(self, target):
        self.target = target

    def __eq__(self, other):
        return other is self.target

    def __hash__(self):
        return hash(self.target)


class EqualToText:
    """Equal to one string by Python equality, without being a str."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return other == self.text

    __hash__ = None


class Sig:
    """A signal type without __eq__ of its own (identity equality)."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return "Sig(%s)" % self.name


# The driver module's own names, in the order its namespace holds them.
ROUNDRUN_NAMES = [
    "signal",
    "orvane",
    "run_with_retry",
    "_has_pause_signal",
    "_has_reset_signal",
    "_has_exit_signal",
    "_get_exit_signal",
    "__test__",
]


class Operations:
    """
    The three operations of a test node, each handed to ``self._run`` with
    its name: a subclass says in ``_run`` what an operation does.

    """

    def reset(self):
        return self._run("reset")

    def step(self):
        return self._run("step")

    def finalize(self):
        return self._run("finalize")


class Node(Operations):
    """A node whose operations log their call, then run a script."""

    def __init__(self, name, log, reset=(), step=(), finalize=()):
        self.name = name
        self.log = log
        self.ops = {"reset": reset, "step": step, "finalize": finalize}

    def _run(self, op):
        self.log.append((self.name, op))
        how = self.ops[op]
        return how() if callable(how) else how

    def __repr__(self):
        return f"Node({self.name!r})"


PREDICATE_TAGS = {
    "_has_pause_signal": "pause?",
    "_has_reset_signal": "reset?",
    "_has_exit_signal": "exit?",
    "_get_exit_signal": "get",
}


def recorder(name, inner, log):
    tag = PREDICATE_TAGS[name]

    def wrapper(*args, **kwargs):
        if kwargs:
            ((key, value),) = kwargs.items()
            assert key in ("iter_sig", "list_signal")
            log.append((tag + "=", _snap(value)))
        else:
            (value,) = args
            log.append((tag, _snap(value)))
        return inner(*args, **kwargs)

    wrapper.__name__ = name
    return wrapper


def _snap(value):
    return list(value) if isinstance(value, list) else value


class FakeWait:
    """
    Stands in for the standard module ``signal`` on the driver: its
    sigwait logs the wait set and returns the next scripted number (or
    what a scripted callable returns, or raises a scripted exception, or
    Exhausted when the script is over).

    """

    def __init__(self, log):
        self.log = log
        self.script = []
        self.sets = []

    def sigwait(self, sigset):
        self.sets.append(sigset)
        self.log.append(("wait", list(sigset)))
        if not self.script:
            raise Exhausted("sigwait called with nothing scripted")
        item = self.script.pop(0)
        if isinstance(item, BaseException):
            raise item
        return item() if callable(item) else item


# Real OS signals. The pause loop waits with signal.sigwait, which is
# reliable for signals blocked in the waiting thread. Tests block them,
# make them pending for this thread with pthread_kill, and the fixture
# drains what is left and restores the mask.

RT_STEP = signal.SIGRTMIN + 1
RT_PAUSE = signal.SIGRTMIN + 2
WAITED = {signal.SIGUSR1, signal.SIGUSR2, RT_STEP, RT_PAUSE}


def drain(sigs):
    while signal.sigtimedwait(sigs, 0) is not None:
        pass


def raise_here(sig):
    """Make sig pending for the calling thread at once."""
    signal.pthread_kill(threading.get_ident(), sig)


@contextlib.contextmanager
def blocking(sigs=WAITED):
    old = signal.pthread_sigmask(signal.SIG_BLOCK, sigs)
    try:
        drain(sigs)
        yield
    finally:
        drain(sigs)
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


# Runs of the runtime: a scripted component, a one-node graph of it, and
# the signal set-up of the process that a run must leave as it found it.

USR1, USR2 = signal.SIGUSR1, signal.SIGUSR2
CONTROL = (USR1, USR2)

# A run that goes wrong can leave the main thread in a signal wait that no
# Python-level timer interrupts: end such a test from a thread instead.
hang_guard = pytest.mark.timeout(20, method="thread")


def send_main(signum):
    """Make `signum` pending for the main thread at once."""
    signal.pthread_kill(threading.main_thread().ident, signum)


class ScriptedComponent:
    """A component that records its calls and acts at chosen steps.

    `on_step` maps the number of a step call (counted over the node's
    life, resets included) to the signals to return or to a callable
    whose result is returned; `on_reset` does the same for reset calls.
    """

    def __init__(self, on_step=None, on_reset=None, events=None):
        self.on_step = on_step or {}
        self.on_reset = on_reset or {}
        self.events = [] if events is None else events
        self.steps = 0
        self.resets = 0

    @staticmethod
    def _act(action):
        return action() if callable(action) else action

    def reset(self, runtime, cfg, inputs, state, outputs):
        self.resets += 1
        self.events.append("reset")
        return self._act(self.on_reset.get(self.resets))

    def step(self, inputs, state, outputs):
        self.steps += 1
        self.events.append(self.steps)
        return self._act(self.on_step.get(self.steps))

    def finalize(self, runtime, cfg, inputs, state, outputs):
        self.events.append("finalize")


def run_script(script, **kwargs):
    """Run a one-node graph of `script`, recording pauses and releases."""
    events = script.events
    on_pause = kwargs.pop("on_pause", None)

    def paused():
        events.append("pause")
        if on_pause is not None:
            on_pause()

    return orvane.runtime.run(
        [orvane.runtime.Node(script)],
        on_pause=paused,
        on_release=lambda: events.append("release"),
        **kwargs,
    )


def _wakeup_fd():
    fd = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(fd)
    return fd


def signal_setup():
    """The handlers of the control signals and SIGINT, the mask, the wake-up descriptor."""
    return (
        {s: signal.getsignal(s) for s in (*CONTROL, signal.SIGINT)},
        signal.pthread_sigmask(signal.SIG_BLOCK, []),
        _wakeup_fd(),
    )


# The published face of the native functions: their parameters and
# docstrings, as the Python functions they stand for have them.

LIFECYCLE = ("runtime", "cfg", "inputs", "state", "outputs")

RUN_DOC = (
    "\n    Repeatedly step the specified nodes in order, resetting if needed.\n\n"
    "    On each 'schedule round', we may be stepping\n"
    "    any number of dataflow graph nodes, and each\n"
    "    node step function may return any number of\n"
    "    signals, so one of the main purposes of this\n"
    "    function is to look at the returned signals\n"
    "    and act on them in priority order. I.e.\n"
    "    exit takes priority over reset, and reset\n"
    "    takes priority over continue.\n\n"
    "    When the system halts, the highest priority\n"
    "    signal value from the last 'schedule round'\n"
    "    is returned.\n\n    "
)


def block(sentence):
    """A one-sentence docstring as an indented Python function has it."""
    return "\n    " + sentence + "\n\n    "


# module, name, parameters, first line, docstring
NATIVE_FUNCTIONS = [
    ("orvane.lib.test.native.echosink", "reset", LIFECYCLE, 14, block("Reset the pretty printer.")),
    (
        "orvane.lib.test.native.echosink",
        "step",
        ("inputs", "state", "outputs"),
        44,
        block("Step the pretty printer."),
    ),
    (
        "orvane.lib.test.native.echosink",
        "finalize",
        LIFECYCLE,
        56,
        block("Finalize the pretty printer."),
    ),
    ("orvane.proc.roundrun", "run_with_retry", ("tup_node", "list_signal"), 19, RUN_DOC),
    (
        "orvane.proc.roundrun",
        "_has_pause_signal",
        ("list_signal",),
        166,
        block("Return true iff iter_sig contains a pause signal."),
    ),
    (
        "orvane.proc.roundrun",
        "_has_reset_signal",
        ("iter_sig",),
        176,
        block("Return true if iter_sig contains a reset signal."),
    ),
    (
        "orvane.proc.roundrun",
        "_has_exit_signal",
        ("iter_sig",),
        186,
        block("Return true if iter_sig contains an exit signal."),
    ),
    (
        "orvane.proc.roundrun",
        "_get_exit_signal",
        ("iter_sig",),
        198,
        block("Return the first exit signal from iter_sig."),
    ),
]


def functions_of(module):
    """The functions of one native module: {name: (parameters, first line, docstring)}."""
    return {row[1]: row[2:] for row in NATIVE_FUNCTIONS if row[0] == module}


# Graph files for the command's tests (tests/cli/): a probe component that
# logs its calls, nodes of the package's components, and the file's text.

needs_stop = pytest.mark.skipif(
    not hasattr(orvane.runtime, "stop") or not hasattr(orvane.signal, "exit_stopped"),
    reason="the runtime's clean stop (orvane.runtime.stop, orvane.signal.exit_stopped)"
    " is not there yet",
)

# A component for the tests: logs its calls to cfg["log"] (line by line,
# so the log is complete however the process ends), returns the signal
# cfg["signal"] at step cfg["at"], raises at step cfg["raise_at"], and
# sleeps cfg["sleep"] seconds at every step.
PROBE = textwrap.dedent("""
    import time
    import orvane.signal

    def _log(cfg, text):
        if "log" in cfg:
            with open(cfg["log"], "a") as f:
                f.write(text + "\\n")

    def reset(runtime, cfg, inputs, state, outputs):
        state["cfg"] = cfg
        state["n"] = 0
        _log(cfg, "reset")

    def step(inputs, state, outputs):
        cfg = state["cfg"]
        state["n"] += 1
        _log(cfg, f"step {state['n']}")
        time.sleep(cfg.get("sleep", 0))
        if state["n"] == cfg.get("raise_at"):
            raise RuntimeError("the probe fails at step %d" % state["n"])
        if state["n"] == cfg.get("at"):
            return (getattr(orvane.signal, cfg["signal"]),)

    def finalize(runtime, cfg, inputs, state, outputs):
        _log(cfg, "finalize")
""")


def toml_value(value):
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{k} = {toml_value(v)}" for k, v in value.items()) + " }"
    return repr(value)


def graph_text(*nodes):
    """A graph file's text: one [[node]] table per mapping of keys."""
    return "\n".join(
        "[[node]]\n" + "".join(f"{key} = {toml_value(value)}\n" for key, value in node.items())
        for node in nodes
    )


def write_graph(folder, *nodes, name="graph.toml"):
    path = folder / name
    path.write_text(graph_text(*nodes))
    return path


def counter(**cfg):
    return {"name": "source", "component": "orvane.lib.test.counter", "cfg": cfg}


def printer(output, **cfg):
    return {
        "name": "printer",
        "component": "orvane.lib.test.native.echosink",
        "cfg": {"output": output, **cfg},
        "inputs": "source",
    }


def probe(name, log, **cfg):
    return {"name": name, "component": "probe", "cfg": {"log": str(log), **cfg}}


# Pictures of graphs.

needs_dot = pytest.mark.skipif(
    shutil.which("dot") is None, reason="Graphviz's dot is not installed (apt-get install graphviz)"
)

_SVG = "{http://www.w3.org/2000/svg}"


def drawn(svg):
    """
    What Graphviz drew in an SVG file's text: {node id: (its texts, the y
    of its first)} and the edges as (source id, target id, label or None,
    dashed). (Graphviz keeps a run of spaces by writing all but the first
    as no-break spaces; they are read back as spaces.)

    """
    root = ElementTree.fromstring(svg.replace("&#160;", " ").replace("\xa0", " "))
    nodes, edges = {}, []
    for group in root.iter(f"{_SVG}g"):
        title = group.find(f"{_SVG}title")
        texts = group.findall(f"{_SVG}text")
        if group.get("class") == "node":
            nodes[title.text] = ([t.text for t in texts], float(texts[0].get("y")))
        elif group.get("class") == "edge":
            source, _, target = title.text.partition("->")
            dashed = group.find(f"{_SVG}path").get("stroke-dasharray") is not None
            edges.append((source, target, texts[0].text if texts else None, dashed))
    return nodes, edges


def draw_svg(dot_text):
    """Graphviz's SVG of a DOT text; fails the test on any complaint of dot."""
    done = subprocess.run(["dot", "-Tsvg"], input=dot_text.encode(), capture_output=True)
    assert done.returncode == 0 and not done.stderr, done.stderr.decode()
    return done.stdout.decode()
