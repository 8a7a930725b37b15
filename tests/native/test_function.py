"""The native modules' function objects behave like functions written in Python."""

import copy
import functools
import gc
import importlib
import inspect
import io
import pickle
import pydoc
import re
import subprocess
import sys
import sysconfig
import traceback
import types

import pytest
from support import LIFECYCLE, NATIVE_FUNCTIONS

import orvane.signal
from orvane.lib.test.native import echosink
from orvane.proc import roundrun

# module, name, parameters, first line, docstring
FUNCTIONS = [(importlib.import_module(row[0]), *row[1:]) for row in NATIVE_FUNCTIONS]

each_function = pytest.mark.parametrize(
    "module, name, params, firstline, doc", FUNCTIONS, ids=[f[1] for f in FUNCTIONS]
)


def twin(name, params):
    """A Python function with the same name and signature, for comparison."""
    namespace = {}
    exec(f"def {name}({', '.join(params)}):\n    return None\n", namespace)
    return namespace[name]


# ---------------------------------------------------------------------------
# Attributes


@each_function
def test_identity_attributes(module, name, params, firstline, doc):
    func = getattr(module, name)
    assert func.__name__ == name
    assert func.__qualname__ == name
    assert func.__module__ == module.__name__
    assert func.__doc__ == doc
    assert func.__globals__ is vars(module)
    assert func.__defaults__ is None
    assert func.__kwdefaults__ is None
    assert isinstance(func.__annotations__, dict) and func.__annotations__ == {}
    assert callable(func)
    assert {func: 1}[func] == 1


@each_function
def test_code_object(module, name, params, firstline, doc):
    code = getattr(module, name).__code__
    assert type(code) is types.CodeType
    assert code.co_name == name
    assert code.co_argcount == len(params)
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames[: len(params)] == params
    assert code.co_nlocals >= len(code.co_varnames)
    assert not code.co_flags & (inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)
    assert code.co_firstlineno == firstline
    assert code.co_filename == module.__file__


@each_function
def test_function_dict_takes_attributes(monkeypatch, module, name, params, firstline, doc):
    func = getattr(module, name)
    assert isinstance(func.__dict__, dict)
    monkeypatch.setattr(func, "note", [1, 2], raising=False)
    assert func.note == [1, 2]
    assert func.__dict__["note"] is func.note
    assert vars(func) is func.__dict__


@each_function
def test_repr_like_a_python_function(module, name, params, firstline, doc):
    func = getattr(module, name)
    match = re.fullmatch(r"<function (\S+) at (0x[0-9a-f]+)>", repr(func))
    assert match, repr(func)
    assert match.group(1) == name
    assert int(match.group(2), 16) == id(func)


@each_function
def test_tracked_by_the_garbage_collector(module, name, params, firstline, doc):
    func = getattr(module, name)
    assert gc.is_tracked(func)
    # It holds the module's namespace, which holds it: the collector must see
    # that edge.
    assert any(ref is vars(module) for ref in gc.get_referents(func))


@each_function
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_by_reference(module, name, params, firstline, doc, protocol):
    func = getattr(module, name)
    data = pickle.dumps(func, protocol)
    assert module.__name__.encode() in data and name.encode() in data
    assert pickle.loads(data) is func
    assert pickle.loads(pickle.dumps([func, func], protocol)) == [func, func]


@each_function
def test_copy_gives_the_function_itself(module, name, params, firstline, doc):
    func = getattr(module, name)
    assert copy.copy(func) is func
    assert copy.deepcopy({"f": func})["f"] is func


# ---------------------------------------------------------------------------
# Signature and help


@each_function
def test_inspect_signature(module, name, params, firstline, doc):
    sig = inspect.signature(getattr(module, name))
    assert tuple(sig.parameters) == params
    for parameter in sig.parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty
        assert parameter.annotation is inspect.Parameter.empty
    assert sig.return_annotation is inspect.Signature.empty
    assert str(sig) == str(inspect.signature(twin(name, params)))


