"""
Memory of the native driver over a long run.

For each graph kind, one run of 100 nodes and 10^7 node-steps (10^5 with
--quick): the first node samples, a hundred times over the run, the
interpreter's allocated blocks (sys.getallocatedblocks), the resident
set size and its peak (VmHWM), into a buffer allocated before the
run, so that sampling itself allocates nothing that outlives a sample.
The first tenth of the run is its warm-up; from there to the end the
blocks and the peak RSS must stay flat. Then a short run of the same
graph is repeated twenty times, with the blocks counted after each run.
A driver that keeps anything from round to round, or from run to run,
shows it as a growth of the blocks.

Writes one JSON object (--out) and prints a summary.

"""

import argparse
import array
import gc
import json
import os
import resource
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import graphs  # noqa: E402

N_NODES = 100
SAMPLES = 100
WARM = SAMPLES // 10
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm", "rb") as f:
        return int(f.read().split()[1]) * PAGE


def peak_rss_bytes():
    # The high-water mark of this process image. ru_maxrss would do, but on
    # Linux it carries the parent's peak over fork and exec.
    with open("/proc/self/status", "rb") as f:
        for line in f:
            if line.startswith(b"VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def measure(driver, step_kind, result_kind, node_steps):
    rounds = max(SAMPLES, node_steps // N_NODES)
    graph = graphs.Graph(N_NODES, step_kind, result_kind, rounds)
    every = rounds // SAMPLES
    buf = array.array("q", bytes(8 * 3 * (SAMPLES + 1)))
    result = graph.result
    counter = [0, 0]  # rounds seen, samples taken

    def sample():
        # The blocks first, before this sample allocates anything.
        blocks = sys.getallocatedblocks()
        k = counter[1]
        buf[3 * k] = blocks
        buf[3 * k + 1] = rss_bytes()
        buf[3 * k + 2] = peak_rss_bytes()
        counter[1] = k + 1

    def step():
        counter[0] += 1
        if counter[0] % every == 0 and counter[1] <= SAMPLES:
            sample()
        return result

    first = graph.nodes[0]
    first.step = step
    graphs.check("native", graphs.Graph(N_NODES, step_kind, result_kind, 10))

    gc.collect()
    peak_before = peak_rss_bytes()
    graph.rearm()
    driver(graph.nodes, [])
    taken = counter[1]
    blocks = [buf[3 * k] for k in range(taken)]
    rss = [buf[3 * k + 1] for k in range(taken)]
    peaks = [buf[3 * k + 2] for k in range(taken)]

    # Run to run: a short run of the same graph, without the sampler,
    # twenty times over.
    first.step = graph.nodes[1].step
    short = graphs.Graph(N_NODES, step_kind, result_kind, 100)
    after = array.array("q", bytes(8 * 21))
    for k in range(21):
        short.rearm()
        driver(short.nodes, [])
        after[k] = sys.getallocatedblocks()

    return {
        "graph": "%s-%s/%d" % (step_kind, result_kind, N_NODES),
        "node_steps": rounds * N_NODES,
        "samples": taken,
        # The first tenth of the run is its warm-up: the sampler's own first
        # calls settle there. From then on nothing may grow.
        "blocks_first": blocks[WARM],
        "blocks_last": blocks[-1],
        "blocks_min": min(blocks[WARM:]),
        "blocks_max": max(blocks[WARM:]),
        "rss_first": rss[WARM],
        "rss_last": rss[-1],
        "peak_rss_before": peak_before,
        "peak_rss_first": peaks[WARM],
        "peak_rss_last": peaks[-1],
        "blocks": blocks,
        "runs": len(after) - 1,
        "blocks_after_first_run": after[0],
        "blocks_after_last_run": after[-1],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--node-steps", type=int)
    parser.add_argument("--out")
    args = parser.parse_args()
    node_steps = args.node_steps or (10**5 if args.quick else 10**7)

    driver = graphs.load_driver("native")
    results = []
    for step_kind, result_kind in (("cstep", "empty"), ("cstep", "signal"), ("pystep", "signal")):
        r = measure(driver, step_kind, result_kind, node_steps)
        results.append(r)
        print(
            "memory %-22s %9d node-steps  blocks %d -> %d (max %d), "
            "runs +%d, peak RSS %.1f -> %.1f MiB"
            % (
                r["graph"],
                r["node_steps"],
                r["blocks_first"],
                r["blocks_last"],
                r["blocks_max"],
                r["blocks_after_last_run"] - r["blocks_after_first_run"],
                r["peak_rss_first"] / 2**20,
                r["peak_rss_last"] / 2**20,
            ),
            flush=True,
        )
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
