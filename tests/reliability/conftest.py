"""
Fixtures for the reliability tests: the native driver and printer,
the pure-Python model of the driver (orvane.proc.roundrun_model) and
the Python form of the printer (tests/py_echosink.py).

"""

import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def native():
    return importlib.import_module("orvane.proc.roundrun")


@pytest.fixture(scope="session")
def model():
    return importlib.import_module("orvane.proc.roundrun_model")


@pytest.fixture(scope="session")
def echosink():
    return importlib.import_module("orvane.lib.test.native.echosink")


@pytest.fixture(scope="session")
def py_echosink():
    return importlib.import_module("py_echosink")


@pytest.fixture(params=["model", "native"])
def driver(request):
    return request.getfixturevalue(request.param)


def pytest_terminal_summary(terminalreporter):
    """
    With ORVANE_LEAK_REPORT set: the growth of allocated blocks per leak
    road and, on a debug interpreter, the references each measured chunk
    left behind.

    """
    if not os.environ.get("ORVANE_LEAK_REPORT"):
        return
    module = sys.modules.get("test_leaks")
    if module is None:
        return
    terminalreporter.section("allocated blocks, growth over the measured chunks")
    for road, growth in sorted(module.FIGURES.items()):
        terminalreporter.write_line(f"{road:60} {growth:+d}")
    terminalreporter.write_line(f"node calls per road: {module.CALLS}")
    refs = getattr(module, "REFS", {})
    if refs:
        terminalreporter.section("total of references, change over each measured chunk")
        for road, deltas in sorted(refs.items()):
            terminalreporter.write_line(
                "{:60} {}".format(road, " ".join("%+d" % d for d in deltas))
            )