@each_function
def test_help_shows_signature_and_doc(monkeypatch, module, name, params, firstline, doc):
    func = getattr(module, name)
    shown = []
    # pydoc's pager takes a title too from 3.13 on.
    monkeypatch.setattr(pydoc, "pager", lambda text, title="": shown.append(text))
    help(func)
    text = pydoc.plain("".join(shown))
    assert f"{name}({', '.join(params)})" in text
    assert inspect.cleandoc(doc).splitlines()[0] in text
    assert inspect.getdoc(func) == inspect.cleandoc(doc)


@pytest.mark.parametrize("module", [echosink, roundrun], ids=["echosink", "roundrun"])
def test_module_help_lists_its_functions(module):
    text = pydoc.render_doc(module, renderer=pydoc.plaintext)
    assert inspect.cleandoc(module.__doc__) in text
    for mod, name, params, _, doc in FUNCTIONS:
        if mod is module and not name.startswith("_"):  # pydoc hides private names
            assert f"{name}({', '.join(params)})" in text
            assert inspect.cleandoc(doc).splitlines()[0] in text


# ---------------------------------------------------------------------------
# Calling: binding by position and keyword


def printing_state():
    return {"pretty": False, "stream": io.StringIO()}


@pytest.mark.parametrize(
    "call",
    [
        lambda f, st: f("data", st, None),
        lambda f, st: f("data", st, outputs=None),
        lambda f, st: f("data", outputs=None, state=st),
        lambda f, st: f(outputs=None, state=st, inputs="data"),
        lambda f, st: f(*("data", st), **{"outputs": None}),
        lambda f, st: f(**{"inputs": "data", "state": st, "outputs": None}),
        lambda f, st: functools.partial(f, "data")(state=st, outputs=None),
        lambda f, st: type(f).__call__(f, "data", st, None),
    ],
    ids=[
        "positional",
        "last-by-keyword",
        "two-by-keyword",
        "all-by-keyword",
        "star-args",
        "star-star",
        "partial",
        "tp_call",
    ],
)
def test_keyword_binding(call):
    state = printing_state()
    assert call(echosink.step, state) is None
    assert state["stream"].getvalue() == "data\n"


@pytest.mark.parametrize(
    "func, kwargs, expected",
    [
        (roundrun._has_pause_signal, {"list_signal": [orvane.signal.control_pause]}, True),
        (roundrun._has_reset_signal, {"iter_sig": (orvane.signal.control_reset,)}, True),
        (roundrun._has_exit_signal, {"iter_sig": [orvane.signal.exit_ok]}, True),
        (roundrun._get_exit_signal, {"iter_sig": ()}, orvane.signal.exit_ex_controlled),
        (echosink.finalize, dict(zip(LIFECYCLE, [None] * 5, strict=True)) | {"state": {}}, None),
    ],
)
def test_keyword_calls_reach_the_body(func, kwargs, expected):
    assert func(**kwargs) is expected


class ExitAfterOneRound:
    def reset(self):
        return ()

    def step(self):
        return (orvane.signal.exit_ok,)

    def finalize(self):
        return ()


@pytest.mark.timeout(10)
def test_run_with_retry_by_keyword():
    result = roundrun.run_with_retry(list_signal=[], tup_node=(ExitAfterOneRound(),))
    assert result is orvane.signal.exit_ok


# ---------------------------------------------------------------------------
# Argument errors, message for message against a Python function


def error_cases(params):
    n = len(params)
    other = "iter_sig" if "iter_sig" not in params else "list_signal"
    cases = [
        ((), {}),  # everything missing
        (tuple(range(n - 1)), {}),  # the last one missing
        ((0,), {}),  # all but one missing
        (tuple(range(n + 1)), {}),  # one too many
        (tuple(range(n + 3)), {}),  # several too many
        (tuple(range(n)), {"x": 1}),  # unexpected keyword
        (tuple(range(n)), {other: 1}),  # another function's parameter
        ((), {"x": 1}),  # unexpected wins over missing
        (tuple(range(n + 1)), {"x": 1}),  # unexpected wins over surplus
        ((0,), {params[0]: 1}),  # given twice
        (tuple(range(n + 1)), {params[-1]: 1}),  # given twice and surplus
        ((), {params[-1]: 1}),  # only the last, by keyword
        ((), dict.fromkeys(params[1:], 1)),  # all but the first, by keyword
        (tuple(range(n)), {1: 2}),  # a keyword that is not a str
        ((), {1: 2, "x": 3}),
    ]
    if n >= 3:
        cases.append(((0,), {params[2]: 1}))  # a gap in the middle
    return cases


