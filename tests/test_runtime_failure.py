"""The runtime when a node fails: the note that names it, the clean-up that
finalizes the nodes that were reset, and the runtime object a component
gets (its name, the round, its logger, stop, and pause/step/release from a
thread)."""

import logging
import threading
import time

import pytest
from support import Boom, hang_guard

import orvane.runtime
import orvane.signal
from orvane.runtime import Node, Runtime, run

SIG = orvane.signal


class Part:
    """A component that logs its calls to a shared list and fails where told."""

    def __init__(self, log, fail=None, ends_at=None, resets_at=None):
        self.log = log
        self.fail = fail or {}  # op -> round at which it raises (or True)
        self.ends_at = ends_at
        self.resets_at = resets_at

    def _maybe_fail(self, op, runtime_round):
        at = self.fail.get(op)
        if at is True or at == runtime_round:
            raise Boom(op)

    def reset(self, runtime, cfg, inputs, state, outputs):
        state["rt"] = runtime
        self.log.append((runtime.name, "reset", runtime.round))
        self._maybe_fail("reset", runtime.round)

    def step(self, inputs, state, outputs):
        rt = state["rt"]
        self.log.append((rt.name, "step", rt.round))
        self._maybe_fail("step", rt.round)
        if rt.round == self.resets_at:
            self.resets_at = None
            return SIG.control_reset
        if rt.round == self.ends_at:
            return SIG.exit_ok

    def finalize(self, runtime, cfg, inputs, state, outputs):
        self.log.append((runtime.name, "finalize", runtime.round))
        self._maybe_fail("finalize", runtime.round)


def notes(exc):
    return getattr(exc, "__notes__", [])


@pytest.mark.parametrize(
    "fail, resets_at, note",
    [
        ({"reset": 0}, None, "node 'b' (Part), reset, round 0"),
        ({"step": 3}, None, "node 'b' (Part), step, round 3"),
        # A reset asked for in round 2 names the round it came after.
        ({"reset": 2}, 2, "node 'b' (Part), reset, round 2"),
        ({"finalize": 4}, None, "node 'b' (Part), finalize, round 4"),
    ],
    ids=["reset", "step", "second-reset", "finalize"],
)
def test_the_note_names_node_component_operation_and_round(fail, resets_at, note):
    log = []
    shared = Part(log, ends_at=4)  # one component, two nodes: the name tells them apart
    nodes = (
        Node(shared, name="a"),
        Node(Part(log, fail=fail, resets_at=resets_at), name="b"),
        Node(shared, name="c"),
    )
    with pytest.raises(Boom) as info:
        run(nodes)
    assert info.value.args == (next(iter(fail)),)  # the exception itself, unchanged
    assert notes(info.value) == [note]


def test_the_exception_is_the_very_object_raised_and_outside_a_run_has_no_round():
    raised = Boom("x")

    class Raises:
        def reset(self, *args):
            raise raised

        step = finalize = reset

    node = Node(Raises(), name="n")
    with pytest.raises(Boom) as info:
        node.reset()
    assert info.value is raised and raised.args == ("x",)
    assert notes(raised) == ["node 'n' (Raises), reset"]


def test_a_wrong_result_and_a_wrong_signature_are_named_too():
    class Wrong:
        def reset(self):  # takes none of the five arguments
            pass

        def step(self, inputs, state, outputs):
            pass

        finalize = step

    with pytest.raises(TypeError) as info:
        run([Node(Wrong(), name="w")])
    assert notes(info.value) == ["node 'w' (Wrong), reset, round 0"]


def finalizes(log):
    return [name for name, op, _ in log if op == "finalize"]


@pytest.mark.parametrize(
    "fail, finalized",
    [
        # A reset that raises the first time: that node and the later ones
        # were never reset.
        ({"reset": 0}, ["a"]),
        ({"step": 2}, ["a", "b", "c"]),
        # The finalize pass goes on past the node that raised.
        ({"finalize": 3}, ["a", "b", "c"]),
    ],
    ids=["reset", "step", "finalize-pass"],
)
def test_after_a_failure_every_node_whose_reset_ran_is_finalized_once_in_step_order(
    fail, finalized
):
    log = []
    nodes = (
        Node(Part(log), name="a"),
        Node(Part(log, fail=fail), name="b"),
        Node(Part(log, ends_at=3), name="c"),
    )
    with pytest.raises(Boom):
        run(nodes)
    assert finalizes(log) == finalized


def test_nodes_that_are_not_node_objects_are_finalized_after_a_failure_too():
    events = []

    class Plain:
        def __init__(self, name, fail_step=False):
            self.name, self.fail_step = name, fail_step

        def reset(self):
            events.append((self.name, "reset"))
            return ()

        def step(self):
            if self.fail_step:
                raise Boom("step")
            return ()

        def finalize(self):
            events.append((self.name, "finalize"))
            return ()

    class FailsReset(Plain):
        def reset(self):
            raise Boom("reset")

    with pytest.raises(Boom):
        run([Plain("p"), Plain("q", fail_step=True)])
    assert events == [("p", "reset"), ("q", "reset"), ("p", "finalize"), ("q", "finalize")]
    events.clear()
    with pytest.raises(Boom):
        run([Plain("p"), FailsReset("r"), Plain("s")])
    assert events == [("p", "reset"), ("p", "finalize")]


