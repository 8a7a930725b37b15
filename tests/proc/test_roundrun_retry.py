"""
The retry driver run_with_retry: its roads from call to return, the
clear points of list_signal, late binding and failures.

"""

import builtins
import gc
import sys
import traceback
import types

import pytest
from support import Boom, EqualTo, Exhausted, Script, Sentinel

# A driver that wrongly reaches a real signal wait would block there, out of
# reach of a timer signal; a watchdog thread can still end the run.
pytestmark = pytest.mark.timeout(60, method="thread")


X = Sentinel("X")


# -- the roads, traced ------------------------------------------------------


def test_reset_pass_with_exit(driver, sv, make_node, record, log):
    record()
    a = make_node("a", reset=(sv.exit_ok,))
    b = make_node("b", reset=(sv.control_reset, sv.exit_error))
    sigs = (sv.exit_ok, sv.control_reset, sv.exit_error)
    assert driver.run_with_retry((a, b), []) is sv.exit_error
    assert log == [
        ("a", "reset"),
        ("b", "reset"),
        ("exit?=", sigs),
        ("a", "finalize"),
        ("b", "finalize"),
        ("get", sigs),
    ]


def test_reset_pass_with_reset_only(driver, sv, make_node, record, log, monkeypatch):
    record()
    a = make_node("a", reset=(sv.control_reset,))
    # exit_ex_immediate is read when it is returned, after the finalize pass.
    b = make_node("b", finalize=lambda: monkeypatch.setattr(sv, "exit_ex_immediate", X) or ())
    assert driver.run_with_retry([a, b], []) is X
    sigs = (sv.control_reset,)
    assert log == [
        ("a", "reset"),
        ("b", "reset"),
        ("exit?=", sigs),
        ("reset?", sigs),
        ("a", "finalize"),
        ("b", "finalize"),
    ]


def test_step_pass_with_exit_and_reset(driver, sv, make_node, record, log):
    record()
    a = make_node("a", step=(sv.control_reset, sv.exit_ok))
    assert driver.run_with_retry((a,), []) is sv.exit_ok
    sigs = (sv.control_reset, sv.exit_ok)
    assert log == [
        ("a", "reset"),
        ("exit?=", ()),
        ("reset?", ()),
        ("pause?", []),
        ("a", "step"),
        ("exit?", sigs),
        ("a", "finalize"),
        ("get", sigs),
    ]


def test_step_reset_retries_then_rounds_resume(driver, sv, make_node, record, log):
    record()
    a = make_node("a", step=Script((sv.control_reset,), (), (sv.exit_ok,)))
    assert driver.run_with_retry((a,), []) is sv.exit_ok
    reset = [("a", "reset"), ("exit?=", ()), ("reset?", ())]
    cr = (sv.control_reset,)
    assert log == (
        reset
        + [("pause?", []), ("a", "step"), ("exit?", cr), ("reset?", cr)]
        + reset
        + [("pause?", []), ("a", "step"), ("exit?", ()), ("reset?", ())]
        + [
            ("pause?", []),
            ("a", "step"),
            ("exit?", (sv.exit_ok,)),
            ("a", "finalize"),
            ("get", (sv.exit_ok,)),
        ]
    )


def test_retries_are_unlimited(driver, sv, make_node, log):
    resets = 200
    a = make_node("a", step=Script(*[(sv.control_reset,)] * resets, (sv.exit_ok,)))
    assert driver.run_with_retry((a,), []) is sv.exit_ok
    assert log.count(("a", "reset")) == resets + 1
    assert log.count(("a", "finalize")) == 1


def test_silent_rounds_never_end_the_call(driver, sv, make_node, log):
    rounds = 500
    a = make_node("a", step=Script(*[()] * rounds, (sv.exit_ok,)))
    b = make_node("b", step=(Sentinel("FOREIGN"), sv.continue_ok))
    assert driver.run_with_retry((a, b), []) is sv.exit_ok
    assert log.count(("a", "step")) == log.count(("b", "step")) == rounds + 1


@pytest.mark.parametrize(
    "second_reset, expected",
    [
        (("exit_error",), "exit_error"),
        (("control_reset",), "exit_ex_immediate"),
    ],
)
def test_reset_pass_after_a_retry_decides_like_the_first(
    driver, sv, make_node, log, second_reset, expected
):
    a = make_node(
        "a", reset=Script((), tuple(getattr(sv, n) for n in second_reset)), step=(sv.control_reset,)
    )
    assert driver.run_with_retry((a,), []) is getattr(sv, expected)
    assert log == [("a", "reset"), ("a", "step"), ("a", "reset"), ("a", "finalize")]


