"""
Settings for every test of the suite.

Markers given here by path, so that a test file never has to know:

- ``python_layer``: the tests of the pure-Python layers (the command, the
  graph file, the demo, the docs, the package's metadata). They reach the
  native modules only through the layers whose own tests run on every
  interpreter, so CI runs them on the oldest and the newest supported
  version and deselects them elsewhere (``-m "not python_layer"``).
- ``leak_report``: the leak tests, whose figures (``ORVANE_LEAK_REPORT``)
  are printed by the process that ran them. A run split over worker
  processes (``pytest -n 2``) prints them nowhere, so a run that wants the
  figures takes these tests in a pass of their own without workers.

"""

import pathlib
import signal

import pytest

# Paths relative to this folder; a folder ends in "/" and marks every test
# under it.
MARKED_PATHS = {
    "python_layer": (
        "test_cli.py",
        "cli/",
        "test_graphfile.py",
        "test_demo.py",
        "test_docs.py",
        "test_package.py",
        "test_graphfile_command.py",
        "test_config.py",
        "test_picture.py",
        "test_sweep.py",
        "components/",
        "recording/",
        "testing/",
    ),
    "leak_report": ("reliability/test_leaks.py",),
}

HERE = pathlib.Path(__file__).parent


def marked_by_path(path):
    """The names of the markers that MARKED_PATHS gives a test file."""
    try:
        relative = pathlib.Path(path).resolve().relative_to(HERE.resolve()).as_posix()
    except ValueError:
        return []
    return [
        name
        for name, paths in MARKED_PATHS.items()
        if any(
            relative.startswith(entry) if entry.endswith("/") else relative == entry
            for entry in paths
        )
    ]


def pytest_collection_modifyitems(config, items):
    for item in items:
        for name in marked_by_path(item.path):
            item.add_marker(name)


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


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "python_layer: a test of a pure-Python layer (given by path in conftest.py)"
    )
    config.addinivalue_line(
        "markers", "leak_report: a leak test whose figures its own process prints"
    )
    # A suite started from a background job of a shell, under nohup, or by
    # a runner that ignores some signals passes that disposition on: Python
    # then installs no handler for an ignored SIGINT, and every child the
    # tests start inherits the ignored signals. The tests of Ctrl-C, kill
    # and hang-ups need the ordinary dispositions, in this process and in
    # its children, whatever started the suite.
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2):
        if signal.getsignal(signum) is signal.SIG_IGN:
            signal.signal(
                signum, signal.default_int_handler if signum == signal.SIGINT else signal.SIG_DFL
            )
    signal.pthread_sigmask(
        signal.SIG_UNBLOCK,
        {signal.SIGINT, signal.SIGHUP, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2},
    )
