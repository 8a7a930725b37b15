"""The rate component: deadlines, what it reports, overruns, and a sleep
that a pause, a single step or a stop cuts short."""

import logging
import signal
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest
from lines import ORVANE, Lines, reap
from support import write_graph

import orvane.runtime
import orvane.signal
from orvane import config
from orvane.components import rate
from orvane.lib.test import counter
from orvane.runtime import Node, run


def probe(times, delays=None):
    """A component that notes the time of each step (and sleeps as told)."""

    def step(inputs, state, outputs):
        times.append(time.monotonic())
        if delays:
            time.sleep(delays.pop(0))

    return types.SimpleNamespace(
        reset=lambda runtime, cfg, inputs, state, outputs: times.append(time.monotonic()),
        step=step,
        finalize=lambda *args: None,
    )


def test_rounds_wait_for_their_deadlines_without_using_the_cpu():
    hz, rounds = 100.0, 40
    times = []
    source = Node(counter, {"rounds": rounds})
    nodes = (source, Node(probe(times)), Node(rate, {"hz": hz}))
    wall, cpu = time.monotonic(), time.process_time()
    assert run(nodes) is orvane.signal.exit_ok
    wall, cpu = time.monotonic() - wall, time.process_time() - cpu
    reset_at, steps = times[0], times[1:]
    # The k-th round's rate step cannot end before start + k / hz, and the
    # start is after the probe's reset: the (k+1)-th step comes after it.
    for k, at in enumerate(steps[1:], start=1):
        assert at >= reset_at + k / hz
    assert wall >= rounds / hz
    assert cpu < wall / 2, (cpu, wall)


def test_it_reports_rate_and_lateness_over_a_window():
    node = Node(rate, {"hz": 1000.0, "window": 50})
    assert dict(node.outputs) == {}
    run((Node(counter, {"rounds": 120}), node))
    out = node.outputs
    assert set(out) == set(rate.OUTPUTS)
    assert out["overruns"] >= 0
    assert isinstance(out["rate_hz"], float) and out["rate_hz"] > 0
    assert 0 <= out["lateness_p50_s"] <= out["lateness_p99_s"] <= out["lateness_max_s"]


def test_until_a_window_is_complete_the_figures_are_none():
    node = Node(rate, {"hz": 1000.0})
    run((Node(counter, {"rounds": 3}), node))
    assert node.outputs["rate_hz"] is None
    assert node.outputs["lateness_max_s"] is None


def test_an_overrun_is_counted_and_logged_and_reanchors(caplog):
    hz = 50.0  # a period of 20 ms
    times = []
    # Round 3 takes 3 periods, round 6 half a period more than one.
    delays = [0, 0, 0.06, 0, 0, 0.03, 0, 0, 0, 0]
    caplog.set_level(logging.WARNING, logger="orvane.node.pace")
    node = Node(rate, {"hz": hz}, name="pace")
    run((Node(counter, {"rounds": len(delays)}), Node(probe(times, delays)), node))
    assert node.outputs["overruns"] >= 2
    # On the node's own logger, which names the node: the text need not.
    records = [r for r in caplog.records if r.name == "orvane.node.pace"]
    assert records, "no warning logged"
    text = records[0].getMessage()
    assert text.startswith("a round overran its period of 20 ms by"), text
    assert "the deadlines start again from it" in text
    # Re-anchored, not a burst: the round after the long one still waits a
    # whole period after the long round's rate step.
    steps = times[1:]
    assert steps[4] - steps[2] >= 0.06 + 1 / hz


def test_overrun_warnings_are_limited_to_one_a_second(caplog):
    caplog.set_level(logging.WARNING, logger="orvane.node.pace")
    node = Node(rate, {"hz": 1000.0}, name="pace")
    run((Node(counter, {"rounds": 30}), Node(probe([], [0.003] * 30)), node))
    records = [r for r in caplog.records if r.name == "orvane.node.pace"]
    assert node.outputs["overruns"] >= 29
    assert 1 <= len(records) < node.outputs["overruns"]


