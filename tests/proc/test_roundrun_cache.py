"""
The vocabulary cache and the membership shortcut answer exactly as the
long reads do.

The native driver serves ``orvane.signal.X`` from a cache while the dicts
on the way are provably unchanged. These tests change the answer of a
read without an ordinary rebinding (a key whose ``__eq__`` changes its
mind, a dict watcher that reads while a change is under way, watcher ids
used up), or check what the cache keeps alive, and compare the driver
with what Python itself reads. Most run against the model as well, which
reads through Python and so states the expected answer.

"""

import gc
import subprocess
import sys
import textwrap
import weakref

import pytest
from support import Sig

import orvane
import orvane.signal


@pytest.fixture
def namespaces():
    """Every change to the driver's, the package's and the vocabulary's
    namespace is undone after the test."""
    spaces = [vars(orvane), vars(orvane.signal)]
    driver_modules = [
        sys.modules[name]
        for name in ("orvane.proc.roundrun", "orvane.proc.roundrun_model")
        if name in sys.modules
    ]
    spaces += [vars(m) for m in driver_modules]
    saved = [dict(space) for space in spaces]
    yield
    for space, items in zip(spaces, saved, strict=True):
        space.clear()
        space.update(items)


class Collider:
    """
    A key that is not a str but hashes like `name`. Its __eq__ counts its
    calls and answers what `answer(calls)` says (True makes it the key that
    a look-up of `name` finds).

    """

    def __init__(self, name, answer):
        self.hash = hash(name)
        self.answer = answer
        self.calls = 0

    def __hash__(self):
        return self.hash

    def __eq__(self, other):
        self.calls += 1
        return self.answer(self.calls)


def put_before(namespace, name, collider, value):
    """Binds `collider` so that a look-up of `name` meets it first."""
    # Binding `name` again compares it with the collider, once or more
    # (how often depends on the string hash of the run): those comparisons
    # answer False and are not counted.
    answer, collider.answer = collider.answer, lambda calls: False
    bound = namespace.pop(name)
    namespace[collider] = value
    namespace[name] = bound
    collider.answer = answer
    collider.calls = 0


def with_t_first(t):
    """The vocabulary's exit collection with `t` first."""
    return (t,) + tuple(orvane.signal.exit)


def package_with_t_first(t):
    import types

    package = types.ModuleType("orvane")
    vocabulary = types.ModuleType("orvane.signal")
    vocabulary.__dict__.update(
        {k: v for k, v in vars(orvane.signal).items() if not k.startswith("__")}
    )
    vocabulary.exit = with_t_first(t)
    package.signal = vocabulary
    return package


# Where a look-up can meet a colliding key: the vocabulary's namespace (its
# `exit`), the package's (`signal`) and the driver's own (`orvane`). Each
# row gives the namespace, the name, and the value that makes T the first
# exit signal once the collider answers True.
def _vocabulary_exit(driver, t):
    return vars(orvane.signal), "exit", with_t_first(t)


def _package_signal(driver, t):
    return vars(orvane), "signal", package_with_t_first(t).signal


def _driver_orvane(driver, t):
    return vars(driver), "orvane", package_with_t_first(t)


COLLISIONS = [
    pytest.param(_vocabulary_exit, id="vocabulary exit"),
    pytest.param(_package_signal, id="package signal"),
    pytest.param(_driver_orvane, id="driver orvane"),
]


@pytest.mark.parametrize("where", COLLISIONS)
@pytest.mark.parametrize("raised", [KeyboardInterrupt, ValueError])
def test_an_exception_inside_a_look_up_propagates(driver, namespaces, where, raised):
    # The second comparison raises: whichever read of the driver makes it,
    # the exception reaches the caller, as it does for Python's own read.
    t = Sig("T")
    namespace, name, value = where(driver, t)

    def answer(calls):
        if calls == 2:
            raise raised("from __eq__")
        return False

    collider = Collider(name, answer)
    put_before(namespace, name, collider, value)
    with pytest.raises(raised, match="from __eq__"):
        for _ in range(4):
            driver._get_exit_signal((t,))
    assert collider.calls == 2


@pytest.mark.parametrize("where", COLLISIONS)
def test_a_look_up_whose_answer_changes_is_read_afresh(driver, namespaces, where):
    # No dict changes: the colliding key's __eq__ starts answering True, so
    # the look-up of the name finds the collider's value from then on.
    if (
        where is _driver_orvane
        and driver.__name__.endswith("_model")
        and sys.version_info < (3, 11)
    ):
        # 3.10 keeps a global's value by the dict's version tag once a
        # function has run some thousand times: the model's read of its
        # global orvane, warmed by any test that ran before in the same
        # process, goes on giving the old answer, as Python code does there.
        pytest.skip("3.10 keeps a warm function's global reads by the dict's version tag")
    t = Sig("T")
    namespace, name, value = where(driver, t)
    equal = []
    collider = Collider(name, lambda calls: bool(equal))
    put_before(namespace, name, collider, value)
    for _ in range(3):
        assert driver._get_exit_signal((t,)) is orvane.signal.exit_ex_controlled
    equal.append(True)
    assert driver._get_exit_signal((t,)) is t
    assert driver._has_exit_signal((t,)) is True


