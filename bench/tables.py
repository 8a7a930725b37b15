"""
The report's tables, each a Markdown table from the results of a run:
cells give a benchmark's median and, after ±, half its interquartile range
relative to the median; ratios are of medians within one version.

"""

import graphs

# (what, benchmark, reference, the most the ratio may be)
TARGETS = [
    (
        "native steps, empty results: native / floor",
        "driver/native/cstep-empty/100",
        "driver/floor/cstep-empty/100",
        1.35,
    ),
    (
        "native steps, empty results: native / Cython (2x faster)",
        "driver/native/cstep-empty/100",
        "driver/cython/cstep-empty/100",
        1 / 2,
    ),
    (
        "native steps, empty results: native / pure Python (5x faster)",
        "driver/native/cstep-empty/100",
        "driver/python/cstep-empty/100",
        1 / 5,
    ),
    (
        "native steps, one continue_ok each: native / floor",
        "driver/native/cstep-signal/100",
        "driver/floor/cstep-signal/100",
        2.0,
    ),
    (
        "native steps, one continue_ok each: native / Cython (3x faster)",
        "driver/native/cstep-signal/100",
        "driver/cython/cstep-signal/100",
        1 / 3,
    ),
    (
        "Python-function steps, empty results: native / floor",
        "driver/native/pystep-empty/100",
        "driver/floor/pystep-empty/100",
        1.1,
    ),
    (
        "printer, plain: echosink step / print",
        "printer/echosink/plain",
        "printer/direct/plain",
        1.05,
    ),
    (
        "printer, pretty: echosink step / pprint",
        "printer/echosink/pretty",
        "printer/direct/pretty",
        1.05,
    ),
    (
        "named inputs: a read through the Inputs view / the same read of the source dict",
        "inputs/view/entry",
        "inputs/dict/entry",
        1.5,
    ),
    (
        "single step: paused native driver / bare sigwait round trip",
        "pause/native",
        "pause/sigwait",
        1.2,
    ),
    (
        "Node over a component module returning None / plain objects returning ()",
        "node/node-none/100",
        "node/bare-empty/100",
        1.5,
    ),
    (
        "Node over a component object returning None / plain objects returning ()",
        "node/node-none-object/100",
        "node/bare-empty/100",
        1.5,
    ),
    (
        "Node over a component module returning continue_ok / plain objects returning "
        "(continue_ok,)",
        "node/node-signal/100",
        "node/bare-signal/100",
        1.4,
    ),
    (
        "Node over a component object returning continue_ok / plain objects returning "
        "(continue_ok,)",
        "node/node-signal-object/100",
        "node/bare-signal/100",
        1.4,
    ),
]

# (what, benchmark, reference, the most the difference may be, in µs)
DIFF_TARGETS = [
    (
        "run() of a 1-node graph that ends at once, beyond run_with_retry: µs",
        "run/runtime/1",
        "run/driver/1",
        50.0,
    ),
]

# The printer and the pause loop: (what, benchmark, reference, its benchmark).
PRINTER_PAIRS = [
    (
        "echosink step, plain",
        "printer/echosink/plain",
        "print(inputs, file=f)",
        "printer/direct/plain",
    ),
    (
        "echosink step, pretty",
        "printer/echosink/pretty",
        "pprint.pprint(inputs, stream=f)",
        "printer/direct/pretty",
    ),
    (
        "a graph of 10 echosink nodes through Node, run by the driver, per printout",
        "printer/node-graph/plain",
        "echosink step, plain",
        "printer/echosink/plain",
    ),
]
PAUSE_PAIRS = [
    ("single step, native driver", "pause/native", "pthread_kill + sigwait", "pause/sigwait"),
    (
        "single step, pure-Python model",
        "pause/python",
        "pthread_kill + sigwait",
        "pause/sigwait",
    ),
]


def runs_table(measured, skipped):
    """A row per version: its interpreter, how it was installed, what it ran,
    how long it took; then a row per version skipped."""
    rows = ["| version | interpreter | installed | measured | time |", "|---|---|---|---|--:|"]
    for m in measured:
        sizes = m.run["sizes"]
        what = "drivers on %s nodes, printer, pause loop" % ", ".join(map(str, sizes))
        if m.mem is not None:
            what += ", memory"
        if m.run["profiles"]:
            what += ", perf profile"
        rows.append(
            "| %s | %s | %s | %s | %.0f s |"
            % (
                m.version,
                m.run["python"],
                m.entry["installed"],
                what,
                m.entry["install_seconds"] + m.run["elapsed"],
            )
        )
    for version, why in skipped:
        rows.append("| %s | – | – | skipped: %s | – |" % (version, why))
    return "\n".join(rows)


