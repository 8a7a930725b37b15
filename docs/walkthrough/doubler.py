# doubler.py: writes its factor times the "count" it reads.
import orvane.signal


def reset(runtime, cfg, inputs, state, outputs):
    state["factor"] = cfg.get("factor", 2)


def step(inputs, state, outputs):
    outputs["double"] = inputs["count"] * state["factor"]
    if outputs["double"] > 1000:
        return (orvane.signal.exit_error,)  # ends the graph, exit status 1


def finalize(runtime, cfg, inputs, state, outputs):
    pass
