// orvane.proc.roundrun: the schedule-round driver.
//
// run_with_retry resets every node, runs schedule rounds (one step of every
// node, in tuple order) until the nodes' signals halt the system, pauses and
// single-steps on the OS signals recorded in list_signal, retries on reset,
// finalizes and returns the deciding signal. Each step of it is a function
// of its own: call_nodes (one pass over the nodes), decide (exit, reset or
// go on: the one decision on the signals of every pass), wait_for_control
// and pause_loop (the pause), pause_round and run_rounds (the rounds),
// finalize_and_pick and finalize_and_read (the finalize pass and the
// result), and run_with_retry (the reset pass and the retry).
//
// Late binding is the rule throughout: every module global (orvane, signal,
// the four predicates) is read at each use, in the module's namespace and
// then the builtins, and every attribute of orvane.signal is read at each
// use. A shortcut may stand in for the long road (the look-up, the call,
// the walk), but only where it can prove what the long road would answer
// and that no code would run on it, so a node that rebinds or changes
// anything the driver reads changes what the driver does at its very next
// read. What is kept from one read to the next lives for the process, owns
// no reference, and is proved current before each use by the stamps of the
// dicts it came from and by object identity; each cache is a header of its
// own beside this file, which opens with what it caches and what proves it
// current, and keeps the one rule of every cache (dict_cache.hpp):
//   - vocab_cache.hpp: the last long read of each orvane.signal.<attr>;
//   - predicate_slots.hpp: the value of each of the three predicates'
//     globals;
//   - signal_memo.hpp: per signal address, what `sig in controlled`
//     answered and whether the signal is a member of immediate, exit or
//     control_reset.
// The shortcuts built on them:
//   - a predicate global that holds the module's own function has its body
//     run directly, under the same guards as the call, with the same
//     traceback entry;
//   - a node's result, an exact tuple of a few plain signals, is sorted by
//     the memo in one walk, and a step pass notes in RoundFacts whether its
//     tuple provably holds no exit or reset signal;
//   - the exit and reset tests answer from RoundFacts, and every predicate
//     finds nothing in an empty exact tuple or list without a walk; after a
//     step pass of the rounds, when both tests are the module's own
//     functions and both answers are known, one guard stands for the two
//     calls (decide);
//   - an exact tuple or list is walked by index, and an exact, empty
//     list_signal is not cleared.
//
// Every call out may run arbitrary Python code: each object used across
// such a call is held by a Ref of its own, and every error return is passed
// straight back, so the exception that arose is the one the caller sees.
#include "compat.hpp"
#include "function.hpp"
#include "membership.hpp"
#include "names.hpp"
#include "once_module.hpp"
#include "predicate_slots.hpp"
#include "refs.hpp"
#include "signal_memo.hpp"
#include "stack_guard.hpp"
#include "truth.hpp"
#include "vocab_cache.hpp"

#include <algorithm>
#include <iterator>
#include <new>

namespace {

using orvane::Function;
using orvane::Ref;

// The control codes that select a node's lifecycle operation. Internal to
// the module: Python code can neither read nor rebind them.
enum Code : int32_t { STEP = 0, RESET = 1, FINALIZE = 2 };

struct Names {
    PyObject *orvane, *signal, *sigwait;
    PyObject *has_pause, *has_reset, *has_exit, *get_exit;
    PyObject *vocab[VOCAB_COUNT];  // indexed by Vocab
    PyObject *clear, *append;
    PyObject *op[3];        // "step", "reset", "finalize", indexed by Code
    PyObject *kw_iter_sig;  // ("iter_sig",)
    PyObject *empty_tuple;  // (), the interpreter's one empty tuple
};
Names N;

struct Module;
struct Predicate;

// What a step pass knows of the tuple it made (`tuple`): `plain` when every
// signal in it was answered by the signal memo while the vocabulary cache
// stood at `generation`, and none of them is a member of `exit` (an exact
// tuple) or `control_reset` as the cache held them then.
struct RoundFacts {
    PyObject *tuple = nullptr;  // identity only
    uint64_t generation = 0;
    bool plain = false;
};

// What the driver's functions need of the module: its namespace and builtins.
struct Module : Namespaces {
    // The calling thread's stack bounds, when the caller took them once for
    // its whole call; else NULL, and each check reads them.
    const orvane::detail::StackBounds *stack = nullptr;

