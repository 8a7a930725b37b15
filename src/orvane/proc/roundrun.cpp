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

#include <new>

namespace {

using orvane::Function;
using orvane::Ref;

// The control codes that select a node's lifecycle operation. Internal to
// the module: Python code can neither read nor rebind them.
enum Code : int32_t { STEP = 0, RESET = 1, FINALIZE = 2 };

// The attributes of orvane.signal that the driver reads.
enum Vocab : int {
    EXIT,
    EXIT_EX_CONTROLLED,
    EXIT_EX_IMMEDIATE,
    IMMEDIATE,
    CONTROLLED,
    CONTROL_RESET,
    CONTROL_PAUSE,
    CONTROL_STEP,
    CONTINUE_OK,
    VOCAB_COUNT
};

struct Names {
    PyObject *orvane, *signal, *sigwait;
    PyObject *has_pause, *has_reset, *has_exit, *get_exit;
    PyObject *vocab[VOCAB_COUNT];  // indexed by Vocab
    PyObject *clear, *append;
    PyObject *op[3];        // "step", "reset", "finalize", indexed by Code
    PyObject *kw_iter_sig;  // ("iter_sig",)
};
Names N;

struct Module;

// Reads of orvane.signal.<attr> are served from this cache while every object
// on the way is provably unchanged: the global `orvane` and its attribute
// `signal` are exact module objects, each found in the dict it was read
// from, and none of those dicts (the driver's namespace, the builtins when
// `orvane` came from there, the package's and the vocabulary's namespaces)
// has changed since. Any rebinding in any of them changes a stamp, and the
// next read takes the long way again, so late binding holds at every read.
class VocabCache {
public:
    PyObject *read(const Module &m, Vocab attr);  // a new reference
    // The cached value when it is provably current, else NULL; borrowed, so
    // only for use before any code runs that could replace it.
    PyObject *peek(const Module &m, Vocab attr) const;

private:
    bool chain_holds(const Module &m) const;
    PyObject *read_uncached(const Module &m, Vocab attr);
    void remember(const Module &m, PyObject *package, PyObject *signals, bool from_builtins,
                  Vocab attr, PyObject *value);

    // Strong references, so that the objects compared by identity cannot be
    // freed and their addresses reused.
    Ref package_, signals_;
    Ref value_[VOCAB_COUNT];
    PyObject *globals_ = nullptr, *builtins_ = nullptr;  // borrowed: the module's own
    PyObject *package_dict_ = nullptr, *signals_dict_ = nullptr;  // kept by the modules
    bool from_builtins_ = false;
    uint64_t globals_stamp_ = 0, builtins_stamp_ = 0, package_stamp_ = 0;
    uint64_t value_stamp_[VOCAB_COUNT] = {};
};
// Made at initialisation and never destroyed: the objects it holds may
// outlive the interpreter's finalisation only as leaked references, never
// as a release after the interpreter is gone.
alignas(VocabCache) unsigned char vocab_cache_storage[sizeof(VocabCache)];
VocabCache *vocab_cache = nullptr;

// What the driver's functions need of the module: its namespace and builtins.
struct Module {
    PyObject *globals;
    PyObject *builtins;

    PyObject *global(PyObject *name) const {
        return orvane::load_global(globals, builtins, name);
    }

