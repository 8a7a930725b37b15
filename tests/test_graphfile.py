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
