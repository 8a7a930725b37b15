"""Tests of orvane.config: declaring a component's configuration and checking one."""

import os
import pathlib
import pickle

import pytest

from orvane import config
from orvane.config import REQUIRED, ConfigError, Option
from orvane.lib.test import counter
from orvane.lib.test.native import echosink

SCHEMA = {
    "factor": Option(int, 2, "what the count is multiplied by"),
    "scale": Option(float, 1.0, "a float"),
    "label": Option(str, REQUIRED, "the name written with each value"),
    "flag": Option(bool, False, "a switch"),
    "anything": Option(object, None, "whatever the node takes"),
    "path": Option((str, os.PathLike), "out.txt", "a file"),
}


def test_validate_fills_the_defaults_into_a_new_dict():
    cfg = {"label": "x", "factor": 5}
    filled = config.validate(SCHEMA, cfg)
    assert filled == {
        "label": "x",
        "factor": 5,
        "scale": 1.0,
        "flag": False,
        "anything": None,
        "path": "out.txt",
    }
    # The given entries first, in their order; the caller's mapping untouched.
    assert list(filled)[:2] == ["label", "factor"]
    assert cfg == {"label": "x", "factor": 5} and filled is not cfg


@pytest.mark.parametrize(
    "key, value, accepted",
    [
        ("factor", 3, True),
        ("factor", True, False),  # a bool is an int to isinstance, not to a graph file
        ("factor", 3.0, False),
        ("scale", 3, True),  # TOML writes 3 for 3.0
        ("scale", 2.5, True),
        ("scale", False, False),
        ("flag", True, True),
        ("flag", 1, False),
        ("anything", True, True),
        ("anything", [1, {}], True),
        ("path", pathlib.Path("x"), True),
        ("path", b"x", False),
        ("label", 7, False),
    ],
)
def test_types_are_checked_as_toml_values_need(key, value, accepted):
    cfg = {"label": "x", key: value}
    if accepted:
        assert config.validate(SCHEMA, cfg)[key] is value
    else:
        with pytest.raises(ConfigError) as info:
            config.validate(SCHEMA, cfg)
        assert info.value.key == key
        ((fault_key, text),) = info.value.faults
        assert fault_key == key and text.startswith("must be ") and repr(value) in text


def test_every_fault_is_reported_with_its_key():
    with pytest.raises(ConfigError) as info:
        config.validate(SCHEMA, {"factr": 3, "zzz": 1, "scale": "big"})
    faults = dict(info.value.faults)
    assert faults == {
        "factr": "unknown key; did you mean 'factor'?",
        "zzz": "unknown key (none of the 6 declared keys is close)",
        "scale": "must be float or int, not 'big' (a str)",
        "label": "missing: required (the name written with each value)",
    }
    assert isinstance(info.value, ValueError) and info.value.key == "factr"
    assert str(info.value).splitlines()[0] == "'factr': unknown key; did you mean 'factor'?"


def test_an_empty_declaration_takes_no_key():
    assert config.validate({}, {}) == {}
    with pytest.raises(ConfigError, match="takes no configuration"):
        config.validate({}, {"x": 1})


def test_plain_tuples_declare_as_options_do():
    assert config.validate({"n": (int, REQUIRED, "")}, {"n": 1}) == {"n": 1}
    assert Option(int) == (int, REQUIRED, "")
    assert repr(REQUIRED) == "orvane.config.REQUIRED"
    assert pickle.loads(pickle.dumps(REQUIRED)) is REQUIRED


@pytest.mark.parametrize(
    "schema, message",
    [
        ([("n", Option(int))], "must be a mapping of key to Option, not a list"),
        ({1: Option(int)}, "its keys must be strings, not 1"),
        ({"n": int}, "'n' must be an Option (type, default, help), not <class 'int'>"),
        ({"n": (int, 1)}, "'n' must be an Option"),
        ({"n": ("int", 1, "")}, "the type of 'n' must be a type or a tuple of types"),
        ({"n": ((), 1, "")}, "the type of 'n' must be a type or a tuple of types"),
        ({"n": (int, 1, None)}, "the help of 'n' must be a string"),
    ],
)
def test_a_malformed_declaration_is_a_type_error(schema, message):
    with pytest.raises(TypeError) as info:
        config.validate(schema, {})
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("component", [counter, echosink], ids=["counter", "echosink"])
def test_the_package_components_declare_what_they_read(component):
    config.check_schema(component.CONFIG)
    assert config.validate(component.CONFIG, {}) == {
        key: default for key, (_, default, _) in component.CONFIG.items()
    }


def test_the_declared_defaults_behave_as_absent_keys(tmp_path, capsys):
    # Filling the defaults in changes nothing of what a node does.
    from orvane.runtime import Node, run

    source = Node(counter, config.validate(counter.CONFIG, {"rounds": 2}))
    printer = Node(echosink, config.validate(echosink.CONFIG, {}), inputs=source.outputs)
    run((source, printer))
    assert capsys.readouterr().out == "{'count': 1}\n{'count': 2}\n"
    assert config.validate(echosink.CONFIG, {"output": str(tmp_path / "f")})["pretty"] is False