def test_result_is_the_member_of_exit(driver, sv, make_node):
    twin = EqualTo(sv.exit_ok)  # hashes like exit_ok, so it is controlled
    a = make_node("a", step=(twin,))
    assert driver.run_with_retry((a,), []) is sv.exit_ok


def test_result_is_picked_after_the_finalize_pass(driver, sv, make_node, monkeypatch):
    # exit is emptied by the finalize pass: the pick falls back.
    a = make_node(
        "a", step=(sv.exit_ok,), finalize=lambda: monkeypatch.setattr(sv, "exit", ()) or ()
    )
    assert driver.run_with_retry((a,), []) is sv.exit_ex_controlled


# -- list_signal -------------------------------------------------------------


class LoggingList(list):
    def __init__(self, log, *items):
        super().__init__(items)
        self.log = log

    def clear(self):
        self.log.append(("clear", list(self)))
        super().clear()

    def __contains__(self, item):
        self.log.append(("in", item))
        return super().__contains__(item)


def test_caller_list_is_tested_and_cleared_each_round(driver, sv, make_node, log):
    signals = LoggingList(log, "junk", 5)
    a = make_node("a", step=Script((), lambda: signals.append("x") or (), (sv.exit_ok,)))
    assert driver.run_with_retry((a,), signals) is sv.exit_ok
    cp = sv.control_pause
    assert log == [
        ("a", "reset"),
        ("in", cp),
        ("clear", ["junk", 5]),
        ("a", "step"),
        ("in", cp),
        ("clear", []),
        ("a", "step"),
        ("in", cp),
        ("clear", ["x"]),
        ("a", "step"),
        ("a", "finalize"),
    ]


@pytest.mark.parametrize(
    "reset, step, before, after",
    [
        # The reset pass decides: no clear point is reached.
        (("exit_ok",), (), ["junk"], ["junk"]),
        (("control_reset",), (), ["junk"], ["junk"]),
        # What the last step pass added stays; what came before is gone.
        ((), ("exit_ok",), ["junk", "more"], []),
        ((), "append", ["junk"], ["added"]),
    ],
)
def test_list_signal_at_return(driver, sv, make_node, reset, step, before, after):
    signals = list(before)

    def add():
        signals.append("added")
        return (sv.exit_ok,)

    a = make_node(
        "a",
        reset=tuple(getattr(sv, n) for n in reset),
        step=add if step == "append" else tuple(getattr(sv, n) for n in step),
    )
    driver.run_with_retry((a,), signals)
    assert signals == after


def test_clear_is_looked_up_at_each_use(driver, sv, make_node, log):
    signals = LoggingList(log)

    def swap():
        signals.clear = lambda: log.append("own clear")
        return ()

    a = make_node("a", step=Script(swap, (sv.exit_ok,)))
    driver.run_with_retry((a,), signals)
    assert [e for e in log if e[0] == "clear" or e == "own clear"] == [("clear", []), "own clear"]


def test_list_signal_without_clear(driver, sv, make_node, log):
    with pytest.raises(AttributeError):
        driver.run_with_retry((make_node("a"),), (sv.exit_ok,))
    assert log == [("a", "reset")]


def test_only_pause_requests_count(driver, sv, make_node, record, log):
    # Signals in list_signal other than control_pause are never acted on.
    record("_has_exit_signal", "_has_reset_signal")
    a = make_node("a", step=Script((), (sv.exit_ok,)))
    signals = [sv.exit_halt, sv.control_reset, sv.control_step]
    assert driver.run_with_retry((a,), signals) is sv.exit_ok
    assert signals == []
    assert all(entry[1] in ((), (sv.exit_ok,)) for entry in log if entry[0] != "a")


# -- late binding --------------------------------------------------------------


def test_predicates_rebound_during_a_run(driver, sv, make_node, monkeypatch):
    def rebind():
        monkeypatch.setattr(driver, "_has_exit_signal", lambda sigs: sv.continue_ok in sigs)
        monkeypatch.setattr(driver, "_get_exit_signal", lambda sigs: "picked")
        return ()

    a = make_node("a", step=Script(rebind, (sv.exit_ok,), (sv.continue_ok,)))
    assert driver.run_with_retry((a,), []) == "picked"
    assert a.ops["step"].calls == 3


def test_orvane_rebound_during_a_run(driver, sv, make_node, monkeypatch):
    fake_sv = types.SimpleNamespace(
        exit=(X,),
        immediate=(),
        controlled={X},
        control_reset=sv.exit_ok,
        control_pause="pause",
        exit_ex_controlled=None,
        exit_ex_immediate=None,
    )

    def rebind():
        monkeypatch.setattr(driver, "orvane", types.SimpleNamespace(signal=fake_sv))
        return ()

    a = make_node("a", step=Script(rebind, (sv.exit_ok,), (sv.exit_halt, X)))
    # exit_ok is no longer controlled and exit_halt no longer immediate.
    assert driver.run_with_retry((a,), []) is X
    assert a.ops["step"].calls == 3


