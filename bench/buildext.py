"""
Builds the two benchmark-only extension modules into bench/build/:

_bench_floor
    bench/floor.c, the floor of the driver benchmarks.
roundrun_cython
    the pure-Python model of the driver (src/orvane/proc/roundrun_model.py),
    compiled unchanged by Cython.

Both are compiled with the interpreter's own compiler and flags (those
of sysconfig, -O3 for this interpreter), like any extension built for
it. Neither is installed with the package. A module is rebuilt when its
source, the build flags or the Cython version change.

"""

import hashlib
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(HERE, "build")
MODEL = os.path.join(ROOT, "src", "orvane", "proc", "roundrun_model.py")
FLOOR = os.path.join(HERE, "floor.c")

FLOOR_NAME = "_bench_floor"
CYTHON_NAME = "roundrun_cython"


def _compile_command(source, target):
    cc = shlex.split(sysconfig.get_config_var("CC") or "cc")
    cflags = shlex.split(sysconfig.get_config_var("CFLAGS") or "")
    ccshared = shlex.split(sysconfig.get_config_var("CCSHARED") or "-fPIC")
    include = sysconfig.get_paths()["include"]
    return [*cc, *cflags, *ccshared, "-I", include, "-shared", source, "-o", target]


def _stamp(*parts):
    digest = hashlib.sha256()
    for part in parts:
        digest.update(part if isinstance(part, bytes) else str(part).encode())
        digest.update(b"\0")
    return digest.hexdigest()


def _up_to_date(target, stamp):
    try:
        with open(target + ".stamp") as f:
            return os.path.exists(target) and f.read() == stamp
    except OSError:
        return False


def _run(cmd, quiet):
    proc = subprocess.run(cmd, cwd=BUILD, capture_output=True, text=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout + proc.stderr)
        raise SystemExit("build failed: " + " ".join(cmd))
    if not quiet and proc.stderr.strip():
        sys.stderr.write(proc.stderr)


def _target(name):
    return os.path.join(BUILD, name + sysconfig.get_config_var("EXT_SUFFIX"))


def build_floor(quiet=True):
    target = _target(FLOOR_NAME)
    with open(FLOOR, "rb") as f:
        source = f.read()
    cmd = _compile_command(FLOOR, target)
    stamp = _stamp(source, cmd)
    if not _up_to_date(target, stamp):
        os.makedirs(BUILD, exist_ok=True)
        _run(cmd, quiet)
        with open(target + ".stamp", "w") as f:
            f.write(stamp)
    return target


def build_cython(quiet=True):
    try:
        import Cython
    except ImportError:
        raise SystemExit(
            "Cython is missing: install the benchmark extra, pip install '.[bench]'"
        ) from None
    if not os.path.exists(MODEL):
        raise SystemExit("the driver model is missing: " + MODEL)
    target = _target(CYTHON_NAME)
    with open(MODEL, "rb") as f:
        source = f.read()
    py_copy = os.path.join(BUILD, CYTHON_NAME + ".py")
    c_file = os.path.join(BUILD, CYTHON_NAME + ".c")
    cmd = _compile_command(c_file, target)
    stamp = _stamp(source, cmd, Cython.__version__)
    if not _up_to_date(target, stamp):
        os.makedirs(BUILD, exist_ok=True)
        # The module is compiled under its own name, so that it can be
        # imported next to the model without clashing with it.
        with open(py_copy, "wb") as f:
            f.write(source)
        _run([sys.executable, "-m", "cython", "-3", "--fast-fail", py_copy, "-o", c_file], quiet)
        _run(cmd, quiet)
        with open(target + ".stamp", "w") as f:
            f.write(stamp)
    return target


def build_all(quiet=True):
    os.makedirs(BUILD, exist_ok=True)
    return {FLOOR_NAME: build_floor(quiet), CYTHON_NAME: build_cython(quiet)}


def clean():
    shutil.rmtree(BUILD, ignore_errors=True)


if __name__ == "__main__":
    for name, path in build_all(quiet=False).items():
        print(name, path)
