"""The recorder's encoding rule: JSON only where it decodes back exactly."""

import enum
import json
import math
import pickle
import subprocess
import sys
import threading

import pytest

from orvane.recording import RecordingError
from orvane.recording.writer import encode, is_json


class Colour(enum.IntEnum):
    RED = 1


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"a": 1, "b": [1.5, "x", None, True, {"c": -0.0}], "big": 10**30}, True),
        ({"t": (1, 2)}, False),
        ({"f": math.nan}, False),
        ({"f": [math.inf]}, False),
        ({1: "int key"}, False),
        ({"e": Colour.RED}, False),
        ({"b": b"bytes"}, False),
        ({"s": {1, 2}}, False),
    ],
)
def test_json_only_where_it_decodes_back_exactly(value, expected):
    assert is_json(value) is expected
    encoding, data = encode("node", value)
    assert encoding == ("json" if expected else "pickle")
    back = json.loads(data) if expected else pickle.loads(data)
    assert repr(back) == repr(value) and type(back) is type(value)


def test_a_cycle_is_pickled():
    value = {"l": []}
    value["l"].append(value["l"])
    assert encode("node", value)[0] == "pickle"


def test_an_unpicklable_value_names_node_and_key():
    with pytest.raises(RecordingError, match=r"^node 'cam', key 'lock': cannot record <unlocked"):
        encode("cam", {"ok": 1, "lock": threading.Lock()})


def test_the_runtime_and_the_command_do_not_import_mcap():
    code = "import sys, orvane.runtime, orvane.cli.app; print('mcap' in sys.modules)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.stdout.strip() == "False", done.stderr
