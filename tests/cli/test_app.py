"""The command's parser: its options, their faults, its version."""

import subprocess

import pytest
from lines import ORVANE, run_orvane
from support import counter, write_graph

import orvane
import orvane.runtime
import orvane.signal


@pytest.mark.parametrize(
    "args, message",
    [
        (["--max-rounds", "x"], "argument --max-rounds: expected a whole number >= 0, not 'x'"),
        (["--max-rounds", "-1"], "argument --max-rounds: expected a whole number >= 0, not '-1'"),
        (
            ["--delay", "inf"],
            "argument --delay: expected a finite number of seconds >= 0, not 'inf'",
        ),
        (
            ["--delay", "nan"],
            "argument --delay: expected a finite number of seconds >= 0, not 'nan'",
        ),
        (
            ["--delay", "1e308"],
            "argument --delay: expected at most 9223372036 seconds, not '1e308'",
        ),
    ],
)
def test_bad_options_name_the_option_and_what_it_accepts(folder, args, message):
    path = write_graph(folder, counter(rounds=1))
    done = run_orvane("run", *args, path, cwd=folder)
    assert done.returncode == 2
    assert message in done.stderr and "Traceback" not in done.stderr


def test_version_is_the_package_version():
    done = subprocess.run([*ORVANE, "--version"], capture_output=True, text=True, timeout=30)
    assert (done.returncode, done.stdout) == (0, f"orvane {orvane.__version__}\n")
