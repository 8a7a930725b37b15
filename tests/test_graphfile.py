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
    assert source.cfg == {"rounds": 3, "key": "n"} and printer.cfg == {}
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


def test_each_module_is_imported_once_and_a_failing_one_reported_for_every_node(folder):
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
    # The traceback of the failed import says where in the module.
    assert "ZeroDivisionError: division by zero" in faults[0]
    assert re.search(r"broken\.py\", line \d+, in <module>\n +1 / 0", faults[0])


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


@pytest.mark.parametrize("count", [3, 500])
def test_inputs_naming_no_node_list_the_names_once(folder, count):
    text = "".join(
        f'[[node]]\nname = "n{i}"\ncomponent = "orvane.lib.test.counter"\ninputs = "typo{i}"\n'
        for i in range(count)
    )
    path = write(folder, "g.toml", text)
    with pytest.raises(graphfile.GraphFileError) as info:
        graphfile.load(path)
    lines = str(info.value).splitlines()
    assert len(lines) == count
    listed = [line for line in lines if "'n0', 'n1'" in line]
    assert len(listed) == (count if count <= 20 else 1)
    assert all(f"names no node of the file: 'typo{i}'" in line for i, line in enumerate(lines))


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
