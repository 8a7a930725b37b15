"""
The plot: ns per node-step against graph size, one line per driver, a
panel per graph kind, from one version's results.

"""

import graphs


def plot(stats, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import LogLocator, NullFormatter, ScalarFormatter

    fig, axes = plt.subplots(2, 2, figsize=(11, 9), sharex=True)
    styles = {
        "native": ("C0", "o"),
        "python": ("C3", "s"),
        "cython": ("C2", "^"),
        "floor": ("0.3", "v"),
    }
    for row, step_kind in enumerate(graphs.STEP_KINDS):
        for col, result_kind in enumerate(graphs.RESULT_KINDS):
            ax = axes[row][col]
            for impl in graphs.IMPLS:
                xs, ys, lo, hi = [], [], [], []
                for n in graphs.SIZES:
                    s = stats.get("driver/%s/%s-%s/%d" % (impl, step_kind, result_kind, n))
                    if s:
                        xs.append(n)
                        ys.append(s.median)
                        lo.append(s.median - s.p25)
                        hi.append(s.p75 - s.median)
                color, marker = styles[impl]
                ax.errorbar(
                    xs,
                    ys,
                    yerr=[lo, hi],
                    color=color,
                    marker=marker,
                    capsize=3,
                    label=graphs.IMPL_LABELS[impl],
                )
            ax.set_xscale("log")
            ax.set_yscale("log")
            # Values on the log axis: 10, 20, 50, 100, ... labelled plainly.
            ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
            ax.yaxis.set_major_formatter(ScalarFormatter())
            ax.yaxis.set_minor_formatter(NullFormatter())
            ax.set_xticks(graphs.SIZES)
            ax.set_xticklabels([str(n) for n in graphs.SIZES])
            ax.set_title(
                "%s, %s" % (graphs.STEP_LABELS[step_kind], graphs.RESULT_LABELS[result_kind])
            )
            ax.grid(True, which="both", alpha=0.3)
            if col == 0:
                ax.set_ylabel("ns per node-step (median)")
            if row == 1:
                ax.set_xlabel("nodes in the graph")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.suptitle(title)
    fig.legend(
        handles, labels, loc="lower center", ncol=len(labels), fontsize="small", frameon=False
    )
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)
