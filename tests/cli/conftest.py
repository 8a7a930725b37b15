"""
Fixtures for the command's tests: a folder with the probe component, and
the command started as a child whose output is read line by line.

"""

import subprocess

import pytest
from lines import ORVANE, Lines, reap
from support import PROBE


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "probe.py").write_text(PROBE)
    return tmp_path


@pytest.fixture
def start(folder):
    procs = []

    def start(*args):
        proc = subprocess.Popen(
            [*ORVANE, *map(str, args)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            cwd=folder,
        )
        procs.append(proc)
        return proc, Lines(proc.stdout), Lines(proc.stderr)

    yield start
    for proc in procs:
        reap(proc)
