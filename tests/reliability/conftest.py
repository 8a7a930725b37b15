"""
    Fixtures for the reliability tests: the native driver and printer,
    the pure-Python model of the driver (tests/proc/roundrun_model.py) and
    the Python form of the printer (py_echosink.py, next to this file).

"""

import importlib
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
PROC_TESTS = os.path.join(os.path.dirname(HERE), "proc")
if PROC_TESTS not in sys.path:
    sys.path.append(PROC_TESTS)


@pytest.fixture(scope="session")
def native():
    return importlib.import_module("orvane.proc.roundrun")


@pytest.fixture(scope="session")
def model():
    return importlib.import_module("roundrun_model")


@pytest.fixture(scope="session")
def echosink():
    return importlib.import_module("orvane.lib.test.native.echosink")


@pytest.fixture(scope="session")
def py_echosink():
    return importlib.import_module("py_echosink")


@pytest.fixture(params=["model", "native"])
def driver(request):
    return request.getfixturevalue(request.param)
