"""The four signal predicates, on the model and on the native module."""

import builtins
import types

import pytest
from support import Boom, EqualTo, Sentinel

# A driver that wrongly reaches a real signal wait would block there, out of
# reach of a timer signal; a watchdog thread can still end the run.
pytestmark = pytest.mark.timeout(60, method="thread")


A, B, C = Sentinel("A"), Sentinel("B"), Sentinel("C")


class Probe:
    """A container that logs what it is asked for and holds `held`."""

    def __init__(self, held=(), answer=None):
        self.held = list(held)
        self.asked = []
        self.answer = answer

    def __contains__(self, item):
        self.asked.append(item)
        if self.answer is not None:
            return self.answer
        return item in self.held


def test_empty_collections(driver, sv):
    assert driver._has_pause_signal([]) is False
    assert driver._has_reset_signal(()) is False
    assert driver._has_exit_signal([]) is False
    assert driver._get_exit_signal([]) is sv.exit_ex_controlled


@pytest.mark.parametrize(
    "name, held, expected",
    [
        ("_has_pause_signal", lambda sv: [7, sv.control_pause], True),
        ("_has_pause_signal", lambda sv: [sv.control_step, sv.exit_ok], False),
        ("_has_reset_signal", lambda sv: (sv.exit_ok, sv.control_reset), True),
        ("_has_reset_signal", lambda sv: {sv.exit_ok, sv.continue_ok}, False),
        ("_has_exit_signal", lambda sv: frozenset({sv.continue_ok, sv.exit_ok}), True),
        ("_has_exit_signal", lambda sv: [sv.control_reset, sv.exit_ex_immediate], False),
    ],
)
def test_truth_results_are_the_bool_singletons(driver, sv, name, held, expected):
    assert getattr(driver, name)(held(sv)) is expected


@pytest.mark.parametrize(
    "name, attr",
    [
        ("_has_pause_signal", "control_pause"),
        ("_has_reset_signal", "control_reset"),
    ],
)
def test_truthy_containment_answer_becomes_true(driver, sv, name, attr):
    # Python's `in` turns whatever __contains__ answers into a bool.
    probe = Probe(answer=[1])
    assert getattr(driver, name)(probe) is True
    assert probe.asked == [getattr(sv, attr)]


def test_exit_priority_is_the_order_of_exit(driver, sv, monkeypatch):
    monkeypatch.setattr(sv, "exit", (A, B))
    assert driver._get_exit_signal((B, A)) is A
    assert driver._has_exit_signal((B, A)) is True
    assert driver._get_exit_signal([C, B]) is B


def test_get_returns_the_member_of_exit_not_the_equal_element(driver, sv, monkeypatch):
    monkeypatch.setattr(sv, "exit", (A, B))
    twin = EqualTo(A)
    assert driver._get_exit_signal([twin]) is A
    assert driver._has_exit_signal([twin]) is True


def test_walk_stops_at_the_first_member_found(driver, sv, monkeypatch):
    monkeypatch.setattr(sv, "exit", (A, B, C))
    probe = Probe(held=[B, C])
    assert driver._has_exit_signal(probe) is True
    assert probe.asked == [A, B]
    probe = Probe(held=[B, C])
    assert driver._get_exit_signal(probe) is B
    assert probe.asked == [A, B]


def test_empty_exit_examines_nothing(driver, sv, monkeypatch):
    monkeypatch.setattr(sv, "exit", ())
    assert driver._has_exit_signal(None) is False
    assert driver._get_exit_signal(None) is sv.exit_ex_controlled


def test_one_shot_iterator_is_consumed_by_membership(driver, sv, monkeypatch):
    monkeypatch.setattr(sv, "exit", (A, B))
    # Looking for A eats the iterator, so B is not found any more.
    assert driver._has_exit_signal(iter([B])) is False
    assert driver._get_exit_signal(iter([B])) is sv.exit_ex_controlled
    assert driver._get_exit_signal(iter([A])) is A


def test_exit_is_walked_as_a_for_loop_does(driver, sv, monkeypatch):
    # A list is walked by index: a member added during the walk is seen.
    exits = [A]
    monkeypatch.setattr(sv, "exit", exits)

    class Grows:
        def __contains__(self, item):
            if item is A:
                exits.append(B)
            return item is B

    assert driver._get_exit_signal(Grows()) is B
    # Any other iterable through its iterator: a one-shot one is used up.
    monkeypatch.setattr(sv, "exit", iter([A, B]))
    assert driver._has_exit_signal([B]) is True
    assert driver._has_exit_signal([B]) is False
    assert driver._get_exit_signal([A, B]) is sv.exit_ex_controlled


