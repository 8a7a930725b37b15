"""
The driver's fast paths keep late binding exact.

The native driver serves reads of ``orvane.signal.X`` from a cache that
holds while every dict on the way is unchanged, and decides membership in
exact tuples and lists without calling ``==`` where both types keep
identity equality. Each test here changes one object such a shortcut
depends on, from inside a running pass, and checks that the very next
read sees the change: node ``a`` makes the change at round K, node ``b``
returns a fresh signal ``T`` every round. Before the change ``T`` means
nothing; after it, ``T`` is controlled and the first exit signal, so the
run ends in round K with ``T`` when (and only when) the reads after
``a``'s step see the change.

"""

import builtins
import traceback
import types

import pytest
from support import Sig

import orvane
import orvane.signal

K = 3


class Graph:
    """Nodes a (makes `change` at round K) and b (returns (T,))."""

    def __init__(self, change, result_of_b=None):
        self.T = Sig("T")
        self.change = change
        self.rounds_a = 0
        self.rounds_b = 0
        self.result_of_b = result_of_b or (lambda: (self.T,))
        self.last_round = K + 2  # b fails after it
        graph = self

        class A:
            def reset(self):
                return ()

            def step(self):
                graph.rounds_a += 1
                if graph.rounds_a == K:
                    graph.change(graph.T)
                return ()

            def finalize(self):
                return ()

        class B:
            def reset(self):
                return ()

            def step(self):
                graph.rounds_b += 1
                if graph.rounds_b > graph.last_round:
                    raise AssertionError("the change was not seen")
                return graph.result_of_b()

            def finalize(self):
                return ()

        self.nodes = (A(), B())


def copy_of_vocabulary(name="orvane.signal"):
    module = types.ModuleType(name)
    module.__dict__.update({k: v for k, v in vars(orvane.signal).items() if not k.startswith("__")})
    return module


def collections_with_t(t):
    """`controlled` and `exit` of the vocabulary, with T in both (first in exit)."""
    return frozenset(orvane.signal.controlled | {t}), (t,) + tuple(orvane.signal.exit)


def with_t(namespace, t):
    """Makes T controlled and the first exit signal in `namespace`."""
    namespace.controlled, namespace.exit = collections_with_t(t)


def package_with_t(t):
    """A new package `orvane` whose vocabulary is a copy, with T in it."""
    package = types.ModuleType("orvane")
    package.signal = copy_of_vocabulary()
    with_t(package.signal, t)
    return package


@pytest.fixture
def restore_vocabulary():
    """Whatever a test does to orvane.signal and orvane is undone after it."""
    vocabulary = orvane.signal
    saved = dict(vars(vocabulary))
    vocabulary_class = vocabulary.__class__
    package_class = orvane.__class__
    yield
    orvane.__class__ = package_class
    orvane.signal = vocabulary
    vocabulary.__class__ = vocabulary_class
    vars(vocabulary).clear()
    vars(vocabulary).update(saved)


def change_vocabulary_attributes(driver, monkeypatch):
    def change(t):
        with_t(orvane.signal, t)

    return change


def replace_vocabulary_module(driver, monkeypatch):
    def change(t):
        new = copy_of_vocabulary()
        with_t(new, t)
        orvane.signal = new

    return change


def rebind_global_orvane(driver, monkeypatch):
    def change(t):
        package = package_with_t(t)
        monkeypatch.setattr(driver, "orvane", package)

    return change


def move_global_orvane_to_builtins(driver, monkeypatch):
    def change(t):
        package = package_with_t(t)
        monkeypatch.setattr(builtins, "orvane", package, raising=False)
        monkeypatch.delattr(driver, "orvane")

    return change


def vocabulary_as_plain_object(driver, monkeypatch):
    def change(t):
        new = types.SimpleNamespace(
            **{k: v for k, v in vars(orvane.signal).items() if not k.startswith("__")}
        )
        with_t(new, t)
        orvane.signal = new

    return change


def vocabulary_class_changed(driver, monkeypatch):
    # No dict changes at all: only the module's type, whose properties now
    # answer for the two attributes.
    def change(t):
        controlled, exit_ = collections_with_t(t)

        class Vocabulary(types.ModuleType):
            @property
            def controlled(self):
                return controlled

            @property
            def exit(self):
                return exit_

        orvane.signal.__class__ = Vocabulary

    return change


def package_class_changed(driver, monkeypatch):
    def change(t):
        new = copy_of_vocabulary()
        with_t(new, t)

        class Package(types.ModuleType):
            @property
            def signal(self):
                return new

        orvane.__class__ = Package

    return change