def fmt_ns(x):
    if x >= 100:
        return "%.0f" % x
    if x >= 10:
        return "%.1f" % x
    return "%.2f" % x


def cell(stat):
    return "%s ±%.0f%%" % (fmt_ns(stat.median), 100 * stat.spread) if stat else "–"


def ratio(stats, a, b):
    if a in stats and b in stats and stats[b].median:
        return stats[a].median / stats[b].median
    return None


def fmt_ratio(r):
    return "–" if r is None else "%.2f" % r


def driver_table(stats):
    head = (
        "| graph | nodes | native | pure Python | Cython | floor "
        "| native/Python | native/Cython | native/floor |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|"
    )
    rows = [head]
    for step_kind in graphs.STEP_KINDS:
        for result_kind in graphs.RESULT_KINDS:
            for n in graphs.SIZES:
                key = "%s-%s/%d" % (step_kind, result_kind, n)
                names = {impl: "driver/%s/%s" % (impl, key) for impl in graphs.IMPLS}
                if names["native"] not in stats:
                    continue
                cells = [cell(stats.get(names[impl])) for impl in graphs.IMPLS]
                ratios = [
                    fmt_ratio(ratio(stats, names["native"], names[other]))
                    for other in ("python", "cython", "floor")
                ]
                rows.append(
                    "| %s, %s | %d | %s | %s |"
                    % (
                        graphs.STEP_LABELS[step_kind],
                        graphs.RESULT_LABELS[result_kind],
                        n,
                        " | ".join(cells),
                        " | ".join(ratios),
                    )
                )
    return "\n".join(rows)


IMPL_SHORT = {"native": "native", "python": "pure Python", "cython": "Cython", "floor": "floor"}


def versions_table(measured, n=100):
    """ns per node-step at n nodes and the native driver's ratios, a column per version."""
    rows = [
        "| graph | per node-step | %s |" % " | ".join(m.version for m in measured),
        "|---|---|%s" % ("--:|" * len(measured)),
    ]
    for step_kind in graphs.STEP_KINDS:
        for result_kind in graphs.RESULT_KINDS:
            key = "%s-%s/%d" % (step_kind, result_kind, n)
            names = {impl: "driver/%s/%s" % (impl, key) for impl in graphs.IMPLS}
            label = "%s, %s" % (graphs.STEP_LABELS[step_kind], graphs.RESULT_LABELS[result_kind])
            for impl in graphs.IMPLS:
                rows.append(
                    "| %s | %s, ns | %s |"
                    % (
                        label,
                        IMPL_SHORT[impl],
                        " | ".join(cell(m.stats.get(names[impl])) for m in measured),
                    )
                )
                label = ""
            for other in ("floor", "cython", "python"):
                rows.append(
                    "| | **native/%s** | %s |"
                    % (
                        IMPL_SHORT[other],
                        " | ".join(
                            "**%s**" % fmt_ratio(ratio(m.stats, names["native"], names[other]))
                            for m in measured
                        ),
                    )
                )
    return "\n".join(rows)


def pair_table(stats, pairs, unit):
    rows = ["| what | %s | reference | %s | ratio |" % (unit, unit), "|---|--:|---|--:|--:|"]
    for label, a, ref_label, b in pairs:
        rows.append(
            "| %s | %s | %s | %s | %s |"
            % (
                label,
                cell(stats.get(a)),
                ref_label,
                cell(stats.get(b)),
                fmt_ratio(ratio(stats, a, b)),
            )
        )
    return "\n".join(rows)


def verdict(r, limit):
    if r is None:
        return "not measured"
    if r <= limit:
        return "yes"
    if r / limit < 2:
        return "no, %.1f%% over" % (100 * (r / limit - 1))
    return "no, %.2fx the limit" % (r / limit)