def literal_call(func, args, kwargs, through=None):
    """Calls with literal syntax, so that the interpreter's own calling
    sequence (vectorcall with keyword names, method calls) is used."""
    parts = [f"A[{i}]" for i in range(len(args))] + [f"{k}=K[{k!r}]" for k in kwargs]
    target = "f" if through is None else "h.attr"
    return eval(f"{target}({', '.join(parts)})", {"f": func, "h": through, "A": args, "K": kwargs})


def star_call(func, args, kwargs, through=None):
    target = func if through is None else through.attr
    return target(*args, **kwargs)


def through_partial(func, args, kwargs):
    return functools.partial(func, args[0])(*args[1:], **kwargs)


def method_holder(func):
    class Holder:
        attr = func

    return Holder()


def outcome(call):
    try:
        call()
    except TypeError as error:
        return str(error)
    return None


@pytest.mark.timeout(30)
@each_function
def test_argument_errors_match_python(module, name, params, firstline, doc):
    func = getattr(module, name)
    python = twin(name, params)
    mismatches = []
    for args, kwargs in error_cases(params):
        str_keys = all(isinstance(k, str) for k in kwargs)
        styles = {"star": star_call, "partial": None}
        if str_keys:
            styles["literal"] = literal_call
        for style, caller in styles.items():
            for as_method in (False, True):
                if style == "partial":
                    if as_method or not args:
                        continue
                    run_native = functools.partial(through_partial, func, args, kwargs)
                    run_python = functools.partial(through_partial, python, args, kwargs)
                elif as_method:
                    run_native = functools.partial(caller, func, args, kwargs, method_holder(func))
                    run_python = functools.partial(
                        caller, python, args, kwargs, method_holder(python)
                    )
                else:
                    run_native = functools.partial(caller, func, args, kwargs)
                    run_python = functools.partial(caller, python, args, kwargs)
                expected = outcome(run_python)
                if expected is None:
                    continue  # a valid call for the Python function: not an error case
                got = outcome(run_native)
                if got != expected:
                    mismatches.append((style, as_method, args, kwargs, got, expected))
    assert mismatches == []


@pytest.mark.parametrize(
    "func, expected",
    [
        (echosink.reset, "reset() missing 1 required positional argument: 'outputs'"),
        (echosink.step, "step() missing 2 required positional arguments: 'state' and 'outputs'"),
    ],
)
def test_argument_error_wording(func, expected):
    # The Python twin comparison above would hide a fault shared with the
    # interpreter's own wording; pin two messages outright.
    args = (0, 0, 0, 0) if func is echosink.reset else (0,)
    with pytest.raises(TypeError) as info:
        func(*args)
    assert str(info.value) == expected


# ---------------------------------------------------------------------------
# Method binding


def test_binds_as_a_method_through_an_instance():
    class Node:
        step = echosink.step

        def __str__(self):
            return "the node"

    node = Node()
    bound = node.step
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is echosink.step and bound.__self__ is node
    assert tuple(inspect.signature(bound).parameters) == ("state", "outputs")
    state = printing_state()
    assert node.step(state, None) is None  # the method-call path
    assert bound(state, outputs=None) is None  # the bound-method object
    assert state["stream"].getvalue() == "the node\nthe node\n"


def test_not_bound_through_the_class():
    class Node:
        step = echosink.step

    assert Node.step is echosink.step
    assert Node.__dict__["step"].__get__(None, Node) is echosink.step
    bound = echosink.step.__get__(Node(), Node)
    assert isinstance(bound, types.MethodType) and bound.__func__ is echosink.step


def test_predicate_as_a_method_receives_the_instance():
    seen = []

    class Signals:
        has_reset = roundrun._has_reset_signal
        has_pause = roundrun._has_pause_signal

        def __contains__(self, item):
            seen.append(item)
            return True

    signals = Signals()
    assert signals.has_reset() is True
    assert signals.has_pause() is True
    assert seen == [orvane.signal.control_reset, orvane.signal.control_pause]


