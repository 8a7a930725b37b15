"""The native module's namespace and its published functions."""

import importlib
import inspect
import signal
import subprocess
import sys

import pytest
from support import ROUNDRUN_NAMES, functions_of

import orvane
import orvane.signal

MODULE_ATTRS = {
    "__name__",
    "__doc__",
    "__file__",
    "__loader__",
    "__package__",
    "__builtins__",
    "__spec__",
}

NAMES = ROUNDRUN_NAMES

# name: (parameters, first line, docstring)
FUNCTIONS = functions_of("orvane.proc.roundrun")


def test_namespace_names_in_binding_order():
    # In a fresh interpreter: the order is the one of the import itself.
    names = subprocess.run(
        [sys.executable, "-c", "import orvane.proc.roundrun as m; print(*vars(m))"],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    ).stdout.split()
    assert [name for name in names if name not in MODULE_ATTRS] == NAMES
    assert MODULE_ATTRS - {"__spec__"} <= set(names)


def test_module_attributes(native):
    assert native.__name__ == "orvane.proc.roundrun"
    assert native.__doc__ == "\nPython extension module for process roundrun support.\n\n"
    assert native.signal is sys.modules["signal"] is signal
    # The package, as `import orvane.signal` binds it; its signal module loaded.
    assert native.orvane is sys.modules["orvane"] is orvane
    assert native.orvane.signal is sys.modules["orvane.signal"]
    assert type(native.__test__) is dict and native.__test__ == {}


@pytest.mark.parametrize("name", ["STEP", "RESET", "FINALIZE", "_call", "_pause_loop"])
def test_internals_are_not_reachable(native, name):
    assert not hasattr(native, name)
    assert name not in dir(native)


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_published_function(native, name):
    params, first_line, doc = FUNCTIONS[name]
    fn = getattr(native, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "orvane.proc.roundrun"
    assert fn.__globals__ is vars(native)
    assert fn.__doc__ == doc
    assert fn.__defaults__ is None
    code = fn.__code__
    assert code.co_firstlineno == first_line
    assert code.co_varnames == params
    assert code.co_argcount == len(params)
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_model_matches_the_surface(name):
    # The model used by the tests and benchmarks has the same face.
    model = importlib.import_module("orvane.proc.roundrun_model")
    native = importlib.import_module("orvane.proc.roundrun")
    mine, theirs = getattr(model, name), getattr(native, name)
    # From 3.13 the compiler strips the indentation of a Python docstring;
    # the native functions keep theirs exactly on every version.
    assert inspect.cleandoc(mine.__doc__) == inspect.cleandoc(theirs.__doc__)
    if sys.version_info < (3, 13):
        assert mine.__doc__ == theirs.__doc__
    assert mine.__code__.co_firstlineno == theirs.__code__.co_firstlineno
    params = FUNCTIONS[name][0]
    assert mine.__code__.co_varnames[: mine.__code__.co_argcount] == params
    assert model.__doc__ == native.__doc__


@pytest.mark.parametrize("empty", [(), []])
def test_empty_node_sequence_is_refused(native, empty):
    with pytest.raises(ValueError, match="at least one node"):
        native.run_with_retry(empty, [])
