"""
The measuring: a worker per interpreter version, each running the whole
suite in its own interpreter, and the run over every version that starts
them one after another.

A worker (`python bench/run.py --worker DIR`, in the version's
environment) builds the floor and the Cython-compiled model, sizes every
benchmark once, then runs the interleaved sweeps of suite.py (and, for
the first version, the memory run and the perf profile), and leaves its
results in DIR (see results.py).

"""

import json
import os
import shutil
import sys
import time

import buildext
import environments
import graphs
import machine
from commands import HERE, ROOT, log, need_modules, rel, run_checked

RUN = os.path.join(HERE, "run.py")
SUITE = os.path.join(HERE, "suite.py")
MEMORY = os.path.join(HERE, "memory.py")

# The graph sizes of every version after the first: the targets' graphs.
OTHER_SIZES = (100,)

FULL = {"sweeps": 20, "values": 3, "warmups": 1, "target": 0.025}
QUICK = {"sweeps": 1, "values": 1, "warmups": 0, "target": 0.002}

# The graphs the perf profile records the native driver on.
PROFILED = ("cstep-empty/100", "cstep-signal/100")


def settings_for(quick, sweeps):
    settings = dict(QUICK if quick else FULL)
    if sweeps:
        settings["sweeps"] = sweeps
    return settings


# ---------------------------------------------------------------------------
# One version: runs in the interpreter measured


def measure(args):
    """Runs the benchmarks in this interpreter; leaves results.json, run.json
    (and memory.json) in the directory given by --worker."""
    started = time.perf_counter()
    need_modules(("pyperf", "Cython", "orvane.proc.roundrun", "orvane.lib.test.native.echosink"))
    import suite

    settings = settings_for(args.quick, args.sweeps)
    work = args.worker
    log("building the floor and the Cython-compiled model")
    buildext.build_all()

    os.makedirs(work, exist_ok=True)
    sweep_suite(work, settings, args.sizes, args.quick, args.affinity)
    if args.memory:
        log("memory over a long run")
        run_checked(
            [sys.executable, MEMORY, "--out", os.path.join(work, "memory.json")]
            + (["--quick"] if args.quick else [])
        )
    profiles = profile() if args.profile else []

    with open(os.path.join(work, "run.json"), "w") as f:
        json.dump(
            {
                "settings": settings,
                "quick": args.quick,
                "sizes": list(args.sizes),
                "python": machine.this_interpreter(),
                "executable": sys.executable,
                "benchmarks": [b.name for b in suite.all_benchmarks(args.quick, args.sizes)],
                "printer_inputs": repr(suite.PRINTER_INPUTS),
                "profiles": profiles,
                "elapsed": time.perf_counter() - started,
            },
            f,
            indent=1,
        )


def sweep_suite(work, settings, sizes, quick, affinity):
    """Sizes every benchmark (counts.json), then runs the sweeps, each
    appending its values to results.json; pyperf's output goes to pyperf.log."""
    counts = os.path.join(work, "counts.json")
    raw = os.path.join(work, "results.json")
    pyperf_log = os.path.join(work, "pyperf.log")
    for stale in (counts, raw, pyperf_log):
        if os.path.exists(stale):
            os.remove(stale)
    common = ["--sizes", ",".join(map(str, sizes))] + (["--quick"] if quick else [])

    log("sizing the benchmarks")
    run_checked(
        [sys.executable, SUITE, "--calibrate", counts, "--target", str(settings["target"])]
        + common,
        pyperf_log,
    )

    for sweep in range(settings["sweeps"]):
        t0 = time.perf_counter()
        cmd = [
            sys.executable,
            SUITE,
            "--counts",
            counts,
            "--sweep",
            str(sweep),
            "--processes",
            "1",
            "--values",
            str(settings["values"]),
            "--warmups",
            str(settings["warmups"]),
            "--loops",
            "1",
            "--append",
            raw,
            "--quiet",
        ] + common
        if affinity:
            cmd += ["--affinity", affinity]
        run_checked(cmd, pyperf_log)
        log(
            "sweep %d/%d done in %.0f s" % (sweep + 1, settings["sweeps"], time.perf_counter() - t0)
        )


