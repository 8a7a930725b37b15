"""
Runs a module as the command of its process, with a signal sent from inside
at an exact moment, for the tests of the command's signals:

    python trip.py TEXT SIGNAL HOW MODULE ARGS...

Standard error is wrapped: the write that holds TEXT sends the process
SIGNAL (a name, "SIGTERM"), once (HOW "once") or at that write and at every
later one ("every"). TEXT "exit" sends SIGNAL once, as the process exits:
from an exit function registered at the command's first message, so that
it runs before those the command registered as it started.

"""

import atexit
import os
import runpy
import signal
import sys

text, name, how, module, *args = sys.argv[1:]
signum = getattr(signal, name)


class Trip:
    def __init__(self, stream):
        self._stream = stream
        self._state = "waiting"

    def write(self, s):
        n = self._stream.write(s)
        self._stream.flush()
        if text == "exit":
            if self._state == "waiting":
                self._state = "done"
                # Sent from Python code, whose next instruction runs the handler.
                atexit.register(lambda: os.kill(os.getpid(), signum))
            return n
        if self._state == "waiting" and text in s:
            self._state = "sending"
        if self._state == "sending":
            if how == "once":
                self._state = "done"
            os.kill(os.getpid(), signum)
        return n

    def __getattr__(self, name):
        return getattr(self._stream, name)


sys.stderr = Trip(sys.stderr)
sys.argv = [module, *args]
runpy.run_module(module, run_name="__main__", alter_sys=True)