def test_exit_ex_controlled_is_read_after_the_walk(driver, sv, monkeypatch):
    monkeypatch.setattr(sv, "exit", (A,))
    monkeypatch.delattr(sv, "exit_ex_controlled")
    assert driver._get_exit_signal([A]) is A
    with pytest.raises(AttributeError):
        driver._get_exit_signal([B])
    # Need not be a member of exit, and is read at the moment.
    monkeypatch.setattr(sv, "exit_ex_controlled", C, raising=False)
    assert driver._get_exit_signal([B]) is C


def test_keywords_are_the_parameter_names(driver, sv):
    assert driver._has_exit_signal(iter_sig=[sv.exit_ok]) is True
    assert driver._get_exit_signal(iter_sig=[sv.exit_ok]) is sv.exit_ok
    assert driver._has_reset_signal(iter_sig=[sv.control_reset]) is True
    assert driver._has_pause_signal(list_signal=[sv.control_pause]) is True
    with pytest.raises(TypeError):
        driver._has_pause_signal(iter_sig=[sv.control_pause])
    with pytest.raises(TypeError):
        driver._has_pause_signal()


@pytest.mark.parametrize(
    "name, attr",
    [
        ("_has_reset_signal", "control_reset"),
        ("_has_pause_signal", "control_pause"),
    ],
)
def test_vocabulary_change_is_seen_by_the_next_call(driver, sv, monkeypatch, name, attr):
    fn = getattr(driver, name)
    old = getattr(sv, attr)
    assert fn([A]) is False
    monkeypatch.setattr(sv, attr, A)
    assert fn([A]) is True
    assert fn([old]) is False


def test_rebound_orvane_global_is_seen_by_the_next_call(driver, sv, monkeypatch):
    fake_sv = types.SimpleNamespace(
        control_pause=A, control_reset=B, exit=(C,), exit_ex_controlled=A
    )
    monkeypatch.setattr(driver, "orvane", types.SimpleNamespace(signal=fake_sv))
    assert driver._has_pause_signal([A]) is True
    assert driver._has_reset_signal([B]) is True
    assert driver._has_exit_signal([C]) is True
    assert driver._get_exit_signal([C]) is C
    assert driver._get_exit_signal([sv.exit_ok]) is A


ALL = ["_has_pause_signal", "_has_reset_signal", "_has_exit_signal", "_get_exit_signal"]


@pytest.mark.parametrize("name", ALL)
def test_missing_orvane_global_raises_name_error(driver, monkeypatch, name):
    monkeypatch.delattr(driver, "orvane")
    with pytest.raises(NameError):
        getattr(driver, name)([])


@pytest.mark.parametrize("name", ALL)
def test_orvane_global_falls_back_to_the_builtins(driver, sv, monkeypatch, name):
    fake_sv = types.SimpleNamespace(
        control_pause=A, control_reset=A, exit=(A,), exit_ex_controlled=B
    )
    monkeypatch.delattr(driver, "orvane")
    monkeypatch.setattr(builtins, "orvane", types.SimpleNamespace(signal=fake_sv), raising=False)
    assert getattr(driver, name)([A]) in (True, A)


@pytest.mark.parametrize(
    "name, attr",
    [
        ("_has_pause_signal", "control_pause"),
        ("_has_reset_signal", "control_reset"),
        ("_has_exit_signal", "exit"),
        ("_get_exit_signal", "exit"),
    ],
)
def test_vocabulary_is_read_before_the_argument(driver, sv, monkeypatch, name, attr):
    fn = getattr(driver, name)
    with pytest.raises(TypeError):
        fn(None)
    monkeypatch.delattr(sv, attr)
    # None would fail the membership test; the missing attribute comes first.
    with pytest.raises(AttributeError):
        fn(None)
    monkeypatch.delattr(driver.orvane, "signal")
    with pytest.raises(AttributeError):
        fn(None)


@pytest.mark.parametrize("name", ALL)
def test_exception_from_membership_propagates_unchanged(driver, name):
    error = Boom()

    class Bad:
        def __contains__(self, item):
            raise error

    with pytest.raises(Boom) as info:
        getattr(driver, name)(Bad())
    assert info.value is error


def test_exception_from_the_walk_over_exit_propagates_unchanged(driver, sv, monkeypatch):
    error = Boom()

    def members():
        yield A
        raise error

    monkeypatch.setattr(sv, "exit", types.SimpleNamespace(__iter__=None))
    with pytest.raises(TypeError):
        driver._has_exit_signal([A])
    for name in ("_has_exit_signal", "_get_exit_signal"):
        monkeypatch.setattr(sv, "exit", members())
        with pytest.raises(Boom) as info:
            getattr(driver, name)([B])
        assert info.value is error


def test_predicates_only_read_their_argument(driver, sv):
    held = [sv.control_pause, sv.control_reset, sv.exit_ok]
    for name in ALL:
        getattr(driver, name)(held)
    assert held == [sv.control_pause, sv.control_reset, sv.exit_ok]
