"""
Random graphs through the model and the native driver: the same result,
the same calls (nodes and predicates, in order), the same list_signal
and the same signals left pending afterwards.

Nodes follow scripts: each call may first record a pause request or
raise a step or pause signal (real-time stand-ins, which queue), then
returns a collection of signals or raises. Resets and finalizes say
nothing once their scripts run out; a step script that runs out raises,
and a wait with nothing pending raises instead of blocking, so every
run ends.

"""

import importlib
import signal

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from support import (
    DRIVERS,
    RT_PAUSE,
    RT_STEP,
    Boom,
    Exhausted,
    Operations,
    blocking,
    drain,
    raise_here,
    recorder,
)

import orvane.signal as sv


class WouldBlock(Exception):
    pass


FOREIGN = object()
EVENTS = ["ask pause", "junk", "send step", "send pause"]


def signal_value(name):
    return FOREIGN if name == "foreign" else getattr(sv, name)


# Mostly quiet nodes, so that runs get past their first passes.
QUIET = ["continue_ok", "foreign", "control_pause", "exit_ex_controlled"]
LOUD = ["exit_halt", "exit_error", "exit_ok", "control_reset"]
signals = st.lists(
    st.one_of(st.sampled_from(QUIET), st.sampled_from(QUIET), st.sampled_from(LOUD)), max_size=3
)
outcome = st.sampled_from(["signals"] * 10 + ["raise"]).flatmap(
    lambda kind: (
        st.integers(0, 9).map(lambda n: ("raise", n))
        if kind == "raise"
        else st.tuples(st.sampled_from([tuple, list, frozenset]), signals)
    )
)
entry = st.tuples(st.lists(st.sampled_from(EVENTS), max_size=2), outcome)
node = st.fixed_dictionaries(
    {
        "reset": st.lists(entry, max_size=3),
        "step": st.lists(entry, min_size=1, max_size=8),
        "finalize": st.lists(entry, max_size=3),
    }
)
graph = st.fixed_dictionaries(
    {
        "nodes": st.lists(node, min_size=1, max_size=3),
        "empty": st.sampled_from([False] * 15 + [True]),
        "container": st.sampled_from([tuple, list]),
        "list_signal": st.lists(st.sampled_from(["pause", "junk"]), max_size=2),
        "pending": st.lists(st.sampled_from([RT_STEP, RT_PAUSE]), max_size=3),
    }
)


class GuardedWait:
    """signal.sigwait, refusing to block when nothing of the set is pending."""

    def sigwait(self, sigset):
        if not signal.sigpending() & set(sigset):
            raise WouldBlock
        return signal.sigwait(sigset)


class ScriptedNode(Operations):
    def __init__(self, name, scripts, log, list_signal):
        self.name = name
        self.scripts = {op: list(entries) for op, entries in scripts.items()}
        self.log = log
        self.list_signal = list_signal

    def _run(self, op):
        self.log.append((self.name, op))
        entries = self.scripts[op]
        if not entries:
            if op != "step":
                return ()
            raise Exhausted(self.name, op)  # every round and reset steps a
        events, outcome = entries.pop(0)
        for action in events:
            if action == "ask pause":
                self.list_signal.append(sv.control_pause)
            elif action == "junk":
                self.list_signal.append("junk")
            else:
                raise_here(RT_STEP if action == "send step" else RT_PAUSE)
        if outcome[0] == "raise":
            raise Boom(self.name, op, outcome[1])
        kind, names = outcome
        return kind(signal_value(n) for n in names)


def run(kind, plan):
    driver = importlib.import_module(DRIVERS[kind])
    log = []
    list_signal = [RT_PAUSE if v == "pause" else v for v in plan["list_signal"]]
    nodes = plan["container"](
        ScriptedNode(name, scripts, log, list_signal)
        for name, scripts in zip("abc", [] if plan["empty"] else plan["nodes"], strict=False)
    )
    with pytest.MonkeyPatch.context() as mp, blocking():
        mp.setattr(sv, "control_step", RT_STEP)
        mp.setattr(sv, "control_pause", RT_PAUSE)
        mp.setattr(driver, "signal", GuardedWait())
        for name in (
            "_has_pause_signal",
            "_has_reset_signal",
            "_has_exit_signal",
            "_get_exit_signal",
        ):
            mp.setattr(driver, name, recorder(name, getattr(driver, name), log))
        for sig in plan["pending"]:
            raise_here(sig)
        try:
            result = ("returned", driver.run_with_retry(nodes, list_signal))
        except (Boom, Exhausted, WouldBlock, ValueError) as exc:
            result = ("raised", type(exc), exc.args if not isinstance(exc, ValueError) else ())
        left = []
        while (info := signal.sigtimedwait({RT_STEP, RT_PAUSE}, 0)) is not None:
            left.append(info.si_signo)
        drain({RT_STEP, RT_PAUSE})
    return result, log, list_signal, left


def describe(outcome):
    """What a run went through, for the statistics of the examples."""
    result, log, _, _ = outcome
    end = result[1].__name__ if result[0] == "raised" else "returned"
    paused = any(entry[0] == "pause?" and RT_PAUSE in entry[1] for entry in log)
    resets = sum(1 for entry in log if entry == ("a", "reset"))
    rounds = sum(1 for entry in log if entry == ("a", "step"))
    return f"{end}, paused: {paused}, retried: {resets > 1}, steps of a: {min(rounds, 3)}"


@pytest.mark.timeout(120, method="thread")
@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(plan=graph)
def test_model_and_native_agree(plan):
    model = run("model", plan)
    native = run("native", plan)
    event(describe(model))
    assert native[0] == model[0]
    if model[0][0] == "returned":
        assert native[0][1] is model[0][1]
    assert native[1] == model[1]
    assert native[2] == model[2]
    assert native[3] == model[3]