def vocabulary_getattr_fallback(driver, monkeypatch):
    # The attributes leave the module's dict; its __getattr__ answers, with
    # the changed values.
    def change(t):
        controlled, exit_ = collections_with_t(t)
        answers = {"controlled": controlled, "exit": exit_}
        del orvane.signal.controlled
        del orvane.signal.exit

        def __getattr__(name):
            try:
                return answers[name]
            except KeyError:
                raise AttributeError(name) from None

        orvane.signal.__getattr__ = __getattr__

    return change


def mutate_exit_list_in_place(driver, monkeypatch):
    # The cached object stays the same; its contents change.
    monkeypatch.setattr(orvane.signal, "exit", list(orvane.signal.exit))
    monkeypatch.setattr(orvane.signal, "controlled", set(orvane.signal.controlled))

    def change(t):
        orvane.signal.exit.insert(0, t)
        orvane.signal.controlled.add(t)

    return change


def specialized_read_misses_class_change():
    """
    Whether this interpreter's attribute read in Python code, once warmed
    up, keeps reading a module's dict after the module's class changed to
    one whose property answers for the attribute (getattr() sees the
    property). From 3.14 on the specialized read checks only the dict.

    """
    module = types.ModuleType("probe")
    module.x = "dict"

    def read():
        return module.x

    for _ in range(1000):
        read()

    class Probe(types.ModuleType):
        x = property(lambda self: "property")

    module.__class__ = Probe
    return read() != module.x


# A change of a module's class alone leaves its dict as it was: the model,
# Python code, misses it where the interpreter does (when its read of the
# attribute was specialized before the change). The native driver reads
# through the type and must see it on every interpreter.
CLASS_CHANGES = (vocabulary_class_changed, package_class_changed)
MODEL_MISSES_CLASS_CHANGE = pytest.mark.xfail(
    specialized_read_misses_class_change(),
    raises=AssertionError,
    strict=False,
    reason="this interpreter's specialized attribute read misses a change of a module's class",
)


@pytest.mark.parametrize(
    "make_change",
    [
        change_vocabulary_attributes,
        replace_vocabulary_module,
        rebind_global_orvane,
        move_global_orvane_to_builtins,
        vocabulary_as_plain_object,
        vocabulary_class_changed,
        package_class_changed,
        vocabulary_getattr_fallback,
        mutate_exit_list_in_place,
    ],
)
def test_vocabulary_change_is_seen_at_the_next_read(
    request, driver, monkeypatch, restore_vocabulary, make_change
):
    if driver.__name__ == "orvane.proc.roundrun_model" and make_change in CLASS_CHANGES:
        request.applymarker(MODEL_MISSES_CLASS_CHANGE)
    graph = Graph(make_change(driver, monkeypatch))
    # Warm up whatever the driver keeps between reads.
    assert (
        driver.run_with_retry(
            Graph(lambda t: None).nodes[:1]
            + (
                types.SimpleNamespace(
                    reset=lambda: (), step=lambda: (orvane.signal.exit_ok,), finalize=lambda: ()
                ),
            ),
            [],
        )
        is orvane.signal.exit_ok
    )
    assert driver.run_with_retry(graph.nodes, []) is graph.T
    assert (graph.rounds_a, graph.rounds_b) == (K, K)


def rebind_builtins_orvane(driver, monkeypatch, package):
    builtins.orvane = package


def bind_global_orvane(driver, monkeypatch, package):
    monkeypatch.setattr(driver, "orvane", package, raising=False)


@pytest.mark.parametrize(
    "bind",
    [
        # A change of the builtins binding is seen at once.
        pytest.param(rebind_builtins_orvane, id="builtins rebound"),
        # A global bound mid-run shadows the builtins at once.
        pytest.param(bind_global_orvane, id="global shadows builtins"),
    ],
)
def test_orvane_from_the_builtins_changed_mid_run(driver, monkeypatch, restore_vocabulary, bind):
    # The global comes from the builtins from the start.
    monkeypatch.setattr(builtins, "orvane", orvane, raising=False)
    monkeypatch.delattr(driver, "orvane")

    def change(t):
        bind(driver, monkeypatch, package_with_t(t))

    graph = Graph(change)
    assert driver.run_with_retry(graph.nodes, []) is graph.T
    assert graph.rounds_b == K


