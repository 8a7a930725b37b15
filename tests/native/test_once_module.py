"""Importing the native modules: order, once per process, one interpreter, failures.

Every test runs in a fresh interpreter, since each rule is about what the
first, second or a failed import in a process does.
"""

import os
import subprocess
import sys
import textwrap

import pytest
from support import ROUNDRUN_NAMES

ECHOSINK = "orvane.lib.test.native.echosink"
ROUNDRUN = "orvane.proc.roundrun"

NAMES = {
    ECHOSINK: ["os", "pprint", "sys", "CONFIG", "reset", "step", "finalize", "__test__"],
    ROUNDRUN: ROUNDRUN_NAMES,
}

# Shared by the child scripts: the published names, and a check that a module
# has all of them, in order, after its dunder attributes.
PRELUDE = f"""
import gc, sys, types, weakref
NAMES = {NAMES!r}

def check_namespace(module):
    names = list(vars(module))
    tail = NAMES[module.__name__]
    assert names[-len(tail):] == tail, names
    assert all(n.startswith("__") and n.endswith("__") for n in names[:-len(tail)]), names

def modules_named(name):
    gc.collect()
    return [m for m in gc.get_objects()
            if isinstance(m, types.ModuleType) and m.__dict__.get("__name__") == name]

# Sub-interpreters: the private module is _xxsubinterpreters up to 3.12 and
# _interpreters from 3.13, which reports a failure instead of raising it.
try:
    import _xxsubinterpreters as _subinterpreters
except ImportError:
    import _interpreters as _subinterpreters

# A sub-interpreter that shares the main interpreter's lock, or (from 3.12)
# one with a lock of its own, which the modules do not support.
def sub_create(own_lock=False):
    if sys.version_info >= (3, 13):
        return _subinterpreters.create("isolated" if own_lock else "legacy")
    if sys.version_info >= (3, 12):
        return _subinterpreters.create(isolated=own_lock)
    assert not own_lock
    return _subinterpreters.create()

def sub_destroy(interp):
    _subinterpreters.destroy(interp)

# Runs code in interp: None, or its failure as "<class 'T'>: message".
def sub_run(interp, code):
    if hasattr(_subinterpreters, "RunFailedError"):
        try:
            _subinterpreters.run_string(interp, code)
        except _subinterpreters.RunFailedError as error:
            return str(error)
        return None
    failure = _subinterpreters.exec(interp, code)
    if failure is None:
        return None
    return "<class '%s'>: %s" % (failure.type.__name__, failure.msg)
"""


def run_child(body, setup=""):
    code = PRELUDE + setup + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


pytestmark = pytest.mark.timeout(120)


# ---------------------------------------------------------------------------
# Import order


@pytest.mark.parametrize(
    "target, watched, expected",
    [
        # At each import the module makes, what its namespace already holds.
        (ECHOSINK, ["pprint"], {"pprint": ["os"]}),
        (ROUNDRUN, ["signal", "orvane.signal"], {"signal": [], "orvane.signal": ["signal"]}),
    ],
)
def test_import_order(target, watched, expected):
    run_child(f"""
        target, watched, expected = {target!r}, {watched!r}, {expected!r}
        published = NAMES[target]
        for name in watched:
            assert name not in sys.modules, name
        seen = {{}}

        class Watcher:
            def find_spec(self, fullname, path=None, target_module=None):
                if fullname in watched and fullname not in seen:
                    module = sys.modules[target]  # being initialised
                    seen[fullname] = [n for n in vars(module) if n in published]
                return None

        sys.meta_path.insert(0, Watcher())
        __import__(target)
        assert seen == expected, seen
        check_namespace(sys.modules[target])
    """)


def test_echosink_binds_os_and_not_os_path():
    run_child(f"""
        import os, pprint
        import {ECHOSINK} as m
        assert m.os is os and m.pprint is pprint and m.sys is sys
    """)


# ---------------------------------------------------------------------------
# Once per process


@pytest.mark.parametrize("target", [ECHOSINK, ROUNDRUN])
def test_reimport_gives_the_same_module_with_its_namespace_unchanged(target):
    run_child(f"""
        import copy, importlib
        target = {target!r}
        module = importlib.import_module(target)
        namespace = vars(module)

        def snapshot():
            return list(namespace), dict(namespace)

        def reimport(how):
            del sys.modules[target]
            if how == "statement":
                exec("import " + target, {{}})
                return sys.modules[target]
            return importlib.import_module(target)

        for how in ("import_module", "statement"):
            order, values = snapshot()
            again = reimport(how)
            assert again is module
            assert vars(again) is namespace
            assert list(namespace) == order, (order, list(namespace))
            for key, value in values.items():
                assert namespace[key] is value, key

        # Changes made by Python code survive a re-import: nothing is re-run
        # or re-added.
        published = NAMES[target]
        module.__test__["kept"] = True
        setattr(module, published[0], "rebound")
        delattr(module, published[-2])
        module.__doc__ = "changed"
        module.extra = 1
        module.__spec__ = copy.copy(module.__spec__)
        order, values = snapshot()
        again = reimport("import_module")
        assert again is module and list(namespace) == order
        for key, value in values.items():
            assert namespace[key] is value, key
        assert module.__test__ == {{"kept": True}}
    """)


def test_reimported_functions_keep_working():
    run_child(f"""
        import io
        import {ECHOSINK} as first
        del sys.modules["{ECHOSINK}"]
        import {ECHOSINK} as second
        assert second is first
        state = {{}}
        second.reset(None, {{}}, None, state, None)
        state["stream"] = io.StringIO()
        second.step("after", state, None)
        assert state["stream"].getvalue() == "after\\n"
    """)


# ---------------------------------------------------------------------------
# One interpreter per process

MESSAGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


@pytest.mark.parametrize("target", [ECHOSINK, ROUNDRUN])
@pytest.mark.parametrize(
    "own_lock",
    [
        False,
        pytest.param(
            True,
            marks=pytest.mark.skipif(
                sys.version_info < (3, 12), reason="one lock for all interpreters"
            ),
        ),
    ],
    ids=["shared lock", "own lock"],
)
def test_second_interpreter_is_refused(target, own_lock):
    out = run_child(f"""
        import {target} as module
        interp = sub_create(own_lock={own_lock})
        failure = sub_run(interp, "import {target}")
        assert failure is not None, "the second interpreter imported the module"
        print(failure)
        # The refused import leaves the second interpreter usable.
        assert sub_run(interp, "import json; json.dumps([1])") is None
        sub_destroy(interp)
        # And the first interpreter's module is untouched.
        assert sys.modules["{target}"] is module
        check_namespace(module)
        print("ok")
    """)
    # An interpreter with a lock of its own is refused by the import system
    # itself: the modules keep process-wide state.
    message = (
        f"module {target} does not support loading in subinterpreters" if own_lock else MESSAGE
    )
    assert out == f"<class 'ImportError'>: {message}\nok\n"


def test_refused_in_the_first_interpreter_once_another_loaded_it():
    out = run_child(f"""
        interp = sub_create()
        assert sub_run(interp, "import {ECHOSINK}") is None
        sub_destroy(interp)
        try:
            import {ECHOSINK}
        except ImportError as error:
            print(error)
        else:
            raise AssertionError("imported into a second interpreter")
        assert "{ECHOSINK}" not in sys.modules
    """)
    assert out == MESSAGE + "\n"


# ---------------------------------------------------------------------------
# A failed initialisation

FAILING_IMPORT = """
class Injected(Exception):
    pass

class FailOnce:
    # Makes the first import of `name` fail, in the finder or while the
    # module runs.
    def __init__(self, name, where):
        self.name, self.where, self.error = name, where, None

    def find_spec(self, fullname, path=None, target=None):
        if fullname != self.name or self.error is not None:
            return None
        self.error = Injected(fullname)
        if self.where == "find":
            raise self.error
        import importlib.util
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise self.error
"""


@pytest.mark.parametrize(
    "target, failing",
    [
        (ROUNDRUN, "orvane.signal"),
        (ROUNDRUN, "signal"),
        (ECHOSINK, "pprint"),
    ],
)
@pytest.mark.parametrize("where", ["find", "exec"])
def test_failed_initialisation_propagates_and_leaves_nothing(target, failing, where):
    run_child(
        setup=FAILING_IMPORT,
        body=f"""
        target, failing = {target!r}, {failing!r}
        assert failing not in sys.modules
        finder = FailOnce(failing, {where!r})
        sys.meta_path.insert(0, finder)
        try:
            __import__(target)
        except Injected as error:
            assert error is finder.error
        else:
            raise AssertionError("the import succeeded")
        assert target not in sys.modules
        assert failing not in sys.modules
        package, _, leaf = target.rpartition(".")
        assert not hasattr(sys.modules[package], leaf)
        finder.error = "spent"
        assert modules_named(target) == [], "the partly built module was kept"

        # The cause is gone: the next import starts again from the first step.
        module = __import__(target, fromlist=["_"])
        assert sys.modules[target] is module
        check_namespace(module)
        assert modules_named(target) == [module]
    """,
    )


@pytest.mark.parametrize(
    "blocked, preload",
    [
        ("os.path", ""),
        ("pprint", ""),
        ("sys", "import pprint"),  # pprint itself needs sys
    ],
)
def test_echosink_import_fails_with_the_import_error(blocked, preload):
    run_child(f"""
        {preload}
        saved = sys.modules.get({blocked!r})
        sys.modules[{blocked!r}] = None
        try:
            import {ECHOSINK}
        except ModuleNotFoundError as error:
            assert str(error) == "import of {blocked} halted; None in sys.modules", error
        else:
            raise AssertionError("the import succeeded")
        finally:
            if saved is None:
                del sys.modules[{blocked!r}]
            else:
                sys.modules[{blocked!r}] = saved
        assert "{ECHOSINK}" not in sys.modules
        assert modules_named("{ECHOSINK}") == []
        import {ECHOSINK} as module
        check_namespace(module)
        state = {{}}
        module.reset(None, {{}}, None, state, None)
        assert state["stream"] is sys.stdout
    """)


def test_failure_then_reimport_then_second_interpreter():
    # The module built after a failed first attempt is the one kept for the
    # process: re-imports give it back and other interpreters are refused.
    out = run_child(
        setup=FAILING_IMPORT,
        body=f"""
        sys.meta_path.insert(0, FailOnce("pprint", "find"))
        try:
            import {ECHOSINK}
        except Injected:
            pass
        import {ECHOSINK} as module
        del sys.modules["{ECHOSINK}"]
        import {ECHOSINK} as again
        assert again is module
        interp = sub_create()
        print(sub_run(interp, "import {ECHOSINK}"))
        sub_destroy(interp)
    """,
    )
    assert out == f"<class 'ImportError'>: {MESSAGE}\n"


# ---------------------------------------------------------------------------
# Interpreters importing at the same moment


@pytest.mark.parametrize("target, slow", [(ROUNDRUN, "orvane.signal"), (ECHOSINK, "pprint")])
def test_simultaneous_imports_from_two_interpreters(target, slow):
    # Each interpreter's first import of `slow` (made by the module's
    # initialisation) sleeps, letting the other thread run its own import in
    # the middle of the first one's: exactly one interpreter gets the module.
    setup = textwrap.dedent(f"""
        import sys, time
        class Slow:
            def find_spec(self, name, path=None, target=None):
                if name == {slow!r}:
                    time.sleep(0.3)
                return None
        sys.meta_path.insert(0, Slow())
    """)
    out = run_child(f"""
        import threading
        SETUP = {setup!r}
        interps = [sub_create(), sub_create()]
        for interp in interps:
            assert sub_run(interp, SETUP) is None
        barrier = threading.Barrier(2)
        results = [None, None]

        def run(i):
            barrier.wait()
            results[i] = sub_run(interps[i], "import {target}")

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print(results.count(None), [r for r in results if r is not None])
        # The main interpreter is refused as well.
        try:
            import {target}
        except ImportError as error:
            print(error)
        for interp in interps:
            sub_destroy(interp)
    """)
    assert out == f"1 [\"<class 'ImportError'>: {MESSAGE}\"]\n{MESSAGE}\n"


# ---------------------------------------------------------------------------
# A program that initialises the interpreter twice

EMBED = r"""
#include <Python.h>

static const char *script =
    "import orvane.signal as sv\n"
    "try:\n"
    "    from orvane.proc.roundrun import run_with_retry\n"
    "    from orvane.lib.test.native import echosink\n"
    "except ImportError as error:\n"
    "    print('ImportError:', error)\n"
    "else:\n"
    "    class Node:\n"
    "        def reset(self): return ()\n"
    "        def step(self): return (sv.exit_ok,)\n"
    "        def finalize(self): return ()\n"
    "    state = {}\n"
    "    echosink.reset(None, {}, None, state, None)\n"
    "    echosink.step('printed', state, None)\n"
    "    print('ran:', run_with_retry((Node(),), []))\n";

int main(void) {
    for (int life = 0; life < 2; life++) {
        Py_Initialize();
        int failed = PyRun_SimpleString(script);
        fflush(stdout);
        if (Py_FinalizeEx() < 0 || failed) return 10 + life;
    }
    return 0;
}
"""


def build_embedding_program(tmp_path):
    """Compiles EMBED against this interpreter, or skips the test."""
    import shutil
    import sysconfig

    get = sysconfig.get_config_var
    cc = (get("CC") or "cc").split()
    include = sysconfig.get_paths()["include"]
    if shutil.which(cc[0]) is None or not os.path.exists(os.path.join(include, "Python.h")):
        pytest.skip("no C compiler or no Python headers")
    source = tmp_path / "embed.c"
    source.write_text(EMBED)
    program = tmp_path / "embed"
    libs = [d for d in (get("LIBPL"), get("LIBDIR")) if d]
    command = (
        cc
        + [str(source), "-o", str(program), "-I" + include]
        + ["-L" + d for d in libs]
        + ["-lpython" + get("LDVERSION")]
        + (get("LIBS") or "").split()
        + (get("SYSLIBS") or "").split()
        + (get("LINKFORSHARED") or "").split()
    )
    built = subprocess.run(command, capture_output=True, text=True)
    if built.returncode != 0:
        pytest.skip("cannot build a program embedding this interpreter: " + built.stderr[-500:])
    return program, libs


def test_a_second_life_of_the_interpreter_refuses_the_modules(tmp_path):
    program, libs = build_embedding_program(tmp_path)
    import orvane

    env = dict(
        os.environ,
        PYTHONHOME=sys.base_prefix,
        PYTHONPATH=os.path.dirname(os.path.dirname(orvane.__file__)),
        LD_LIBRARY_PATH=os.pathsep.join(libs + [os.environ.get("LD_LIBRARY_PATH", "")]),
    )
    proc = subprocess.run([str(program)], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout == (
        "printed\nran: orvane.signal.exit_ok\n"
        "ImportError: Interpreter restart detected - this module can only be loaded into the "
        "first interpreter initialised in a process.\n"
    ), proc.stderr