    // The stack check a call of one of the module's functions makes.
    int stack_nearly_full() const {
        using orvane::detail::stack_nearly_full;
        return stack ? stack_nearly_full(*stack) : stack_nearly_full();
    }

    PyObject *global(PyObject *name) const { return orvane::load_global(globals, builtins, name); }

    // orvane.signal.<attr>, read now.
    PyObject *vocab(Vocab attr) const { return vocab_cache->read(*this, attr); }

    // Calls the predicate `p` bound to its global now with one positional
    // argument (or one given by `kwnames`) and truth-tests its result: 1, 0,
    // or -1 with an exception set.
    int test(const Predicate &p, PyObject *arg, PyObject *kwnames = nullptr,
             const RoundFacts *facts = nullptr) const;

    // The selector bound to `name`, called now: its result, a new reference.
    PyObject *select(PyObject *name, PyObject *arg) const {
        Ref selector = Ref::steal(global(name));
        if (!selector) return nullptr;
        PyObject *args[] = {nullptr, arg};
        return PyObject_Vectorcall(selector.get(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    }
};

Module module_of(Function *f) { return Module{{f->globals, f->builtins}, nullptr}; }

// `list_signal.clear()`, through the method-call path. An exact list's
// clear is list's own (a built-in type cannot be changed): an empty one is
// left as it is, any other emptied as clear empties it.
int call_clear(PyObject *list_signal) {
    if (PyList_CheckExact(list_signal)) {
        if (PyList_GET_SIZE(list_signal) == 0) return 0;
        return PyList_SetSlice(list_signal, 0, PY_SSIZE_T_MAX, nullptr);
    }
    PyObject *self_arg[] = {list_signal};
    Ref done = Ref::steal(
        PyObject_VectorcallMethod(N.clear, self_arg, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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

// `sig in container`, with `sig` the vocabulary value `attr` read now:
// 1, 0, or -1 with an exception set. Nothing is in an empty exact tuple or
// list, and a cached read runs no code: then the answer needs no walk.
int vocab_contained(const Module &m, Vocab attr, PyObject *container) {
    if (is_exact_sequence(container) && Py_SIZE(container) == 0 &&
        vocab_cache->peek(m, attr) != nullptr) {
        return 0;
    }
    Ref value = Ref::steal(m.vocab(attr));
    if (!value) return -1;
    return orvane::contains(container, value.get());
}

// Whether every item of the exact tuple `t` is of a type that keeps
// object's own equality (so that == between it and another object runs no
// code and holds only for the object itself).
bool all_plain(PyObject *t) {
    PyTypeObject *plain = nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); i++) {
        PyTypeObject *type = Py_TYPE(PyTuple_GET_ITEM(t, i));
        if (type == plain) continue;
        if (!orvane::identity_equality(type)) return false;
        plain = type;
    }
    return true;
}

// Whether `value`, the vocabulary's `attr` as the pass saw it, is provably
// absent from the pass's tuple `iter_sig` without a walk: every signal in
// it was found, while the vocabulary cache stood at the pass's generation,
// to be none of the objects `exit` and `control_reset` held (RoundFacts);
// the cache still stands there, so those are the same objects; and every
// type involved keeps identity equality now, so no == can hold or run code.
bool proven_absent(const Module &m, const RoundFacts *facts, PyObject *iter_sig, Vocab attr) {
    if (facts == nullptr || !facts->plain || facts->tuple != iter_sig ||
        facts->generation != vocab_cache->generation()) {
        return false;
    }
    PyObject *value = vocab_cache->peek(m, attr);
    if (value == nullptr) return false;
    if (attr == EXIT) {
        if (!PyTuple_CheckExact(value) || !all_plain(value)) return false;
    } else if (!orvane::identity_equality(Py_TYPE(value))) {
        return false;
    }
    return all_plain(iter_sig);
}

// The predicates' bodies, each an int: 1, 0, or -1 with an exception set.
// `facts` (NULL when called as a function) is what the pass that made
// `iter_sig` knows of it.
int pause_core(const Module &m, PyObject *list_signal, const RoundFacts *) {
    return vocab_contained(m, CONTROL_PAUSE, list_signal);
}

int reset_core(const Module &m, PyObject *iter_sig, const RoundFacts *facts) {
    if (proven_absent(m, facts, iter_sig, CONTROL_RESET)) return 0;
    return vocab_contained(m, CONTROL_RESET, iter_sig);
}

int exit_core(const Module &m, PyObject *iter_sig, const RoundFacts *facts) {
    if (proven_absent(m, facts, iter_sig, EXIT)) return 0;
    PyObject *sig_exit = nullptr;
    int is_exit = first_contained(m, EXIT, iter_sig, &sig_exit);
    Py_XDECREF(sig_exit);
    return is_exit;
}

PyObject *bool_or_null(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }

PyObject *has_pause_signal(Function *self, PyObject *const *args) {
    return bool_or_null(pause_core(module_of(self), args[0], nullptr));
}

PyObject *has_reset_signal(Function *self, PyObject *const *args) {
    return bool_or_null(reset_core(module_of(self), args[0], nullptr));
}

PyObject *has_exit_signal(Function *self, PyObject *const *args) {
    return bool_or_null(exit_core(module_of(self), args[0], nullptr));
}

PyObject *get_exit_signal(Function *self, PyObject *const *args) {
    Module m = module_of(self);
    PyObject *sig_exit = nullptr;
    int is_exit = first_contained(m, EXIT, args[0], &sig_exit);
    if (is_exit < 0) return nullptr;
    if (is_exit) return sig_exit;
    return m.vocab(EXIT_EX_CONTROLLED);
}

constexpr const char *kPauseParams[] = {"list_signal"};
constexpr const char *kIterSigParams[] = {"iter_sig"};

const orvane::FunctionDef kHasPauseSignal = {
    "_has_pause_signal",
    "\n    Return true iff iter_sig contains a pause signal.\n\n    ",
    166,
    kPauseParams,
    1,
    has_pause_signal,
};
const orvane::FunctionDef kHasResetSignal = {
    "_has_reset_signal",
    "\n    Return true if iter_sig contains a reset signal.\n\n    ",
    176,
    kIterSigParams,
    1,
    has_reset_signal,
};
const orvane::FunctionDef kHasExitSignal = {
    "_has_exit_signal",
    "\n    Return true if iter_sig contains an exit signal.\n\n    ",
    186,
    kIterSigParams,
    1,
    has_exit_signal,
};
const orvane::FunctionDef kGetExitSignal = {
    "_get_exit_signal",
    "\n    Return the first exit signal from iter_sig.\n\n    ",
    198,
    kIterSigParams,
    1,
    get_exit_signal,
};

// A predicate the driver calls through a module global of its own.
struct Predicate {
    PyObject *const *name;           // the global (in N)
    const orvane::FunctionDef *def;  // the function the module binds there
    int (*core)(const Module &, PyObject *, const RoundFacts *);
    GlobalSlot *slot;
};
GlobalSlot pause_slot, reset_slot, exit_slot;
const Predicate kPause = {&N.has_pause, &kHasPauseSignal, pause_core, &pause_slot};
const Predicate kReset = {&N.has_reset, &kHasResetSignal, reset_core, &reset_slot};
const Predicate kExit = {&N.has_exit, &kHasExitSignal, exit_core, &exit_slot};

// While the global still holds the module's own function, its body is
// called directly, as the function's call would run it: the same stack and
// recursion guards, the same traceback entry on an error, and the truth of
// the bool it would return. Anything else bound there is called.
int Module::test(const Predicate &p, PyObject *arg, PyObject *kwnames,
                 const RoundFacts *facts) const {
    Ref predicate = Ref::steal(cached_global(*this, *p.name, *p.slot));
    if (!predicate) return -1;
    auto *f = reinterpret_cast<Function *>(predicate.get());
    if (kwnames == nullptr && Py_IS_TYPE(predicate.get(), &orvane::detail::function_type) &&
        f->def == p.def && f->globals != nullptr) {
        if (stack_nearly_full()) return -1;
        if (Py_EnterRecursiveCall(" while calling a Python object")) return -1;
        Module callee = module_of(f);
        callee.stack = stack;
        int r = p.core(callee, arg, facts);
        Py_LeaveRecursiveCall();
        if (r < 0) orvane::detail::add_traceback(f);
        return r;
    }
    PyObject *args[] = {nullptr, arg};
    Ref result = Ref::steal(PyObject_Vectorcall(
        predicate.get(), args + 1, (kwnames ? 0 : 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    if (!result) return -1;
    return orvane::truth(result.get());
}
// Whether the exit and the reset test of `iter_sig` both answer False
// without running any code: the vocabulary reads are cached, and the tuple
// is empty or the pass proved it plain (see proven_absent).
bool neither_exit_nor_reset(const Module &m, PyObject *iter_sig, const RoundFacts &facts) {
    if (!vocab_cache->current(m)) return false;
    PyObject *exit = vocab_cache->held(EXIT);
    PyObject *reset = vocab_cache->held(CONTROL_RESET);
    if (exit == nullptr || reset == nullptr || !PyTuple_CheckExact(iter_sig)) return false;
    if (PyTuple_GET_SIZE(iter_sig) == 0) return is_exact_sequence(exit);
    return facts.plain && facts.tuple == iter_sig &&
           facts.generation == vocab_cache->generation() && PyTuple_CheckExact(exit) &&
           all_plain(exit) && orvane::identity_equality(Py_TYPE(reset)) && all_plain(iter_sig);
}

// What the signals of one pass decide: the run ends with an exit, the nodes
// are reset, or the run goes on. Error: an exception is set.
enum class Decision { Error, Exit, Reset, GoOn };

// How the exit test of a decision is handed the signals: by position, or by
// the keyword `iter_sig` (the test after the reset pass names its argument).
enum class ExitArg { Positional, Keyword };

// The decision on the signals `iter_sig` of a pass, wherever the driver and
// the pause loop decide: the exit test, then (unless it held) the reset
// test, each the predicate bound to its global now. Exit over reset, reset
// over going on. `facts` is what the pass knows of `iter_sig` (NULL when
// nothing), for the predicates' own bodies.
//
// On a step pass of the rounds (`facts` given, the exit test by position),
// when both globals hold the module's own functions and both answers are
// known without running code, the two calls are made as one: their guards
// would find the same stack and recursion depth (nothing runs between
// them), so one guard stands for both, and neither body can fail. Inlined,
// so that each call site keeps only what it uses: the rounds that shortcut,
// the other sites the two tests.
[[gnu::always_inline]] inline Decision decide(const Module &m, PyObject *iter_sig,
                                              const RoundFacts *facts = nullptr,
                                              ExitArg exit_arg = ExitArg::Positional) {
    if (facts != nullptr && exit_arg == ExitArg::Positional &&
        own_function(m, exit_slot, &kHasExitSignal) != nullptr &&
        own_function(m, reset_slot, &kHasResetSignal) != nullptr &&
        neither_exit_nor_reset(m, iter_sig, *facts)) {
        if (m.stack_nearly_full()) return Decision::Error;
        if (Py_EnterRecursiveCall(" while calling a Python object")) return Decision::Error;
        Py_LeaveRecursiveCall();
        return Decision::GoOn;
    }
    PyObject *kwnames = exit_arg == ExitArg::Keyword ? N.kw_iter_sig : nullptr;
    int is_exit = m.test(kExit, iter_sig, kwnames, facts);
    if (is_exit != 0) return is_exit < 0 ? Decision::Error : Decision::Exit;
    int is_reset = m.test(kReset, iter_sig, nullptr, facts);
    if (is_reset != 0) return is_reset < 0 ? Decision::Error : Decision::Reset;
    return Decision::GoOn;
}

// ---------------------------------------------------------------------------
// Node invocation

// The controlled signals of a pass, each held by a reference of its own,
// in the order met; made into the pass's tuple at the end.
class Collected {
public:
    Collected() = default;
    Collected(const Collected &) = delete;
    Collected &operator=(const Collected &) = delete;
    ~Collected() {
        // Released after the storage is no longer reachable from here, as
        // a list releases its items.
        PyObject **items = items_;
        Py_ssize_t n = n_;
        items_ = inline_;
        n_ = 0;
        for (Py_ssize_t i = 0; i < n; i++) Py_DECREF(items[i]);
        if (items != inline_) PyMem_Free(items);
    }

    int add(PyObject *o) {
        if (n_ == cap_ && grow() < 0) return -1;
        items_[n_++] = Py_NewRef(o);
        return 0;
    }

    // A new tuple of the signals, which it takes over.
    PyObject *take_tuple() {
        if (n_ == 0) return Py_NewRef(N.empty_tuple);
        PyObject *t = PyTuple_New(n_);
        if (t == nullptr) return nullptr;
        for (Py_ssize_t i = 0; i < n_; i++) PyTuple_SET_ITEM(t, i, items_[i]);
        n_ = 0;
        return t;
    }

private:
    int grow() {
        if (cap_ > PY_SSIZE_T_MAX / 2 / (Py_ssize_t)sizeof(PyObject *)) {
            PyErr_NoMemory();
            return -1;
        }
        Py_ssize_t cap = cap_ * 2;
        auto **items = static_cast<PyObject **>(PyMem_Malloc(cap * sizeof(PyObject *)));
        if (items == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        for (Py_ssize_t i = 0; i < n_; i++) items[i] = items_[i];
        if (items_ != inline_) PyMem_Free(items_);
        items_ = items;
        cap_ = cap;
        return 0;
    }

    static constexpr Py_ssize_t kInline = 32;
    PyObject *inline_[kInline];
    PyObject **items_ = inline_;
    Py_ssize_t n_ = 0;
    Py_ssize_t cap_ = kInline;
};

// What a pass learns of the signals it collects (see RoundFacts).
struct PassFacts {
    bool plain = true;
    uint64_t generation = 0;

    // A controlled signal answered by the memo (`special`: an exit or reset
    // signal, or not known not to be).
    void saw(bool special) {
        if (special || (generation != 0 && generation != signal_memo.generation)) plain = false;
        generation = signal_memo.generation;
    }
};

// The immediate test and the controlled look-ups of a node's result, an
// exact tuple of a few signals, answered from the memo in one walk when no
// code can run in either: every type involved keeps identity equality and
// hashes by address, no signal is a member of `immediate` (an exact tuple)
// and each one's look-up in `controlled` is remembered, all while the
// vocabulary cache holds. 1 when answered (the controlled signals added to
// `collected`), 0 when the long road must answer (nothing done), -1 with an
// exception set.
int plain_result(const Module &m, PyObject *result, Collected &collected, PassFacts &facts) {
    constexpr Py_ssize_t kMaxSignals = 8;
    Py_ssize_t n = PyTuple_GET_SIZE(result);
    if (n > kMaxSignals || !vocab_cache->current(m)) return 0;
    PyObject *immediates = vocab_cache->held(IMMEDIATE);
    PyObject *controlled = vocab_cache->held(CONTROLLED);
    if (immediates == nullptr || controlled == nullptr || !PyTuple_CheckExact(immediates) ||
        !all_plain(immediates)) {
        return 0;
    }
    // The answers, copied (a later fill may reuse an entry): 0 dropped,
    // 1 controlled, 2 controlled and an exit or reset signal.
    unsigned char answers[kMaxSignals];
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *sig = PyTuple_GET_ITEM(result, i);
        if (!orvane::identity_equality(Py_TYPE(sig))) return 0;
        const SignalMemo::Entry *e = memo_lookup(m, controlled, sig);
        if (e == nullptr || e->immediate) return 0;
        answers[i] = e->controlled ? (e->special ? 2 : 1) : 0;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        if (answers[i] == 0) continue;
        facts.saw(answers[i] == 2);
        if (collected.add(PyTuple_GET_ITEM(result, i)) < 0) return -1;
    }
    return 1;
}

// One pass: the operation `code` on every node of `tup_node`, in order. An
// immediate signal ends the pass at once and is returned alone, in a new
// tuple; otherwise the controlled signals of all nodes, in the order met, in
// a new tuple, or the interpreter's one empty tuple when there are none.
// `facts`, when given, receives what the pass knows of that tuple.
// Every pass's per-node work stays in this one function: split into its
// parts, the driver measured slower.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
PyObject *call_nodes(const Module &m, Code code, PyObject *tup_node, RoundFacts *facts = nullptr) {
    Collected collected;
    Ref sig_immediate;
    PassFacts learnt;
    int r = for_each(tup_node, [&](PyObject *node) {
        // node.<operation>(): the method-call path, as Python's own call
        // syntax takes it (no bound method made for a plain method).
        PyObject *self_arg[] = {node};
        Ref iter_signal = Ref::steal(PyObject_VectorcallMethod(
            N.op[code], self_arg, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!iter_signal) return -1;

        if (PyTuple_CheckExact(iter_signal.get()) && PyTuple_GET_SIZE(iter_signal.get()) > 0) {
            int done = plain_result(m, iter_signal.get(), collected, learnt);
            if (done != 0) return done < 0 ? -1 : 0;
        }

        PyObject *found = nullptr;
        int is_immediate = first_contained(m, IMMEDIATE, iter_signal.get(), &found);
        if (is_immediate != 0) {
            sig_immediate = Ref::steal(found);
            return is_immediate;
        }

        return for_each(iter_signal.get(), [&](PyObject *sig) {
            if (const SignalMemo::Entry *e = memo_entry(m, sig)) {
                if (!e->controlled) return 0;
                learnt.saw(e->special);
                return collected.add(sig);
            }
            learnt.plain = false;
            Ref controlled = Ref::steal(m.vocab(CONTROLLED));
            if (!controlled) return -1;
            int is_controlled = PySequence_Contains(controlled.get(), sig);
            if (is_controlled <= 0) return is_controlled;
            return collected.add(sig);
        });
    });
    if (r < 0) return nullptr;
    if (r > 0) return orvane::tuple_of(sig_immediate.get());
    PyObject *tuple = collected.take_tuple();  // the empty tuple when none
    if (facts != nullptr && tuple != nullptr) {
        facts->tuple = tuple;
        facts->generation = learnt.generation;
        facts->plain = learnt.plain && learnt.generation != 0;
    }
    return tuple;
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

// The wait for a control signal: `signal.sigwait` read now, called with a
// new list of control_pause and then control_step, read after it. Returns
// the number of the signal it accepted.
PyObject *wait_for_control(const Module &m) {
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
    return PyObject_CallOneArg(sigwait.get(), wait_set.get());
}

// Waits for control_pause (release) or control_step (one step pass).
// Returns (continue_ok,) on release, or the step pass's own tuple when it
// decides an exit or a reset; a reset also appends control_pause to
// list_signal, so the graph pauses again once reset.
PyObject *pause_loop(const Module &m, PyObject *tup_node, PyObject *list_signal) {
    for (;;) {
        Ref sig = Ref::steal(wait_for_control(m));
        if (!sig) return nullptr;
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
        switch (decide(m, iter_sig_step.get())) {
        case Decision::Error:
            return nullptr;
        case Decision::GoOn:
            continue;
        case Decision::Reset:
            // Leave the graph paused once the driver has reset it.
            if (append_pause(m, list_signal) < 0) return nullptr;
            return iter_sig_step.release();
        case Decision::Exit:
            return iter_sig_step.release();
        }
    }
}

// ---------------------------------------------------------------------------
// The retry driver

// Runs the finalize pass, then returns the selector's pick from `iter_sig`.
// The finalize pass's signals are dropped unexamined.
PyObject *finalize_and_pick(const Module &m, PyObject *tup_node, PyObject *iter_sig) {
    Ref finalized = Ref::steal(call_nodes(m, FINALIZE, tup_node));
    if (!finalized) return nullptr;
    finalized.clear();
    return m.select(N.get_exit, iter_sig);
}

// Runs the finalize pass, then returns orvane.signal.<attr>, read now.
PyObject *finalize_and_read(const Module &m, PyObject *tup_node, Vocab attr) {
    Ref finalized = Ref::steal(call_nodes(m, FINALIZE, tup_node));
    if (!finalized) return nullptr;
    finalized.clear();
    return m.vocab(attr);
}

// A tuple or list without nodes could never halt, whatever its class: the
// size is read from its storage, so no method of a subclass runs here. Nor
// could a one-shot iterator (one that is its own iter()): the reset pass
// would use it up and every later pass would find no node.
int check_nodes(PyObject *tup_node) {
    Py_ssize_t n = PyTuple_Check(tup_node)  ? PyTuple_GET_SIZE(tup_node)
                   : PyList_Check(tup_node) ? PyList_GET_SIZE(tup_node)
                                            : -1;
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, "run_with_retry() needs at least one node in tup_node");
        return -1;
    }
    if (n > 0 || !PyIter_Check(tup_node)) return 0;
    // Only an object with __next__ can be an iterator; only its own
    // __iter__ can say whether it is one of itself.
    bool one_shot = Py_TYPE(tup_node)->tp_iter == PyObject_SelfIter;
    if (!one_shot) {
        Ref it = Ref::steal(PyObject_GetIter(tup_node));
        if (!it) return -1;
        one_shot = it.get() == tup_node;
    }
    if (one_shot) {
        PyErr_SetString(PyExc_TypeError,
                        "run_with_retry() needs a collection of nodes in tup_node, not a "
                        "one-shot iterator");
        return -1;
    }
    return 0;
}

// A round that begins paused: list_signal emptied, then the pause loop, and
// what its signals decide. On an exit or a reset, `deciding` takes them; a
// reset leaves in list_signal the control_pause that the pause loop put
// there, so the graph pauses again once it is reset. Kept out of line: a
// paused round is the rare one, and inlined it spreads the rounds' loop.
[[gnu::noinline]] Decision pause_round(const Module &m, PyObject *tup_node, PyObject *list_signal,
                                       Ref &deciding) {
    if (call_clear(list_signal) < 0) return Decision::Error;
    Ref iter_sig_pause = Ref::steal(pause_loop(m, tup_node, list_signal));
    if (!iter_sig_pause) return Decision::Error;
    Decision decision = decide(m, iter_sig_pause.get());
    if (decision == Decision::Exit || decision == Decision::Reset) {
        deciding = Ref::steal(iter_sig_pause.release());
    }
    return decision;
}

// The schedule rounds after a reset pass, until the signals of a pause or
// of a step pass decide an exit or a reset: that decision, with those
// signals in `deciding`. Every round empties list_signal before its step
// pass, whether or not it began with a pause.
Decision run_rounds(const Module &m, PyObject *tup_node, PyObject *list_signal, Ref &deciding) {
    for (;;) {
        // Pending signal handlers run between rounds, as between the
        // bytecodes of a Python loop: Ctrl-C stops even native nodes.
        if (PyErr_CheckSignals() < 0) return Decision::Error;

        int is_paused = m.test(kPause, list_signal);
        if (is_paused < 0) return Decision::Error;
        if (is_paused) [[unlikely]] {
            Decision decision = pause_round(m, tup_node, list_signal, deciding);
            if (decision != Decision::GoOn) return decision;
        }
        if (call_clear(list_signal) < 0) return Decision::Error;

        RoundFacts facts;
        Ref iter_sig_step = Ref::steal(call_nodes(m, STEP, tup_node, &facts));
        if (!iter_sig_step) return Decision::Error;
        Decision decision = decide(m, iter_sig_step.get(), &facts);
        if (decision == Decision::Exit || decision == Decision::Reset) {
            deciding = Ref::steal(iter_sig_step.release());
        }
        if (decision != Decision::GoOn) return decision;
    }
}

// The reset pass, the rounds, the retry on a reset, the finalize pass and
// the deciding signal.
PyObject *run_with_retry(Function *self, PyObject *const *args) {
    PyObject *tup_node = args[0], *list_signal = args[1];
    Module run_module = module_of(self);
    run_module.stack = &orvane::detail::this_thread_stack();  // the run stays on this thread
    const Module &m = run_module;
    if (check_nodes(tup_node) < 0) return nullptr;

    for (;;) {  // one turn per reset pass
        Ref iter_sig_reset = Ref::steal(call_nodes(m, RESET, tup_node));
        if (!iter_sig_reset) return nullptr;
        switch (decide(m, iter_sig_reset.get(), nullptr, ExitArg::Keyword)) {
        case Decision::Error:
            return nullptr;
        case Decision::Exit:
            return finalize_and_pick(m, tup_node, iter_sig_reset.get());
        case Decision::Reset:
            // A reset asked for by the reset pass itself is not retried.
            return finalize_and_read(m, tup_node, EXIT_EX_IMMEDIATE);
        case Decision::GoOn:
            break;
        }
        iter_sig_reset.clear();

        Ref deciding;
        Decision decision = run_rounds(m, tup_node, list_signal, deciding);
        if (decision == Decision::Error) return nullptr;
        if (decision == Decision::Exit) return finalize_and_pick(m, tup_node, deciding.get());
        // A reset: the next turn resets the nodes.
    }
}

// ---------------------------------------------------------------------------
// The module

constexpr const char *kRunParams[] = {"tup_node", "list_signal"};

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

// The module's names, made all or none: a failure leaves N empty and holds
// nothing, so that the next import makes them afresh.
int make_names() {
    if (N.kw_iter_sig != nullptr) return 0;  // made by an earlier, failed initialisation
    Names n{};
    PyObject *iter_sig = nullptr;
    const orvane::InternedName names[] = {
        {&n.orvane, "orvane"},
        {&n.signal, "signal"},
        {&n.sigwait, "sigwait"},
        {&n.has_pause, "_has_pause_signal"},
        {&n.has_reset, "_has_reset_signal"},
        {&n.has_exit, "_has_exit_signal"},
        {&n.get_exit, "_get_exit_signal"},
        {&n.vocab[EXIT], "exit"},
        {&n.vocab[EXIT_EX_CONTROLLED], "exit_ex_controlled"},
        {&n.vocab[EXIT_EX_IMMEDIATE], "exit_ex_immediate"},
        {&n.vocab[IMMEDIATE], "immediate"},
        {&n.vocab[CONTROLLED], "controlled"},
        {&n.vocab[CONTROL_RESET], "control_reset"},
        {&n.vocab[CONTROL_PAUSE], "control_pause"},
        {&n.vocab[CONTROL_STEP], "control_step"},
        {&n.vocab[CONTINUE_OK], "continue_ok"},
        {&n.clear, "clear"},
        {&n.append, "append"},
        {&n.op[STEP], "step"},
        {&n.op[RESET], "reset"},
        {&n.op[FINALIZE], "finalize"},
        {&iter_sig, "iter_sig"},
    };
    if (orvane::intern_all(names) < 0) return -1;
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    Ref kw_iter_sig = empty_tuple ? Ref::steal(orvane::tuple_of(iter_sig)) : Ref();
    Py_CLEAR(iter_sig);  // the tuple holds its own reference to the name
    if (!kw_iter_sig) {
        orvane::release_all(names);
        return -1;
    }
    n.empty_tuple = empty_tuple.release();
    n.kw_iter_sig = kw_iter_sig.release();
    N = n;
    return 0;
}

// Import order and line numbers as the module's Python form has them.
int init(PyObject *module) {
    const char *doc = "\nPython extension module for process roundrun support.\n\n";
    if (PyModule_SetDocString(module, doc) < 0) return -1;
    if (orvane::import_into(module, "signal", "signal", 8) < 0) return -1;
    if (orvane::import_into(module, "orvane.signal", "orvane", 10) < 0) return -1;
    if (make_names() < 0) return -1;
    if (vocab_cache == nullptr) {
        VocabNames names{N.orvane, N.signal, {}};
        std::copy(std::begin(N.vocab), std::end(N.vocab), std::begin(names.attr));
        vocab_cache = new (vocab_cache_storage) VocabCache(names);
    }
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
