"""
Settings for every test of the suite.

"""

import pytest


@pytest.fixture(autouse=True)
def _children_ignore_resource_warnings(monkeypatch):
    # Many tests run the command, the demo or a small program as a child and
    # compare its standard error line by line. A debug or development-mode
    # interpreter reports every file released unclosed (a printer's file
    # stays open after finalize, by its contract; the tests' own components
    # open log files) as a ResourceWarning there, which a release build
    # ignores. The children ignore it too, so that the same lines are
    # compared on every build.
    monkeypatch.setenv("PYTHONWARNINGS", "ignore::ResourceWarning")