def targets_table(measured):
    """Target and limit; per version, the measured ratio and whether it meets the limit."""
    rows = [
        "| target | at most | %s |"
        % " | ".join("%s: measured, met?" % m.version for m in measured),
        "|---|--:|%s" % ("---|" * len(measured)),
    ]
    for label, a, b, limit in TARGETS:
        cells = []
        for m in measured:
            r = ratio(m.stats, a, b)
            cells.append(verdict(r, limit) if r is None else "%.3f, %s" % (r, verdict(r, limit)))
        rows.append("| %s | %.3f | %s |" % (label, limit, " | ".join(cells)))
    for label, a, b, limit in DIFF_TARGETS:
        cells = []
        for m in measured:
            d = difference_us(m.stats, a, b)
            cells.append(verdict(d, limit) if d is None else "%.1f, %s" % (d, verdict(d, limit)))
        rows.append("| %s | %.0f | %s |" % (label, limit, " | ".join(cells)))
    return "\n".join(rows)


def difference_us(stats, a, b):
    if a in stats and b in stats:
        return (stats[a].median - stats[b].median) / 1e3
    return None


def node_table(measured, n=100):
    """ns per node-step of the graphs built with Node and of their plain
    counterparts, and the ratios, a column per version."""
    rows = [
        "| graph, %d nodes | %s |" % (n, " | ".join(m.version for m in measured)),
        "|---|%s" % ("--:|" * len(measured)),
    ]
    for kind in graphs.NODE_KINDS:
        name = "node/%s/%d" % (kind, n)
        rows.append(
            "| %s, ns | %s |"
            % (graphs.NODE_LABELS[kind], " | ".join(cell(m.stats.get(name)) for m in measured))
        )
    for kind, reference in graphs.NODE_REFERENCE.items():
        a, b = "node/%s/%d" % (kind, n), "node/%s/%d" % (reference, n)
        rows.append(
            "| **%s / %s** | %s |"
            % (
                SHORT_NODE[kind],
                SHORT_NODE[reference],
                " | ".join("**%s**" % fmt_ratio(ratio(m.stats, a, b)) for m in measured),
            )
        )
    return "\n".join(rows)


SHORT_NODE = {
    "bare-empty": "plain ()",
    "bare-signal": "plain (continue_ok,)",
    "node-none": "Node/module None",
    "node-none-object": "Node/object None",
    "node-signal": "Node/module continue_ok",
    "node-signal-object": "Node/object continue_ok",
}


def short_run_table(measured):
    rows = [
        "| a whole run of a 1-node graph that ends at once, µs | %s |"
        % " | ".join(m.version for m in measured),
        "|---|%s" % ("--:|" * len(measured)),
    ]
    for label, name in (
        ("`orvane.runtime.run(nodes)`", "run/runtime/1"),
        ("`run_with_retry(nodes, [])`", "run/driver/1"),
    ):
        rows.append(
            "| %s | %s |"
            % (
                label,
                " | ".join(
                    "%.2f" % (m.stats[name].median / 1e3) if name in m.stats else "–"
                    for m in measured
                ),
            )
        )
    rows.append(
        "| **run() beyond run_with_retry** | %s |"
        % " | ".join(
            "**%s**"
            % (
                "–"
                if difference_us(m.stats, "run/runtime/1", "run/driver/1") is None
                else "%.2f" % difference_us(m.stats, "run/runtime/1", "run/driver/1")
            )
            for m in measured
        )
    )
    return "\n".join(rows)


def mib(x):
    return "%.1f" % (x / 2**20)


def memory_table(mem):
    rows = [
        "| graph (native driver) | node-steps | allocated blocks, after warm-up → end "
        "(range) | peak RSS MiB, after warm-up → end | blocks after 1 → 21 short runs |",
        "|---|--:|---|---|---|",
    ]
    for r in mem:
        rows.append(
            "| %s | %d | %d → %d (%+d; range %d) | %s → %s | %d → %d (%+d) |"
            % (
                r["graph"],
                r["node_steps"],
                r["blocks_first"],
                r["blocks_last"],
                r["blocks_last"] - r["blocks_first"],
                r["blocks_max"] - r["blocks_min"],
                mib(r["peak_rss_first"]),
                mib(r["peak_rss_last"]),
                r["blocks_after_first_run"],
                r["blocks_after_last_run"],
                r["blocks_after_last_run"] - r["blocks_after_first_run"],
            )
        )
    return "\n".join(rows)