    // orvane.signal.<attr>, read now.
    PyObject *vocab(Vocab attr) const { return vocab_cache->read(*this, attr); }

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

inline bool VocabCache::chain_holds(const Module &m) const {
    using orvane::compat::dict_stamp;
    return package_ && m.globals == globals_ && dict_stamp(globals_) == globals_stamp_ &&
           (!from_builtins_ || (m.builtins == builtins_ && dict_stamp(builtins_) == builtins_stamp_)) &&
           Py_IS_TYPE(package_.get(), &PyModule_Type) && dict_stamp(package_dict_) == package_stamp_ &&
           Py_IS_TYPE(signals_.get(), &PyModule_Type);
}

inline PyObject *VocabCache::peek(const Module &m, Vocab attr) const {
    if (value_[attr] && chain_holds(m) &&
        orvane::compat::dict_stamp(signals_dict_) == value_stamp_[attr]) {
        return value_[attr].get();
    }
    return nullptr;
}

inline PyObject *VocabCache::read(const Module &m, Vocab attr) {
    if (PyObject *value = peek(m, attr)) return Py_NewRef(value);
    return read_uncached(m, attr);
}

// The three reads, each an ordinary look-up: the global `orvane`, its
// attribute `signal`, that object's attribute.
PyObject *VocabCache::read_uncached(const Module &m, Vocab attr) {
    bool from_builtins = false;
    PyObject *found = PyDict_GetItemWithError(m.globals, N.orvane);
    if (found == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        from_builtins = true;
    }
    Ref package = found ? Ref::borrow(found) : Ref::steal(m.global(N.orvane));
    if (!package) return nullptr;
    Ref signals = Ref::steal(PyObject_GetAttr(package.get(), N.signal));
    if (!signals) return nullptr;
    Ref value = Ref::steal(PyObject_GetAttr(signals.get(), N.vocab[attr]));
    if (!value) return nullptr;
    remember(m, package.get(), signals.get(), from_builtins, attr, value.get());
    return value.release();
}

// Keeps a read for later when every step of it was a plain read of an
// exact module's namespace (nothing else can be proven unchanged cheaply).
void VocabCache::remember(const Module &m, PyObject *package, PyObject *signals,
                          bool from_builtins, Vocab attr, PyObject *value) {
    using orvane::compat::dict_stamp;
    using orvane::compat::watch_dict;
    if (!Py_IS_TYPE(package, &PyModule_Type) || !Py_IS_TYPE(signals, &PyModule_Type)) return;
    PyObject *package_dict = PyModule_GetDict(package);
    PyObject *signals_dict = PyModule_GetDict(signals);
    // Each object must still be what its dict holds now: a module's
    // __getattr__ that answered one of the reads may have rebound anything.
    PyObject *bound = PyDict_GetItemWithError(m.globals, N.orvane);
    if (from_builtins && bound == nullptr && !PyErr_Occurred()) {
        bound = PyDict_GetItemWithError(m.builtins, N.orvane);
    }
    if (bound != package || PyDict_GetItemWithError(package_dict, N.signal) != signals ||
        PyDict_GetItemWithError(signals_dict, N.vocab[attr]) != value) {
        PyErr_Clear();  // only a read that could not be proven; nothing was lost
        return;
    }
    if (watch_dict(m.globals) < 0 || (from_builtins && watch_dict(m.builtins) < 0) ||
        watch_dict(package_dict) < 0 || watch_dict(signals_dict) < 0) {
        PyErr_Clear();
        return;
    }
    bool same_chain = package_.get() == package && signals_.get() == signals && chain_holds(m) &&
                      from_builtins_ == from_builtins;
    // Released only once the cache is consistent again: a release may run
    // arbitrary code.
    Ref old_package, old_signals, old_values[VOCAB_COUNT];
    if (!same_chain) {
        old_package = static_cast<Ref &&>(package_);
        old_signals = static_cast<Ref &&>(signals_);
        for (int i = 0; i < VOCAB_COUNT; i++) old_values[i] = static_cast<Ref &&>(value_[i]);
        package_ = Ref::borrow(package);
        signals_ = Ref::borrow(signals);
        globals_ = m.globals;
        builtins_ = m.builtins;
        package_dict_ = package_dict;
        signals_dict_ = signals_dict;
        from_builtins_ = from_builtins;
        globals_stamp_ = dict_stamp(m.globals);
        builtins_stamp_ = dict_stamp(m.builtins);
        package_stamp_ = dict_stamp(package_dict);
    }
    Ref old_value = static_cast<Ref &&>(value_[attr]);
    value_[attr] = Ref::borrow(value);
    value_stamp_[attr] = dict_stamp(signals_dict);
}

// `list_signal.clear()`, through the method-call path.
int call_clear(PyObject *list_signal) {
    PyObject *self_arg[] = {list_signal};
    Ref done = Ref::steal(PyObject_VectorcallMethod(
        N.clear, self_arg, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return done ? 0 : -1;
}

// `list_signal.append(orvane.signal.control_pause)`: the method is read
// before its argument, as Python evaluates that call.
int append_pause(const Module &m, PyObject *list_signal) {
    Ref append = Ref::steal(PyObject_GetAttr(list_signal, N.append));
    if (!append) return -1;
    Ref pause = Ref::steal(m.vocab(CONTROL_PAUSE));
    if (!pause) return -1;
    Ref done = Ref::steal(PyObject_CallOneArg(append.get(), pause.get()));
    return done ? 0 : -1;
}

// ---------------------------------------------------------------------------
// The predicates

// Walks `iterable` as a `for` statement does, calling visit(item) for each
// item until it returns non-zero: returns that value, 0 when the items are
// exhausted, or -1 with an exception set. An exact tuple or list is walked by
// index (a list re-measured at every step, as its iterator does), without
// making an iterator; anything else through its own iterator.
template <class Visit>
[[gnu::always_inline]] inline int for_each(PyObject *iterable, Visit &&visit) {
    if (PyTuple_CheckExact(iterable)) {
        // The caller holds the tuple, and the tuple its items.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(iterable); i++) {
            if (int stop = visit(PyTuple_GET_ITEM(iterable, i))) return stop;
        }
        return 0;
    }
    if (PyList_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); i++) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            if (int stop = visit(item.get())) return stop;
        }
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return -1;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
        if (int stop = visit(item.get())) return stop;
    }
    return PyErr_Occurred() ? -1 : 0;
}

