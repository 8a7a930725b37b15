"""Tests of orvane.graphfile: reading a graph file and building its nodes."""

import re
import sys
import textwrap

import pytest

from orvane import graphfile
from orvane.lib.test import counter
from orvane.lib.test.native import echosink


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """A folder for graph files and component modules, imported afresh."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    before = set(sys.modules)
    yield tmp_path
    for name in set(sys.modules) - before:
        del sys.modules[name]


def write(folder, name, text):
    path = folder / name
    path.write_text(textwrap.dedent(text))
    return path


def test_build_makes_nodes_in_order_sharing_the_named_outputs(folder):
    path = write(
        folder,
        "g.toml",
        """
        [[node]]
        name = "source"
        component = "orvane.lib.test.counter"
        cfg = { rounds = 3, key = "n" }

        [[node]]
        name = "printer"
        component = "orvane.lib.test.native.echosink"
        inputs = "source"

        [[node]]
        name = "echo"
        component = "orvane.lib.test.native.echosink"
        inputs = "last"

        [[node]]
        name = "last"
        component = "orvane.lib.test.counter"
    """,
    )
    graph = graphfile.load(path)
    assert [(s.name, s.component, s.inputs) for s in graph.nodes] == [
        ("source", counter, None),
        ("printer", echosink, "source"),
        ("echo", echosink, "last"),
        ("last", counter, None),
    ]
    source, printer, echo, last = graph.build()
    assert [n.name for n in (source, printer, echo, last)] == ["source", "printer", "echo", "last"]
    # Each cfg holds the file's keys, then the declared defaults of the rest.
    assert source.cfg == {"rounds": 3, "key": "n"}
    assert printer.cfg == {"output": "stdout", "pretty": False}
    assert last.cfg == {"rounds": None, "key": "count"}
    assert printer.inputs is source.outputs
    # A node may read the outputs of a later one (last round's data).
    assert echo.inputs is last.outputs
    # A node without inputs gets a mapping of its own.
    assert source.inputs is not last.inputs and source.inputs == {}
    # Each build makes new nodes and mappings.
    again = graph.build()
    assert again[0].outputs is not source.outputs and again[0].cfg is not source.cfg


def test_component_may_be_an_object_in_a_module_next_to_the_file(folder):
    write(
        folder,
        "mycomponents.py",
        """
        class Doubler:
            def reset(self, runtime, cfg, inputs, state, outputs): pass
            def step(self, inputs, state, outputs): pass
            def finalize(self, runtime, cfg, inputs, state, outputs): pass

        class box:
            doubler = Doubler()
    """,
    )
    path = write(
        folder,
        "g.toml",
        """
        [[node]]
        name = "d"
        component = "mycomponents:box.doubler"
    """,
    )
    (spec,) = graphfile.load(path).nodes
    assert type(spec.component).__name__ == "Doubler"
    assert spec.component is sys.modules["mycomponents"].box.doubler


def test_each_module_is_imported_once_and_its_failure_shown_once(folder):
    log = folder / "imports.log"
    for name, tail in (("good", ""), ("broken", "1 / 0")):
        write(
            folder,
            f"{name}.py",
            f"""
            with open({str(log)!r}, "a") as f:
                f.write({name!r} + "\\n")
            def reset(runtime, cfg, inputs, state, outputs): pass
            def step(inputs, state, outputs): pass
            def finalize(runtime, cfg, inputs, state, outputs): pass
            {tail}
        """,
        )
    path = write(
        folder,
        "g.toml",
        "".join(
            f'[[node]]\nname = "{name}{i}"\ncomponent = "{name}"\n'
            for i in range(2)
            for name in ("good", "broken")
        ),
    )
    with pytest.raises(graphfile.GraphFileError) as info:
        graphfile.load(path)
    assert log.read_text() == "good\nbroken\n"
    faults = info.value.faults
    assert [f.split(":")[1].strip() for f in faults] == [
        "node 'broken0', key 'component'",
        "node 'broken1', key 'component'",
    ]
    # The traceback of the failed import says where in the module, once,
    # with none of the import machinery's frames.
    assert "ZeroDivisionError: division by zero" in faults[0]
    assert re.search(r"broken\.py\", line \d+, in <module>\n +1 / 0", faults[0])
    assert "importlib" not in faults[0] and "graphfile.py" not in faults[0]
    assert faults[1].endswith(
        "importing 'broken' raised ZeroDivisionError: division by zero"
        " (its traceback is above, at node 'broken0')"
    )


def test_a_missing_module_inside_a_component_is_not_taken_for_the_component(folder):
    write(folder, "needsmore.py", "import no_such_helper_module\n")
    path = write(folder, "g.toml", '[[node]]\nname = "n"\ncomponent = "needsmore"\n')
    with pytest.raises(graphfile.GraphFileError) as info:
        graphfile.load(path)
    (fault,) = info.value.faults
    assert "importing 'needsmore' raised ModuleNotFoundError" in fault
    assert "needsmore.py" in fault


@pytest.mark.parametrize(
    "raising, shown",
    [
        ("import sys; sys.exit(0)", "raised SystemExit: 0"),
        ("raise SystemExit('no arguments')", "raised SystemExit: no arguments"),
        ("class Odd(BaseException): pass\nraise Odd('at import')", "raised Odd: at import"),
    ],
)
def test_a_module_that_exits_or_raises_any_base_exception_is_a_fault_of_the_file(
    folder, raising, shown
):
    write(folder, "leaving.py", raising + "\n")
    path = write(folder, "g.toml", '[[node]]\nname = "a"\ncomponent = "leaving"\n')
    with pytest.raises(graphfile.GraphFileError) as info:
        graphfile.load(path)
    first = str(info.value).splitlines()[0]
    assert first == f"{path}: node 'a', key 'component': importing 'leaving' {shown}"


@pytest.mark.parametrize("component", ["leaving", "leaving:thing"])
def test_ctrl_c_while_a_component_loads_is_no_fault_of_the_file(folder, component):
    write(
        folder,
        "leaving.py",
        """\
        class Thing:
            @property
            def reset(self):
                raise KeyboardInterrupt
        def __getattr__(name):
            if name == "thing":
                return Thing()
            raise AttributeError(name)
        raise KeyboardInterrupt
    """
        if component == "leaving"
        else """\
        class Thing:
            @property
            def reset(self):
                raise KeyboardInterrupt
        thing = Thing()
    """,
    )
    path = write(folder, "g.toml", f'[[node]]\nname = "a"\ncomponent = "{component}"\n')
    with pytest.raises(KeyboardInterrupt):
        graphfile.load(path)


def test_a_component_whose_attribute_raises_is_a_fault_of_the_file(folder):
    write(
        folder,
        "odd.py",
        """\
        import sys
        class Thing:
            @property
            def step(self):
                sys.exit(3)
            def reset(self): pass
            def finalize(self): pass
        thing = Thing()
    """,
    )
    path = write(folder, "g.toml", '[[node]]\nname = "a"\ncomponent = "odd:thing"\n')
    with pytest.raises(graphfile.GraphFileError) as info:
        graphfile.load(path)
    assert str(info.value) == (
        f"{path}: node 'a', key 'component': reading 'step' of 'odd:thing' raised SystemExit: 3"
    )


def test_values_nested_too_deeply_are_a_fault_of_the_file(folder):
    path = write(
        folder,
        "g.toml",
        '[[node]]\nname = "a"\ncomponent = "orvane.lib.test.counter"\n'
        "cfg = { x = " + "[" * 5000 + "]" * 5000 + " }\n",
    )
    with pytest.raises(graphfile.GraphFileError) as info:
        graphfile.load(path)
    assert str(info.value).startswith(f"{path}: not valid TOML: ")


def faults_of(path):
    with pytest.raises(graphfile.GraphFileError) as info:
        graphfile.load(path)
    return info.value.faults


def one_node(folder, component, cfg=""):
    text = f'[[node]]\nname = "n"\ncomponent = "{component}"\n'
    return write(folder, "g.toml", text + (f"cfg = {{ {cfg} }}\n" if cfg else ""))


# ---------------------------------------------------------------------------
# Components' functions

GOOD_OPS = """
def reset(runtime, cfg, inputs, state, outputs): pass
def step(inputs, state, outputs): pass
def finalize(runtime, cfg, inputs, state, outputs): pass
"""


@pytest.mark.parametrize(
    "source",
    [
        GOOD_OPS,
        # Any form that takes the positional arguments is fine.
        "def reset(*args): pass\ndef step(a, b, c=1, *rest, key=None): pass\n"
        "def finalize(runtime, cfg, inputs, state, outputs, /, extra=0): pass\n",
        # Signatures that cannot be read pass: a builtin.
        GOOD_OPS + "reset = max\n",
        # An object's bound methods.
        "class C:\n    def reset(self, runtime, cfg, inputs, state, outputs): pass\n"
        "    def step(self, inputs, state, outputs): pass\n"
        "    def finalize(self, *args): pass\n"
        "reset, step, finalize = C().reset, C().step, C().finalize\n",
    ],
    ids=["plain", "varargs and defaults", "builtin", "bound methods"],
)
def test_functions_that_take_the_nodes_arguments_pass(folder, source):
    write(folder, "comp.py", source)
    (spec,) = graphfile.load(one_node(folder, "comp")).nodes
    assert spec.component is sys.modules["comp"]


@pytest.mark.parametrize(
    "replace, fault",
    [
        (
            "def reset(runtime): pass",
            "reset() of 'comp' takes 1 positional argument; the node calls it with 5"
            " (runtime, cfg, inputs, state, outputs)",
        ),
        (
            "def step(inputs, state, outputs, extra): pass",
            "step() of 'comp' requires 4 positional arguments; the node calls it with 3"
            " (inputs, state, outputs)",
        ),
        (
            "def step(inputs, state=None): pass",
            "step() of 'comp' takes from 1 to 2 positional arguments; the node calls it with 3"
            " (inputs, state, outputs)",
        ),
        (
            "def finalize(runtime, cfg, inputs, state, outputs, *, how): pass",
            "finalize() of 'comp' requires keyword-only 'how'; the node calls it with 5"
            " (runtime, cfg, inputs, state, outputs) and no keyword",
        ),
    ],
)
def test_a_function_the_node_cannot_call_is_a_fault_of_the_component(folder, replace, fault):
    op = replace.split()[1].partition("(")[0]
    lines = [line for line in GOOD_OPS.splitlines() if not line.startswith(f"def {op}(")]
    write(folder, "comp.py", "\n".join([*lines, replace]) + "\n")
    path = write(
        folder,
        "g.toml",
        "".join(f'[[node]]\nname = "n{i}"\ncomponent = "comp"\n' for i in range(2)),
    )
    # One line for each node naming the component.
    assert faults_of(path) == [f"{path}: node 'n{i}', key 'component': {fault}" for i in range(2)]


# ---------------------------------------------------------------------------
# Declared configuration

DECLARING = (
    GOOD_OPS
    + """