@pytest.mark.parametrize(
    "name", ["_has_pause_signal", "_has_reset_signal", "_has_exit_signal", "_get_exit_signal"]
)
def test_missing_predicate_name(driver, sv, make_node, log, monkeypatch, name):
    a = make_node("a", step=(sv.exit_ok,))
    real = getattr(driver, name)
    monkeypatch.delattr(driver, name)
    with pytest.raises(NameError):
        driver.run_with_retry((a,), [])
    assert ("a", "finalize") not in log or name == "_get_exit_signal"
    # A builtin of that name is found instead, as for any global.
    used = []

    def stand_in(*args, **kwargs):
        used.append(args or kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(builtins, name, stand_in, raising=False)
    assert driver.run_with_retry((a,), []) is sv.exit_ok
    assert used


def test_missing_orvane_global(driver, make_node, log, monkeypatch):
    monkeypatch.delattr(driver, "orvane")
    with pytest.raises(NameError):
        driver.run_with_retry((make_node("a"),), [])
    assert log == [("a", "reset")]


def test_exit_test_after_the_reset_pass_passes_iter_sig_by_keyword(
    driver, sv, make_node, log, monkeypatch
):
    monkeypatch.setattr(driver, "_has_exit_signal", lambda sigs: False)
    with pytest.raises(TypeError):
        driver.run_with_retry((make_node("a"),), [])
    assert log == [("a", "reset")]


@pytest.mark.parametrize(
    "answer, ends",
    [
        (None, False),
        (0, False),
        ("", False),
        ([], False),
        (1, True),
        ("yes", True),
        ([0], True),
    ],
)
def test_predicate_results_are_truth_tested(driver, sv, make_node, log, monkeypatch, answer, ends):
    # The first step-pass exit test answers `answer`; the real one otherwise.
    real = driver._has_exit_signal
    answers = [answer]

    def exit_test(*args, **kwargs):
        return answers.pop() if args and answers else real(*args, **kwargs)

    monkeypatch.setattr(driver, "_has_exit_signal", exit_test)
    monkeypatch.setattr(driver, "_get_exit_signal", lambda sigs: "got")
    a = make_node("a", step=Script((), (sv.exit_ok,)))
    assert driver.run_with_retry((a,), []) == "got"
    assert a.ops["step"].calls == (1 if ends else 2)


# -- failures --------------------------------------------------------------


class Falsy:
    def __init__(self, error):
        self.error = error

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize("where", ["reset", "step", "finalize"])
def test_node_exception_propagates_unchanged(driver, sv, make_node, log, where):
    error = Boom()
    signals = ["junk"]

    def fail():
        signals.append("mine")
        raise error

    a = make_node("a", step=(sv.exit_ok,))
    b = make_node("b", **{where: fail})
    c = make_node("c")
    with pytest.raises(Boom) as info:
        driver.run_with_retry((a, b, c), signals)
    assert info.value is error
    upto = {"reset": 0, "step": 1, "finalize": 2}[where]
    assert log == [(n, op) for op in ("reset", "step", "finalize")[:upto] for n in "abc"] + [
        ("a", where),
        ("b", where),
    ]
    assert signals == (["junk", "mine"] if where == "reset" else ["mine"])


@pytest.mark.parametrize(
    "name", ["_has_pause_signal", "_has_reset_signal", "_has_exit_signal", "_get_exit_signal"]
)
@pytest.mark.parametrize("how", ["raises", "truth test raises"])
def test_predicate_exception_propagates_unchanged(
    driver, sv, make_node, log, monkeypatch, name, how
):
    error = Boom()

    def bad(*args, **kwargs):
        if how == "raises":
            raise error
        return Falsy(error)

    monkeypatch.setattr(driver, name, bad)
    a = make_node("a", step=(sv.exit_ok,))
    if how == "truth test raises" and name == "_get_exit_signal":
        # Its result is returned, not tested.
        assert isinstance(driver.run_with_retry((a,), []), Falsy)
        return
    with pytest.raises(Boom) as info:
        driver.run_with_retry((a,), [])
    assert info.value is error
    # The finalize pass runs only before the pick.
    assert (("a", "finalize") in log) == (name == "_get_exit_signal")


def test_finalize_pass_exception_skips_the_result(driver, sv, make_node, record, log, monkeypatch):
    record()
    error = Boom()
    a = make_node("a", step=(sv.exit_ok,), finalize=Script(error))
    with pytest.raises(Boom) as info:
        driver.run_with_retry((a,), [])
    assert info.value is error
    assert log[-2:] == [("exit?", (sv.exit_ok,)), ("a", "finalize")]

    monkeypatch.delattr(sv, "exit_ex_immediate")
    b = make_node("b", reset=(sv.control_reset,))
    with pytest.raises(AttributeError):
        driver.run_with_retry((b,), [])
    assert log[-1] == ("b", "finalize")


def test_traceback_passes_through_run_with_retry(driver, make_node):
    a = make_node("a", reset=Script(Boom()))
    with pytest.raises(Boom) as info:
        driver.run_with_retry((a,), [])
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert "run_with_retry" in names
    assert names[-1] == "__call__"  # raised by the node's script
    assert names.index("run_with_retry") < names.index("_run")


# -- arguments -------------------------------------------------------------


def test_arguments_by_keyword(driver, sv, make_node):
    a = make_node("a", reset=(sv.exit_ok,))
    assert driver.run_with_retry(list_signal=[], tup_node=(a,)) is sv.exit_ok
    assert driver.run_with_retry((a,), list_signal=[]) is sv.exit_ok


@pytest.mark.parametrize("empty", [(), []])
def test_empty_node_sequence_is_refused(driver, record, log, empty):
    record()
    signals = ["junk"]
    with pytest.raises(ValueError):
        driver.run_with_retry(empty, signals)
    assert log == [] and signals == ["junk"]


def test_other_empty_iterables_are_not_inspected(driver, sv, record, log, monkeypatch):
    # range(0) has no nodes; the rounds run until a test says otherwise.
    # Passes without nodes need neither immediate nor controlled.
    monkeypatch.delattr(sv, "immediate")
    monkeypatch.delattr(sv, "controlled")
    record("_has_exit_signal", "_has_reset_signal")
    calls = []

    def pause_test(list_signal):
        calls.append(list_signal)
        if len(calls) == 3:
            raise Exhausted
        return False

    monkeypatch.setattr(driver, "_has_pause_signal", pause_test)
    with pytest.raises(Exhausted):
        driver.run_with_retry(range(0), [])
    assert log == [("exit?=", ()), ("reset?", ())] + [("exit?", ()), ("reset?", ())] * 2


# -- references ------------------------------------------------------------


def test_reference_counts_stay_flat(driver, sv, monkeypatch):
    # Every road once per call, many calls: nothing that passes through
    # the driver may gain (or lose) a reference on the way.
    foreign = Sentinel("foreign")
    error = Boom()
    quiet, retry, done = (sv.continue_ok, foreign), (sv.control_reset,), (sv.exit_ok,)
    cp, cs = sv.control_pause, sv.control_step

    class Wait:
        def __init__(self):
            self.script = []

        def sigwait(self, sigset):
            return self.script.pop(0)

    class Quiet:
        def __init__(self):
            self.script = []

        def reset(self):
            return ()

        def step(self):
            item = self.script.pop(0)
            if item is error:
                raise error
            return item

        def finalize(self):
            return quiet

    wait = Wait()
    monkeypatch.setattr(driver, "signal", wait)
    node = Quiet()
    nodes = (node, Quiet())
    nodes[1].step = lambda: ()
    signals = []

    def once():
        # pause: a quiet single step, release; a retry; then exit.
        signals.append(cp)
        wait.script[:] = [cs, cp]
        node.script[:] = [quiet, quiet, retry, done]
        assert driver.run_with_retry(nodes, signals) is sv.exit_ok
        # a failure in a step pass
        node.script[:] = [quiet, error]
        with pytest.raises(Boom):
            driver.run_with_retry(nodes, signals)
        error.__traceback__ = None
        # the reset pass asks for a reset
        nodes[1].reset = lambda: retry
        assert driver.run_with_retry(nodes, signals) is sv.exit_ex_immediate
        del nodes[1].reset

    tracked = [
        sv.exit_ok,
        sv.continue_ok,
        sv.control_reset,
        sv.exit_ex_immediate,
        foreign,
        error,
        quiet,
        retry,
        done,
        node,
        nodes,
        signals,
        wait,
        driver,
        sv,
        driver.run_with_retry,
        driver._has_exit_signal,
        driver._has_reset_signal,
        driver._has_pause_signal,
        driver._get_exit_signal,
    ]
    once()
    gc.collect()
    before = [sys.getrefcount(obj) for obj in tracked]
    for _ in range(300):
        once()
    gc.collect()
    after = [sys.getrefcount(obj) for obj in tracked]
    assert after == before