def test_a_rebound_collection_is_not_kept_alive(driver, namespaces):
    # Nothing the driver read outlives the binding that held it: the old
    # collection goes (its __del__ and weak-reference callbacks run) as soon
    # as the vocabulary lets go of it.
    gone = []

    class Exits(list):
        def __del__(self):
            gone.append("del")

    orvane.signal.exit = Exits(orvane.signal.exit)
    for _ in range(3):
        assert driver._get_exit_signal((orvane.signal.exit_ok,)) is orvane.signal.exit_ok
    ref = weakref.ref(orvane.signal.exit, lambda r: gone.append("weakref"))
    orvane.signal.exit = tuple(orvane.signal.exit)
    assert sorted(gone) == ["del", "weakref"]
    gc.collect()
    assert ref() is None
    assert driver._get_exit_signal((orvane.signal.exit_ok,)) is orvane.signal.exit_ok


@pytest.mark.parametrize("container", [list, tuple])
def test_membership_judged_again_after_a_comparison_ran_code(driver, namespaces, container):
    # The first element's __eq__ gives the exit signal's class an __eq__
    # that answers True: Python then tries the reflected comparison with the
    # second element (a plain object), and finds the exit signal there.
    class Plain:
        pass

    exit_signal = Plain()

    class Mutator:
        def __eq__(self, other):
            Plain.__eq__ = lambda self, other: True
            Plain.__hash__ = object.__hash__
            return False

        __hash__ = object.__hash__

    orvane.signal.exit = (exit_signal,)
    expected = exit_signal in container([Mutator(), object()])
    del Plain.__eq__, Plain.__hash__
    assert expected is True
    assert driver._has_exit_signal(container([Mutator(), object()])) is True


# ---------------------------------------------------------------------------
# Dict watchers (3.12 and later)

needs_watchers = pytest.mark.skipif(sys.version_info < (3, 12), reason="no dict watchers")

WATCHER_PRELUDE = """
import ctypes
api = ctypes.pythonapi
Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p)
api.PyDict_AddWatcher.argtypes = [Callback]
api.PyDict_AddWatcher.restype = ctypes.c_int
api.PyDict_ClearWatcher.argtypes = [ctypes.c_int]
api.PyDict_ClearWatcher.restype = ctypes.c_int
api.PyDict_Watch.argtypes = [ctypes.c_int, ctypes.py_object]
api.PyDict_Watch.restype = ctypes.c_int
api.PyDict_Unwatch.argtypes = [ctypes.c_int, ctypes.py_object]
api.PyDict_Unwatch.restype = ctypes.c_int
"""


@needs_watchers
def test_a_watcher_that_reads_while_a_change_is_under_way(native, namespaces):
    # A dict watcher runs before the change it reports. Another watcher,
    # added after the driver's first read, reads through the driver from its
    # callback: the read after the change must still see the new value.
    api = {}
    exec(WATCHER_PRELUDE, api)
    t = Sig("T")
    assert native._get_exit_signal((t,)) is orvane.signal.exit_ex_controlled
    seen = []

    @api["Callback"]
    def callback(event, dict_, key, value):
        seen.append(native._get_exit_signal((t,)))
        return 0

    capi = api["api"]
    watcher = capi.PyDict_AddWatcher(callback)
    try:
        capi.PyDict_Watch(watcher, vars(orvane.signal))
        orvane.signal.exit = with_t_first(t)
        assert seen == [orvane.signal.exit_ex_controlled]
        assert native._get_exit_signal((t,)) is t
        orvane.signal.exit = tuple(orvane.signal.exit[1:])
        assert native._get_exit_signal((t,)) is orvane.signal.exit_ex_controlled
    finally:
        capi.PyDict_Unwatch(watcher, vars(orvane.signal))
        capi.PyDict_ClearWatcher(watcher)


@needs_watchers
def test_used_up_watcher_ids_are_tried_once():
    # With every watcher id taken, the driver reads the long way, correctly,
    # and does not try to register again at every read: an id freed later
    # is still free afterwards.
    code = WATCHER_PRELUDE + textwrap.dedent("""
        import orvane.signal as sv
        from orvane.proc.roundrun import run_with_retry

        @Callback
        def callback(event, dict_, key, value):
            return 0

        taken = []
        while True:
            try:
                taken.append(api.PyDict_AddWatcher(callback))
            except RuntimeError:  # no more dict watcher ids
                break

        class Node:
            def __init__(self, rounds):
                self.rounds = rounds
            def reset(self):
                self.left = self.rounds
                return ()
            def step(self):
                self.left -= 1
                return (sv.exit_ok,) if self.left == 0 else (sv.continue_ok,)
            def finalize(self):
                return ()

        graph = tuple(Node(50) for _ in range(10))
        assert run_with_retry(graph, []) is sv.exit_ok
        api.PyDict_ClearWatcher(taken.pop())
        assert run_with_retry(graph, []) is sv.exit_ok
        taken.append(api.PyDict_AddWatcher(callback))
        print("ok")
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr
