"""The printer component: namespace, reset/step/finalize, late binding, failures."""

import builtins
import contextlib
import io
import operator
import os
import pathlib
import pprint
import subprocess
import sys
import textwrap
import types

import py_echosink
import pytest
from support import EqualToText, Sentinel, functions_of

from orvane.lib.test.native import echosink

# Inputs whose pretty form differs from their plain form (pprint wraps a line
# longer than 80 columns), so the printout shows which printer was used.
WIDE = list(range(40))
PLAIN = str(WIDE) + "\n"
PRETTY = pprint.pformat(WIDE) + "\n"


# ---------------------------------------------------------------------------
# Observers


class RecMap(dict):
    """A dict that records every mapping operation performed on it."""

    def __init__(self, tag, log, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.tag = tag
        self.log = log

    def __contains__(self, key):
        self.log.append((self.tag, "in", key))
        return super().__contains__(key)

    def __getitem__(self, key):
        self.log.append((self.tag, "get", key))
        return super().__getitem__(key)

    def __setitem__(self, key, value):
        self.log.append((self.tag, "set", key, value))
        super().__setitem__(key, value)

    def _other(name):
        def method(self, *args, **kwargs):
            self.log.append((self.tag, name))
            return getattr(dict, name)(self, *args, **kwargs)

        return method

    for _name in (
        "get",
        "keys",
        "items",
        "values",
        "setdefault",
        "pop",
        "update",
        "__iter__",
        "__len__",
        "__delitem__",
    ):
        locals()[_name] = _other(_name)
    del _name, _other


class Poison:
    """An argument the component must not look at: any use is recorded."""

    def __init__(self, tag, log):
        object.__setattr__(self, "_tag", tag)
        object.__setattr__(self, "_log", log)

    def __getattribute__(self, name):
        object.__getattribute__(self, "_log").append((object.__getattribute__(self, "_tag"), name))
        return object.__getattribute__(self, name)

    def _use(name):
        def method(self, *args):
            object.__getattribute__(self, "_log").append(
                (object.__getattribute__(self, "_tag"), name)
            )
            return NotImplemented if name == "__eq__" else 0

        return method

    for _name in (
        "__bool__",
        "__len__",
        "__contains__",
        "__getitem__",
        "__setitem__",
        "__iter__",
        "__eq__",
        "__hash__",
    ):
        locals()[_name] = _use(_name)
    del _name, _use


class FakeStream:
    """A text stream that records name reads, writes, flushes and closes."""

    def __init__(self, name="fake", log=None, close_error=None, write_error=None):
        self.log = [] if log is None else log
        self._name = name
        self.written = []
        self.closed = False
        self.close_error = close_error
        self.write_error = write_error

    @property
    def name(self):
        self.log.append(("stream.name", self._name))
        return self._name

    def write(self, text):
        if self.write_error is not None:
            raise self.write_error
        self.written.append(text)
        return len(text)

    def flush(self):
        self.log.append(("stream.flush",))

    def close(self):
        self.log.append(("stream.close", self._name))
        if self.close_error is not None:
            raise self.close_error
        self.closed = True

    def text(self):
        return "".join(self.written)


class FakeSys:
    """Stands in for the module global `sys`; records reads of the streams."""

    def __init__(self, log, stdout, stderr):
        self._log, self._out, self._err = log, stdout, stderr

    @property
    def stdout(self):
        self._log.append(("sys.stdout",))
        return self._out

    @property
    def stderr(self):
        self._log.append(("sys.stderr",))
        return self._err


def recorder(log, tag, result=None):
    def call(*args, **kwargs):
        log.append((tag, args, kwargs))
        return result

    return call


def fake_os(log, dirname_result="DIR"):
    return types.SimpleNamespace(
        path=types.SimpleNamespace(dirname=recorder(log, "os.path.dirname", dirname_result)),
        makedirs=recorder(log, "os.makedirs"),
    )


def install_std(monkeypatch):
    """Replaces sys.stdout and sys.stderr by recognisable fake streams.

    Called from the test body: the runner's output capture re-installs its
    own streams between fixture set-up and the test call."""
    out, err = FakeStream("<stdout>"), FakeStream("<stderr>")
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    return types.SimpleNamespace(out=out, err=err)


def reset(cfg, state):
    return echosink.reset(None, cfg, None, state, None)


# ---------------------------------------------------------------------------
# Module surface


def test_namespace_holds_the_imports_then_the_functions_in_order():
    names = list(vars(echosink))
    tail = ["os", "pprint", "sys", "CONFIG", "reset", "step", "finalize", "__test__"]
    assert names[-len(tail) :] == tail
    head = names[: -len(tail)]
    assert all(n.startswith("__") and n.endswith("__") for n in head), head
    assert {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__"} <= set(head)
    assert echosink.os is os and echosink.pprint is pprint and echosink.sys is sys
    assert type(echosink.__test__) is dict and echosink.__test__ == {}
    assert echosink.__name__ == "orvane.lib.test.native.echosink"
    assert echosink.__package__ == "orvane.lib.test.native"


def test_module_docstring():
    assert echosink.__doc__ == "\nOrvane component for printing data to a stream.\n\n"


FUNCTIONS = functions_of("orvane.lib.test.native.echosink")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_surface(name):
    params, firstline, doc = FUNCTIONS[name]
    func = getattr(echosink, name)
    assert func.__doc__ == doc
    assert func.__name__ == func.__qualname__ == name
    assert func.__module__ == "orvane.lib.test.native.echosink"
    assert func.__globals__ is vars(echosink)
    code = func.__code__
    assert isinstance(code, types.CodeType)
    assert code.co_firstlineno == firstline
    assert code.co_argcount == len(params)
    assert code.co_varnames[: code.co_argcount] == params
    assert func.__defaults__ is None and func.__kwdefaults__ is None


# ---------------------------------------------------------------------------
# reset


def test_empty_configuration_prints_with_print_to_stdout(monkeypatch):
    std = install_std(monkeypatch)
    state = {}
    assert reset({}, state) is None
    assert state == {"stream": std.out, "pretty": False}
    assert state["stream"] is std.out and state["pretty"] is False
    assert echosink.step(WIDE, state, None) is None
    assert std.out.text() == PLAIN and std.err.text() == ""


@pytest.mark.parametrize(
    "output, which",
    [
        ("stdout", "out"),
        ("stderr", "err"),
    ],
)
def test_standard_stream_outputs(output, which, monkeypatch):
    std = install_std(monkeypatch)
    state = {}
    reset({"output": output}, state)
    stream = getattr(std, which)
    assert state["stream"] is stream
    echosink.step("hello", state, None)
    assert stream.text() == "hello\n"
    assert (std.err if which == "out" else std.out).text() == ""


@pytest.mark.parametrize(
    "output, which",
    [
        (EqualToText("stdout"), "out"),
        (EqualToText("stderr"), "err"),
    ],
)
def test_output_compared_by_python_equality(output, which, monkeypatch):
    std = install_std(monkeypatch)
    state = {}
    reset({"output": output}, state)
    assert state["stream"] is getattr(std, which)


@pytest.mark.parametrize("as_path", [str, pathlib.Path], ids=["str", "Path"])
def test_file_below_missing_directories(tmp_path, as_path, monkeypatch):
    std = install_std(monkeypatch)
    path = tmp_path / "a" / "b" / "c" / "out.txt"
    output = as_path(str(path))
    state = {}
    reset({"output": output}, state)
    stream = state["stream"]
    assert isinstance(stream, io.TextIOWrapper)
    assert stream.name == str(path) and stream.mode == "wt" and not stream.closed
    assert path.is_file() and path.read_text() == ""
    echosink.step("first", state, None)
    echosink.step(WIDE, state, None)
    # Switching the node back to standard output closes the file.
    reset({"output": "stdout"}, state)
    assert stream.closed and state["stream"] is std.out
    assert path.read_text() == "first\n" + PLAIN


def test_reset_with_the_same_path_truncates(tmp_path):
    path = tmp_path / "d" / "out.txt"
    cfg = {"output": str(path)}
    state = {}
    reset(cfg, state)
    first = state["stream"]
    echosink.step("gone", state, None)
    reset(cfg, state)
    second = state["stream"]
    assert first.closed and second is not first and not second.closed
    assert path.read_text() == ""
    echosink.step("kept", state, None)
    second.close()
    assert path.read_text() == "kept\n"


def test_two_nodes_on_the_same_file_each_own_their_stream(tmp_path):
    path = tmp_path / "shared.txt"
    cfg = {"output": str(path)}
    one, two = {}, {}
    reset(cfg, one)
    echosink.step("one", one, None)
    one["stream"].flush()
    assert path.read_text() == "one\n"
    reset(cfg, two)
    assert path.read_text() == ""
    assert one["stream"] is not two["stream"]
    assert not one["stream"].closed and not two["stream"].closed
    echosink.step("two", two, None)
    two["stream"].close()
    one["stream"].close()


@pytest.mark.parametrize(
    "output", ["out.txt", pathlib.Path("out.txt"), b"out.txt"], ids=["str", "Path", "bytes"]
)
def test_bare_file_name_opens_in_the_working_directory(tmp_path, monkeypatch, output):
    monkeypatch.chdir(tmp_path)
    state = {}
    reset({"output": output}, state)
    stream = state["stream"]
    echosink.step("here", state, None)
    stream.close()
    assert (tmp_path / "out.txt").read_text() == "here\n"


def test_bare_file_name_skips_the_directory_step(monkeypatch):
    log = []
    monkeypatch.setattr(echosink, "os", fake_os(log, dirname_result=""))
    monkeypatch.setattr(echosink, "open", recorder(log, "open", "FILE"), raising=False)
    state = {}
    reset({"output": "name.txt"}, state)
    assert log == [("os.path.dirname", ("name.txt",), {}), ("open", ("name.txt", "wt"), {})]
    assert state["stream"] == "FILE"


@pytest.mark.parametrize("output", ["STDOUT", "Stderr", " stdout", "stdout\n"])
def test_names_that_only_resemble_the_standard_streams_are_files(tmp_path, monkeypatch, output):
    monkeypatch.chdir(tmp_path)
    state = {}
    reset({"output": output}, state)
    state["stream"].close()
    assert (tmp_path / output).is_file()


# ---------------------------------------------------------------------------
# Which streams a reset closes: only the files that a reset of the printer
# opened. Every other stream is borrowed, whatever it is or is named.

COMPONENTS = [pytest.param(echosink, id="native"), pytest.param(py_echosink, id="python")]


def opened_by(component, stream, monkeypatch):
    """A state holding `stream` as the file that a reset of `component` opened."""
    state = {}
    with monkeypatch.context() as patch:
        patch.setattr(component, "open", lambda path, mode: stream, raising=False)
        component.reset(None, {"output": "opened.txt"}, None, state, None)
    assert state["stream"] is stream
    return state


class NoAttributes:
    """A stream that fails the test at any attribute read."""

    def __getattribute__(self, name):
        raise AssertionError(f"read {name}")


@pytest.mark.parametrize(
    "make",
    [
        lambda: FakeStream("<stdout>"),
        lambda: FakeStream("/tmp/out.txt"),
        lambda: FakeStream(""),
        lambda: FakeStream(b"<stdout>"),
        lambda: FakeStream(42),
        io.StringIO,
        NoAttributes,
    ],
    ids=[
        "std-name",
        "file-name",
        "empty-name",
        "bytes-name",
        "int-name",
        "StringIO",
        "untouchable",
    ],
)
@pytest.mark.parametrize("component", COMPONENTS)
def test_a_stream_that_no_reset_opened_is_borrowed(component, make, monkeypatch):
    std = install_std(monkeypatch)
    stream = make()
    state = {"stream": stream, "pretty": True}
    component.reset(None, {"output": "stderr"}, None, state, None)
    assert state == {"stream": std.err, "pretty": False}
    if type(stream) is FakeStream:
        assert stream.log == [] and not stream.closed  # not closed, its name never read
    elif type(stream) is io.StringIO:
        assert not stream.closed


@pytest.mark.parametrize(
    "name", ["<stdout>", "<std", "out.txt", b"out.txt"], ids=["std", "std-prefix", "str", "bytes"]
)
@pytest.mark.parametrize("component", COMPONENTS)
def test_a_file_that_reset_opened_is_closed_whatever_its_name(component, name, monkeypatch):
    stream = FakeStream(name)
    state = opened_by(component, stream, monkeypatch)
    component.reset(None, {}, None, state, None)
    assert stream.closed and stream.log == [("stream.close", name)]
    component.reset(None, {}, None, {"stream": stream}, None)
    assert stream.log == [("stream.close", name)]  # forgotten once closed


@pytest.mark.parametrize(
    "then",
    [{}, {"output": "stdout"}, {"output": "stderr"}, "same path"],
    ids=["default", "stdout", "stderr", "same-path"],
)
@pytest.mark.parametrize("as_path", [str, bytes, pathlib.Path], ids=["str", "bytes", "Path"])
@pytest.mark.parametrize("component", COMPONENTS)
def test_the_next_reset_closes_the_file_that_reset_opened(component, as_path, then, tmp_path):
    path = tmp_path / "out.txt"
    cfg = {"output": as_path(os.fsencode(path) if as_path is bytes else str(path))}
    state = {}
    component.reset(None, cfg, None, state, None)
    first = state["stream"]
    component.step("first", state, None)
    component.reset(None, cfg if then == "same path" else then, None, state, None)
    assert first.closed
    if then == "same path":
        assert not state["stream"].closed and path.read_text() == ""
        state["stream"].close()
    else:
        assert state["stream"] is getattr(sys, then.get("output", "stdout"))
        assert path.read_text() == "first\n"


class Nameless:
    """A text stream with nothing but write and flush, all that a node needs."""

    def __init__(self):
        self.written = []

    def write(self, text):
        self.written.append(text)
        return len(text)

    def flush(self):
        pass

    def getvalue(self):
        return "".join(self.written)


def use_as(monkeypatch, name, stream):
    monkeypatch.setattr(sys, name, stream)
    return stream


# The streams that users' programs put in sys: a second reset of a node (a
# graph that retries resets every node again) leaves each one alone, as it
# does a file that the node's own first reset opened (a bytes path).
# Each row: the configuration and the stream it chooses, made for the test.
OPENED = Sentinel("OPENED")
ROADS = [
    pytest.param(lambda tmp, mp: ({}, use_as(mp, "stdout", io.StringIO())), id="stdout-StringIO"),
    pytest.param(
        lambda tmp, mp: ({"output": "stderr"}, use_as(mp, "stderr", io.StringIO())),
        id="stderr-StringIO",
    ),
    pytest.param(lambda tmp, mp: ({}, use_as(mp, "stdout", Nameless())), id="stdout-without-name"),
    pytest.param(lambda tmp, mp: ({}, use_as(mp, "stdout", None)), id="stdout-closed"),
    pytest.param(
        lambda tmp, mp: ({"output": "stdout"}, use_as(mp, "stdout", open(tmp / "log.txt", "w"))),
        id="stdout-the-program's-file",
    ),
    pytest.param(
        lambda tmp, mp: ({"output": "stderr"}, use_as(mp, "stderr", open(tmp / "log.txt", "w"))),
        id="stderr-the-program's-file",
    ),
    pytest.param(
        lambda tmp, mp: ({"output": os.fsencode(tmp / "log.txt")}, OPENED), id="bytes-path"
    ),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("component", COMPONENTS)
def test_a_second_reset_on_the_streams_users_give(component, road, tmp_path, monkeypatch):
    cfg, stream = road(tmp_path, monkeypatch)
    state = {}
    try:
        component.reset(None, cfg, None, state, None)
        first = state["stream"]
        component.step("one", state, None)
        component.reset(None, cfg, None, state, None)
        component.step("two", state, None)
        component.finalize(None, cfg, None, state, None)
        if stream is OPENED:
            assert first.closed and state["stream"] is not first
            assert (tmp_path / "log.txt").read_text() == "two\n"
        else:
            assert first is stream and state["stream"] is stream
            if stream is not None:
                assert not getattr(stream, "closed", False)
                print("the program's own", file=stream)  # still usable
                if isinstance(stream, io.TextIOWrapper):
                    stream.flush()
                    assert (tmp_path / "log.txt").read_text() == "one\ntwo\nthe program's own\n"
                else:
                    assert stream.getvalue() == "one\ntwo\nthe program's own\n"
    finally:
        monkeypatch.undo()
        for opened in (state.get("stream"), stream):
            if isinstance(opened, io.TextIOWrapper):
                opened.close()


@pytest.mark.parametrize("component", COMPONENTS)
def test_a_file_that_died_is_forgotten(component, monkeypatch):
    stream = FakeStream("dies.txt")
    state = opened_by(component, stream, monkeypatch)
    address = id(stream)
    state["stream"] = None  # released before any reset closed it
    del stream
    # New objects, one of which the allocator places where the dead file was
    # (where it reuses memory): none is taken for a file that a reset opened.
    fresh = [FakeStream("fresh.txt") for _ in range(1000)]
    there = [candidate for candidate in fresh if id(candidate) == address]
    for candidate in there + fresh[:2]:
        component.reset(None, {}, None, {"stream": candidate}, None)
        assert not candidate.closed and candidate.log == []


def test_interpreter_standard_streams_stay_open_and_usable():
    # Runs in a child so that a fault cannot close the test runner's streams.
    code = textwrap.dedent("""
        import sys
        from orvane.lib.test.native import echosink
        state = {}
        echosink.reset(None, {}, None, state, None)
        assert state["stream"] is sys.stdout
        echosink.reset(None, {"output": "stderr"}, None, state, None)
        assert state["stream"] is sys.stderr
        echosink.reset(None, {}, None, state, None)
        echosink.reset(None, {}, None, {"stream": sys.stdin}, None)
        assert not (sys.stdout.closed or sys.stderr.closed or sys.stdin.closed)
        echosink.step("from the node", state, None)
        print("still usable")
        print("stderr too", file=sys.stderr)
    """)
    proc = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "from the node\nstill usable\n"
    assert proc.stderr == "stderr too\n"


@pytest.mark.parametrize(
    "value, pretty",
    [
        (0, False),
        (0.0, False),
        ("", False),
        (None, False),
        (False, False),
        ([], False),
        (1, True),
        ("x", True),
        (True, True),
        ([0], True),
        (object(), True),
    ],
)
def test_pretty_is_stored_unconverted_and_picks_the_printer(value, pretty, monkeypatch):
    std = install_std(monkeypatch)
    state = {}
    reset({"pretty": value}, state)
    assert state["pretty"] is value
    echosink.step(WIDE, state, None)
    assert std.out.text() == (PRETTY if pretty else PLAIN)


def test_pretty_falls_back_to_false_when_it_leaves_the_configuration(monkeypatch):
    install_std(monkeypatch)
    state = {}
    reset({"pretty": "yes"}, state)
    assert state["pretty"] == "yes"
    reset({}, state)
    assert state["pretty"] is False


def test_standard_streams_are_taken_at_reset(monkeypatch):
    first, later = FakeStream("<stdout>"), FakeStream("<stdout>")
    monkeypatch.setattr(sys, "stdout", first)
    state = {}
    reset({}, state)
    monkeypatch.setattr(sys, "stdout", later)
    echosink.step("a", state, None)
    assert first.text() == "a\n" and later.text() == ""
    reset({}, state)
    echosink.step("b", state, None)
    assert later.text() == "b\n"


def test_step_reads_state_afresh_at_every_call():
    one, two = FakeStream(), FakeStream()
    state = {"pretty": False, "stream": one}
    echosink.step(WIDE, state, None)
    state["stream"] = two
    state["pretty"] = 1
    echosink.step(WIDE, state, None)
    assert one.text() == PLAIN and two.text() == PRETTY


def test_step_prints_the_whole_inputs_object_with_one_call(monkeypatch):
    log = []
    stream = FakeStream()
    monkeypatch.setattr(echosink, "print", recorder(log, "print"), raising=False)
    monkeypatch.setattr(echosink, "pprint", types.SimpleNamespace(pprint=recorder(log, "pprint")))
    inputs = ("a", "b")
    echosink.step(inputs, {"pretty": False, "stream": stream}, None)
    echosink.step(inputs, {"pretty": True, "stream": stream}, None)
    assert log == [
        ("print", (inputs,), {"file": stream}),
        ("pprint", (inputs,), {"stream": stream}),
    ]
    assert log[0][1][0] is inputs and log[1][1][0] is inputs
    assert stream.log == []  # never flushed


def test_finalize_flushes_the_stream_and_touches_nothing_else():
    log = []
    stream = FakeStream("file.txt", log=log)
    state = RecMap("state", log, {"stream": stream, "pretty": True})
    assert (
        echosink.finalize(
            Poison("runtime", log),
            Poison("cfg", log),
            Poison("inputs", log),
            state,
            Poison("outputs", log),
        )
        is None
    )
    assert log == [("state", "in", "stream"), ("state", "get", "stream"), ("stream.flush",)]
    assert not stream.closed
    assert dict(state) == {"stream": stream, "pretty": True}


def test_finalize_of_a_node_never_reset_has_nothing_to_flush():
    # A reset pass cut short by an earlier node leaves later nodes unreset;
    # the finalize pass still reaches them.
    log = []
    state = RecMap("state", log)
    assert echosink.finalize(None, {}, None, state, None) is None
    assert log == [("state", "in", "stream")] and dict(state) == {}


@pytest.mark.parametrize("pretty", [False, True])
@pytest.mark.parametrize("output", ["stdout", "stderr"])
def test_a_closed_standard_stream_is_nowhere_to_print_or_flush(monkeypatch, output, pretty):
    # A process started with the stream closed (>&-) has sys.stdout None:
    # print writes nothing there, and finalize has nothing to flush.
    monkeypatch.setattr(sys, "stdout", None)
    monkeypatch.setattr(sys, output, None)
    state = {}
    echosink.reset(None, {"output": output, "pretty": pretty}, None, state, None)
    assert state["stream"] is None
    echosink.step({"count": 1}, state, None)
    assert echosink.finalize(None, {}, None, state, None) is None


@pytest.mark.parametrize("output", ["file", "stdout", "stderr"])
def test_finalize_puts_every_printout_where_reset_chose(tmp_path, output):
    # With the standard streams redirected to real files, no buffer can
    # stand in for the file: what the node printed is there after finalize.
    path = tmp_path / "file.txt"
    code = textwrap.dedent(f"""
        import sys
        from orvane.lib.test.native import echosink
        sys.stdout = open({str(tmp_path / "stdout.txt")!r}, "w")
        sys.stderr = open({str(tmp_path / "stderr.txt")!r}, "w")
        state = {{}}
        echosink.reset(None, {{"output": {output if output != "file" else str(path)!r}}},
                       None, state, None)
        echosink.step("x", state, None)
        echosink.finalize(None, {{}}, None, state, None)
        import os
        os._exit(0)   # no flush at exit: only finalize's counts
    """)
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
    where = path if output == "file" else tmp_path / f"{output}.txt"
    assert where.read_text() == "x\n"


def test_finalize_raises_a_failed_write():
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    state = {}
    reset({"output": "/dev/full"}, state)
    echosink.step("x" * 10, state, None)
    try:
        with pytest.raises(OSError) as info:
            echosink.finalize(None, {}, None, state, None)
        assert info.value.errno == 28  # ENOSPC
    finally:
        with contextlib.suppress(OSError):
            state["stream"].close()


def test_finalize_leaves_a_file_stream_open(tmp_path):
    state = {}
    reset({"output": str(tmp_path / "f.txt")}, state)
    echosink.step("x", state, None)
    echosink.finalize(None, {}, None, state, None)
    assert not state["stream"].closed
    assert (tmp_path / "f.txt").read_text() == "x\n"
    state["stream"].close()


@pytest.mark.parametrize("runtime", [None, 0, object(), "runtime"])
def test_runtime_inputs_and_outputs_are_never_touched(runtime, monkeypatch):
    install_std(monkeypatch)
    log = []
    state = {}
    echosink.reset(runtime, {"pretty": 1}, Poison("inputs", log), state, Poison("outputs", log))
    echosink.step("x", state, Poison("outputs", log))
    echosink.finalize(runtime, {}, Poison("inputs", log), state, Poison("outputs", log))
    assert log == []


# ---------------------------------------------------------------------------
# The exact sequence of operations


class LogStr(str):
    """A file path whose equality tests are recorded."""

    def __eq__(self, other):
        self.log.append(("output ==", other))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class LogTruth:
    def __init__(self, log, value):
        self.log, self.value = log, value

    def __bool__(self):
        self.log.append(("bool(pretty)",))
        return self.value


# The objects of a run that a log names by identity: the standard streams
# that the fake sys hands out, the stream stored in the state, the path.
OUT, ERR, STREAM, PATH = (Sentinel(name) for name in ("OUT", "ERR", "STREAM", "PATH"))


def in_log_terms(value, world):
    """`value` with the run's own objects replaced by OUT, ERR, STREAM and PATH."""
    for token, obj in ((OUT, world.out), (ERR, world.err), (STREAM, world.stream)):
        if value is obj:
            return token
    if world.path is not None and value is world.path:
        return PATH
    if type(value) is tuple:
        return tuple(in_log_terms(item, world) for item in value)
    if type(value) is dict:
        return {key: in_log_terms(item, world) for key, item in value.items()}
    return value


def stored_stream(world):
    """A stream that the state holds but no reset opened: borrowed."""
    return {"stream": world.stream}


def opened_stream(world):
    """A stream that an earlier reset of the same printer opened."""
    namespace = vars(world.component)
    recorded = namespace["open"]
    namespace["open"] = lambda path, mode: world.stream
    try:
        world.component.reset(None, {"output": "old.txt"}, None, {}, None)
    finally:
        namespace["open"] = recorded
    del world.log[:]
    return {"stream": world.stream}


def file_configuration(world):
    """Output to a file below directories, through a path whose == is recorded."""
    world.path = LogStr("some/dir/out.txt")
    world.path.log = world.log
    return {"output": world.path, "pretty": 1}


def run_logged(component, monkeypatch, operation, state_items, cfg_items):
    """
    Runs one operation of `component` with every global it uses, its
    arguments and its state recording what is done to them; returns the
    world of the run, whose `log` holds the operations in order.

    """
    log = []
    world = types.SimpleNamespace(log=log, path=None)
    world.out, world.err = FakeStream("<stdout>", log), FakeStream("<stderr>", log)
    world.stream = FakeStream("old.txt", log)
    world.component = component
    monkeypatch.setattr(component, "sys", FakeSys(log, world.out, world.err))
    monkeypatch.setattr(component, "os", fake_os(log))
    monkeypatch.setattr(component, "open", recorder(log, "open", "FILE"), raising=False)
    monkeypatch.setattr(component, "print", recorder(log, "print"), raising=False)
    monkeypatch.setattr(component, "pprint", types.SimpleNamespace(pprint=recorder(log, "pprint")))
    world.state = RecMap("state", log, state_items(world))
    if operation == "reset":
        cfg = RecMap("cfg", log, cfg_items(world))
        component.reset(
            Poison("runtime", log), cfg, Poison("inputs", log), world.state, Poison("outputs", log)
        )
    else:
        component.step("data", world.state, Poison("outputs", log))
    return world


def no_state(world):
    return {}


def step_state(pretty):
    def make(world):
        return {"pretty": LogTruth(world.log, pretty), "stream": world.stream}

    return make


def path_is_passed_on_as_given(world):
    calls = {entry[0]: entry for entry in world.log if entry[0] in ("os.path.dirname", "open")}
    assert calls["os.path.dirname"][1][0] is world.path and calls["open"][1][0] is world.path


# operation, the state before, the configuration, the operations in order,
# a check of its own
SEQUENCES = [
    pytest.param(
        "reset",
        no_state,
        lambda world: {},
        [
            ("state", "in", "stream"),
            ("sys.stdout",),
            ("state", "set", "stream", OUT),
            ("cfg", "in", "output"),
            ("state", "set", "pretty", False),
            ("cfg", "in", "pretty"),
        ],
        None,
        id="reset-empty-configuration",
    ),
    pytest.param(
        "reset",
        stored_stream,
        lambda world: {"output": "stderr", "pretty": ""},
        [
            ("state", "in", "stream"),
            ("state", "get", "stream"),
            ("sys.stdout",),
            ("state", "set", "stream", OUT),
            ("cfg", "in", "output"),
            ("cfg", "get", "output"),
            ("sys.stderr",),
            ("state", "set", "stream", ERR),
            ("state", "set", "pretty", False),
            ("cfg", "in", "pretty"),
            ("cfg", "get", "pretty"),
            ("state", "set", "pretty", ""),
        ],
        None,
        id="reset-a-borrowed-stream",
    ),
    pytest.param(
        "reset",
        no_state,
        lambda world: {"output": "stdout"},
        [
            ("state", "in", "stream"),
            ("sys.stdout",),
            ("state", "set", "stream", OUT),
            ("cfg", "in", "output"),
            ("cfg", "get", "output"),
            ("sys.stdout",),
            ("state", "set", "stream", OUT),
            ("state", "set", "pretty", False),
            ("cfg", "in", "pretty"),
        ],
        None,
        id="reset-stdout-reads-sys-stdout-again",
    ),
    pytest.param(
        "reset",
        opened_stream,
        file_configuration,
        [
            ("state", "in", "stream"),
            ("state", "get", "stream"),
            ("stream.close", "old.txt"),
            ("sys.stdout",),
            ("state", "set", "stream", OUT),
            ("cfg", "in", "output"),
            ("cfg", "get", "output"),
            ("output ==", "stdout"),
            ("output ==", "stderr"),
            ("os.path.dirname", (PATH,), {}),
            ("os.makedirs", ("DIR",), {"exist_ok": True}),
            ("open", (PATH, "wt"), {}),
            ("state", "set", "stream", "FILE"),
            ("state", "set", "pretty", False),
            ("cfg", "in", "pretty"),
            ("cfg", "get", "pretty"),
            ("state", "set", "pretty", 1),
        ],
        path_is_passed_on_as_given,
        id="reset-file",
    ),
    *(
        pytest.param(
            "step",
            step_state(pretty),
            None,
            [
                ("state", "get", "pretty"),
                ("bool(pretty)",),
                ("state", "get", "stream"),
                (printer, ("data",), {keyword: STREAM}),
            ],
            None,
            id=f"step-{printer}",
        )
        for pretty, printer, keyword in [(False, "print", "file"), (True, "pprint", "stream")]
    ),
]


@pytest.mark.parametrize("operation, state_items, cfg_items, expected, check", SEQUENCES)
def test_sequence_of_operations_matches_python(
    monkeypatch, operation, state_items, cfg_items, expected, check
):
    # The native printer and its Python form, each on the same recording
    # stand-ins: the same operations on the same objects, in the same order.
    worlds = []
    for component in (echosink, py_echosink):
        with monkeypatch.context() as patch:
            world = run_logged(component, patch, operation, state_items, cfg_items)
        worlds.append(world)
        assert [in_log_terms(entry, world) for entry in world.log] == expected, component
        if check is not None:
            check(world)
    native, python = worlds
    assert [in_log_terms(e, native) for e in native.log] == [
        in_log_terms(e, python) for e in python.log
    ]


# ---------------------------------------------------------------------------
# Late binding of the module's globals and the builtins


@pytest.fixture(params=["module", "builtins"])
def where(request, monkeypatch):
    """Sets a name in the module's namespace or in the builtins."""
    target = echosink if request.param == "module" else builtins

    def put(name, value):
        monkeypatch.setattr(target, name, value, raising=False)

    def undo():
        monkeypatch.undo()

    return types.SimpleNamespace(put=put, undo=undo)


def test_print_is_looked_up_at_every_call(where):
    log = []
    stream = FakeStream()
    state = {"pretty": False, "stream": stream}
    echosink.step("real", state, None)
    where.put("print", recorder(log, "print"))
    echosink.step("fake", state, None)
    where.undo()
    echosink.step("real again", state, None)
    assert log == [("print", ("fake",), {"file": stream})]
    assert stream.text() == "real\nreal again\n"


def test_open_is_looked_up_at_every_call(where, tmp_path):
    log = []
    real = tmp_path / "real.txt"
    state = {}
    reset({"output": str(real)}, state)
    where.put("open", recorder(log, "open", "FAKE FILE"))
    reset({"output": str(tmp_path / "fake.txt")}, state)
    assert state["stream"] == "FAKE FILE"
    assert log == [("open", (str(tmp_path / "fake.txt"), "wt"), {})]
    where.undo()
    reset({"output": str(real)}, state)
    assert isinstance(state["stream"], io.TextIOWrapper)
    state["stream"].close()


def test_module_global_shadows_the_builtin(monkeypatch):
    log = []
    stream = FakeStream()
    monkeypatch.setattr(builtins, "print", recorder(log, "builtin"))
    monkeypatch.setattr(echosink, "print", recorder(log, "global"), raising=False)
    echosink.step("x", {"pretty": False, "stream": stream}, None)
    monkeypatch.delattr(echosink, "print")
    echosink.step("y", {"pretty": False, "stream": stream}, None)
    assert [entry[0] for entry in log] == ["global", "builtin"]


def test_os_is_looked_up_at_every_call(monkeypatch, tmp_path):
    log = []
    state = {}
    reset({"output": str(tmp_path / "warm" / "a.txt")}, state)
    monkeypatch.setattr(echosink, "os", fake_os(log))
    monkeypatch.setattr(echosink, "open", recorder(log, "open", "FILE"), raising=False)
    reset({"output": "x/y.txt"}, state)
    assert log[:2] == [
        ("os.path.dirname", ("x/y.txt",), {}),
        ("os.makedirs", ("DIR",), {"exist_ok": True}),
    ]
    monkeypatch.undo()
    reset({"output": str(tmp_path / "again" / "b.txt")}, state)
    assert (tmp_path / "again" / "b.txt").is_file()
    state["stream"].close()


def test_attributes_of_the_real_os_module_are_read_afresh(monkeypatch, tmp_path):
    log = []
    real_makedirs = os.makedirs
    state = {}
    reset({"output": str(tmp_path / "a" / "f.txt")}, state)

    def makedirs(*args, **kwargs):
        log.append((args, kwargs))
        return real_makedirs(*args, **kwargs)

    monkeypatch.setattr(os, "makedirs", makedirs)
    reset({"output": str(tmp_path / "b" / "f.txt")}, state)
    state["stream"].close()
    assert log == [((str(tmp_path / "b"),), {"exist_ok": True})]


def test_pprint_is_looked_up_at_every_call(monkeypatch):
    log = []
    stream = FakeStream()
    state = {"pretty": True, "stream": stream}
    echosink.step(WIDE, state, None)
    monkeypatch.setattr(echosink, "pprint", types.SimpleNamespace(pprint=recorder(log, "module")))
    echosink.step(WIDE, state, None)
    monkeypatch.undo()
    monkeypatch.setattr(pprint, "pprint", recorder(log, "attribute"))
    echosink.step(WIDE, state, None)
    monkeypatch.undo()
    echosink.step(WIDE, state, None)
    assert [entry[0] for entry in log] == ["module", "attribute"]
    assert stream.text() == PRETTY * 2


def test_sys_is_looked_up_at_every_call(monkeypatch):
    std = install_std(monkeypatch)
    log = []
    other_out, other_err = FakeStream("<o>"), FakeStream("<e>")
    state = {}
    reset({}, state)
    assert state["stream"] is std.out
    monkeypatch.setattr(echosink, "sys", FakeSys(log, other_out, other_err))
    reset({}, state)
    assert state["stream"] is other_out
    reset({"output": "stderr"}, state)
    assert state["stream"] is other_err
    monkeypatch.setattr(echosink, "sys", sys)
    reset({"output": "stderr"}, state)
    assert state["stream"] is std.err


@pytest.fixture
def keep_namespace_order():
    """Deleting and restoring a global moves it; put the namespace back as it was."""
    namespace = vars(echosink)
    saved = dict(namespace)
    yield
    if list(namespace) != list(saved):
        namespace.clear()
        namespace.update(saved)


def test_missing_global_raises_name_error_then_falls_back_to_builtins(
    keep_namespace_order, monkeypatch
):
    install_std(monkeypatch)
    monkeypatch.delattr(echosink, "sys")
    with pytest.raises(NameError, match=r"^name 'sys' is not defined$"):
        reset({}, {})
    fake = types.SimpleNamespace(stdout="OUT", stderr="ERR")
    monkeypatch.setattr(builtins, "sys", fake, raising=False)
    state = {}
    reset({}, state)
    assert state["stream"] == "OUT"


# ---------------------------------------------------------------------------
# Failure handling: what is raised, and what state holds afterwards


class ContainsOnly:
    """Answers membership but not subscription."""

    def __init__(self, *keys):
        self.keys = keys

    def __contains__(self, key):
        return key in self.keys


def python_error(operation):
    """The exception message that Python itself gives for `operation`."""
    with pytest.raises(TypeError) as info:
        operation()
    return str(info.value)


@pytest.mark.parametrize(
    "cfg, make_state, expected, message",
    [
        ({}, lambda: None, None, lambda: python_error(lambda: "stream" in None)),
        ({}, lambda: object(), "same", lambda: python_error(lambda: "stream" in object())),
        (
            {},
            lambda: types.MappingProxyType({}),
            "same",
            lambda: python_error(lambda: operator.setitem(types.MappingProxyType({}), "stream", 1)),
        ),
        (None, dict, {"stream": "OUT"}, lambda: python_error(lambda: "output" in None)),
        (
            ContainsOnly("output"),
            dict,
            {"stream": "OUT"},
            lambda: python_error(lambda: ContainsOnly()["output"]),
        ),
        (
            ContainsOnly("pretty"),
            dict,
            {"stream": "OUT", "pretty": False},
            lambda: python_error(lambda: ContainsOnly()["pretty"]),
        ),
    ],
    ids=[
        "state-None",
        "state-object",
        "state-read-only",
        "cfg-None",
        "cfg-output-unsubscriptable",
        "cfg-pretty-unsubscriptable",
    ],
)
def test_reset_on_mappings_that_fail(monkeypatch, cfg, make_state, expected, message):
    monkeypatch.setattr(sys, "stdout", "OUT")
    state = make_state()
    before = state if expected == "same" else None
    with pytest.raises(TypeError) as info:
        reset(cfg, state)
    assert str(info.value) == message()
    if expected == "same":
        assert state is before
    elif expected is not None:
        assert state == expected


def test_reset_when_close_fails_keeps_the_old_stream(monkeypatch):
    failure = OSError("close failed")
    stream = FakeStream("file.txt", close_error=failure)
    state = opened_by(echosink, stream, monkeypatch)
    state["pretty"] = "before"
    with pytest.raises(OSError) as info:
        reset({}, state)
    assert info.value is failure
    assert state == {"stream": stream, "pretty": "before"}
    # Still the file that a reset opened: the next reset closes it.
    stream.close_error = None
    reset({}, state)
    assert stream.closed


@pytest.mark.parametrize("output", [42, None, 1.5, ["a"]])
def test_output_that_is_no_path_raises_from_dirname(output, monkeypatch):
    std = install_std(monkeypatch)
    previous = FakeStream("old.txt")
    state = opened_by(echosink, previous, monkeypatch)
    state["pretty"] = "before"
    with pytest.raises(TypeError) as info:
        reset({"output": output, "pretty": 1}, state)
    assert str(info.value) == python_error(lambda: os.path.dirname(output))
    assert previous.closed
    assert state == {"stream": std.out, "pretty": "before"}


def as_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


def locked_dir(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    return locked


@pytest.mark.parametrize(
    "make_output, error",
    [
        # A file where a directory should be.
        (lambda tmp: (tmp / "f").write_text("") or tmp / "f" / "out.txt", FileExistsError),
        (
            lambda tmp: (tmp / "f").write_text("") or tmp / "f" / "sub" / "out.txt",
            NotADirectoryError,
        ),
        # The path names a directory.
        (lambda tmp: (tmp / "d").mkdir() or tmp / "d", IsADirectoryError),
        (lambda tmp: str(tmp / "new") + "/", IsADirectoryError),
        # No permission.
        pytest.param(
            lambda tmp: locked_dir(tmp) / "sub" / "out.txt",
            PermissionError,
            marks=pytest.mark.skipif(as_root(), reason="root ignores permissions"),
        ),
        pytest.param(
            lambda tmp: locked_dir(tmp) / "out.txt",
            PermissionError,
            marks=pytest.mark.skipif(as_root(), reason="root ignores permissions"),
        ),
    ],
    ids=[
        "file-in-the-way",
        "below-a-file",
        "existing-directory",
        "trailing-slash",
        "makedirs-no-permission",
        "open-no-permission",
    ],
)
def test_file_system_errors_leave_standard_output(tmp_path, make_output, error, monkeypatch):
    std = install_std(monkeypatch)
    output = str(make_output(tmp_path))
    previous = FakeStream("old.txt")
    state = opened_by(echosink, previous, monkeypatch)
    state["pretty"] = "before"
    with pytest.raises(error):
        reset({"output": output, "pretty": 1}, state)
    assert previous.closed
    assert state == {"stream": std.out, "pretty": "before"}
    assert state["stream"] is std.out


@pytest.mark.parametrize(
    "state, key",
    [
        ({}, "pretty"),
        ({"stream": "ignored"}, "pretty"),
        ({"pretty": False}, "stream"),
        ({"pretty": True}, "stream"),
    ],
)
def test_step_on_an_unfilled_state(state, key):
    before = dict(state)
    with pytest.raises(KeyError) as info:
        echosink.step("x", state, None)
    assert info.value.args == (key,)
    assert state == before


def test_step_on_a_closed_file(tmp_path):
    state = {}
    reset({"output": str(tmp_path / "f.txt")}, state)
    stream = state["stream"]
    stream.close()
    with pytest.raises(ValueError, match="closed file"):
        echosink.step("x", state, None)
    assert state == {"stream": stream, "pretty": False}


@pytest.mark.parametrize("pretty", [False, True])
def test_step_on_a_stream_that_refuses_the_write(pretty):
    failure = OSError("disk full")
    stream = FakeStream(write_error=failure)
    state = {"stream": stream, "pretty": pretty}
    with pytest.raises(OSError) as info:
        echosink.step(WIDE, state, None)
    assert info.value is failure
    assert state == {"stream": stream, "pretty": pretty}


def test_failures_propagate_from_mapping_operations():
    class Broken(dict):
        def __setitem__(self, key, value):
            raise LookupError(key)

    with pytest.raises(LookupError) as info:
        reset({}, Broken())
    assert info.value.args == ("stream",)