@pytest.mark.parametrize("what", ["global", "package attribute", "vocabulary attribute"])
def test_deletion_mid_pass_fails_at_the_next_read(driver, monkeypatch, restore_vocabulary, what):
    def change(t):
        if what == "global":
            monkeypatch.delattr(driver, "orvane")
        elif what == "package attribute":
            del orvane.signal
        else:
            del orvane.signal.immediate

    graph = Graph(change)
    expected = NameError if what == "global" else AttributeError
    with pytest.raises(expected):
        driver.run_with_retry(graph.nodes, [])
    # The immediate check right after a's step already failed: b never ran
    # in round K.
    assert (graph.rounds_a, graph.rounds_b) == (K, K - 1)


def test_package_getattr_that_rebinds_the_global(driver, monkeypatch, restore_vocabulary):
    # The new package answers `signal` through its __getattr__, which binds
    # the attribute in its own dict and at once rebinds the driver's global
    # to yet another package: every dict holds what it should once the read
    # is over, but the global no longer names the package that was read.
    # The read after it must go to the final package, whose `immediate`
    # cuts b's pass in the same round.
    def change(t):
        final = types.ModuleType("orvane")
        final.signal = copy_of_vocabulary()
        final.signal.immediate = (t,) + tuple(orvane.signal.immediate)
        final.signal.exit = (t,) + tuple(orvane.signal.exit)
        passing = types.ModuleType("orvane")

        def __getattr__(name):
            if name != "signal":
                raise AttributeError(name)
            passing.signal = orvane.signal
            driver.orvane = final
            return orvane.signal

        passing.__getattr__ = __getattr__
        monkeypatch.setattr(driver, "orvane", passing)

    graph = Graph(change)
    assert driver.run_with_retry(graph.nodes, []) is graph.T
    assert graph.rounds_b == K


def test_immediate_rebound_cuts_the_same_pass(driver, monkeypatch, restore_vocabulary):
    def change(t):
        orvane.signal.immediate = (t,) + tuple(orvane.signal.immediate)
        orvane.signal.exit = (t,) + tuple(orvane.signal.exit)

    graph = Graph(change)
    assert driver.run_with_retry(graph.nodes, []) is graph.T
    assert graph.rounds_b == K


class TestIdentityEquality:
    """Membership decided without == holds only while no __eq__ exists."""

    def test_eq_added_to_the_class_mid_run(self, driver, monkeypatch, restore_vocabulary):
        # E is the first exit signal from the start; b returns C, another
        # instance of the same class, which is controlled. Once Sig gains an
        # __eq__ that makes every pair equal, `E in (C,)` holds.
        class Plain:
            pass

        exit_signal, returned = Plain(), Plain()
        monkeypatch.setattr(orvane.signal, "exit", (exit_signal,) + tuple(orvane.signal.exit))
        monkeypatch.setattr(
            orvane.signal, "controlled", frozenset(orvane.signal.controlled | {returned})
        )

        def change(t):
            Plain.__eq__ = lambda self, other: isinstance(other, Plain)
            Plain.__hash__ = object.__hash__

        graph = Graph(change, result_of_b=lambda: (returned,))
        assert driver.run_with_retry(graph.nodes, []) is exit_signal
        assert graph.rounds_b == K

    def test_eq_on_one_side_only_is_called(self, driver, monkeypatch):
        calls = []

        class Loud:
            def __eq__(self, other):
                calls.append(other)
                return False

            __hash__ = object.__hash__

        loud = Loud()
        assert driver._has_reset_signal((loud, loud)) is False
        assert calls == [orvane.signal.control_reset] * 2

    def test_list_emptied_by_eq_ends_the_search(self, driver):
        searched = []

        class Clears:
            def __eq__(self, other):
                searched.clear()
                return False

            __hash__ = object.__hash__

        searched.extend([Clears(), orvane.signal.control_pause])
        assert driver._has_pause_signal(searched) is False
        assert searched == []

    @pytest.mark.parametrize("container", [tuple, list])
    def test_subclass_containers_use_their_own_contains(self, driver, container):
        class Everything(container):
            def __contains__(self, item):
                return True

        assert driver._has_reset_signal(Everything()) is True
        assert driver._get_exit_signal(Everything()) is orvane.signal.exit[0]


