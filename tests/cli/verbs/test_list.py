"""`orvane list`, `orvane inspect COMPONENT`, registered names in graph files, and an
installed package's component found by them."""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest
from lines import run_orvane

ROOT = pathlib.Path(__file__).resolve().parents[3]
EXAMPLE = ROOT / "examples" / "orvane-example-component"
OWN = ("counter", "printer", "rate", "csv_reader", "csv_writer", "jsonl_reader", "jsonl_writer")


def test_list_shows_the_packages_own_components(tmp_path):
    done = run_orvane("list", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    rows = {line.split()[0]: line.split(None, 2)[1:] for line in done.stdout.splitlines()[1:]}
    assert set(OWN) <= set(rows)
    assert rows["counter"] == [
        "orvane.lib.test.counter",
        "Orvane component counting the steps of a graph: a source node.",
    ]
    assert rows["printer"][0] == "orvane.lib.test.native.echosink"


@pytest.mark.parametrize(
    ("target", "shown"),
    [
        (
            "counter",
            [
                "component  counter (registered: orvane.lib.test.counter)",
                "  rounds  int   None     the count at which the node ends the graph with exit_ok",
                "  key     str   'count'  the entry of outputs that receives the count",
            ],
        ),
        ("orvane.lib.test.counter", ["component  orvane.lib.test.counter"]),
        ("printer", ["  step(inputs, state, outputs)"]),
        ("doubler", ["  none declared: the component takes any cfg", "This doubles."]),
    ],
)
def test_inspect_a_component(tmp_path, target, shown):
    (tmp_path / "doubler.py").write_text(
        '"""This doubles."""\n'
        "def reset(runtime, cfg, inputs, state, outputs): pass\n"
        "def step(inputs, state, outputs): pass\n"
        "def finalize(runtime, cfg, inputs, state, outputs): pass\n"
    )
    done = run_orvane("inspect", target, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    for line in shown:
        assert line in lines
    assert lines[1].startswith("defined    ") and (".py, line 1" in lines[1] or ".so" in lines[1])
    at = lines.index("functions")
    assert [line.split("(")[0] for line in lines[at + 1 : at + 4]] == [
        "  reset",
        "  step",
        "  finalize",
    ]


@pytest.mark.parametrize(
    ("target", "line"),
    [
        ("nope", "orvane inspect: component 'nope', key 'component': no module named 'nope'"),
        ("run.mcap", "orvane: run.mcap: No such file or directory"),
    ],
)
def test_inspect_what_is_neither(tmp_path, target, line):
    done = run_orvane("inspect", target, cwd=tmp_path)
    assert done.returncode == 2
    assert line in done.stderr


GRAPH = """
[[node]]
name = "source"
component = "counter"
cfg = {{ rounds = 2 }}

[[node]]
name = "printer"
component = "{printer}"
inputs = "source"
"""


@pytest.mark.parametrize(
    ("beside", "printed"),
    [
        (None, ["{'count': 1}", "{'count': 2}"]),  # the registered printer
        ("printer", ["mine 1", "mine 2"]),  # a module beside the file comes first
    ],
)
def test_a_graph_file_names_a_registered_component(tmp_path, beside, printed):
    if beside:
        (tmp_path / f"{beside}.py").write_text(
            "def reset(runtime, cfg, inputs, state, outputs): pass\n"
            "def step(inputs, state, outputs): print('mine', inputs['count'])\n"
            "def finalize(runtime, cfg, inputs, state, outputs): pass\n"
        )
    (tmp_path / "graph.toml").write_text(GRAPH.format(printer="printer"))
    done = run_orvane("run", "graph.toml", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == printed


CLAMPED = """
[[node]]
name = "source"
component = "counter"
cfg = { rounds = 2 }

[[node]]
name = "clamp"
component = "clamp"
inputs = "source"
cfg = { high = 1 }

[[node]]
name = "printer"
component = "printer"
inputs = "clamp"
"""


def _can_make_venv():
    try:
        import venv  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.skipif(not _can_make_venv(), reason="this interpreter has no venv module")
def test_an_installed_packages_component_is_listed_and_runs(tmp_path):
    pytest.importorskip("setuptools", reason="setuptools builds the example package")
    env_dir = tmp_path / "venv"
    made = subprocess.run(
        [sys.executable, "-m", "venv", "--without-pip", str(env_dir)],
        capture_output=True,
        text=True,
    )
    if made.returncode != 0:
        pytest.skip(f"cannot make a virtual environment here: {made.stderr.strip()}")
    python = env_dir / "bin" / "python"
    # The new environment sees this one's packages (orvane, pip, setuptools)
    # after its own, as a .pth line: nothing is fetched or built but the example.
    site = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    pathlib.Path(site, "outer.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    source = tmp_path / "example"
    shutil.copytree(EXAMPLE, source)
    installed = subprocess.run(
        [python, "-m", "pip", "install", "--no-deps", "--no-index", "--no-build-isolation"]
        + ["--disable-pip-version-check", "--quiet", str(source)],
        capture_output=True,
        text=True,
        timeout=240,
        env={**os.environ, "PIP_NO_INPUT": "1"},
    )
    assert installed.returncode == 0, installed.stderr
    command = [str(python), "-m", "orvane"]
    done = run_orvane("list", cwd=tmp_path, command=command)
    assert done.returncode == 0, done.stderr
    assert "clamp         orvane_example.clamp             Clamps the" in done.stdout
    assert "counter" in done.stdout
    (tmp_path / "graph.toml").write_text(CLAMPED)
    ran = run_orvane("run", "graph.toml", cwd=tmp_path, command=command)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.splitlines() == ["{'clamped': 1}", "{'clamped': 1}"]
    # The environment the suite runs in has no such component.
    assert "clamp" not in run_orvane("list", cwd=tmp_path).stdout
