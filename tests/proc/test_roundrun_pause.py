"""
The pause loop, reached through the driver: first with a scripted
stand-in for signal.sigwait (the driver reads its global ``signal`` at
every wait), then with real OS signals, blocked in this thread and made
pending before the driver waits for them.

"""

import signal
import threading

import pytest
from support import RT_PAUSE, RT_STEP, Boom, Exhausted, FakeWait, Script, raise_here

# A driver that wrongly reaches a real signal wait would block there, out of
# reach of a timer signal; a watchdog thread can still end the run.
pytestmark = pytest.mark.timeout(60, method="thread")


# -- scripted waits ----------------------------------------------------------


def test_trace_of_a_pause_with_a_step_and_a_release(driver, sv, make_node, record, log, fake_wait):
    record()
    cp, cs = sv.control_pause, sv.control_step
    signals = [cp]
    entered = []

    def first_wait():
        entered.append(list(signals))
        return 9999

    fake_wait.script = [first_wait, cs, float(cp)]  # neither, step, pause (by ==)
    a = make_node("a", step=Script((sv.continue_ok, "foreign"), (sv.exit_ok,)))
    co, eo = (sv.continue_ok,), (sv.exit_ok,)
    assert driver.run_with_retry((a,), signals) is sv.exit_ok
    assert entered == [[]]  # emptied before the pause
    assert log == [
        ("a", "reset"),
        ("exit?=", ()),
        ("reset?", ()),
        ("pause?", [cp]),
        ("wait", [cp, cs]),  # 9999: wait again
        ("wait", [cp, cs]),
        ("a", "step"),  # one step pass
        ("exit?", co),
        ("reset?", co),  # neither: stay paused
        ("wait", [cp, cs]),  # released
        ("exit?", co),
        ("reset?", co),  # the driver tests the release
        ("a", "step"),
        ("exit?", eo),
        ("a", "finalize"),
        ("get", eo),
    ]
    # Each wait gets a new two-element list.
    assert all(type(s) is list for s in fake_wait.sets)
    assert len({id(s) for s in fake_wait.sets}) == 3


def test_release_is_a_new_tuple_of_continue_ok(
    driver, sv, make_node, record, log, fake_wait, monkeypatch
):
    record("_has_exit_signal")
    marker = object()
    monkeypatch.setattr(sv, "continue_ok", marker)
    fake_wait.script = [sv.control_pause]
    a = make_node("a", step=(sv.exit_ok,))
    driver.run_with_retry((a,), [sv.control_pause])
    released = [entry[1] for entry in log if entry[0] == "exit?"][0]
    assert type(released) is tuple
    assert len(released) == 1 and released[0] is marker


def test_wait_set_is_read_afresh_at_every_wait(driver, sv, make_node, log, fake_wait, monkeypatch):
    cp, cs = sv.control_pause, sv.control_step

    def change():
        monkeypatch.setattr(sv, "control_step", 40)
        monkeypatch.setattr(sv, "control_pause", 41)
        return ()

    # The pause signal compared after the wait is the one read then.
    fake_wait.script = [cs, cp, 40, 41]
    a = make_node("a", step=Script(change, (), (sv.exit_ok,)))
    assert driver.run_with_retry((a,), [cp]) is sv.exit_ok
    waits = [entry[1] for entry in log if entry[0] == "wait"]
    assert waits == [[cp, cs], [41, 40], [41, 40], [41, 40]]
    assert a.ops["step"].calls == 3


def test_signal_global_is_looked_up_at_every_wait(
    driver, sv, make_node, log, fake_wait, monkeypatch
):
    other = FakeWait([])
    other.script = [sv.control_pause]

    def swap():
        monkeypatch.setattr(driver, "signal", other)
        return ()

    fake_wait.script = [sv.control_step]
    a = make_node("a", step=Script(swap, (sv.exit_ok,)))
    assert driver.run_with_retry((a,), [sv.control_pause]) is sv.exit_ok
    assert len(fake_wait.sets) == 1 and len(other.sets) == 1


# A single step whose signals hold an exit: (its signals, the result)
STEP_OUTCOMES = {
    "exit": (("exit_ok",), "exit_ok"),
    "immediate exit": (("continue_ok", "exit_halt"), "exit_halt"),
    "exit and reset": (("control_reset", "exit_error"), "exit_error"),
}


@pytest.mark.parametrize("case", sorted(STEP_OUTCOMES))
def test_single_step_with_exit(driver, sv, make_node, record, log, fake_wait, case):
    record("_has_exit_signal", "_get_exit_signal")
    names, result = STEP_OUTCOMES[case]
    signals = [sv.control_pause, "junk"]
    fake_wait.script = [sv.control_step]
    a = make_node("a", step=tuple(getattr(sv, n) for n in names))
    assert driver.run_with_retry((a,), signals) is getattr(sv, result)
    assert signals == []  # nothing appended
    tests = [entry for entry in log if entry[0] in ("exit?", "get")]
    # The pause loop's test, the driver's, then the pick: one tuple object.
    assert [t[0] for t in tests] == ["exit?", "exit?", "get"]
    assert tests[0][1] is tests[1][1] is tests[2][1]
    assert log[-2:] == [("a", "finalize"), tests[2]]