from orvane.config import REQUIRED, Option
CONFIG = {
    "factor": Option(int, 2, "what the count is multiplied by"),
    "scale": Option(float, 1.0, "a float"),
    "label": Option(str, REQUIRED, "the name written with each value"),
    "extra": (list, [], "a default of its own for every node"),
}
class Thing:
    CONFIG = {"size": Option(int, 1, "the size")}
    def reset(self, *args): pass
    def step(self, *args): pass
    def finalize(self, *args): pass
thing = Thing()
"""
)


def test_declared_defaults_are_filled_into_every_nodes_cfg(folder):
    write(folder, "comp.py", DECLARING)
    path = write(
        folder,
        "g.toml",
        '[[node]]\nname = "a"\ncomponent = "comp"\ncfg = { label = "x", scale = 3 }\n'
        '[[node]]\nname = "b"\ncomponent = "comp"\n[node.cfg]\nlabel = "y"\nfactor = 7\n'
        '[[node]]\nname = "c"\ncomponent = "comp:thing"\n',
    )
    a, b, c = graphfile.load(path).build()
    assert a.cfg == {"label": "x", "scale": 3, "factor": 2, "extra": []}
    assert b.cfg == {"label": "y", "factor": 7, "scale": 1.0, "extra": []}
    assert c.cfg == {"size": 1}
    # A mutable default is each node's own.
    assert a.cfg["extra"] is not b.cfg["extra"]


@pytest.mark.parametrize(
    "cfg, faults",
    [
        ('label = "x", factr = 3', [("cfg.factr", "unknown key; did you mean 'factor'?")]),
        (
            'label = "x", "odd key" = 1',
            [
                (
                    'cfg."odd key"',
                    "unknown key (the component declares 'factor', 'scale', 'label', 'extra')",
                )
            ],
        ),
        ("", [("cfg.label", "missing: required (the name written with each value)")]),
        ('label = "x", factor = "3"', [("cfg.factor", "must be int, not '3' (a str)")]),
        ('label = "x", factor = true', [("cfg.factor", "must be int, not True (a bool)")]),
        ('label = "x", scale = "big"', [("cfg.scale", "must be float or int, not 'big' (a str)")]),
        (
            'factor = 1.5, labl = "x"',
            [
                ("cfg.factor", "must be int, not 1.5 (a float)"),
                ("cfg.labl", "unknown key; did you mean 'label'?"),
                ("cfg.label", "missing: required (the name written with each value)"),
            ],
        ),
    ],
)
def test_a_cfg_its_declaration_refuses_is_one_line_per_key(folder, cfg, faults):
    write(folder, "comp.py", DECLARING)
    path = one_node(folder, "comp", cfg) if cfg else one_node(folder, "comp")
    assert faults_of(path) == [f"{path}: node 'n', key {key!r}: {text}" for key, text in faults]


@pytest.mark.parametrize(
    "config, fault",
    [
        ("CONFIG = 3", "'comp' declares a malformed CONFIG: must be a mapping of key to Option"),
        ("CONFIG = {'n': int}", "'comp' declares a malformed CONFIG: 'n' must be an Option"),
        (
            "class Odd(dict):\n    def items(self): raise RuntimeError('no items')\nCONFIG = Odd()",
            "reading CONFIG of 'comp' raised RuntimeError: no items",
        ),
    ],
)
def test_a_malformed_declaration_is_a_fault_of_the_component(folder, config, fault):
    write(folder, "comp.py", GOOD_OPS + config + "\n")
    (line,) = faults_of(one_node(folder, "comp", "x = 1"))
    assert line.partition(": ")[2].startswith(f"node 'n', key 'component': {fault}")


def test_a_component_that_declares_nothing_takes_any_cfg(folder):
    write(folder, "comp.py", GOOD_OPS)
    (node,) = graphfile.load(one_node(folder, "comp", 'anything = [1, "x"]')).build()
    assert node.cfg == {"anything": [1, "x"]}


@pytest.mark.parametrize(
    "component, cfg, key, text",
    [
        ("orvane.lib.test.counter", 'rounds = "3"', "cfg.rounds", "must be int, not '3'"),
        ("orvane.lib.test.counter", "round = 3", "cfg.round", "did you mean 'rounds'?"),
        ("orvane.lib.test.native.echosink", "pretty = 1", "cfg.pretty", "must be bool, not 1"),
        (
            "orvane.lib.test.native.echosink",
            "output = 2",
            "cfg.output",
            "must be str, bytes or os.PathLike, not 2",
        ),
        ("orvane.lib.test.native.echosink", 'outptu = "x"', "cfg.outptu", "'output'?"),
    ],
)
def test_the_package_components_check_their_cfg(folder, component, cfg, key, text):
    (line,) = faults_of(one_node(folder, component, cfg))
    assert f"node 'n', key {key!r}: " in line and text in line


# ---------------------------------------------------------------------------
# Unknown names


def test_an_unknown_input_suggests_close_names_in_one_short_line(folder):
    # A thousand nodes: each fault names one or two close nodes, no list.
    names = [f"stage{i}" for i in range(1000)] + ["source"]
    text = "".join(
        f'[[node]]\nname = "{name}"\ncomponent = "orvane.lib.test.counter"\n' for name in names
    )
    text += '[[node]]\nname = "x"\ncomponent = "orvane.lib.test.counter"\ninputs = "sorce"\n'
    text += '[[node]]\nname = "y"\ncomponent = "orvane.lib.test.counter"\ninputs = "qqqq"\n'
    path = write(folder, "g.toml", text)
    assert faults_of(path) == [
        f"{path}: node 'x', key 'inputs': names no node of the file: 'sorce';"
        " did you mean 'source'?",
        f"{path}: node 'y', key 'inputs': names no node of the file: 'qqqq'"
        " (none of the file's 1003 nodes is close)",
    ]


def test_a_small_files_nodes_are_listed_where_none_is_close(folder):
    path = write(
        folder,
        "g.toml",
        '[[node]]\nname = "a"\ncomponent = "orvane.lib.test.counter"\ninputs = "zzzz"\n',
    )
    (line,) = faults_of(path)
    assert line.endswith("names no node of the file: 'zzzz' (nodes: 'a')")


@pytest.mark.parametrize(
    "component, shown",
    [
        ("doublr", "no module named 'doublr'; did you mean 'doubler'?"),
        (
            "orvane.lib.test.countr",
            "no module named 'orvane.lib.test.countr'; did you mean 'orvane.lib.test.counter'",
        ),
        (
            "orvane.lib.tst.counter",
            "cannot import 'orvane.lib.tst.counter': no module named 'orvane.lib.tst';"
            " did you mean 'orvane.lib.test'?",
        ),
        (
            "doubler:box.dobler",
            "module 'doubler' has no attribute 'box.dobler'; did you mean 'box.doubler'?",
        ),
        ("doubler:stepp", "module 'doubler' has no attribute 'stepp'; did you mean 'step'?"),
        ("doubler:qqqqq", "module 'doubler' has no attribute 'qqqqq'"),
    ],
)
def test_an_unknown_module_or_attribute_suggests_the_closest(folder, component, shown):
    write(folder, "doubler.py", GOOD_OPS + "class box:\n    doubler = None\n")
    (line,) = faults_of(one_node(folder, component))
    prefix = f"{folder / 'g.toml'}: node 'n', key 'component': "
    assert line.startswith(prefix + shown) and len(line) - len(prefix) < 120


def test_an_unknown_node_key_suggests_the_closest(folder):
    path = write(
        folder,
        "g.toml",
        '[[node]]\nname = "a"\ncomponent = "orvane.lib.test.counter"\ninput = "a"\n',
    )
    assert faults_of(path) == [
        f"{path}: node 'a', key 'input': unknown key; did you mean 'inputs'?"
        " (a node has name, component, cfg, inputs)"
    ]


@pytest.mark.parametrize(
    "name, why",
    [
        (
            "signal",
            "'signal' is the standard library's module ({file}), imported before the"
            " graph file's folder was searched; rename signal.py",
        ),
        (
            "copy",
            "'copy' is the standard library's module ({file}), imported before the"
            " graph file's folder was searched; rename copy.py",
        ),
        (
            "pytest",
            "'pytest' is the module {file}, imported before the graph file's folder was"
            " searched; rename pytest/",
        ),
    ],
)
@pytest.mark.parametrize("attribute", ["", ":thing"])
def test_a_module_of_the_folder_hidden_by_another_says_which_was_imported(
    folder, name, why, attribute
):
    if name == "pytest":
        (folder / "pytest").mkdir()
        write(folder, "pytest/__init__.py", GOOD_OPS)
    else:
        write(folder, f"{name}.py", GOOD_OPS)
    (line,) = faults_of(one_node(folder, name + attribute))
    shown = why.format(file=sys.modules[name].__file__)
    assert line == f"{folder / 'g.toml'}: node 'n', key 'component': {shown}"


def test_a_module_of_the_folder_named_like_one_not_yet_imported_is_the_folders(folder):
    assert "tabnanny" not in sys.modules
    write(folder, "tabnanny.py", GOOD_OPS)
    (spec,) = graphfile.load(one_node(folder, "tabnanny")).nodes
    assert spec.component.__file__ == str(folder / "tabnanny.py")


# Named inputs: a table wiring each name to a node or one entry of one.

MIXER = """
    import orvane.signal

    def reset(runtime, cfg, inputs, state, outputs):
        state["seen"] = []

    def step(inputs, state, outputs):
        state["seen"].append((inputs["count"], inputs.get("late"), dict(inputs["raw"])))

    def finalize(runtime, cfg, inputs, state, outputs):
        pass
