"""
Settings for every test of the suite.

"""

import signal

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


def pytest_configure(config):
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
