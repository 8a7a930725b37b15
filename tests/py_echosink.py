"""
Orvane component for printing data to a stream.

"""

# The printer component written as plain Python, call for call as the
# native module makes its calls: the reliability tests run both under the
# same faults and compare what each did.
import os.path
import pprint
import sys


def reset(runtime, cfg, inputs, state, outputs):
    """
    Reset the pretty printer.

    """
    if "stream" in state:
        if not state["stream"].name.startswith("<std"):
            state["stream"].close()

    state["stream"] = sys.stdout
    if "output" in cfg:
        name_output = cfg["output"]
        if name_output == "stdout":
            state["stream"] = sys.stdout
        elif name_output == "stderr":
            state["stream"] = sys.stderr
        else:
            filepath = name_output
            dirpath = os.path.dirname(filepath)
            if dirpath:
                os.makedirs(dirpath, exist_ok=True)
            state["stream"] = open(filepath, "wt")  # noqa: UP015 (the same call as the native one)

    state["pretty"] = False
    if "pretty" in cfg:
        state["pretty"] = cfg["pretty"]


def step(inputs, state, outputs):
    """
    Step the pretty printer.

    """
    if state["pretty"]:
        pprint.pprint(inputs, stream=state["stream"])
    else:
        print(inputs, file=state["stream"])


def finalize(runtime, cfg, inputs, state, outputs):
    """
    Finalize the pretty printer.

    """
    if "stream" in state:
        stream = state["stream"]
        if stream is not None:
            stream.flush()