def test_a_finalize_failing_in_the_clean_up_is_attached_to_the_original():
    log = []
    nodes = (
        Node(Part(log, fail={"finalize": True}), name="a"),
        Node(Part(log, fail={"step": 2}), name="b"),
        Node(Part(log), name="c"),
    )
    with pytest.raises(Boom) as info:
        run(nodes)
    original = info.value
    assert original.args == ("step",)
    assert finalizes(log) == ["a", "b", "c"]  # the clean-up went on past a
    (error,) = original.finalize_errors
    assert error.args == ("finalize",)
    assert notes(error) == ["node 'a' (Part), finalize, round 2"]
    first, cleanup = notes(original)
    assert first == "node 'b' (Part), step, round 2"
    assert cleanup.startswith("while finalizing after this: node 'a' (Part), finalize, round 2")
    assert notes(original)[1].endswith("Boom: finalize")


def test_finalize_on_error_false_finalizes_nothing():
    log = []
    nodes = (Node(Part(log), name="a"), Node(Part(log, fail={"step": 1}), name="b"))
    with pytest.raises(Boom) as info:
        run(nodes, finalize_on_error=False)
    assert finalizes(log) == []
    assert not hasattr(info.value, "finalize_errors")


@hang_guard
def test_ctrl_c_finalizes_and_a_second_ctrl_c_cuts_the_clean_up_short():
    log = []

    class Interrupts:
        def reset(self, runtime, cfg, inputs, state, outputs):
            pass

        def step(self, inputs, state, outputs):
            raise KeyboardInterrupt

        def finalize(self, runtime, cfg, inputs, state, outputs):
            log.append(runtime.name)
            if runtime.name == "second":
                raise KeyboardInterrupt  # Ctrl-C again, during the clean-up

    with pytest.raises(KeyboardInterrupt) as info:
        run([Node(Part([]), name="first"), Node(Interrupts(), name="i")])
    assert not hasattr(info.value, "not_finalized")  # the clean-up was whole
    log.clear()
    nodes = [Node(Interrupts(), name=n) for n in ("first", "second", "third")]
    with pytest.raises(KeyboardInterrupt) as info:
        run(nodes)
    assert log == ["first", "second"]
    assert info.value.not_finalized == ("second", "third")
    assert isinstance(info.value.__context__, KeyboardInterrupt)


# ---------------------------------------------------------------- runtime


def test_a_component_gets_a_runtime_with_its_name_round_and_logger(caplog):
    seen = []

    class Uses:
        def reset(self, runtime, cfg, inputs, state, outputs):
            state["rt"] = runtime
            seen.append(("reset", runtime.name, runtime.round))
            runtime.log.info("reset")

        def step(self, inputs, state, outputs):
            rt = state["rt"]
            seen.append(("step", rt.name, rt.round))
            if rt.round == 2:
                return SIG.control_reset
            if rt.round == 3:
                return SIG.exit_ok

        def finalize(self, runtime, cfg, inputs, state, outputs):
            seen.append(("finalize", runtime.name, runtime.round))

    node = Node(Uses(), name="user")
    with caplog.at_level(logging.INFO, logger="orvane.node.user"):
        assert run([node]) is SIG.exit_ok
    assert seen == [
        ("reset", "user", 0),
        ("step", "user", 1),
        ("step", "user", 2),
        ("reset", "user", 2),
        ("step", "user", 3),
        ("finalize", "user", 3),
    ]
    assert [r.name for r in caplog.records] == ["orvane.node.user"] * 2
    assert node.runtime is None  # given for the run only
    explicit = object()
    mine = Node(Part([]), name="n", runtime=explicit)
    with pytest.raises(AttributeError):
        run([mine])  # Part reads runtime.name: the node's own runtime is kept
    assert mine.runtime is explicit


def test_runtime_stop_stops_its_run():
    class Stops:
        def reset(self, runtime, cfg, inputs, state, outputs):
            state["rt"] = runtime

        def step(self, inputs, state, outputs):
            if state["rt"].round == 3:
                assert state["rt"].stop() is True
                assert state["rt"].stop() is True  # already stopping: still its run

        def finalize(self, runtime, cfg, inputs, state, outputs):
            state["final"] = runtime.round

    node = Node(Stops())
    assert run([node]) is SIG.exit_stopped
    assert node.state["final"] == 3
    assert isinstance(node.state["rt"], Runtime) and node.state["rt"].stop() is False


@hang_guard
def test_pause_step_and_release_from_a_thread():
    events = []
    paused = threading.Event()
    rounds = threading.Semaphore(0)

    class Counts:
        def reset(self, runtime, cfg, inputs, state, outputs):
            state["rt"] = runtime

        def step(self, inputs, state, outputs):
            events.append(state["rt"].round)
            rounds.release()
            if state["rt"].round == 30:
                return SIG.exit_ok
            time.sleep(0.001)

        def finalize(self, runtime, cfg, inputs, state, outputs):
            pass

    def control():
        rounds.acquire()
        assert orvane.runtime.pause()
        assert orvane.runtime.pause()  # a second one does not release it
        assert paused.wait(5)
        time.sleep(0.05)
        before = len(events)
        assert orvane.runtime.step()
        assert rounds.acquire(timeout=5)
        time.sleep(0.05)
        outcome.append(len(events) - before)  # one round, still paused
        assert orvane.runtime.release()
        assert orvane.runtime.release()

    outcome = []
    worker = threading.Thread(target=control)
    assert not orvane.runtime.pause() and not orvane.runtime.step()
    assert not orvane.runtime.release()
    worker.start()
    try:
        result = run(
            [Node(Counts())],
            on_pause=lambda: (events.append("pause"), paused.set()),
            on_release=lambda: events.append("release"),
        )
    finally:
        worker.join(10)
    assert result is SIG.exit_ok and outcome == [1]
    assert events.count("pause") == 1 and events.count("release") == 1
    assert [e for e in events if isinstance(e, int)] == list(range(1, 31))