class TestRoundShortcuts:
    """
    The driver calls its own predicates' bodies directly while the globals
    hold them, answers `sig in controlled` for plain signals from what it
    learnt in earlier rounds, and answers the round's exit and reset tests
    from what the pass learnt. Each test changes what one of these depends
    on from inside a running pass; ``after`` makes the change after node b
    returned its signal in that same pass (the nodes run as b, a).

    """

    @staticmethod
    def graph(change, result_of_b, after=False):
        graph = Graph(change, result_of_b=result_of_b)
        if after:
            graph.nodes = graph.nodes[::-1]
        return graph

    @pytest.mark.parametrize("after", [False, True], ids=["before", "after"])
    def test_signal_class_gains_eq_mid_pass(self, driver, monkeypatch, restore_vocabulary, after):
        # R is controlled from the start and nothing else. Once its class
        # makes it equal to exit_ok (keeping object's hash), `exit_ok in
        # (R,)` holds: the round that made the change is the last.
        class Plain:
            pass

        returned = Plain()
        monkeypatch.setattr(
            orvane.signal, "controlled", frozenset(orvane.signal.controlled | {returned})
        )

        def change(t):
            Plain.__eq__ = lambda self, other: other is orvane.signal.exit_ok or self is other
            Plain.__hash__ = object.__hash__

        graph = self.graph(change, lambda: (returned,), after)
        assert driver.run_with_retry(graph.nodes, []) is orvane.signal.exit_ok
        assert (graph.rounds_a, graph.rounds_b) == (K, K)

    @pytest.mark.parametrize("after", [False, True], ids=["before", "after"])
    def test_controlled_replaced_mid_pass(self, driver, monkeypatch, restore_vocabulary, after):
        # T is the first exit signal from the start but not controlled
        # (dropped) until `controlled` is replaced by a frozenset with T.
        # b returns continue_ok first: its look-up reads the new frozenset,
        # so T's is a read of the same binding made right after.
        graph = self.graph(None, lambda: (orvane.signal.continue_ok, graph.T), after)
        monkeypatch.setattr(orvane.signal, "exit", (graph.T,) + tuple(orvane.signal.exit))

        def change(t):
            orvane.signal.controlled = frozenset(orvane.signal.controlled | {t})

        graph.change = change
        assert driver.run_with_retry(graph.nodes, []) is graph.T
        # A change after b's step is seen from the next round's signals on.
        assert graph.rounds_b == K + after

    def test_controlled_member_sharing_the_hash_is_compared(
        self, driver, monkeypatch, restore_vocabulary
    ):
        # C is controlled and hashes like T; from round K on it says it
        # equals T, so `T in controlled` holds though T is no member.
        graph = Graph(None)
        t = graph.T
        equal = []

        class Collides:
            def __hash__(self):
                return object.__hash__(t)

            def __eq__(self, other):
                return bool(equal) and other is t

        monkeypatch.setattr(orvane.signal, "exit", (t,) + tuple(orvane.signal.exit))
        monkeypatch.setattr(
            orvane.signal, "controlled", frozenset(orvane.signal.controlled | {Collides()})
        )
        graph.change = lambda t: equal.append(True)
        assert driver.run_with_retry(graph.nodes, []) is t
        assert graph.rounds_b == K

    @pytest.mark.parametrize(
        "after, reread",
        [(False, False), (True, False), (True, True)],
        ids=["before", "after", "after, read again"],
    )
    def test_exit_rebound_mid_pass(self, driver, monkeypatch, restore_vocabulary, after, reread):
        # T is controlled from the start; it becomes an exit signal in
        # round K, before or after b returned it in that round. With
        # `reread`, a then reads the new vocabulary through the driver's
        # own predicates, so that the round's tests find it read already.
        graph = self.graph(None, None, after)
        monkeypatch.setattr(
            orvane.signal, "controlled", frozenset(orvane.signal.controlled | {graph.T})
        )

        def change(t):
            orvane.signal.exit = (t,) + tuple(orvane.signal.exit)
            if reread:
                assert not driver._has_exit_signal(()) and not driver._has_reset_signal(())

        graph.change = change
        assert driver.run_with_retry(graph.nodes, []) is graph.T
        assert graph.rounds_b == K

    def test_predicate_rebound_to_another_of_the_modules_functions(self, driver, monkeypatch):
        # From round K, the exit test is the module's own reset test, and b
        # returns control_reset: the exit test holds, and no exit signal
        # is there to pick.
        def change(t):
            monkeypatch.setattr(driver, "_has_exit_signal", driver._has_reset_signal)

        sv = orvane.signal
        graph = Graph(
            change,
            result_of_b=lambda: (sv.control_reset,) if graph.rounds_b >= K else (sv.continue_ok,),
        )
        assert driver.run_with_retry(graph.nodes, []) is orvane.signal.exit_ex_controlled
        assert graph.rounds_b == K

    @pytest.mark.parametrize(
        "name, calls", [("_has_exit_signal", 4), ("_has_reset_signal", 3), ("_has_pause_signal", 3)]
    )
    def test_predicate_moved_to_the_builtins_mid_pass(self, driver, monkeypatch, name, calls):
        # The driver's own binding goes in round K; the builtins' one is
        # called at every later test, until b's exit_ok ends round K+3
        # (the rounds after K+1 find every read of the driver's cached).
        # It hands the call on to the function that was bound before, so
        # that the vocabulary reads the driver's shortcuts need are made.
        called = []
        original = getattr(driver, name)

        def predicate(sigs):
            called.append(name)
            return original(sigs)

        def change(t):
            monkeypatch.delattr(driver, name)
            monkeypatch.setattr(builtins, name, predicate, raising=False)

        graph = Graph(
            change,
            result_of_b=lambda: (
                (orvane.signal.exit_ok,)
                if graph.rounds_b == K + 3
                else (orvane.signal.continue_ok,)
            ),
        )
        graph.last_round = K + 3
        assert driver.run_with_retry(graph.nodes, []) is orvane.signal.exit_ok
        assert called == [name] * calls

    def test_error_in_a_directly_called_predicate_has_its_traceback_entry(
        self, driver, restore_vocabulary
    ):
        def change(t):
            del orvane.signal.exit

        graph = Graph(change, result_of_b=lambda: (orvane.signal.continue_ok,))
        with pytest.raises(AttributeError) as info:
            driver.run_with_retry(graph.nodes, [])
        names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
        assert names[-2:] == ["run_with_retry", "_has_exit_signal"]


