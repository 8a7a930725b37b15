"""
Orvane component for printing data to a stream.

"""

# The printer component written as plain Python, call for call as the
# native module makes its calls: the reliability tests run both under the
# same faults and compare what each did.
import os.path
import pprint
import sys
import weakref

# Named inputs, known by their type's name, are pretty-printed as a dict.
_INPUTS = "orvane.runtime.Inputs"


def reset(runtime, cfg, inputs, state, outputs):
    """
    Reset the pretty printer.

    """
    _close_previous_stream(state)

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
            file = open(filepath, "wt")  # noqa: SIM115, UP015 (the same call as the native one)
            _remember_opened(file)
            state["stream"] = file

    state["pretty"] = False
    if "pretty" in cfg:
        state["pretty"] = cfg["pretty"]


def step(inputs, state, outputs):
    """
    Step the pretty printer.

    """
    if state["pretty"]:
        kind = type(inputs)
        if not isinstance(inputs, dict) and f"{kind.__module__}.{kind.__qualname__}" == _INPUTS:
            inputs = inputs.current()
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


# The files that a reset opened, by id: each entry is a weak reference whose
# callback removes the entry when the file dies, so an entry always names a
# live file, and no stream stored by anyone else has one.
_opened_files = {}


def _remember_opened(file):
    if type(file).__weakrefoffset__ == 0:
        return  # not remembered: no reset closes it
    key = id(file)

    def forget_dead_file(ref):
        if _opened_files.get(key) is ref:
            del _opened_files[key]

    _opened_files[key] = weakref.ref(file, forget_dead_file)


def _close_previous_stream(state):
    if "stream" in state:
        stream = state["stream"]
        if id(stream) in _opened_files:
            stream.close()
            _opened_files.pop(id(stream), None)