"""

FAN_IN = """
    [[node]]
    name = "source"
    component = "orvane.lib.test.counter"
    cfg = { rounds = 3 }

    [[node]]
    name = "mix"
    component = "mixer"
    inputs = { count = "source.count", late = "after.n", raw = "source" }

    [[node]]
    name = "after"
    component = "orvane.lib.test.counter"
    cfg = { key = "n" }
"""


def test_named_inputs_read_several_nodes_a_later_one_a_round_late(folder):
    write(folder, "mixer.py", MIXER)
    graph = graphfile.load(write(folder, "g.toml", FAN_IN))
    assert graph.nodes[1].inputs == {
        "count": ("source", "count"),
        "late": ("after", "n"),
        "raw": ("source", None),
    }
    assert graph.nodes[1].wiring_text() == "count=source.count, late=after.n, raw=source"
    from orvane.runtime import Inputs, run

    nodes = graph.build()
    assert isinstance(nodes[1].inputs, Inputs)
    assert nodes[1].inputs.node == "mix"
    run(nodes)
    assert nodes[1].state["seen"] == [
        (1, None, {"count": 1}),
        (2, 1, {"count": 2}),
        (3, 2, {"count": 3}),
    ]


def test_a_named_input_its_source_has_not_written_raises_naming_the_wiring(folder):
    write(folder, "mixer.py", MIXER)
    text = FAN_IN.replace('"source.count"', '"source.total"')
    from orvane.runtime import run

    with pytest.raises(KeyError) as caught:
        run(graphfile.load(write(folder, "g.toml", text)).build())
    assert caught.value.args == (
        "input 'count' of node 'mix' reads 'source.total', which 'source' has not written",
    )


@pytest.mark.parametrize(
    ("inputs", "fault"),
    [
        (
            '{ count = "sorce.count" }',
            "key 'inputs.count': names no node of the file: 'sorce.count';"
            " did you mean 'source.count'?",
        ),
        ('{ count = "source." }', "key 'inputs.count': 'source.' names no entry"),
        ("{ count = 3 }", "key 'inputs.count': must be a node's name or \"node.key\", not 3"),
        ('{ "odd name" = "nobody" }', "key 'inputs.\"odd name\"': names no node of the file"),
        ("[1]", "key 'inputs': must be the name of a node or a table of named inputs"),
    ],
)
def test_a_wiring_naming_no_node_is_a_fault_with_a_suggestion(folder, inputs, fault):
    path = write(
        folder,
        "g.toml",
        f"""
        [[node]]
        name = "source"
        component = "orvane.lib.test.counter"

        [[node]]
        name = "printer"
        component = "orvane.lib.test.native.echosink"
        inputs = {inputs}
        """,
    )
    with pytest.raises(graphfile.GraphFileError) as caught:
        graphfile.load(path)
    assert any(
        line.startswith(f"{path}: node 'printer', {fault}") for line in caught.value.faults
    ), caught.value.faults


def test_a_node_name_holding_a_dot_is_wired_by_its_longest_match(folder):
    path = write(
        folder,
        "g.toml",
        """
        [[node]]
        name = "cam"
        component = "orvane.lib.test.counter"

        [[node]]
        name = "cam.left"
        component = "orvane.lib.test.counter"

        [[node]]
        name = "printer"
        component = "orvane.lib.test.native.echosink"
        inputs = { a = "cam.left.count", b = "cam.count", c = "cam.left" }
        """,
    )
    assert graphfile.load(path).nodes[2].inputs == {
        "a": ("cam.left", "count"),
        "b": ("cam", "count"),
        "c": ("cam.left", None),
    }


# Overrides: --set NODE.KEY=VALUE.

DECLARED = """
    from orvane.config import Option

    CONFIG = {
        "factor": Option(int, 2, "the factor"),
        "limits": Option(dict, {}, "nested limits"),
        "label": Option(str, "x", "a label"),
    }

    def reset(runtime, cfg, inputs, state, outputs): pass
    def step(inputs, state, outputs): pass
    def finalize(runtime, cfg, inputs, state, outputs): pass
