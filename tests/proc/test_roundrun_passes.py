"""
Passes over the nodes, observed through the driver.

The tuple that a reset or step pass produced is caught where the
driver hands it to _has_exit_signal, the first test it makes on it.

"""

import types

import pytest
from support import Boom, EqualTo, Script, Sentinel

# A driver that wrongly reaches a real signal wait would block there, out of
# reach of a timer signal; a watchdog thread can still end the run.
pytestmark = pytest.mark.timeout(60, method="thread")


class Captured(Exception):
    pass


X, Y, FOREIGN = Sentinel("X"), Sentinel("Y"), Sentinel("FOREIGN")


def capture(driver, monkeypatch, tup_node, op):
    """The tuple of the first pass of `op` ("reset" or "step")."""
    seen = []

    def spy(*args, **kwargs):
        seen.extend(args)
        seen.extend(kwargs.values())
        if op == "reset" or len(seen) == 2:
            raise Captured
        return False

    monkeypatch.setattr(driver, "_has_exit_signal", spy)
    with pytest.raises(Captured):
        driver.run_with_retry(tup_node, [])
    return seen[-1]


# (results of the nodes' operation, vocabulary changes, expected tuple,
# names of the nodes called by that pass)
PASS_CASES = {
    "all empty": (lambda sv: [(), [], set()], {}, lambda sv: (), "abc"),
    "controlled in node order with repeats": (
        lambda sv: [(sv.continue_ok, sv.continue_ok), (sv.continue_ok,)],
        {},
        lambda sv: (sv.continue_ok,) * 3,
        "ab",
    ),
    "order within and across nodes": (
        lambda sv: [(sv.exit_ok, sv.continue_ok), [sv.control_reset, sv.exit_error]],
        {},
        lambda sv: (sv.exit_ok, sv.continue_ok, sv.control_reset, sv.exit_error),
        "ab",
    ),
    "uncontrolled signals dropped": (
        lambda sv: [
            (
                FOREIGN,
                sv.control_pause,
                sv.control_step,
                sv.exit_ex_immediate,
                sv.exit_ex_controlled,
            )
        ],
        {},
        lambda sv: (),
        "a",
    ),
    "sets and frozensets": (
        lambda sv: [{sv.exit_ok}, frozenset({sv.continue_ok}), frozenset()],
        {},
        lambda sv: (sv.exit_ok, sv.continue_ok),
        "abc",
    ),
    "immediate in the second node ends the pass": (
        lambda sv: [(sv.continue_ok, sv.exit_ok), (sv.exit_ok, sv.exit_halt), (sv.exit_error,)],
        {},
        lambda sv: (sv.exit_halt,),
        "ab",
    ),
    "first immediate in the order of immediate wins": (
        lambda sv: [(sv.continue_ok,), (Y, X)],
        {"immediate": (X, Y)},
        lambda sv: (X,),
        "ab",
    ),
    "immediate also controlled counts as immediate": (
        lambda sv: [(sv.continue_ok,), (sv.exit_ok,), (sv.exit_error,)],
        {"immediate": lambda sv: (sv.exit_ok,)},
        lambda sv: (sv.exit_ok,),
        "ab",
    ),
    "no immediate signals at all": (
        lambda sv: [(sv.exit_halt, sv.exit_ok)],
        {"immediate": ()},
        lambda sv: (sv.exit_ok,),
        "a",
    ),
    "one-shot iterator eaten by the immediate check": (
        lambda sv: [iter([sv.continue_ok, sv.exit_ok])],
        {},
        lambda sv: (),
        "a",
    ),
    "one-shot iterator with nothing immediate to check": (
        lambda sv: [iter([sv.continue_ok, sv.exit_ok])],
        {"immediate": ()},
        lambda sv: (sv.continue_ok, sv.exit_ok),
        "a",
    ),
}


@pytest.mark.parametrize("op", ["reset", "step"])
@pytest.mark.parametrize("container", [tuple, list])
@pytest.mark.parametrize("case", sorted(PASS_CASES))
def test_pass_result(driver, sv, monkeypatch, make_node, log, op, container, case):
    results, changes, expected, called = PASS_CASES[case]
    for attr, value in changes.items():
        monkeypatch.setattr(sv, attr, value(sv) if callable(value) else value)
    nodes = container(
        make_node(name, **{op: result}) for name, result in zip("abcd", results(sv), strict=False)
    )
    got = capture(driver, monkeypatch, nodes, op)
    assert type(got) is tuple
    assert got == expected(sv)
    for mine, theirs in zip(got, expected(sv), strict=True):
        assert mine is theirs
    before = [(name, "reset") for name in "abcd"[: len(nodes)]] if op == "step" else []
    assert log == before + [(name, op) for name in called]


@pytest.mark.parametrize("op", ["reset", "step"])
def test_immediate_result_holds_the_vocabulary_object(driver, sv, monkeypatch, make_node, op):
    twin = EqualTo(sv.exit_halt)
    got = capture(driver, monkeypatch, (make_node("a", **{op: (twin,)}),), op)
    assert got == (sv.exit_halt,) and got[0] is sv.exit_halt


@pytest.mark.parametrize("op", ["reset", "step"])
def test_controlled_result_holds_the_nodes_own_object(driver, sv, monkeypatch, make_node, op):
    twin = EqualTo(sv.continue_ok)
    got = capture(driver, monkeypatch, (make_node("a", **{op: (twin,)}),), op)
    assert len(got) == 1 and got[0] is twin


