// orvane.proc.roundrun: the schedule-round driver.
//
// run_with_retry resets every node, runs schedule rounds (one step of every
// node, in tuple order) until the nodes' signals halt the system, pauses and
// single-steps on the OS signals recorded in list_signal, retries on reset,
// finalizes and returns the deciding signal.
//
// Late binding is the rule throughout: every module global (orvane, signal,
// the four predicates) is looked up at each use, in the module's namespace
// and then the builtins, and every attribute of orvane.signal is read afresh
// at each use. Nothing is cached from one read to the next, so a node that
// rebinds any of them changes what the driver does at its very next read.
//
// Every call out may run arbitrary Python code: each object used across
// such a call is held by a Ref of its own, and every error return is passed
// straight back, so the exception that arose is the one the caller sees.
#include "pyhelpers.hpp"

namespace {

using orvane::Function;
using orvane::Ref;

// The control codes that select a node's lifecycle operation. Internal to
// the module: Python code can neither read nor rebind them.
enum Code : int32_t { STEP = 0, RESET = 1, FINALIZE = 2 };

struct Names {
    PyObject *orvane, *signal, *sigwait;
    PyObject *has_pause, *has_reset, *has_exit, *get_exit;
    PyObject *exit, *exit_ex_controlled, *exit_ex_immediate, *immediate, *controlled;
    PyObject *control_reset, *control_pause, *control_step, *continue_ok;
    PyObject *clear, *append;
    PyObject *op[3];        // "step", "reset", "finalize", indexed by Code
    PyObject *kw_iter_sig;  // ("iter_sig",)
};
Names N;

// What the driver's functions need of the module: its namespace and builtins.
struct Module {
    PyObject *globals;
    PyObject *builtins;

    PyObject *global(PyObject *name) const {
        return orvane::load_global(globals, builtins, name);
    }

    // orvane.signal.<attr>, read now.
    PyObject *vocab(PyObject *attr) const {
        Ref package = Ref::steal(global(N.orvane));
        if (!package) return nullptr;
        Ref signals = Ref::steal(PyObject_GetAttr(package.get(), N.signal));
        if (!signals) return nullptr;
        package.clear();
        return PyObject_GetAttr(signals.get(), attr);
    }

