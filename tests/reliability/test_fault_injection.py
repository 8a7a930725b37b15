"""
Every call out of the driver and of the printer made to fail, one at a
time, at every position a run reaches it.

A clean run of each scenario records its call outs (node attribute
look-ups and calls, membership tests, __eq__ and the truth tests of
their results, iteration of node results and of the vocabulary's
collections, every read of orvane.signal and of a module global, the
predicates and the truth tests of their results, signal.sigwait,
list_signal's clear and append, the printer's mapping operations,
stream methods and module functions). Then, for each call out in turn,
a fresh run makes just that one raise and checks that:

- the very exception object reaches the caller;
- nothing is called after it (so no finalize pass, no clean-up);
- list_signal, or the printer's state, holds what it held at that moment;
- the reference counts of every object involved are back where they
  started, and no object made during the run outlives it;
- the pure-Python model of the driver (or the Python form of the
  printer) does the same calls and ends in the same state.

"""

import pytest
from faultkit import (
    DRIVER_SCENARIOS,
    PRINTER_SCENARIOS,
    World,
    describe,
    filtered,
    outcome,
    printer_calls,
    printer_state,
    printer_world,
    refcounts,
)


def _clean(driver, spec, global_keys):
    world = World(driver, spec)
    with world.installed(global_keys=global_keys):
        out = outcome(world, world.run)
    return world, out


def _failing(driver, spec, key, global_keys):
    world = World(driver, spec)
    world.tracer.fail = key
    objs = world.persistent()
    before = refcounts(objs)
    with world.installed(global_keys=global_keys):
        kind, exc = outcome(world, world.run)
    is_ours = kind == "raise" and exc is world.tracer.raised
    world.tracer.raised = None
    del exc
    # list_signal holds what it held when the call out failed.
    world.held_then = list(world.list_signal) == world.tracer.snap_at_fail
    world.names_then = [world.name_of(s) for s in world.list_signal]
    world.tracer.snap_at_fail = None
    world.restore_list_signal()
    after = refcounts(objs)
    return world, is_ours, before, after


@pytest.mark.parametrize("scenario", sorted(DRIVER_SCENARIOS))
def test_clean_runs_call_out_as_the_model_does(native, model, scenario):
    spec, expected = DRIVER_SCENARIOS[scenario]
    ours, out = _clean(native, spec, global_keys=True)
    theirs, out_model = _clean(model, spec, global_keys=False)
    assert out == out_model == ("return", expected)
    assert filtered(ours.tracer.events) == theirs.tracer.events
    assert ours.log == theirs.log
    # Every global read of the driver went through the namespace: each read
    # of orvane.signal is preceded by a read of the global orvane.
    events = ours.tracer.events
    reads = [i for i, e in enumerate(events) if e == "read orvane.signal"]
    assert reads and all(events[i - 1] == "global orvane" for i in reads)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("scenario", sorted(DRIVER_SCENARIOS))
def test_driver_every_call_out_fails_cleanly(native, scenario):
    spec, _ = DRIVER_SCENARIOS[scenario]
    clean, _ = _clean(native, spec, global_keys=True)
    labels = set(clean.tracer.events)
    keys = clean.tracer.keys()
    for k, key in enumerate(keys):
        world, is_ours, before, after = _failing(native, spec, key, global_keys=True)
        assert is_ours, key
        assert world.tracer.events == clean.tracer.events[: k + 1], key
        assert world.held_then, key
        assert after == before, key
        assert not list(world.tracer.transient), key
    # The scenario reached the kinds of call out that it is there for.
    assert {"global orvane", "read orvane.signal", "call _has_exit_signal"} <= labels


@pytest.mark.timeout(120)
@pytest.mark.parametrize("scenario", sorted(DRIVER_SCENARIOS))
def test_driver_faults_end_as_in_the_model(native, model, scenario):
    spec, _ = DRIVER_SCENARIOS[scenario]
    clean, _ = _clean(model, spec, global_keys=False)
    for key in clean.tracer.keys():
        ours = World(native, spec)
        theirs = World(model, spec)
        for world in (ours, theirs):
            world.tracer.fail = key
            with world.installed():
                world.out = describe(outcome(world, world.run))
        assert ours.out == theirs.out == ("raise", "Boom", (key[0], str(key[1]))), key
        assert ours.tracer.events == theirs.tracer.events, key
        assert ours.log == theirs.log, key
        assert [ours.name_of(s) for s in ours.list_signal] == [
            theirs.name_of(s) for s in theirs.list_signal
        ], key


