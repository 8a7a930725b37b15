"""
The report and the plot, written from the results of a run alone
(results.py): docs/benchmarks.md from the template bench/report.md.in,
docs/benchmarks.png by plot.py. The report's wording lives in the
template; this file fills in its fields.

"""

import os
import string

import plot
import results
import tables
from commands import HERE, log, rel

TEMPLATE = os.path.join(HERE, "report.md.in")
NOTES = os.path.join(HERE, "notes.md")


def load_template(path=TEMPLATE):
    """The template's parts, by name: each "@@ name" line starts one, and
    what comes before the first is a comment."""
    with open(path) as f:
        text = f.read()
    parts = {}
    for chunk in text.split("\n@@ ")[1:]:
        name, _, body = chunk.partition("\n")
        parts[name.strip()] = string.Template(body.removesuffix("\n"))
    return parts


def notes():
    """bench/notes.md, copied at the end of the report."""
    if not os.path.exists(NOTES):
        return ""
    with open(NOTES) as f:
        text = f.read().strip()
    return "\n\n" + text if text else ""


def render(parts, png_link, measured, top):
    """The report's Markdown, from the results of a run."""
    primary = measured[0]
    stats, run, mem = primary.stats, primary.run, primary.mem
    quick = top["quick"]
    settings = top["settings"]
    info = top["machine"]
    first = "CPython %s" % primary.version
    profiles = ""
    if run["profiles"]:
        each = "".join(
            parts["profile"].substitute(graph=graph, text=text) for graph, text in run["profiles"]
        )
        profiles = parts["profiles"].substitute(first=first, each=each)
    memory = ""
    if mem is not None:
        memory = parts["memory"].substitute(first=first, memory_table=tables.memory_table(mem))
    return (
        parts["report"].substitute(
            mode=" in quick mode" if quick else "",
            command="`python bench/run.py --quick`"
            if quick
            else "`make bench` (that is, `python bench/run.py`)",
            cpu=info["cpu"],
            cores=info["cores"],
            os=info["os"],
            revision=info["revision"],
            date=info["date"],
            elapsed="%.0f" % top["elapsed"],
            sweeps="%d sweep%s" % (settings["sweeps"], "" if settings["sweeps"] == 1 else "s"),
            warmups="%d" % settings["warmups"],
            values="%d" % settings["values"],
            value_ms="%.0f" % (settings["target"] * 1e3),
            runs_table=tables.runs_table(measured, top["skipped"]),
            quick=parts["quick"].substitute() if quick else "",
            first=first,
            plot=png_link,
            rounds="max(5, 1000/n)" if quick else "max(100, 20000/n)",
            driver_table=tables.driver_table(stats),
            versions_table=tables.versions_table(measured),
            node_table=tables.node_table(measured),
            devnull=os.devnull,
            devnull_repr=repr(os.devnull),
            printer_inputs=run["printer_inputs"],
            printer_table=tables.pair_table(stats, tables.PRINTER_PAIRS, "ns"),
            short_run_table=tables.short_run_table(measured),
            pause_table=tables.pair_table(stats, tables.PAUSE_PAIRS, "ns"),
            memory=memory,
            targets_table=tables.targets_table(measured),
            profiles=profiles,
            notes=notes(),
        )
        + "\n"
    )


def write(work, report, png):
    """The report and the plot from the results in `work`; prints the targets."""
    top, measured = results.load(work)
    primary = measured[0]
    plot.plot(
        primary.stats,
        png,
        "orvane drivers, ns per node-step (%s; %s)"
        % (top["machine"]["cpu"], primary.run["python"].split(" (")[0]),
    )
    png_link = os.path.relpath(png, os.path.dirname(os.path.abspath(report)))
    text = render(load_template(), png_link, measured, top)
    with open(report, "w") as f:
        f.write(text)
    log("wrote %s and %s" % (rel(report), rel(png)))
    print()
    print(tables.targets_table(measured))
