"""
The interpreters measured and their environments.

Each version has a virtual environment of its own, bench/build/venv-X.Y,
made on first use and kept; at every run the package is built and
installed into it anew, with its benchmark extra, from one copy of the
package's sources taken when the run starts (or from a commit), so that
every version measures the same code.

"""

import io
import os
import shutil
import subprocess
import sys
import tarfile

import buildext
from commands import ROOT, log, rel, run_checked

FIND_PYTHON = os.path.join(ROOT, "scripts", "find-python")


def find_python(version):
    """The interpreter scripts/find-python gives for `version`, or (None, why).

    PYTHON names the interpreter of one version: it is used for that version,
    and the others are looked for as if it were not set."""

    def find(env):
        try:
            found = subprocess.run([FIND_PYTHON, version], capture_output=True, text=True, env=env)
        except OSError as exc:
            return None, str(exc)
        path = found.stdout.strip().splitlines()[-1] if found.stdout.strip() else ""
        if found.returncode != 0 or not path:
            return None, found.stderr.strip() or "not found"
        return path, None

    path, why = find(None)
    if path is None and os.environ.get("PYTHON"):
        path, why = find({k: v for k, v in os.environ.items() if k != "PYTHON"})
    return path, why


def is_version(python, version):
    try:
        out = subprocess.run(
            [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True,
            text=True,
        )
    except OSError:
        return False
    return out.returncode == 0 and out.stdout.strip() == version


# What building the package reads.
PACKAGE_FILES = ("pyproject.toml", "CMakeLists.txt", "README.md", "src")


def snapshot_source(dest, commit=None):
    """A copy of the package's sources, as they stand in the work tree now or at
    `commit`: every version is built from the same code, whatever happens to the
    work tree while the run goes on."""
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    if commit:
        archive = subprocess.run(
            ["git", "archive", "--format=tar", commit, "--", *PACKAGE_FILES],
            cwd=ROOT,
            capture_output=True,
        )
        if archive.returncode != 0:
            raise SystemExit("git archive %s: %s" % (commit, archive.stderr.decode().strip()))
        with tarfile.open(fileobj=io.BytesIO(archive.stdout)) as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(dest, filter="data")
            else:
                tar.extractall(dest)
        return
    skip = shutil.ignore_patterns("__pycache__", "*.so", "*.pyc")
    for name in PACKAGE_FILES:
        src = os.path.join(ROOT, name)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(dest, name), ignore=skip)
        else:
            shutil.copy2(src, dest)


def prepare_venv(version, base, source, logfile, is_given=False):
    """bench/build/venv-X.Y, made once from `base`; the package installed anew
    from `source`."""
    venv = os.path.join(buildext.BUILD, "venv-" + version)
    python = os.path.join(venv, "bin", "python")
    if not is_version(python, version):
        log("making %s from %s" % (rel(venv), base))
        shutil.rmtree(venv, ignore_errors=True)
        run_checked([base, "-m", "venv", venv], logfile)
        run_checked([python, "-m", "pip", "install", "--upgrade", "pip"], logfile)
    log("installing the package into %s (log: %s)" % (rel(venv), rel(logfile)))
    run_checked([python, "-m", "pip", "install", "scikit-build-core>=0.10"], logfile)
    run_checked(
        [python, "-m", "pip", "install", "--no-build-isolation"]
        + (["--ignore-requires-python"] if is_given else [])
        + [source + "[bench]"],
        logfile,
    )
    return python


def current():
    """The interpreter running the run, measured as installed: (version, path,
    how it is installed)."""
    prefix = sys.prefix
    where = rel(prefix) if prefix.startswith(ROOT + os.sep) else prefix
    return "%d.%d" % sys.version_info[:2], sys.executable, "as found (`%s`)" % where


def installed(version, given, source, logfile):
    """The interpreter of `version` in its environment, the package installed
    anew from `source`: (path, how it is installed), or (None, why not).

    `given` maps versions to interpreters named by hand; the others are
    found by scripts/find-python."""
    base, why = (given[version], None) if version in given else find_python(version)
    if base is None:
        return None, why
    python = prepare_venv(version, base, source, logfile, version in given)
    return python, "`%s`, installed anew" % rel(os.path.dirname(os.path.dirname(python)))