# The Failure handling rules for list_signal, spelled out on a few roads:
# what the list holds when the named call out fails.
@pytest.mark.parametrize(
    "scenario, key, held",
    [
        # The reset pass comes before any clear point: the list is as given.
        ("pause, step, reset, release, immediate exit", ("call a.reset", 0), ["control_pause"]),
        ("reset from the reset pass", ("call b.finalize", 0), ["control_pause"]),
        # The pause test fails before the first clear point.
        (
            "pause, step, reset, release, immediate exit",
            ("call _has_pause_signal", 0),
            ["control_pause"],
        ),
        ("retry then exit from step", ("call list_signal.clear", 0), ["junk"]),
        # Emptied on entering the pause loop.
        ("pause, step, reset, release, immediate exit", ("call sigwait", 0), []),
        ("pause, step, reset, release, immediate exit", ("call b.step", 0), []),
        # A single step asked for a reset but the append failed: no change.
        ("pause, step, reset, release, immediate exit", ("call list_signal.append", 0), []),
        # After the append, the retry's reset pass fails: control_pause stays.
        ("pause, step, reset, release, immediate exit", ("call c.reset", 1), ["control_pause"]),
        # Emptied at the second clear point, before the step pass.
        ("retry then exit from step", ("call a.step", 0), []),
    ],
)
def test_list_signal_after_a_failure(native, scenario, key, held):
    spec, _ = DRIVER_SCENARIOS[scenario]
    world, is_ours, before, after = _failing(native, spec, key, global_keys=False)
    assert is_ours
    assert world.names_then == held
    assert world.tracer.events[-1] == key[0] and after == before


# ---------------------------------------------------------------------------
# The printer


@pytest.mark.timeout(120)
@pytest.mark.parametrize("scenario", sorted(PRINTER_SCENARIOS))
def test_printer_every_call_out_fails_cleanly(echosink, py_echosink, scenario):
    setup, calls = PRINTER_SCENARIOS[scenario]
    clean = printer_world(echosink, setup)
    with clean.installed(global_keys=True):
        assert outcome(clean, printer_calls(clean, echosink, calls)) == ("return", None)
    python = printer_world(py_echosink, setup)
    with python.installed():
        assert outcome(python, printer_calls(python, py_echosink, calls)) == ("return", None)
    assert filtered(clean.tracer.events) == python.tracer.events
    assert printer_state(clean) == printer_state(python)

    for k, key in enumerate(clean.tracer.keys()):
        world = printer_world(echosink, setup)
        world.tracer.fail = key
        objs = world.persistent() + [world.inputs]
        before = refcounts(objs)
        with world.installed(global_keys=True):
            kind, exc = outcome(world, printer_calls(world, echosink, calls))
        assert kind == "raise" and exc is world.tracer.raised, key
        world.tracer.raised = None
        del exc
        assert world.tracer.events == clean.tracer.events[: k + 1], key
        assert world.state.data == world.tracer.snap_at_fail, key
        world.tracer.snap_at_fail = None
        state_then = printer_state(world)
        world.state.data = dict(world.initial_state)
        assert refcounts(objs) == before, key
        assert not list(world.tracer.transient), key

        if key[0].startswith("global "):
            continue
        python = printer_world(py_echosink, setup)
        python.tracer.fail = key
        with python.installed():
            assert describe(outcome(python, printer_calls(python, py_echosink, calls))) == (
                "raise",
                "Boom",
                (key[0], str(key[1])),
            )
        assert filtered(world.tracer.events) == python.tracer.events, key
        assert state_then == printer_state(python), key
        assert [(p, m, s.closed) for p, m, s in world.opened] == [
            (p, m, s.closed) for p, m, s in python.opened
        ], key