def profile():
    """[(graph, perf's heaviest functions)] of the native driver, or [] where
    perf cannot record."""
    import perfprofile

    profiles = []
    for graph in PROFILED:
        log("profiling the native driver on " + graph)
        top = perfprofile.perf_top("native", graph, 3)
        if top is None:
            log("perf is missing or cannot record here: no profile")
            break
        profiles.append((graph, top))
    return profiles


# ---------------------------------------------------------------------------
# Every version: a worker each, one after another


def measure_all(args, settings, versions, work, given):
    """A worker per version; leaves versions.json and a directory per version in
    `work`. The results of the last run stay there until this one is complete.
    `given` maps versions to interpreters named by hand."""
    started = time.perf_counter()
    info = machine.describe(args.commit)
    final, work = work, work + ".partial"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = os.path.join(work, "source")
    if versions != ["current"]:
        log(
            "the package's sources%s copied to %s"
            % (" at " + args.commit if args.commit else "", rel(source))
        )
        environments.snapshot_source(source, args.commit)
    entries, skipped = [], []
    for wanted in versions:
        version = environments.current()[0] if wanted == "current" else wanted
        if any(e["version"] == version for e in entries):
            log("CPython %s is measured already: not again" % version)
            continue
        entry = measure_version(args, settings, wanted, version, not entries, work, given)
        if entry is None:
            skipped.append((version, "not found"))
        else:
            entries.append(entry)
    if not entries:
        raise SystemExit("no interpreter to measure (wanted: %s)" % ", ".join(versions))
    with open(os.path.join(work, "versions.json"), "w") as f:
        json.dump(
            {
                "settings": settings,
                "quick": args.quick,
                "machine": info,
                "versions": entries,
                "skipped": skipped,
                "elapsed": time.perf_counter() - started,
            },
            f,
            indent=1,
        )
    shutil.rmtree(final, ignore_errors=True)
    os.rename(work, final)


def measure_version(args, settings, wanted, version, primary, work, given):
    """One version's worker, in that version's environment (made and the
    package installed from work/source first) or, for "current", in the
    interpreter running the run; leaves work/X.Y. Its entry in versions.json,
    or None where the interpreter is not found."""
    t0 = time.perf_counter()
    vwork = os.path.join(work, version)
    os.makedirs(vwork)
    if wanted == "current":
        _, python, installed = environments.current()
    else:
        python, installed = environments.installed(
            version, given, os.path.join(work, "source"), os.path.join(vwork, "install.log")
        )
        if python is None:
            print("[bench] CPython %s not found: skipped (%s)" % (version, installed), flush=True)
            shutil.rmtree(vwork)
            return None
    install_seconds = time.perf_counter() - t0
    sizes = graphs.SIZES if primary or args.all_sizes else OTHER_SIZES
    log(
        "CPython %s: %s on %s nodes%s"
        % (
            version,
            rel(python) if python.startswith(ROOT) else python,
            ", ".join(map(str, sizes)),
            ", and the memory run" if primary else "",
        )
    )
    run_checked(worker_command(python, vwork, version, sizes, primary, args, settings))
    log("CPython %s done in %.0f s" % (version, time.perf_counter() - t0))
    return {
        "version": version,
        "dir": version,
        "installed": installed,
        "install_seconds": install_seconds,
    }


def worker_command(python, vwork, version, sizes, primary, args, settings):
    """The command of one version's worker; the first version's also runs
    the memory run and (unless quick or told not to) the perf profile."""
    cmd = [
        python,
        RUN,
        "--worker",
        vwork,
        "--tag",
        version,
        "--sizes",
        ",".join(map(str, sizes)),
        "--sweeps",
        str(settings["sweeps"]),
    ]
    if args.quick:
        cmd.append("--quick")
    if primary:
        cmd.append("--memory")
        if not args.quick and not args.no_profile:
            cmd.append("--profile")
    if args.affinity:
        cmd += ["--affinity", args.affinity]
    return cmd