"""


@pytest.mark.parametrize(
    ("text", "path", "value"),
    [
        ("double.factor=3", ("double", "factor"), 3),
        ("double.limits.high.max=1.5", ("double", "limits", "high", "max"), 1.5),
        ("double.label=out/file.txt", ("double", "label"), "out/file.txt"),
        ('double.label="two words"', ("double", "label"), "two words"),
        ("double.factor = [1, 2]", ("double", "factor"), [1, 2]),
        ("double.flag=true", ("double", "flag"), True),
        ('"cam.left".rate=5', ("cam.left", "rate"), 5),
    ],
)
def test_parse_override(text, path, value):
    override = graphfile.parse_override(text)
    assert (override.path, override.value) == (path, value)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("double.factor", "expected NODE.KEY=VALUE"),
        ("double=3", "name a node and a key"),
        ("dou ble.x=3", "is no NODE.KEY"),
        ("double.factor=[1, 2", "is no TOML value"),
        ("double.label=two words", "is no TOML value"),
    ],
)
def test_a_malformed_override_is_refused(text, message):
    with pytest.raises(ValueError, match=message):
        graphfile.parse_override(text)


def declared_graph(folder):
    write(folder, "declared.py", DECLARED)
    write(folder, "free.py", DECLARED.split("CONFIG")[0] + DECLARED.split("}\n")[-1])
    return write(
        folder,
        "g.toml",
        """
        [[node]]
        name = "double"
        component = "declared"
        cfg = { limits = { low = 0 } }

        [[node]]
        name = "free"
        component = "free"
        cfg = { rounds = 1 }
        """,
    )


def test_overrides_apply_before_the_defaults_are_filled_in(folder):
    path = declared_graph(folder)
    sets = ["double.factor=5", "double.limits.high.max=9", "free.anything=1", "free.rounds=2"]
    graph = graphfile.load(path, [graphfile.parse_override(s) for s in sets])
    assert graph.nodes[0].cfg == {
        "limits": {"low": 0, "high": {"max": 9}},
        "factor": 5,
        "label": "x",
    }
    assert graph.nodes[1].cfg == {"anything": 1, "rounds": 2}  # no declaration: any key
    # The file's own tables are left as they were: another load sees none of it.
    assert graphfile.load(path).nodes[0].cfg["limits"] == {"low": 0}


@pytest.mark.parametrize(
    ("text", "fault"),
    [
        (
            "double.fctor=3",
            "node 'double': --set 'double.fctor=3': unknown key 'fctor'; did you mean 'factor'?",
        ),
        (
            "dubble.factor=3",
            "--set: 'dubble.factor=3' names no node of the file: 'dubble'; did you mean 'double'?",
        ),
        ("double.factor=no", "node 'double', key 'cfg.factor': must be int"),
        ("double.label.sub=1", "node 'double', key 'cfg.label': must be str"),
    ],
)
def test_an_override_of_an_unknown_node_or_key_is_a_fault_of_the_file(folder, text, fault):
    path = declared_graph(folder)
    with pytest.raises(graphfile.GraphFileError) as caught:
        graphfile.load(path, [graphfile.parse_override(text)])
    assert any(line.startswith(f"{path}: {fault}") for line in caught.value.faults), (
        caught.value.faults
    )


def test_a_file_loaded_without_its_components_imports_nothing_and_cannot_be_built(folder):
    write(folder, "never.py", "raise RuntimeError('imported')\n")
    path = write(
        folder,
        "g.toml",
        """
        [[node]]
        name = "a"
        component = "never"
        cfg = { limits = { low = 0 } }
        inputs = { n = "b.count" }

        [[node]]
        name = "b"
        component = "not_there.at_all:thing"
        """,
    )
    sets = [graphfile.parse_override("a.limits.high=9"), graphfile.parse_override("a.x=1")]
    graph = graphfile.load(path, sets, import_components=False)
    assert "never" not in sys.modules
    assert [(s.name, s.component_path, s.component) for s in graph.nodes] == [
        ("a", "never", None),
        ("b", "not_there.at_all:thing", None),
    ]
    assert graph.nodes[0].cfg == {"limits": {"low": 0, "high": 9}, "x": 1}
    assert graph.nodes[0].inputs == {"n": ("b", "count")}
    with pytest.raises(ValueError, match="loaded without importing its components"):
        graph.build()
