"""`orvane new`: what it writes checks, runs, passes its own test (with the plugin, in a
real pytest process) and is clean under ruff and mypy --strict."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest
from lines import run_orvane

ROOT = pathlib.Path(__file__).resolve().parents[3]


def lint_tool(name):
    # The pinned tools of scripts/lint, where its environment was made.
    venv = pathlib.Path(os.environ.get("LINT_VENV", ROOT / ".venv-lint"))
    found = venv / "bin" / name
    return str(found) if found.exists() else shutil.which(name)


@pytest.fixture
def project(tmp_path):
    for args in (("component", "scaler"), ("graph", "pipeline", "--component", "scaler")):
        done = run_orvane("new", *args, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
    return tmp_path


def test_what_it_writes_checks_and_runs(project):
    assert sorted(p.name for p in project.iterdir()) == [
        "pipeline.toml",
        "scaler.py",
        "test_scaler.py",
    ]
    checked = run_orvane("check", "pipeline.toml", cwd=project)
    assert checked.returncode == 0, checked.stderr
    rows = [line.split() for line in checked.stdout.splitlines()]
    assert rows[1:] == [
        ["source", "counter", "-"],
        ["scaler", "scaler", "source"],
        ["printer", "printer", "scaler"],
    ]
    ran = run_orvane("run", "pipeline.toml", cwd=project)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines() == [f"{{'value': {2 * n}}}" for n in range(1, 11)]


def test_its_test_passes_with_the_plugin(project):
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_scaler.py"],
        cwd=project,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "2 passed" in done.stdout.splitlines()[-1]


@pytest.mark.parametrize(
    "tool",
    [
        ["ruff", "check", "--no-cache", "."],
        ["ruff", "format", "--check", "--no-cache", "."],
        ["mypy", "--strict", "--no-incremental", "--python-executable", sys.executable, "."],
    ],
    ids=["ruff-check", "ruff-format", "mypy"],
)
def test_it_is_clean_under_the_linters(project, tool):
    found = lint_tool(tool[0])
    if found is None:
        pytest.skip(f"{tool[0]} is not installed (scripts/lint makes .venv-lint with it)")
    done = subprocess.run(
        [found, *tool[1:]], cwd=project, capture_output=True, text=True, timeout=180
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_default_graph_is_a_counter_feeding_the_printer(tmp_path):
    done = run_orvane("new", "graph", "plain.toml", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "wrote plain.toml\n"
    ran = run_orvane("run", "plain.toml", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines()[-1] == "{'count': 10}"


@pytest.mark.parametrize(
    ("args", "existing", "line"),
    [
        (
            ("component", "scaler"),
            "test_scaler.py",
            "orvane: new: test_scaler.py exists; nothing written",
        ),
        (("graph", "g"), "g.toml", "orvane: new: g.toml exists; nothing written"),
        (("component", "2x"), None, "orvane: new: '2x' is no module name"),
    ],
)
def test_it_refuses_to_overwrite_or_misname(tmp_path, args, existing, line):
    if existing:
        (tmp_path / existing).write_text("mine")
    done = run_orvane("new", *args, cwd=tmp_path)
    assert done.returncode == 2
    assert len(done.stderr.splitlines()) == 1 and done.stderr.startswith(line)
    if existing:
        assert (tmp_path / existing).read_text() == "mine"
        assert sorted(p.name for p in tmp_path.iterdir()) == [existing]
