"""
What every part of the benchmark run shares: the repository's root, the
log line, commands run and checked, and the modules a step needs.

"""

import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The version a worker measures, shown in each of its log lines.
_log_tag = ""


def set_log_tag(tag):
    global _log_tag
    _log_tag = " " + tag if tag else ""


def log(msg):
    print("[bench %s%s] %s" % (time.strftime("%H:%M:%S"), _log_tag, msg), flush=True)


def need_modules(names):
    missing = []
    for name in names:
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise SystemExit(
            "%s: missing %s: install the package with its benchmark extra, "
            "pip install --no-build-isolation '.[bench]'" % (sys.executable, ", ".join(missing))
        )


def run_checked(cmd, logfile=None):
    """Runs `cmd` in the repository's root, its output appended to `logfile`
    if one is given; a failure ends the run, showing the log's last lines."""
    if logfile is None:
        proc = subprocess.run(cmd, cwd=ROOT)
    else:
        with open(logfile, "a") as f:
            f.write("$ %s\n" % " ".join(cmd))
            f.flush()
            proc = subprocess.run(cmd, cwd=ROOT, stdout=f, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        if logfile:
            with open(logfile) as f:
                sys.stderr.write(f.read()[-4000:])
        raise SystemExit("failed (%d): %s" % (proc.returncode, " ".join(cmd)))


def rel(path):
    return os.path.relpath(path, ROOT)