def lose_hash(sig):
    del type(sig).__hash__


def give_plain_class(sig):
    class Plain:
        pass

    sig.__class__ = Plain


def found_under_address_hash(sig, container):
    """Whether `sig in container` is true once `sig` hashes by its address."""
    cls = type(sig)
    saved = cls.__dict__["__hash__"]
    cls.__hash__ = object.__hash__
    try:
        return sig in container
    finally:
        cls.__hash__ = saved


class TestHashChangedAfterTheSetWasBuilt:
    """
    A signal put into `controlled` under one hash and looked up under
    another is no member, as Python's own `sig in controlled` finds: the
    frozenset keeps the hash each member had when it was built, and a
    signal whose class lost its __hash__ (or that was given another class)
    now hashes by its address. Node b returns the signal every round and
    exit_ok with it from K rounds after the change on; the change also
    makes the signal the first exit signal, so a controlled one ends the
    run in the round of the change.

    """

    @pytest.mark.parametrize(
        "change, stored_hash, member",
        [
            (lose_hash, lambda sig: 12345, False),
            (give_plain_class, lambda sig: 12345, False),
            (lose_hash, object.__hash__, True),
            (give_plain_class, object.__hash__, True),
        ],
        ids=["class lost __hash__", "class reassigned", "lost, same hash", "reassigned, same hash"],
    )
    @pytest.mark.parametrize("result", [tuple, list])
    @pytest.mark.parametrize("changed_at", [0, K], ids=["before the run", "mid-run"])
    def test_membership_is_the_interpreters(
        self,
        driver,
        monkeypatch,
        restore_vocabulary,
        change,
        stored_hash,
        member,
        result,
        changed_at,
    ):
        class Hashed:
            def __hash__(self):
                return stored_hash(self)

        # A set compares identity before hashes, so a look-up under the new
        # hash that happens to probe the signal's own slot finds it: take a
        # signal whose look-up gives the answer this case is about.
        for _ in range(100):
            sig = Hashed()
            controlled = frozenset(orvane.signal.controlled | {sig})
            if found_under_address_hash(sig, controlled) is member:
                break
        monkeypatch.setattr(orvane.signal, "controlled", controlled)

        def make_change():
            change(sig)
            assert (sig in orvane.signal.controlled) is member
            orvane.signal.exit = (sig,) + tuple(orvane.signal.exit)

        rounds = []

        class A:
            def reset(self):
                return ()

            def step(self):
                rounds.append(None)
                if len(rounds) == changed_at:
                    make_change()
                return ()

            def finalize(self):
                return ()

        class B:
            def reset(self):
                return ()

            def step(self):
                if len(rounds) > changed_at + K:
                    raise AssertionError("the run went on past exit_ok")
                if len(rounds) == changed_at + K:
                    return result((sig, orvane.signal.exit_ok))
                return result((sig,))

            def finalize(self):
                return ()

        if changed_at == 0:
            make_change()
        got = driver.run_with_retry((A(), B()), [])
        if member:
            assert got is sig
            assert len(rounds) == max(changed_at, 1)
        else:
            assert got is orvane.signal.exit_ok
            assert len(rounds) == changed_at + K