inline bool is_exact_sequence(PyObject *o) { return PyTuple_CheckExact(o) || PyList_CheckExact(o); }

// `sig in container` for every member of the vocabulary collection `attr`,
// in its own order, until one is contained: 1 with that member in *found (a
// new reference), 0 when none is, -1 with an exception set.
[[gnu::always_inline]] inline int first_contained(const Module &m, Vocab attr, PyObject *container,
                                                  PyObject **found) {
    // Nothing is in an empty exact tuple or list, and neither reading a
    // cached vocabulary value nor walking an exact tuple or list runs any
    // code: the answer is known without the walk.
    if (is_exact_sequence(container) && Py_SIZE(container) == 0) {
        PyObject *members = vocab_cache->peek(m, attr);
        if (members != nullptr && is_exact_sequence(members)) return 0;
    }
    Ref members = Ref::steal(m.vocab(attr));
    if (!members) return -1;
    return for_each(members.get(), [&](PyObject *member) {
        int is_in = orvane::contains(container, member);
        if (is_in > 0) *found = Py_NewRef(member);
        return is_in;
    });
}

PyObject *has_pause_signal(Function *self, PyObject *const *args) {
    Ref pause = Ref::steal(module_of(self).vocab(CONTROL_PAUSE));
    if (!pause) return nullptr;
    int is_paused = orvane::contains(args[0], pause.get());
    if (is_paused < 0) return nullptr;
    return PyBool_FromLong(is_paused);
}

PyObject *has_reset_signal(Function *self, PyObject *const *args) {
    Ref reset = Ref::steal(module_of(self).vocab(CONTROL_RESET));
    if (!reset) return nullptr;
    int is_reset = orvane::contains(args[0], reset.get());
    if (is_reset < 0) return nullptr;
    return PyBool_FromLong(is_reset);
}

PyObject *has_exit_signal(Function *self, PyObject *const *args) {
    PyObject *sig_exit = nullptr;
    int is_exit = first_contained(module_of(self), EXIT, args[0], &sig_exit);
    if (is_exit < 0) return nullptr;
    Py_XDECREF(sig_exit);
    return PyBool_FromLong(is_exit);
}

