"""
The native Node's roads under faults, re-entry and long use.

Every call out of a Node's operation (the component's attribute
read, however it is answered; the call; isinstance where the result
claims a class; the result's iteration and its comparison with the
signals; the node's own attributes where a subclass answers
them; the name and the reprs of the error message) is recorded in a
clean run of each scenario, then made to raise, one at a time: the
very exception reaches the caller, with the node's traceback entry,
and every object involved is back at its reference count. The leak
roads run each operation many times, clean and failing, and count
allocated blocks and references.

"""

import gc
import subprocess
import sys
import types

import pytest
from support import LEAK_SCALE, Boom

import orvane.signal as sig
from orvane.proc.roundrun import run_with_retry
from orvane.runtime import Node


class Tracer:
    """Counts the call outs by name; makes the chosen one raise."""

    def __init__(self, fail=None):
        self.calls = []
        self.fail = fail
        self.raised = None
        self.is_armed = False  # not while the node is made

    def hit(self, name):
        if not self.is_armed:
            return
        key = (name, sum(1 for c in self.calls if c[0] == name))
        self.calls.append(key)
        if key == self.fail:
            self.raised = Boom(key)
            raise self.raised


def make_result(tracer, kind):
    """A result whose handling calls out: by its __class__ and its
    iteration, or by its comparison with the signals and its repr."""
    if kind == "claims-tuple":

        class ClaimsTuple:
            @property
            def __class__(self):
                tracer.hit("result.__class__")
                return tuple

            def __iter__(self):
                tracer.hit("iter(result)")
                return iter((sig.continue_ok,))

        return ClaimsTuple()
    if kind == "bad":

        class Bad:
            def __eq__(self, other):
                tracer.hit("result == signal")
                return NotImplemented

            __hash__ = object.__hash__

            def __repr__(self):
                tracer.hit("repr(result)")
                return "<bad>"

        return Bad()
    return None


class TracedName(str):
    def __repr__(self):
        self.tracer.hit("repr(name)")
        return str.__repr__(self)


def scenario_world(tracer, road, result_kind):
    """(node, objects whose reference counts must come back, operation)."""
    result = make_result(tracer, result_kind)

    def function(*args):
        tracer.hit("call")
        return result

    if road == "module-dict":
        component = types.ModuleType("traced")
        component.reset = component.step = component.finalize = function
    elif road == "module-getattr":
        component = types.ModuleType("traced")

        def getattr_(name):
            tracer.hit("module.__getattr__")
            return function

        component.__getattr__ = getattr_
    elif road in ("object", "subclass"):

        class Traced:
            def __getattribute__(self, name):
                tracer.hit("component.__getattribute__")
                return function

        component = Traced()
    else:
        raise ValueError(road)
    name = TracedName("traced")
    name.tracer = tracer
    if road == "subclass":

        class Sub(Node):
            @property
            def inputs(self):
                tracer.hit("node.inputs")
                return self.__dict__["inputs"]

            @inputs.setter
            def inputs(self, value):
                self.__dict__["inputs"] = value

        node = Sub(component, name=name)
    else:
        node = Node(component, name=name)
    objects = [node, component, function, name, node.cfg, node.inputs, node.state, node.outputs]
    if result is not None:
        objects.append(result)
    tracer.is_armed = True
    return node, objects


ROADS = ("module-dict", "module-getattr", "object", "subclass")
RESULTS = ("none", "claims-tuple", "bad")
OPERATIONS = ("reset", "step", "finalize")


def call_outs(road, result_kind, operation):
    tracer = Tracer()
    node, _ = scenario_world(tracer, road, result_kind)
    try:
        getattr(node, operation)()
    except TypeError:
        assert result_kind == "bad"
    return tracer.calls


CASES = [
    pytest.param(
        road,
        result_kind,
        operation,
        key,
        id="%s-%s-%s-%s#%d" % (road, result_kind, operation, key[0], key[1]),
    )
    for road in ROADS
    for result_kind in RESULTS
    for operation in OPERATIONS
    for key in call_outs(road, result_kind, operation)
]


def test_every_road_has_its_call_outs():
    names = {key[0] for _, _, _, key in (case.values for case in CASES)}
    assert names == {
        "call",
        "result.__class__",
        "iter(result)",
        "result == signal",
        "repr(result)",
        "repr(name)",
        "module.__getattr__",
        "component.__getattribute__",
        "node.inputs",
    }


@pytest.mark.parametrize("road, result_kind, operation, key", CASES)
def test_each_call_out_failing_reaches_the_caller_and_leaks_nothing(
    road, result_kind, operation, key
):
    tracer = Tracer(fail=key)
    node, objects = scenario_world(tracer, road, result_kind)
    gc.collect()
    before = [sys.getrefcount(o) for o in objects]
    with pytest.raises(Boom) as info:
        getattr(node, operation)()
    assert info.value is tracer.raised
    # Nothing is called after the failing call out.
    assert tracer.calls[-1] == key
    tb = info.tb
    names = []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert operation in names
    del info, tb
    tracer.raised = None
    gc.collect()
    assert [sys.getrefcount(o) for o in objects] == before


# ----------------------------------------------------------------- re-entry


