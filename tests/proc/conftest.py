"""
Fixtures for the driver tests.

Most tests run twice, through the fixture ``driver``: once against the
pure-Python model (``orvane.proc.roundrun_model``) and once
against the native module ``orvane.proc.roundrun``. Both publish the
same names, and both look every global up at each use, so a test can
rebind a predicate, ``signal`` or ``orvane`` on the module object and
watch the driver follow.

Traces. Nodes made with ``make_node`` and predicates wrapped by
``record`` append to one list, ``log``, so a test sees the passes and
the tests of the driver in the order they happened:

    ("a", "reset")          node a's reset was called
    ("exit?=", sigs)        _has_exit_signal(iter_sig=sigs)
    ("exit?", sigs)         _has_exit_signal(sigs)
    ("reset?", sigs)        _has_reset_signal(sigs)
    ("pause?", [..])        _has_pause_signal(list_signal): a copy
    ("get", sigs)           _get_exit_signal(sigs)
    ("wait", [..])          the fake signal.sigwait (``fake_wait``)

"""

import importlib
import subprocess
import sys
import textwrap

import pytest
from support import (
    PREDICATE_TAGS,
    RT_PAUSE,
    RT_STEP,
    FakeWait,
    Node,
    blocking,
    recorder,
)

import orvane.signal

DRIVERS = {"model": "orvane.proc.roundrun_model", "native": "orvane.proc.roundrun"}


def load_driver(kind):
    return importlib.import_module(DRIVERS[kind])


@pytest.fixture(scope="module", autouse=True)
def namespace_order():
    """
    Tests delete module globals through monkeypatch, which puts them back
    at the end of the namespace. Put the namespaces back in their order
    once a test module is done, for the tests that look at it.

    """
    saved = {kind: list(vars(load_driver(kind))) for kind in DRIVERS}
    yield
    for kind, order in saved.items():
        namespace = vars(load_driver(kind))
        if list(namespace) != order:
            items = [(name, namespace[name]) for name in order if name in namespace]
            items += [(name, value) for name, value in namespace.items() if name not in order]
            namespace.clear()
            namespace.update(items)


@pytest.fixture(params=sorted(DRIVERS))
def driver(request):
    """The model or the native driver module."""
    return load_driver(request.param)


@pytest.fixture
def native():
    return load_driver("native")


@pytest.fixture
def sv():
    """The vocabulary module, orvane.signal."""
    return orvane.signal


@pytest.fixture
def log():
    return []


@pytest.fixture
def make_node(log):
    def make(name, reset=(), step=(), finalize=()):
        return Node(name, log, reset, step, finalize)

    return make


@pytest.fixture
def record(driver, monkeypatch, log):
    """
    record(*names) wraps the named predicates (all four by default) of the
    driver module in recorders that log each call and then call what the
    name was bound to.

    """

    def record(*names):
        for name in names or PREDICATE_TAGS:
            inner = getattr(driver, name)
            monkeypatch.setattr(driver, name, recorder(name, inner, log))

    return record


@pytest.fixture
def fake_wait(driver, monkeypatch, log):
    fake = FakeWait(log)
    monkeypatch.setattr(driver, "signal", fake)
    return fake


@pytest.fixture
def blocked():
    """SIGUSR1, SIGUSR2 and the two real-time stand-ins blocked here."""
    with blocking():
        yield


@pytest.fixture
def rt_vocab(monkeypatch):
    """
    Real-time signals as control_step and control_pause: they queue, and
    the lower number (the step) is taken first when both are pending.

    """
    monkeypatch.setattr(orvane.signal, "control_step", RT_STEP)
    monkeypatch.setattr(orvane.signal, "control_pause", RT_PAUSE)


# Tests in which the driver may run native code only (no bytecode, the
# interpreter lock never released) cannot be guarded from inside the
# process: neither a timer signal's handler nor a watchdog thread would
# run. They run in a child interpreter that the parent waits for.

CHILD_PRELUDE = """\
import importlib, os, signal, sys, threading, itertools, collections, functools, types
import operator, subprocess
import orvane.signal as sv
driver = importlib.import_module({name!r})
"""


@pytest.fixture
def run_child(driver):
    def run(body, timeout=30):
        code = CHILD_PRELUDE.format(name=driver.__name__)
        code += textwrap.dedent(body)
        proc = subprocess.run(
            [sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout
        )
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.split()

    return run