PyObject *get_exit_signal(Function *self, PyObject *const *args) {
    Module m = module_of(self);
    PyObject *sig_exit = nullptr;
    int is_exit = first_contained(m, EXIT, args[0], &sig_exit);
    if (is_exit < 0) return nullptr;
    if (is_exit) return sig_exit;
    return m.vocab(EXIT_EX_CONTROLLED);
}

// ---------------------------------------------------------------------------
// Node invocation

// One pass: the operation `code` on every node of `tup_node`, in order. An
// immediate signal ends the pass at once and is returned alone; otherwise the
// controlled signals of all nodes, in the order met. Always a new tuple.
PyObject *call_nodes(const Module &m, Code code, PyObject *tup_node) {
    Ref accumulator;  // made when the first controlled signal is met
    Ref sig_immediate;
    int r = for_each(tup_node, [&](PyObject *node) {
        // node.<operation>(): the method-call path, as Python's own call
        // syntax takes it (no bound method made for a plain method).
        PyObject *self_arg[] = {node};
        Ref iter_signal = Ref::steal(PyObject_VectorcallMethod(
            N.op[code], self_arg, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!iter_signal) return -1;

        PyObject *found = nullptr;
        int is_immediate = first_contained(m, IMMEDIATE, iter_signal.get(), &found);
        if (is_immediate != 0) {
            sig_immediate = Ref::steal(found);
            return is_immediate;
        }

        return for_each(iter_signal.get(), [&](PyObject *sig) {
            Ref controlled = Ref::steal(m.vocab(CONTROLLED));
            if (!controlled) return -1;
            int is_controlled = PySequence_Contains(controlled.get(), sig);
            if (is_controlled <= 0) return is_controlled;
            if (!accumulator) {
                accumulator = Ref::steal(PyList_New(0));
                if (!accumulator) return -1;
            }
            return PyList_Append(accumulator.get(), sig);
        });
    });
    if (r < 0) return nullptr;
    if (r > 0) return PyTuple_Pack(1, sig_immediate.get());
    return accumulator ? PyList_AsTuple(accumulator.get()) : PyTuple_New(0);
}

// ---------------------------------------------------------------------------
// The pause loop

// `sig == orvane.signal.<attr>`, the vocabulary read now, truth-tested.
int received(const Module &m, PyObject *sig, Vocab attr) {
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
            Ref pause = Ref::steal(m.vocab(CONTROL_PAUSE));
            if (!pause) return nullptr;
            Ref step = Ref::steal(m.vocab(CONTROL_STEP));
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

        int is_unpaused = received(m, sig.get(), CONTROL_PAUSE);
        if (is_unpaused < 0) return nullptr;
        if (is_unpaused) {
            Ref cont = Ref::steal(m.vocab(CONTINUE_OK));
            if (!cont) return nullptr;
            return PyTuple_Pack(1, cont.get());
        }
        int is_stepped = received(m, sig.get(), CONTROL_STEP);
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

// A tuple or list without nodes could never halt, whatever its class: the
// size is read from its storage, so no method of a subclass runs here.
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
            return m.vocab(EXIT_EX_IMMEDIATE);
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
    n.vocab[EXIT] = orvane::intern("exit");
    n.vocab[EXIT_EX_CONTROLLED] = orvane::intern("exit_ex_controlled");
    n.vocab[EXIT_EX_IMMEDIATE] = orvane::intern("exit_ex_immediate");
    n.vocab[IMMEDIATE] = orvane::intern("immediate");
    n.vocab[CONTROLLED] = orvane::intern("controlled");
    n.vocab[CONTROL_RESET] = orvane::intern("control_reset");
    n.vocab[CONTROL_PAUSE] = orvane::intern("control_pause");
    n.vocab[CONTROL_STEP] = orvane::intern("control_step");
    n.vocab[CONTINUE_OK] = orvane::intern("continue_ok");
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
    if (orvane::import_into(module, "signal", "signal", 8) < 0) return -1;
    if (orvane::import_into(module, "orvane.signal", "orvane", 10) < 0) return -1;
    if (make_names() < 0) return -1;
    if (vocab_cache == nullptr) vocab_cache = new (vocab_cache_storage) VocabCache();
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