def test_single_step_with_reset_pauses_again_after_the_reset(
    driver, sv, make_node, record, log, fake_wait
):
    record("_has_pause_signal", "_has_reset_signal")
    cp, cr = sv.control_pause, sv.control_reset
    signals = [cp]
    seen = []

    def step_to_reset():
        signals.append(cp)  # appended again all the same
        return (cr,)

    a = make_node(
        "a",
        reset=lambda: seen.append(list(signals)) or (),
        step=Script(step_to_reset, (sv.exit_ok,)),
    )
    fake_wait.script = [sv.control_step, cp]
    assert driver.run_with_retry((a,), signals) is sv.exit_ok
    assert seen == [[cp], [cp, cp]]
    steps = [e for e in log if e[0] in ("a", "wait", "pause?")]
    assert steps == [
        ("a", "reset"),
        ("pause?", [cp]),
        ("wait", [cp, sv.control_step]),
        ("a", "step"),
        ("a", "reset"),
        ("pause?", [cp, cp]),
        ("wait", [cp, sv.control_step]),
        ("a", "step"),
        ("a", "finalize"),
    ]
    resets = [e[1] for e in log if e[0] == "reset?"]
    # The reset pass, the step's tuple (by the pause loop, then by the
    # driver), the second reset pass, the release.
    assert resets == [(), (cr,), (cr,), (), (sv.continue_ok,)]
    assert resets[1] is resets[2]


def test_pause_requests_during_a_released_pause_are_dropped(
    driver, sv, make_node, record, log, fake_wait
):
    record("_has_pause_signal")
    cp = sv.control_pause
    signals = []

    def ask():
        signals.append(cp)
        return ()

    # Asked during the reset pass: the first round pauses. Asked during the
    # single step of a released pause: dropped by the clear before the step.
    # Asked during a step pass: the next round pauses.
    a = make_node("a", reset=ask, step=Script(ask, ask, (), (sv.exit_ok,)))
    fake_wait.script = [sv.control_step, cp, cp]
    assert driver.run_with_retry((a,), signals) is sv.exit_ok
    assert [e for e in log if e[0] != "a"] == [
        ("pause?", [cp]),
        ("wait", [cp, sv.control_step]),
        ("wait", [cp, sv.control_step]),
        ("pause?", [cp]),
        ("wait", [cp, sv.control_step]),
        ("pause?", []),
    ]
    assert [e for e in log if e[0] == "a"] == [
        ("a", "reset"),
        ("a", "step"),
        ("a", "step"),
        ("a", "step"),
        ("a", "step"),
        ("a", "finalize"),
    ]


def test_single_step_without_nodes_waits_again(driver, sv, record, log, fake_wait, monkeypatch):
    # range(0) is not refused (only an empty tuple or list is): its passes
    # are empty, so a single step neither exits nor resets.
    record("_has_exit_signal", "_has_reset_signal")
    pause_tests = Script(True, Exhausted())
    monkeypatch.setattr(driver, "_has_pause_signal", lambda list_signal: pause_tests())
    fake_wait.script = [sv.control_step, sv.control_step, sv.control_pause]
    with pytest.raises(Exhausted):
        driver.run_with_retry(range(0), [])
    wait = ("wait", [sv.control_pause, sv.control_step])
    co = (sv.continue_ok,)
    assert log == [
        ("exit?=", ()),
        ("reset?", ()),
        wait,
        ("exit?", ()),
        ("reset?", ()),
        wait,
        ("exit?", ()),
        ("reset?", ()),
        wait,
        ("exit?", co),
        ("reset?", co),
        ("exit?", ()),
        ("reset?", ()),
    ]


def test_wait_exception_propagates_unchanged(driver, sv, make_node, log, fake_wait):
    error = Boom()
    fake_wait.script = [error]
    signals = [sv.control_pause, "junk"]
    with pytest.raises(Boom) as info:
        driver.run_with_retry((make_node("a"),), signals)
    assert info.value is error
    assert signals == [] and log == [("a", "reset"), ("wait", [sv.control_pause, sv.control_step])]


def test_single_step_exception_propagates_unchanged(driver, sv, make_node, log, fake_wait):
    error = Boom()
    fake_wait.script = [sv.control_step]
    a, b = make_node("a", step=Script(error)), make_node("b")
    with pytest.raises(Boom) as info:
        driver.run_with_retry((a, b), [sv.control_pause])
    assert info.value is error
    assert log[-2:] == [("wait", [sv.control_pause, sv.control_step]), ("a", "step")]


