"""
Helpers shared by the driver tests (no tests of its own): scripted
nodes, predicate recorders, a scripted stand-in for signal.sigwait and
the handling of real OS signals.

"""

import contextlib
import signal
import threading


class Boom(Exception):
    """An exception that a test raises and expects back, unchanged."""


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


class Node:
    """A node whose operations log their call, then run a script."""

    def __init__(self, name, log, reset=(), step=(), finalize=()):
        self.name = name
        self.log = log
        self.ops = {"reset": reset, "step": step, "finalize": finalize}

    def _run(self, op):
        self.log.append((self.name, op))
        how = self.ops[op]
        return how() if callable(how) else how

    def reset(self):
        return self._run("reset")

    def step(self):
        return self._run("step")

    def finalize(self):
        return self._run("finalize")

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