@pytest.mark.parametrize(
    "cfg, error, text",
    [
        ({"hz": 0}, ValueError, "'hz' must be a positive finite number, not 0"),
        ({"hz": -5.0}, ValueError, "'hz' must be a positive finite number, not -5.0"),
        ({"hz": float("inf")}, ValueError, "'hz' must be a positive finite number, not inf"),
        ({"hz": "10"}, TypeError, "'hz' must be a number, not '10'"),
        ({"hz": 10, "window": 0}, ValueError, "'window' must be a positive integer"),
    ],
)
def test_bad_configuration_names_the_node(cfg, error, text):
    with pytest.raises(error, match="^" + text.replace("(", r"\(")) as info:
        run((Node(rate, cfg, name="pace"),))
    assert info.value.__notes__ == ["node 'pace' (orvane.components.rate), reset, round 0"]


def test_the_declaration_requires_hz():
    with pytest.raises(config.ConfigError, match="'hz': missing: required"):
        config.validate(rate.CONFIG, {})
    assert config.validate(rate.CONFIG, {"hz": 5}) == {"hz": 5, "window": 10000}


def test_single_steps_do_not_wait_and_a_pause_is_no_overrun(caplog):
    # Paused from the start, then three single steps: the rate node's step
    # does not sleep out its 2-second period in any of them, and neither
    # they nor the pause count as overruns.
    caplog.set_level(logging.WARNING, logger="orvane.node.pace")
    node = Node(rate, {"hz": 0.5}, name="pace")
    main = threading.main_thread().ident
    steps = []

    def stepper(inputs, state, outputs):
        steps.append(time.monotonic())
        if len(steps) < 3:
            signal.pthread_kill(main, signal.SIGUSR2)  # the next single step
        else:
            orvane.runtime.stop()

    stepping = types.SimpleNamespace(
        reset=lambda *args: None, step=stepper, finalize=lambda *args: None
    )
    started = time.monotonic()
    result = run(
        (node, Node(stepping)),
        paused=True,
        on_pause=lambda: signal.pthread_kill(main, signal.SIGUSR2),
    )
    assert result is orvane.signal.exit_stopped
    assert len(steps) == 3
    assert time.monotonic() - started < 1.9  # one period would be 2 s
    assert node.outputs["overruns"] == 0
    assert not [r for r in caplog.records if r.name == "orvane.node.pace"]


# A long period (5 s): a request acted on only after the sleep would come
# seconds late; each one must be acted on well within it.
SLOW = [
    {"name": "source", "component": "orvane.lib.test.counter"},
    {
        "name": "printer",
        "component": "orvane.lib.test.native.echosink",
        "inputs": "source",
    },
    {"name": "rate", "component": "orvane.components.rate", "cfg": {"hz": 0.2}},
]


@pytest.mark.parametrize(
    "signum, expect",
    [
        (signal.SIGUSR1, r"^orvane: paused after round 1"),
        (signal.SIGUSR2, r"^orvane: paused after round 1"),
        (signal.SIGTERM, r"^orvane: the graph ended with orvane.signal.exit_stopped after 1 round"),
    ],
    ids=["pause", "step", "stop"],
)
def test_a_request_during_a_long_sleep_is_acted_on_at_once(tmp_path, signum, expect):
    graph = write_graph(tmp_path, *SLOW)
    proc = subprocess.Popen(
        [*ORVANE, "run", graph],
        cwd=tmp_path,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        out, messages = Lines(proc.stdout), Lines(proc.stderr)
        out.until(r"^\{'count': 1\}$")  # round 1 printed; the rate node sleeps
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signum)
        messages.until(expect, timeout=30)
        assert time.monotonic() - sent < 2.5, "acted on only after the sleep"
        if signum != signal.SIGTERM:
            proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 143
    finally:
        reap(proc)


def test_stop_from_another_thread_ends_a_long_sleep(tmp_path):
    program = textwrap.dedent("""
        import threading, time
        from orvane.components import rate
        from orvane.runtime import Node, run, stop
        threading.Timer(0.5, stop).start()
        started = time.monotonic()
        print(run((Node(rate, {"hz": 0.2}),)), round(time.monotonic() - started, 1))
    """)
    done = subprocess.run(
        [sys.executable, "-c", program], capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    result, seconds = done.stdout.split()
    assert result == "orvane.signal.exit_stopped"
    assert float(seconds) < 3.0  # the first period alone is 5 s