    // Calls the predicate bound to `name` now with one positional argument
    // and truth-tests its result: 1, 0, or -1 with an exception set.
    int test(PyObject *name, PyObject *arg, PyObject *kwnames = nullptr) const {
        Ref predicate = Ref::steal(global(name));
        if (!predicate) return -1;
        PyObject *args[] = {nullptr, arg};
        Ref result = Ref::steal(PyObject_Vectorcall(
            predicate.get(), args + 1, (kwnames ? 0 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        if (!result) return -1;
        return orvane::truth(result.get());
    }

    // The selector bound to `name`, called now: its result, a new reference.
    PyObject *select(PyObject *name, PyObject *arg) const {
        Ref selector = Ref::steal(global(name));
        if (!selector) return nullptr;
        PyObject *args[] = {nullptr, arg};
        return PyObject_Vectorcall(selector.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    }
};

Module module_of(Function *f) { return Module{f->globals, f->builtins}; }

// `list_signal.<method>(*args)`: the method is read before the argument is
// made, as in Python's `list_signal.append(orvane.signal.control_pause)`.
int call_clear(PyObject *list_signal) {
    Ref clear = Ref::steal(PyObject_GetAttr(list_signal, N.clear));
    if (!clear) return -1;
    Ref done = Ref::steal(PyObject_CallNoArgs(clear.get()));
    return done ? 0 : -1;
}

int append_pause(const Module &m, PyObject *list_signal) {
    Ref append = Ref::steal(PyObject_GetAttr(list_signal, N.append));
    if (!append) return -1;
    Ref pause = Ref::steal(m.vocab(N.control_pause));
    if (!pause) return -1;
    Ref done = Ref::steal(PyObject_CallOneArg(append.get(), pause.get()));
    return done ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The predicates

// `sig in container` for every member of the vocabulary collection `attr`,
// in its own order, until one is contained. Returns that member (a new
// reference), or NULL with no exception when none is, or NULL with one set.
PyObject *first_contained(const Module &m, PyObject *attr, PyObject *container) {
    Ref members = Ref::steal(m.vocab(attr));
    if (!members) return nullptr;
    Ref it = Ref::steal(PyObject_GetIter(members.get()));
    if (!it) return nullptr;
    members.clear();
    while (Ref member = Ref::steal(PyIter_Next(it.get()))) {
        int found = PySequence_Contains(container, member.get());
        if (found < 0) return nullptr;
        if (found) return member.release();
    }
    return nullptr;
}

PyObject *has_pause_signal(Function *self, PyObject *const *args) {
    Ref pause = Ref::steal(module_of(self).vocab(N.control_pause));
    if (!pause) return nullptr;
    int is_paused = PySequence_Contains(args[0], pause.get());
    if (is_paused < 0) return nullptr;
    return PyBool_FromLong(is_paused);
}

PyObject *has_reset_signal(Function *self, PyObject *const *args) {
    Ref reset = Ref::steal(module_of(self).vocab(N.control_reset));
    if (!reset) return nullptr;
    int is_reset = PySequence_Contains(args[0], reset.get());
    if (is_reset < 0) return nullptr;
    return PyBool_FromLong(is_reset);
}

PyObject *has_exit_signal(Function *self, PyObject *const *args) {
    Ref sig_exit = Ref::steal(first_contained(module_of(self), N.exit, args[0]));
    if (sig_exit) Py_RETURN_TRUE;
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_FALSE;
}

PyObject *get_exit_signal(Function *self, PyObject *const *args) {
    Module m = module_of(self);
    PyObject *sig_exit = first_contained(m, N.exit, args[0]);
    if (sig_exit != nullptr || PyErr_Occurred()) return sig_exit;
    return m.vocab(N.exit_ex_controlled);
}

// ---------------------------------------------------------------------------
// Node invocation

// One pass: the operation `code` on every node of `tup_node`, in order. An
// immediate signal ends the pass at once and is returned alone; otherwise the
// controlled signals of all nodes, in the order met. Always a new tuple.
PyObject *call_nodes(const Module &m, Code code, PyObject *tup_node) {
    Ref accumulator = Ref::steal(PyList_New(0));
    if (!accumulator) return nullptr;
    Ref nodes = Ref::steal(PyObject_GetIter(tup_node));
    if (!nodes) return nullptr;
    while (Ref node = Ref::steal(PyIter_Next(nodes.get()))) {
        // node.<operation>(): the method-call path, as Python's own call
        // syntax takes it (no bound method made for a plain method).
        PyObject *self_arg[] = {node.get()};
        Ref iter_signal = Ref::steal(PyObject_VectorcallMethod(
            N.op[code], self_arg, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!iter_signal) return nullptr;
        node.clear();

        Ref sig_immediate = Ref::steal(first_contained(m, N.immediate, iter_signal.get()));
        if (sig_immediate) return PyTuple_Pack(1, sig_immediate.get());
        if (PyErr_Occurred()) return nullptr;

        Ref signals = Ref::steal(PyObject_GetIter(iter_signal.get()));
        if (!signals) return nullptr;
        while (Ref sig = Ref::steal(PyIter_Next(signals.get()))) {
            Ref controlled = Ref::steal(m.vocab(N.controlled));
            if (!controlled) return nullptr;
            int is_controlled = PySequence_Contains(controlled.get(), sig.get());
            if (is_controlled < 0) return nullptr;
            if (is_controlled && PyList_Append(accumulator.get(), sig.get()) < 0) return nullptr;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    return PyList_AsTuple(accumulator.get());
}

// ---------------------------------------------------------------------------
// The pause loop

// `sig == orvane.signal.<attr>`, the vocabulary read now, truth-tested.
int received(const Module &m, PyObject *sig, PyObject *attr) {
    Ref value = Ref::steal(m.vocab(attr));
    if (!value) return -1;
    Ref eq = Ref::steal(PyObject_RichCompare(sig, value.get(), Py_EQ));
    if (!eq) return -1;
    return orvane::truth(eq.get());
}

// Waits in signal.sigwait for control_pause (release) or control_step (one
// step pass). Returns (continue_ok,) on release, or the step pass's own
// tuple when it holds an exit or a reset signal; a reset also appends
// control_pause to list_signal, so the graph pauses again once reset.
PyObject *pause_loop(const Module &m, PyObject *tup_node, PyObject *list_signal) {
    for (;;) {
        Ref sig;
        {
            Ref signal_module = Ref::steal(m.global(N.signal));
            if (!signal_module) return nullptr;
            Ref sigwait = Ref::steal(PyObject_GetAttr(signal_module.get(), N.sigwait));
            if (!sigwait) return nullptr;
            signal_module.clear();
            Ref pause = Ref::steal(m.vocab(N.control_pause));
            if (!pause) return nullptr;
            Ref step = Ref::steal(m.vocab(N.control_step));
            if (!step) return nullptr;
            Ref wait_set = Ref::steal(PyList_New(2));
            if (!wait_set) return nullptr;
            PyList_SET_ITEM(wait_set.get(), 0, pause.release());
            PyList_SET_ITEM(wait_set.get(), 1, step.release());
            sig = Ref::steal(PyObject_CallOneArg(sigwait.get(), wait_set.get()));
            if (!sig) return nullptr;
        }
        // Handlers of signals that arrived while waiting run now, as they
        // would after the wait in a Python loop.
        if (PyErr_CheckSignals() < 0) return nullptr;

        int is_unpaused = received(m, sig.get(), N.control_pause);
        if (is_unpaused < 0) return nullptr;
        if (is_unpaused) {
            Ref cont = Ref::steal(m.vocab(N.continue_ok));
            if (!cont) return nullptr;
            return PyTuple_Pack(1, cont.get());
        }
        int is_stepped = received(m, sig.get(), N.control_step);
        if (is_stepped < 0) return nullptr;
        if (!is_stepped) continue;

        Ref iter_sig_step = Ref::steal(call_nodes(m, STEP, tup_node));
        if (!iter_sig_step) return nullptr;
        int is_exit = m.test(N.has_exit, iter_sig_step.get());
        if (is_exit < 0) return nullptr;
        if (is_exit) return iter_sig_step.release();
        int is_reset = m.test(N.has_reset, iter_sig_step.get());
        if (is_reset < 0) return nullptr;
        if (is_reset) {
            if (append_pause(m, list_signal) < 0) return nullptr;
            return iter_sig_step.release();
        }
    }
}

// ---------------------------------------------------------------------------
// The retry driver

// Runs the finalize pass, then returns the selector's pick from `iter_sig`.
PyObject *finalize_and_pick(const Module &m, PyObject *tup_node, PyObject *iter_sig) {
    Ref finalized = Ref::steal(call_nodes(m, FINALIZE, tup_node));
    if (!finalized) return nullptr;
    finalized.clear();
    return m.select(N.get_exit, iter_sig);
}

// A tuple or list without nodes could never halt; nor could one of a
// subclass (its items are read directly, so nothing of the subclass runs).
int check_nodes(PyObject *tup_node) {
    Py_ssize_t n = PyTuple_Check(tup_node)  ? PyTuple_GET_SIZE(tup_node)
                   : PyList_Check(tup_node) ? PyList_GET_SIZE(tup_node)
                                            : -1;
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "run_with_retry() needs at least one node in tup_node");
        return -1;
    }
    return 0;
}

PyObject *run_with_retry(Function *self, PyObject *const *args) {
    PyObject *tup_node = args[0], *list_signal = args[1];
    const Module m = module_of(self);
    if (check_nodes(tup_node) < 0) return nullptr;

    for (;;) {  // one turn per reset pass
        Ref iter_sig_reset = Ref::steal(call_nodes(m, RESET, tup_node));
        if (!iter_sig_reset) return nullptr;
        int is_exit = m.test(N.has_exit, iter_sig_reset.get(), N.kw_iter_sig);
        if (is_exit < 0) return nullptr;
        if (is_exit) return finalize_and_pick(m, tup_node, iter_sig_reset.get());
        int is_reset = m.test(N.has_reset, iter_sig_reset.get());
        if (is_reset < 0) return nullptr;
        if (is_reset) {
            // A reset asked for by the reset pass itself is not retried.
            Ref finalized = Ref::steal(call_nodes(m, FINALIZE, tup_node));
            if (!finalized) return nullptr;
            return m.vocab(N.exit_ex_immediate);
        }
        iter_sig_reset.clear();

        for (;;) {  // one turn per schedule round
            // Pending signal handlers run between rounds, as between the
            // bytecodes of a Python loop: Ctrl-C stops even native nodes.
            if (PyErr_CheckSignals() < 0) return nullptr;

            int is_paused = m.test(N.has_pause, list_signal);
            if (is_paused < 0) return nullptr;
            if (is_paused) {
                if (call_clear(list_signal) < 0) return nullptr;
                Ref iter_sig_pause = Ref::steal(pause_loop(m, tup_node, list_signal));
                if (!iter_sig_pause) return nullptr;
                is_exit = m.test(N.has_exit, iter_sig_pause.get());
                if (is_exit < 0) return nullptr;
                if (is_exit) return finalize_and_pick(m, tup_node, iter_sig_pause.get());
                is_reset = m.test(N.has_reset, iter_sig_pause.get());
                if (is_reset < 0) return nullptr;
                // The pause loop left control_pause in list_signal: the graph
                // pauses again once it is reset.
                if (is_reset) break;
            }
            if (call_clear(list_signal) < 0) return nullptr;

            Ref iter_sig_step = Ref::steal(call_nodes(m, STEP, tup_node));
            if (!iter_sig_step) return nullptr;
            is_exit = m.test(N.has_exit, iter_sig_step.get());
            if (is_exit < 0) return nullptr;
            if (is_exit) return finalize_and_pick(m, tup_node, iter_sig_step.get());
            is_reset = m.test(N.has_reset, iter_sig_step.get());
            if (is_reset < 0) return nullptr;
            if (is_reset) break;
        }
    }
}

// ---------------------------------------------------------------------------
// The module

constexpr const char *kRunParams[] = {"tup_node", "list_signal"};
constexpr const char *kPauseParams[] = {"list_signal"};
constexpr const char *kIterSigParams[] = {"iter_sig"};

const orvane::FunctionDef kRunWithRetry = {
    "run_with_retry",
    "\n    Repeatedly step the specified nodes in order, resetting if needed.\n\n"
    "    On each 'schedule round', we may be stepping\n"
    "    any number of dataflow graph nodes, and each\n"
    "    node step function may return any number of\n"
    "    signals, so one of the main purposes of this\n"
    "    function is to look at the returned signals\n"
    "    and act on them in priority order. I.e.\n"
    "    exit takes priority over reset, and reset\n"
    "    takes priority over continue.\n\n"
    "    When the system halts, the highest priority\n"
    "    signal value from the last 'schedule round'\n"
    "    is returned.\n\n    ",
    19,
    kRunParams,
    2,
    run_with_retry,
};
const orvane::FunctionDef kHasPauseSignal = {
    "_has_pause_signal", "\n    Return true iff iter_sig contains a pause signal.\n\n    ", 166,
    kPauseParams,        1,
    has_pause_signal,
};
const orvane::FunctionDef kHasResetSignal = {
    "_has_reset_signal", "\n    Return true if iter_sig contains a reset signal.\n\n    ", 176,
    kIterSigParams,      1,
    has_reset_signal,
};
const orvane::FunctionDef kHasExitSignal = {
    "_has_exit_signal", "\n    Return true if iter_sig contains an exit signal.\n\n    ", 186,
    kIterSigParams,     1,
    has_exit_signal,
};
const orvane::FunctionDef kGetExitSignal = {
    "_get_exit_signal", "\n    Return the first exit signal from iter_sig.\n\n    ", 198,
    kIterSigParams,     1,
    get_exit_signal,
};

int make_names() {
    if (N.orvane != nullptr) return 0;  // made by an earlier, failed initialisation
    Names n{};
    n.orvane = orvane::intern("orvane");
    n.signal = orvane::intern("signal");
    n.sigwait = orvane::intern("sigwait");
    n.has_pause = orvane::intern("_has_pause_signal");
    n.has_reset = orvane::intern("_has_reset_signal");
    n.has_exit = orvane::intern("_has_exit_signal");
    n.get_exit = orvane::intern("_get_exit_signal");
    n.exit = orvane::intern("exit");
    n.exit_ex_controlled = orvane::intern("exit_ex_controlled");
    n.exit_ex_immediate = orvane::intern("exit_ex_immediate");
    n.immediate = orvane::intern("immediate");
    n.controlled = orvane::intern("controlled");
    n.control_reset = orvane::intern("control_reset");
    n.control_pause = orvane::intern("control_pause");
    n.control_step = orvane::intern("control_step");
    n.continue_ok = orvane::intern("continue_ok");
    n.clear = orvane::intern("clear");
    n.append = orvane::intern("append");
    n.op[STEP] = orvane::intern("step");
    n.op[RESET] = orvane::intern("reset");
    n.op[FINALIZE] = orvane::intern("finalize");
    if (PyErr_Occurred()) return -1;
    n.kw_iter_sig = PyTuple_Pack(1, orvane::intern("iter_sig"));
    if (n.kw_iter_sig == nullptr) return -1;
    N = n;
    return 0;
}

// Import order and line numbers as the module's Python form has them.
int init(PyObject *module) {
    if (PyModule_SetDocString(module, "\nPython extension module for process roundrun support.\n\n") <
        0) {
        return -1;
    }
    if (orvane::import_into(module, "signal", "signal") < 0) {
        orvane::add_module_traceback(module, 8);
        return -1;
    }
    if (orvane::import_into(module, "orvane.signal", "orvane") < 0) {
        orvane::add_module_traceback(module, 10);
        return -1;
    }
    if (make_names() < 0) return -1;
    static const orvane::FunctionDef *const functions[] = {
        &kRunWithRetry, &kHasPauseSignal, &kHasResetSignal, &kHasExitSignal, &kGetExitSignal};
    for (const orvane::FunctionDef *def : functions) {
        if (orvane::add_function(module, def) < 0) return -1;
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

}  // namespace

ORVANE_MODULE(roundrun, init)