def test_a_component_that_rebinds_everything_mid_call():
    # Mid-call the component rebinds its own functions, the node's
    # attributes and the node's class's view of them, and runs its own
    # node and a graph holding it; every call sees what is bound when it
    # starts, and nothing is freed under a running call.
    module = types.ModuleType("rebinding")
    seen = []

    def reset(runtime, cfg, inputs, state, outputs):
        state.setdefault("resets", 0)
        state["resets"] += 1

    def finalize(runtime, cfg, inputs, state, outputs):
        seen.append(("finalize", dict(state)))

    def second(inputs, state, outputs):
        seen.append(("second", inputs.get("round")))
        return sig.exit_ok

    def first(inputs, state, outputs):
        seen.append(("first", inputs.get("round")))
        module.step = second
        node.inputs = {"round": 2}
        node.outputs = node.state = None
        node.state = state
        node.outputs = {}
        gc.collect()
        # The node itself, again, inside its own step: the new step runs.
        assert node.step() == (sig.exit_ok,)
        module.step = first_again
        return None

    def first_again(inputs, state, outputs):
        seen.append(("again", inputs.get("round")))
        return [sig.exit_ok]

    module.reset, module.step, module.finalize = reset, first, finalize
    node = Node(module, inputs={"round": 1})
    assert run_with_retry((node,), []) is sig.exit_ok
    assert seen == [("first", 1), ("second", 2), ("again", 2), ("finalize", {"resets": 1})]


def test_a_step_that_runs_the_driver_on_its_own_node():
    module = types.ModuleType("nested")
    depth = []

    def step(inputs, state, outputs):
        depth.append(None)
        if len(depth) < 4:
            assert run_with_retry((node,), []) is sig.exit_ok
        return sig.exit_ok

    module.reset = module.finalize = lambda *args: None
    module.step = step
    node = Node(module)
    assert run_with_retry((node,), []) is sig.exit_ok
    assert len(depth) == 4


def test_deep_re_entry_through_nodes_raises_recursion_error():
    module = types.ModuleType("deep")

    def step(inputs, state, outputs):
        return node.step()

    module.reset = module.finalize = lambda *args: None
    module.step = step
    node = Node(module)
    with pytest.raises(RecursionError):
        node.step()


@pytest.mark.parametrize("operation", ["reset", "step", "finalize"])
def test_re_entry_under_a_raised_recursion_limit_raises_recursion_error(operation):
    # The limit lets the frames exceed the C stack: the node itself must
    # stop first. In a child, so that a crash fails the test, not the run.
    code = (
        "import sys, types\n"
        "from orvane.runtime import Node\n"
        "module = types.ModuleType('deep')\n"
        "module.reset = module.step = module.finalize = lambda *args: None\n"
        f"setattr(module, {operation!r}, lambda *args: node.{operation}())\n"
        "node = Node(module)\n"
        "sys.setrecursionlimit(1_000_000)\n"
        "try:\n"
        f"    node.{operation}()\n"
        "except RecursionError:\n"
        "    print('RecursionError')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "RecursionError\n"), done.stderr[-2000:]


# -------------------------------------------------------------------- leaks


def leak_roads():
    def module_with(step):
        m = types.ModuleType("leaky")
        m.reset = m.finalize = lambda *args: None
        m.step = step
        return m

    class Obj:
        def reset(self, *args):
            return None

        def step(self, inputs, state, outputs):
            return sig.continue_ok

        def finalize(self, *args):
            return None

    def raising(inputs, state, outputs):
        raise Boom()

    rebinding = module_with(lambda i, s, o: None)

    def rebind(inputs, state, outputs):
        rebinding.step = rebind  # defeats the cache at every call
        return [sig.continue_ok]

    rebinding.step = rebind

    class Sub(Node):
        pass

    return {
        "module, None": lambda: Node(module_with(lambda i, s, o: None)),
        "module, bare signal": lambda: Node(module_with(lambda i, s, o: sig.continue_ok)),
        "module, rebound at every call": lambda: Node(rebinding),
        "object, bare signal": lambda: Node(Obj()),
        "subclass": lambda: Sub(module_with(lambda i, s, o: (sig.continue_ok,))),
        "failing step": lambda: Node(module_with(raising)),
        "bad result": lambda: Node(module_with(lambda i, s, o: 42)),
    }


LEAK_ROADS = leak_roads()


@pytest.mark.parametrize("road", sorted(LEAK_ROADS))
def test_operations_leak_nothing(road):
    node = LEAK_ROADS[road]()
    calls = max(200, int(20000 * LEAK_SCALE))

    def chunk():
        for _ in range(calls):
            try:
                node.reset()
                node.step()
                node.finalize()
            except (Boom, TypeError):
                pass

    # Everything an operation touches, whose reference counts must come
    # back (a count leaked on any of them is seen exactly, allocation or not).
    objects = [
        node,
        node.component,
        node.cfg,
        node.inputs,
        node.state,
        node.outputs,
        *(v for v in vars(node.component).values() if callable(v)),
    ]
    chunk()  # warm-up
    gc.collect()
    blocks = sys.getallocatedblocks()
    before = [sys.getrefcount(o) for o in objects]
    chunk()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 50
    assert [sys.getrefcount(o) for o in objects] == before


def test_nodes_and_their_objects_are_freed():
    import weakref

    class Payload(dict):
        pass

    refs = []
    for make in LEAK_ROADS.values():
        node = make()
        node.inputs = Payload()
        node.state = Payload()
        for op in ("reset", "step", "finalize"):
            try:
                getattr(node, op)()
            except (Boom, TypeError):
                pass
        refs += [weakref.ref(node), weakref.ref(node.inputs), weakref.ref(node.state)]
        del node
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)
