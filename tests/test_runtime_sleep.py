"""sleep_until: a node's sleep that the run's requests cut short."""

import os
import signal
import threading
import time
import types

import pytest

import orvane.runtime
import orvane.signal
from orvane.runtime import Node, run, sleep_until

LONG = 20.0  # seconds: a sleep that a test never sits out


def sleeper(results):
    """A node that sleeps LONG once, noting what sleep_until returned and when."""

    def step(inputs, state, outputs):
        if not results:
            started = time.monotonic()
            results.append(sleep_until(started + LONG))
            results.append(time.monotonic() - started)
        else:
            orvane.runtime.stop()

    return Node(types.SimpleNamespace(reset=lambda *a: None, step=step, finalize=lambda *a: None))


def test_outside_a_run_it_sleeps_to_the_deadline():
    deadline = time.monotonic() + 0.05
    assert sleep_until(deadline) is True
    assert time.monotonic() >= deadline
    assert sleep_until(deadline - 1) is True  # a deadline passed returns at once


def later(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.start()
    return timer


main = threading.main_thread().ident


@pytest.mark.parametrize(
    "request_, result",
    [
        (lambda: signal.pthread_kill(main, signal.SIGUSR1), "paused"),
        (lambda: signal.pthread_kill(main, signal.SIGUSR2), "paused"),
        (lambda: os.kill(os.getpid(), signal.SIGUSR1), "paused"),
        (lambda: os.kill(os.getpid(), signal.SIGTERM), orvane.signal.exit_stopped),
        (orvane.runtime.stop, orvane.signal.exit_stopped),
    ],
    ids=["pause", "step", "pause to the process", "SIGTERM", "stop()"],
)
def test_a_request_ends_the_sleep_at_once_and_is_acted_on(request_, result):
    results = []
    paused = []

    def on_pause():
        paused.append(True)
        orvane.runtime.stop()  # releases the graph, which then stops

    timer = later(0.2, request_)
    try:
        got = run((sleeper(results),), on_pause=on_pause)
    finally:
        timer.cancel()
    assert results[0] is False
    assert results[1] < LONG / 2
    assert got is orvane.signal.exit_stopped
    assert bool(paused) == (result == "paused")


def test_ctrl_c_raises_from_the_sleep():
    results = []
    timer = later(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            run((sleeper(results),))
    finally:
        timer.cancel()
    assert time.monotonic() - started < LONG / 2


def test_a_pending_request_or_a_paused_graph_returns_at_once():
    seen = []

    def step(inputs, state, outputs):
        seen.append(sleep_until(time.monotonic() + LONG))
        if len(seen) == 1:
            signal.pthread_kill(main, signal.SIGUSR2)  # one single step
        else:
            orvane.runtime.stop()

    node = Node(types.SimpleNamespace(reset=lambda *a: None, step=step, finalize=lambda *a: None))
    started = time.monotonic()
    # Paused from the start, two single steps: a paused graph's sleep
    # returns at once.
    got = run((node,), paused=True, on_pause=lambda: signal.pthread_kill(main, signal.SIGUSR2))
    assert got is orvane.signal.exit_stopped
    assert seen == [False, False]
    assert time.monotonic() - started < LONG / 2