def test_failing_append_propagates_unchanged(driver, sv, make_node, log, fake_wait):
    error = Boom()

    class NoAppend(list):
        def append(self, item):
            raise error

    fake_wait.script = [sv.control_step]
    a = make_node("a", step=(sv.control_reset,))
    signals = NoAppend([sv.control_pause])
    with pytest.raises(Boom) as info:
        driver.run_with_retry((a,), signals)
    assert info.value is error
    assert signals == [] and ("a", "finalize") not in log


# -- real OS signals -------------------------------------------------------


def real(fn):
    """
    A test with real signals: they are blocked here while it runs. A wait
    that never ends releases the interpreter lock, so a watchdog thread
    can end the run.

    """
    fn = pytest.mark.usefixtures("blocked")(fn)
    return pytest.mark.timeout(20, method="thread")(fn)


@real
def test_pending_pause_releases_at_once(driver, sv, make_node, log):
    raise_here(sv.control_pause)
    a = make_node("a", step=(sv.exit_ok,))
    assert driver.run_with_retry((a,), [sv.control_pause]) is sv.exit_ok
    assert log == [("a", "reset"), ("a", "step"), ("a", "finalize")]
    assert not signal.sigpending() & {sv.control_pause, sv.control_step}


@real
def test_steps_raised_by_the_nodes(driver, sv, make_node, log):
    # Standard signals do not queue: each step raises the next event.
    def then(sig):
        return lambda: raise_here(sig) or (sv.continue_ok,)

    raise_here(sv.control_step)
    a = make_node(
        "a",
        step=Script(
            then(sv.control_step), then(sv.control_step), then(sv.control_pause), (sv.exit_ok,)
        ),
    )
    signals = [sv.control_pause]
    assert driver.run_with_retry((a,), signals) is sv.exit_ok
    assert a.ops["step"].calls == 4 and signals == []


@real
def test_queued_real_time_stand_ins(driver, sv, make_node, log, rt_vocab):
    # Three steps and a release, all pending before the call; the step
    # signal has the lower number, so the steps are taken first.
    for sig in (RT_PAUSE, RT_STEP, RT_STEP, RT_STEP):
        raise_here(sig)
    signals = [RT_PAUSE]
    a = make_node("a", step=Script((), (sv.continue_ok,), (), (sv.exit_ok,)))
    assert driver.run_with_retry((a,), signals) is sv.exit_ok
    assert a.ops["step"].calls == 4
    assert signals == []
    assert not signal.sigpending() & {RT_PAUSE, RT_STEP}


@real
def test_real_reset_in_a_pause_pauses_again(driver, sv, make_node, log):
    def to_reset():
        raise_here(sv.control_pause)  # waits for the second pause
        return (sv.control_reset,)

    raise_here(sv.control_step)
    a = make_node("a", step=Script(to_reset, (sv.exit_ok,)))
    assert driver.run_with_retry((a,), [sv.control_pause]) is sv.exit_ok
    assert log == [("a", "reset"), ("a", "step"), ("a", "reset"), ("a", "step"), ("a", "finalize")]


@real
def test_another_thread_sends_while_the_driver_waits(driver, sv, make_node, log):
    main = threading.get_ident()
    stepped = threading.Event()

    def sender():
        signal.pthread_kill(main, sv.control_step)
        stepped.wait(10)
        signal.pthread_kill(main, sv.control_pause)

    def step_in_pause():
        stepped.set()
        return ()

    a = make_node("a", step=Script(step_in_pause, (sv.exit_ok,)))
    thread = threading.Thread(target=sender)
    thread.start()
    try:
        assert driver.run_with_retry((a,), [sv.control_pause]) is sv.exit_ok
    finally:
        stepped.set()
        thread.join(10)
    assert log == [("a", "reset"), ("a", "step"), ("a", "step"), ("a", "finalize")]


@pytest.mark.timeout(60)
def test_another_process_sends_while_the_driver_waits(run_child):
    # A fresh interpreter, whose only thread blocks the two signals, so the
    # process-directed signals of `kill` reach its wait.
    out = run_child("""
        signal.pthread_sigmask(signal.SIG_BLOCK, {sv.control_pause, sv.control_step})
        sender = subprocess.Popen(
            ["sh", "-c", "sleep 0.3; kill -%d %d; read line; kill -%d %d"
             % (sv.control_step, os.getpid(), sv.control_pause, os.getpid())],
            stdin=subprocess.PIPE)
        calls = []

        class Node:
            def reset(self):
                return ()

            def step(self):
                calls.append("step")
                if len(calls) == 1:
                    sender.stdin.write(b"stepped\\n")   # now send the release
                    sender.stdin.flush()
                    return ()
                return (sv.exit_ok,)

            def finalize(self):
                calls.append("finalize")
                return ()

        signals = [sv.control_pause]
        result = driver.run_with_retry((Node(),), signals)
        sender.wait(10)
        print(result is sv.exit_ok, calls == ["step", "step", "finalize"], signals == [],
              signal.sigpending() == set())
    """)
    assert out == ["True"] * 4
