"""
The machine and the code measured, as the report describes them.

"""

import datetime
import os
import platform
import subprocess

from commands import ROOT


def cpu_model():
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key in ("model name", "cpu family", "model") and key not in fields:
                    fields[key] = value.strip()
                if not line.strip() and fields:
                    break
    except OSError:
        pass
    name = fields.get("model name") or platform.processor() or "unknown"
    if "cpu family" in fields and "model" in fields:
        name += " (family %s, model %s)" % (fields["cpu family"], fields["model"])
    return name


def git_revision(commit=None):
    """The last commit that changed src/ (the code measured), and whether src/ differs;
    of `commit` when one is given, the work tree's otherwise."""
    try:
        rev = subprocess.run(
            ["git", "log", "-1", "--format=%h", commit or "HEAD", "--", "src"],
            cwd=ROOT,
            capture_output=True,
            text=True,
        ).stdout.strip()
        dirty = (
            ""
            if commit
            else subprocess.run(
                ["git", "status", "--porcelain", "--", "src"],
                cwd=ROOT,
                capture_output=True,
                text=True,
            ).stdout.strip()
        )
        return rev + (" (src modified)" if dirty else "") if rev else "unknown"
    except OSError:
        return "unknown"


def describe(commit=None):
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    return {
        "cpu": cpu_model(),
        "cores": "%d cores" % cores
        if cores == os.cpu_count()
        else "%d of %d cores" % (cores, os.cpu_count()),
        "os": "%s %s" % (platform.system(), platform.release()),
        "revision": git_revision(commit),
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
    }


def this_interpreter():
    return "%s %s (%s)" % (
        platform.python_implementation(),
        platform.python_version(),
        platform.python_compiler(),
    )
