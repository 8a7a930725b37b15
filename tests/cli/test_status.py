"""The exit statuses: from the deciding signal, and as the help lists them."""

import subprocess

import pytest
from lines import ORVANE, run_orvane
from support import probe, write_graph


@pytest.mark.parametrize(
    "sig, status", [("exit_ok", 0), ("exit_error", 1), ("exit_halt", 3), ("control_reset", 5)]
)
def test_exit_status_follows_the_deciding_signal(folder, sig, status):
    # control_reset from the reset pass itself ends the run with exit_ex_immediate.
    at = 0 if sig == "control_reset" else 2
    node = probe("p", folder / "log", signal=sig, at=at)
    if at == 0:
        node["component"] = "resetter"
        (folder / "resetter.py").write_text(
            "import orvane.signal\n"
            "def reset(runtime, cfg, inputs, state, outputs):\n"
            "    return (orvane.signal.control_reset,)\n"
            "def step(inputs, state, outputs): pass\n"
            "def finalize(runtime, cfg, inputs, state, outputs): pass\n"
        )
    path = write_graph(folder, node)
    done = run_orvane("run", path, cwd=folder)
    assert done.returncode == status, done.stderr
    assert "the graph ended with orvane.signal." in done.stderr.splitlines()[-1]


def test_help_lists_the_exit_statuses():
    done = subprocess.run([*ORVANE, "run", "--help"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    for line in (
        "0    the graph ended with exit_ok",
        "2    usage error",
        "130  Ctrl-C",
        "143  stopped by SIGTERM",
    ):
        assert line in done.stdout