class Keyword(str):
    """A str subclass used as a keyword name: bound by equality, like Python."""


@pytest.mark.parametrize(
    "args, kwnames",
    [
        ((0, 0, 0, 0, 0), None),
        ((0, 0, 0, 0, 0), ()),
        ((0, 0, 0, 0, 0), ("outputs",)),
        ((0, 0, 0, 0, 0), (Keyword("outputs"),)),
        ((0, 0, 0, 0, 0, 0), (1,)),
        ((0, 0, 0, 0, 0, 0), ("outputs", 1)),
        ((0, 0, 0, 0, 0, 0), ("outputs", "outputs")),
        ((0, 0, 0, 0, 0, 0), ("runtime",)),
        ((0, 0, 0), ("state", "outputs")),
        ((0, 0, 0), ("cfg", "inputs")),
    ],
    ids=[
        "positional",
        "empty-kwnames",
        "keyword",
        "str-subclass",
        "non-str",
        "str-then-non-str",
        "twice",
        "repeated",
        "two-keywords",
        "missing",
    ],
)
def test_vectorcall_from_native_code_matches_python(args, kwnames):
    testcapi = pytest.importorskip("_testcapi")
    python = twin("finalize", LIFECYCLE)
    # Empty mappings: finalize's body then has nothing to flush, whichever
    # argument binds to its state.
    args = tuple({} for _ in args)

    def run(func):
        try:
            return ("returned", testcapi.pyobject_vectorcall(func, args, kwnames))
        except TypeError as error:
            return ("TypeError", str(error))

    assert run(echosink.finalize) == run(python)


# ---------------------------------------------------------------------------
# Traceback entries


@pytest.mark.parametrize(
    "call, error, name, line",
    [
        (lambda: echosink.step("x", {}, None), KeyError, "step", 44),
        (lambda: echosink.reset(None, None, None, {}, None), TypeError, "reset", 14),
        (lambda: roundrun._has_pause_signal(None), TypeError, "_has_pause_signal", 166),
    ],
)
def test_an_exception_passing_through_gets_an_entry(call, error, name, line):
    with pytest.raises(error) as info:
        call()
    last = traceback.extract_tb(info.value.__traceback__)[-1]
    func = getattr(echosink if name in ("step", "reset") else roundrun, name)
    assert (last.filename, last.lineno, last.name) == (func.__code__.co_filename, line, name)


def test_an_argument_error_gets_no_entry():
    # As for a Python function: arguments are bound before the function runs.
    def caller():
        echosink.step("x")

    with pytest.raises(TypeError) as info:
        caller()
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == "caller"


# ---------------------------------------------------------------------------
# After the garbage collector cleared a function

CLEARED = """
import ctypes, sys, traceback
import orvane.signal as sv
from orvane.proc import roundrun
from orvane.lib.test.native import echosink

# The type's tp_clear slot, called as the collector calls it to break a
# cycle: PyTypeObject's fields are pointer-sized up to tp_clear.
TP_CLEAR = 24 + 21 * 8
Clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)
for module, name, proper in [(roundrun, "_has_exit_signal", ((),)),
                             (echosink, "step", (1, {}, None))]:
    f = getattr(module, name)
    slot = ctypes.c_void_p.from_address(id(type(f)) + TP_CLEAR).value
    assert Clear(slot)(f) == 0
    assert repr(f).startswith("<function %s at " % name), repr(f)
    for args, kwargs in [((), {}), ((1, 2, 3, 4, 5, 6), {}), ((), {"nope": 1}), (proper, {})]:
        try:
            f(*args, **kwargs)
        except (TypeError, SystemError) as error:
            assert name in str(error), error
            traceback.format_exception(type(error), error, error.__traceback__)
        else:
            raise AssertionError("a cleared function ran")
print("ok")
"""


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="the object layout is the default build's",
)
def test_a_cleared_function_keeps_its_names():
    proc = subprocess.run(
        [sys.executable, "-c", CLEARED], capture_output=True, text=True, timeout=60
    )
    assert proc.returncode == 0 and proc.stdout == "ok\n", proc.stderr
