"""
What the sweep tests share: a graph file whose component fails, crashes
or hangs by its factor, and logs every run it finishes.

"""

COMPONENT = """\
import os
import time

import orvane.signal


def reset(runtime, cfg, inputs, state, outputs):
    state["factor"] = cfg["factor"]


def step(inputs, state, outputs):
    factor = state["factor"]
    time.sleep(cfg_sleep)
    if factor == "boom":
        raise RuntimeError("no factor for " + str(inputs["count"]))
    if factor == "abort":
        os.abort()
    if factor == "hang":
        time.sleep(600)
    outputs["double"] = inputs["count"] * factor
    if factor == 0:
        return (orvane.signal.exit_error,)


def finalize(runtime, cfg, inputs, state, outputs):
    with open(cfg["log"], "a") as log:
        log.write("%r %r\\n" % (cfg["factor"], inputs["count"]))
"""


def write_sweep_graph(folder, sleep=0.0):
    (folder / "doubler.py").write_text(COMPONENT.replace("cfg_sleep", repr(sleep)))
    log = folder / "runs.log"
    (folder / "graph.toml").write_text(
        "[[node]]\n"
        'name = "source"\n'
        'component = "orvane.lib.test.counter"\n'
        "cfg = { rounds = 5 }\n"
        "[[node]]\n"
        'name = "double"\n'
        'component = "doubler"\n'
        f'cfg = {{ factor = 3, log = "{log}" }}\n'
        'inputs = "source"\n'
    )
    return folder / "graph.toml", log


def runs(log):
    """The runs that finished, as (factor, rounds) lines."""
    return log.read_text().splitlines() if log.exists() else []


def without_seconds(rows):
    return sorted(
        ({k: v for k, v in row.items() if k != "seconds"} for row in rows),
        key=lambda row: repr(sorted(row.items())),
    )
