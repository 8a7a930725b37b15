"""The package itself: its version and its light import."""

import subprocess
import sys
from importlib import metadata

import orvane


def test_version_is_the_installed_distributions():
    assert orvane.__version__ == metadata.version("orvane")
    assert "__version__" in vars(orvane)  # read once


def test_import_does_not_read_the_metadata():
    code = "import sys, orvane, orvane.runtime; print('importlib.metadata' in sys.modules)"
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=60
    )
    assert done.stdout.strip() == "False"


def test_unknown_attribute_is_an_attribute_error():
    try:
        orvane.no_such_name  # noqa: B018
    except AttributeError as error:
        assert str(error) == "module 'orvane' has no attribute 'no_such_name'"
    else:
        raise AssertionError("no AttributeError")
