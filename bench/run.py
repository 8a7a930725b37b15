#!/usr/bin/env python3
"""
The benchmark suite: builds, measures, writes the report and the plot.

    python bench/run.py            full run (some eighteen minutes): writes
                                   docs/benchmarks.md and docs/benchmarks.png
    python bench/run.py --quick    a short run that only shows that every
                                   benchmark still works; writes into
                                   bench/build/quick/ unless told otherwise

The full run measures on every supported CPython installed here (3.10 to
3.15, found by scripts/find-python, or given with --python X.Y=PATH; a
missing one is skipped). Each gets
a virtual environment of its own, bench/build/venv-X.Y, made on first use
and kept; at every run the package is built and installed into it anew,
with its benchmark extra, so that what is measured is the current source:
the package's sources are copied when the run starts (or taken from the
commit given by --commit) and every version is built from that copy. The
first version found runs every graph size, the
memory run and the profile, and is the one plotted; the others run the
100-node graphs of the targets, the printer and the pause loop. The quick
run measures only the interpreter running this script, as installed.

The interpreter running this script writes the report: it needs pyperf
and matplotlib (pip install --no-build-isolation '.[bench]'). The run
never judges its numbers: the targets are reported, met or not, and the
exit status says only whether every benchmark ran.

This file reads the options and hands on: environments.py finds the
interpreters and installs the package into their environments,
measure.py runs the workers, report.py writes the report (its wording in
report.md.in) and plot.py the plot, from the results that results.py
reads back.

"""

import argparse
import os

import buildext
import graphs
import measure
import report as report_writer
from commands import ROOT, need_modules, rel, set_log_tag

VERSIONS = ("3.10", "3.11", "3.12", "3.13", "3.14", "3.15")


def parse_python(text):
    version, sep, path = text.partition("=")
    if not sep or version not in VERSIONS or not path:
        raise argparse.ArgumentTypeError(
            "%s: give X.Y=PATH, X.Y one of %s" % (text, ", ".join(VERSIONS))
        )
    return version, path


def parse_versions(text):
    versions = [part.strip() for part in text.split(",") if part.strip()]
    for v in versions:
        if v != "current" and v not in VERSIONS:
            raise argparse.ArgumentTypeError(
                "%s: not a supported version (%s, or current)" % (v, ", ".join(VERSIONS))
            )
    if not versions:
        raise argparse.ArgumentTypeError("no version given")
    return versions


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].strip())
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a short run that only checks that every benchmark works",
    )
    parser.add_argument(
        "--versions",
        type=parse_versions,
        help="the CPython versions to measure, in order, e.g. 3.10,3.12; "
        "'current' is the interpreter running this script, as "
        "installed (default: %s; quick: current)" % ",".join(VERSIONS),
    )
    parser.add_argument(
        "--python",
        action="append",
        default=[],
        metavar="X.Y=PATH",
        type=parse_python,
        help="the interpreter to use for version X.Y (repeatable); the "
        "package is installed into its environment even where its "
        "metadata does not list X.Y",
    )
    parser.add_argument(
        "--commit",
        metavar="REV",
        help="build the package from the sources of this commit rather "
        "than from the work tree as it stands",
    )
    parser.add_argument(
        "--all-sizes",
        action="store_true",
        help="every graph size on every version, not only on the first",
    )
    parser.add_argument(
        "--sweeps", type=int, help="interleaved sweeps per version (default 20; quick 1)"
    )
    parser.add_argument("--report", help="the Markdown report to write")
    parser.add_argument("--plot", help="the PNG plot to write")
    parser.add_argument("--affinity", help="CPU list to pin the pyperf workers to")
    parser.add_argument(
        "--no-profile", action="store_true", help="skip the perf profile of the native driver"
    )
    parser.add_argument(
        "--report-only",
        action="store_true",
        help="measure nothing: write the report and the plot again from "
        "the results of the last run (after editing bench/notes.md)",
    )
    # A worker: one version's benchmarks, in the interpreter running it.
    parser.add_argument("--worker", metavar="DIR", help=argparse.SUPPRESS)
    parser.add_argument("--tag", default="", help=argparse.SUPPRESS)
    parser.add_argument(
        "--sizes",
        default=",".join(map(str, graphs.SIZES)),
        type=lambda text: tuple(int(x) for x in text.split(",")),
        help=argparse.SUPPRESS,
    )
    parser.add_argument("--memory", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--profile", action="store_true", help=argparse.SUPPRESS)
    return parser.parse_args()


def outputs(args):
    """(the report, the plot, the directory of the run's results)."""
    if args.quick:
        outdir = os.path.join(buildext.BUILD, "quick")
        report = args.report or os.path.join(outdir, "benchmarks.md")
        png = args.plot or os.path.join(outdir, "benchmarks.png")
    else:
        report = args.report or os.path.join(ROOT, "docs", "benchmarks.md")
        png = args.plot or os.path.join(ROOT, "docs", "benchmarks.png")
    work = os.path.join(buildext.BUILD, "quick-run" if args.quick else "run")
    return report, png, work


def main():
    args = parse_args()
    if args.worker:
        set_log_tag(args.tag)
        measure.measure(args)
        return

    need_modules(("pyperf", "matplotlib"))
    settings = measure.settings_for(args.quick, args.sweeps)
    versions = args.versions or (["current"] if args.quick else list(VERSIONS))
    if args.commit and "current" in versions:
        raise SystemExit(
            "--commit builds the package into each version's environment; "
            "'current' measures the package as installed here"
        )
    report, png, work = outputs(args)
    for path in (report, png):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)

    if not args.report_only:
        measure.measure_all(args, settings, versions, work, dict(args.python))
    elif not os.path.exists(os.path.join(work, "versions.json")):
        raise SystemExit("no results to report in %s: run without --report-only first" % rel(work))
    report_writer.write(work, report, png)


if __name__ == "__main__":
    main()