def test_each_pass_is_a_new_tuple(driver, sv, make_node, record, log):
    record("_has_exit_signal")
    node = make_node("a", step=Script((sv.continue_ok,), (sv.continue_ok,), (sv.exit_ok,)))
    assert driver.run_with_retry((node,), []) is sv.exit_ok
    passes = [entry[1] for entry in log if entry[0] == "exit?"]
    assert passes == [(sv.continue_ok,), (sv.continue_ok,), (sv.exit_ok,)]
    assert passes[0] is not passes[1]


def test_immediate_is_read_afresh_for_every_node(driver, sv, monkeypatch, make_node):
    a = make_node("a", reset=lambda: monkeypatch.setattr(sv, "immediate", (X,)) or ())
    b = make_node("b", reset=(X, sv.exit_ok))
    assert capture(driver, monkeypatch, (a, b), "reset") == (X,)


def test_controlled_is_read_afresh_for_every_signal(driver, sv, monkeypatch, make_node):
    class Result:
        def __contains__(self, item):
            return False

        def __iter__(self):
            yield sv.continue_ok
            monkeypatch.setattr(sv, "controlled", frozenset({X}))
            yield sv.exit_ok
            yield X

    a = make_node("a", reset=Result())
    assert capture(driver, monkeypatch, (a,), "reset") == (sv.continue_ok, X)


def test_operation_is_looked_up_at_the_nodes_turn(driver, sv, make_node, log):
    b = make_node("b", step=(sv.continue_ok,))

    def replace():
        b.step = lambda: (sv.exit_ok,)
        return ()

    a = make_node("a", step=replace)
    assert driver.run_with_retry((a, b), []) is sv.exit_ok
    assert log == [
        ("a", "reset"),
        ("b", "reset"),
        ("a", "step"),
        ("a", "finalize"),
        ("b", "finalize"),
    ]


def test_only_the_selected_operation_is_needed(driver, sv):
    node = types.SimpleNamespace(reset=lambda: (sv.exit_ok,), finalize=lambda: ())
    assert driver.run_with_retry((node,), []) is sv.exit_ok


@pytest.mark.parametrize("missing", ["reset", "step", "finalize"])
def test_node_without_the_operation(driver, sv, make_node, log, missing):
    good = make_node("a", step=(sv.exit_ok,))
    ops = {"reset": lambda: (), "step": lambda: (sv.exit_ok,), "finalize": lambda: ()}
    del ops[missing]
    bad = types.SimpleNamespace(**ops)
    with pytest.raises(AttributeError):
        driver.run_with_retry((good, bad), [])
    assert (
        log
        == {
            "reset": [("a", "reset")],
            "step": [("a", "reset"), ("a", "step")],
            "finalize": [("a", "reset"), ("a", "step"), ("a", "finalize")],
        }[missing]
    )


@pytest.mark.parametrize("immediate", ["default", "empty"])
def test_node_returning_none(driver, sv, monkeypatch, make_node, log, immediate):
    if immediate == "empty":
        monkeypatch.setattr(sv, "immediate", ())
    with pytest.raises(TypeError):
        driver.run_with_retry((make_node("a", reset=None), make_node("b")), [])
    assert log == [("a", "reset")]


def test_missing_immediate_fails_after_the_first_node_call(driver, sv, monkeypatch, make_node, log):
    monkeypatch.delattr(sv, "immediate")
    with pytest.raises(AttributeError):
        driver.run_with_retry((make_node("a"), make_node("b")), [])
    assert log == [("a", "reset")]


def test_missing_controlled_fails_only_when_a_signal_needs_it(
    driver, sv, monkeypatch, make_node, log
):
    monkeypatch.delattr(sv, "controlled")
    a = make_node("a", reset=(), step=(sv.exit_halt,))
    assert driver.run_with_retry((a,), []) is sv.exit_halt
    b = make_node("b", reset=(sv.continue_ok,))
    with pytest.raises(AttributeError):
        driver.run_with_retry((b,), [])


def test_finalize_results_are_ignored(driver, sv, make_node, log):
    a = make_node("a", step=(sv.exit_ok,), finalize=(sv.control_reset, sv.exit_error))
    b = make_node("b", finalize=(sv.exit_halt,))
    c = make_node("c", finalize=Script(Boom()))  # never called: b's immediate ends the pass
    assert driver.run_with_retry((a, b, c), []) is sv.exit_ok
    assert log[-3:] == [("c", "step"), ("a", "finalize"), ("b", "finalize")]


def test_iterable_nodes_are_iterated_once_per_pass(driver, sv, make_node, log):
    class Nodes:
        def __init__(self, *nodes):
            self.nodes = nodes
            self.iterations = 0

        def __iter__(self):
            self.iterations += 1
            return iter(self.nodes)

    nodes = Nodes(make_node("a", step=Script((), (sv.exit_ok,))), make_node("b"))
    assert driver.run_with_retry(nodes, []) is sv.exit_ok
    assert nodes.iterations == 4  # reset, two steps, finalize
    assert log == [
        ("a", "reset"),
        ("b", "reset"),
        ("a", "step"),
        ("b", "step"),
        ("a", "step"),
        ("b", "step"),
        ("a", "finalize"),
        ("b", "finalize"),
    ]
