"""
Signal handlers while the driver runs nodes that run no bytecode.

A Python loop runs pending handlers between its bytecodes; the driver
runs them at the start of every round and whenever the pause loop's
wait returns, so Ctrl-C stops a graph of native nodes and a handler
that records a pause request is seen by the next pause test. Each test
runs in a child interpreter: a driver that never ran the handlers would
hold the interpreter lock for ever, out of reach of any watchdog here.

"""

import pytest

pytestmark = pytest.mark.timeout(90)


def test_ctrl_c_stops_a_graph_of_native_nodes(run_child):
    out = run_child("""
        calls = []
        node = types.SimpleNamespace(
            reset=lambda: (),
            step=itertools.repeat(()).__next__,     # runs no bytecode
            finalize=lambda: calls.append("finalize") or ())
        signal.signal(signal.SIGINT, signal.default_int_handler)
        killer = subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
        signals = ["junk"]
        try:
            driver.run_with_retry((node,), signals)
        except KeyboardInterrupt:
            print("interrupted")
        killer.wait(10)
        print(calls == [], signals == [])
    """)
    assert out == ["interrupted", "True", "True"]


def test_handler_exception_propagates_unchanged(run_child):
    out = run_child("""
        error = RuntimeError("from the handler")

        def handler(signum, frame):
            raise error

        calls = []
        node = types.SimpleNamespace(
            reset=lambda: (), step=itertools.repeat((sv.continue_ok,)).__next__,
            finalize=lambda: calls.append("finalize") or ())
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        try:
            driver.run_with_retry((node,), [])
        except RuntimeError as exc:
            print(exc is error, calls == [])
    """)
    assert out == ["True", "True"]


def test_pause_request_from_a_handler_is_seen_by_the_pause_test(run_child):
    # A timer plays the runtime: it records a pause request (and leaves the
    # release pending) until the driver has paused and been released, then
    # makes the native step return exit_ok. A request recorded after a
    # pause test is dropped by the clear before the step, so it repeats.
    out = run_child("""
        cp = sv.control_pause
        main = threading.get_ident()
        signal.pthread_sigmask(signal.SIG_BLOCK, {cp, sv.control_step})
        signals = []
        holder = [()]
        state = {"asked": 0, "served": False}

        def handler(signum, frame):
            if state["served"]:
                return
            if state["asked"] and cp not in signal.sigpending():
                state["served"] = True                  # paused and released
                holder[0] = (sv.exit_ok,)
                signal.setitimer(signal.ITIMER_REAL, 0)
                return
            state["asked"] += 1
            signals.append(cp)
            if cp not in signal.sigpending():
                signal.pthread_kill(main, cp)

        node = types.SimpleNamespace(
            reset=lambda: (),
            step=functools.partial(operator.getitem, holder, 0),   # native
            finalize=lambda: ())
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.1, 0.02)
        result = driver.run_with_retry((node,), signals)
        print(result is sv.exit_ok, state["served"], signals == [],
              signal.sigpending() == set())
    """)
    assert out == ["True"] * 4


def test_ctrl_c_while_paused_acts_when_the_wait_returns(run_child):
    # SIGINT reaches its handler while the driver waits, but the wait goes
    # on; when the step signal ends the wait, the interrupt is raised
    # before the step pass.
    out = run_child("""
        signal.pthread_sigmask(signal.SIG_BLOCK, {sv.control_pause, sv.control_step})
        signal.signal(signal.SIGINT, signal.default_int_handler)
        steps = collections.deque([(sv.exit_ok,)])
        calls = []
        node = types.SimpleNamespace(
            reset=lambda: (), step=steps.popleft,
            finalize=lambda: calls.append("finalize") or ())
        pid = os.getpid()
        sender = subprocess.Popen(
            ["sh", "-c", "sleep 0.3; kill -INT %d; sleep 0.3; kill -%d %d"
             % (pid, sv.control_step, pid)])
        try:
            driver.run_with_retry((node,), [sv.control_pause])
        except KeyboardInterrupt:
            print("interrupted")
        sender.wait(10)
        print(len(steps) == 1, calls == [], signal.sigpending() == set())
    """)
    assert out == ["interrupted", "True", "True", "True"]
