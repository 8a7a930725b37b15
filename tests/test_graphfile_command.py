"""The graph file's checks of components and configuration, through a real
`orvane check` and `orvane run`."""

import subprocess
import sys
import textwrap

import pytest

ORVANE = [sys.executable, "-m", "orvane"]

SHOWS_CFG = textwrap.dedent("""
    from orvane.config import REQUIRED, Option
    import orvane.signal

    CONFIG = {
        "factor": Option(int, 2, "what the count is multiplied by"),
        "label": Option(str, REQUIRED, "the name written with each value"),
    }

    def reset(runtime, cfg, inputs, state, outputs):
        print(sorted(cfg.items()))
        return (orvane.signal.exit_ok,)

    def step(inputs, state, outputs):
        pass

    def finalize(runtime, cfg, inputs, state, outputs):
        pass
""")


@pytest.fixture
def folder(tmp_path):
    # The graph's folder is not the command's working folder: python -m
    # puts that first on the path, where a signal.py would break the command.
    graphs = tmp_path / "graphs"
    graphs.mkdir()
    (graphs / "shows.py").write_text(SHOWS_CFG)
    return graphs


def orvane(*args, cwd):
    return subprocess.run(
        [*ORVANE, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=60
    )


def test_run_builds_the_nodes_with_the_declared_defaults(folder):
    path = folder / "g.toml"
    path.write_text('[[node]]\nname = "s"\ncomponent = "shows"\ncfg = { label = "x" }\n')
    done = orvane("run", "--quiet", path, cwd=folder.parent)
    assert (done.returncode, done.stdout) == (0, "[('factor', 2), ('label', 'x')]\n"), done.stderr


@pytest.mark.parametrize("command", ["check", "run"])
def test_faults_of_components_and_cfg_end_with_status_2_one_line_each(folder, command):
    (folder / "signal.py").write_text("")
    (folder / "onearg.py").write_text(
        "def reset(runtime): pass\ndef step(i, s, o): pass\ndef finalize(*a): pass\n"
    )
    path = folder / "g.toml"
    path.write_text(
        '[[node]]\nname = "source"\ncomponent = "orvane.lib.test.counter"\n'
        'cfg = { rounds = 3, keys = "n" }\n'
        '[[node]]\nname = "s"\ncomponent = "shows"\ncfg = { factor = 2.5 }\n'
        '[[node]]\nname = "one"\ncomponent = "onearg"\ninputs = "sourse"\n'
        '[[node]]\nname = "sig"\ncomponent = "signal"\n'
    )
    done = orvane(command, path, cwd=folder.parent)
    assert (done.returncode, done.stdout) == (2, "")
    signal_file = done.stderr.splitlines()[-1].partition("module (")[2].partition(")")[0]
    assert signal_file.endswith("signal.py") and signal_file != str(folder / "signal.py")
    assert done.stderr.splitlines() == [
        f"{path}: node 'source', key 'cfg.keys': unknown key; did you mean 'key'?",
        f"{path}: node 's', key 'cfg.factor': must be int, not 2.5 (a float)",
        f"{path}: node 's', key 'cfg.label': missing: required (the name written with each value)",
        f"{path}: node 'one', key 'inputs': names no node of the file: 'sourse';"
        " did you mean 'source'?",
        f"{path}: node 'one', key 'component': reset() of 'onearg' takes 1 positional argument;"
        " the node calls it with 5 (runtime, cfg, inputs, state, outputs)",
        f"{path}: node 'sig', key 'component': 'signal' is the standard library's module"
        f" ({signal_file}), imported before the graph file's folder was searched;"
        " rename signal.py",
    ]


def test_a_failed_import_shows_its_traceback_once_without_the_import_machinery(folder):
    (folder / "broken.py").write_text("def load():\n    return {}['value']\n\nload()\n")
    path = folder / "g.toml"
    path.write_text("".join(f'[[node]]\nname = "b{i}"\ncomponent = "broken"\n' for i in range(3)))
    done = orvane("check", path, cwd=folder.parent)
    assert done.returncode == 2
    lines = done.stderr.splitlines()
    assert (
        lines[0]
        == f"{path}: node 'b0', key 'component': importing 'broken' raised KeyError: 'value'"
    )
    assert lines[1] == "    Traceback (most recent call last):"
    frames = [line.strip() for line in lines if line.strip().startswith("File ")]
    assert [f.split(", ")[0] for f in frames] == [f'File "{folder / "broken.py"}"'] * 2
    assert lines[-2:] == [
        f"{path}: node 'b{i}', key 'component': importing 'broken' raised KeyError: 'value'"
        " (its traceback is above, at node 'b0')"
        for i in (1, 2)
    ]
    assert done.stderr.count("Traceback") == 1
