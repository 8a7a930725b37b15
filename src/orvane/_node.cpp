// orvane._node: the graph node type published as orvane.runtime.Node.
//
// A Node binds a component (a module or object with reset, step and
// finalize functions) to one node's configuration and data mappings, and
// gives the driver three argument-less methods. They are plain methods of
// the type (METH_NOARGS), so the driver's method call reaches them without
// making a bound method.
//
// Each operation looks the component's function up at every call, so a
// component that rebinds its function is seen at the next call:
//   - an exact module: a read of its namespace, served from a per-node slot
//     while a stamp of that namespace proves it current (lookup_cache.hpp);
//   - any other object: the interpreter's own method call on it, which
//     looks the attribute up afresh;
//   - a Node of a subclass, or one that lacks an attribute: every
//     attribute is read as Python code reads it (properties, __getattr__
//     and the AttributeError of a missing attribute included).
// The result is handed to the driver as the signals it understands: None
// as the empty tuple, a tuple, list, set or frozenset as it is, a single
// signal as a one-element tuple (one kept per node for the signal it
// returned last). Every value of it must be a signal of orvane.signal as it
// stands at that moment (see Results below); anything else is a TypeError
// naming the node, the operation and the value. A failure gets a note naming
// the node, its component, the operation and (in a run) the round, and a
// traceback entry for the node's method; the exception itself is left as it
// was raised.
#include "compat.hpp"
#include "dict_cache.hpp"
#include "lookup_cache.hpp"
#include "names.hpp"
#include "once_module.hpp"
#include "refs.hpp"
#include "stack_guard.hpp"
#include "truth.hpp"

#include <structmember.h>

#include <cstring>

namespace {

using orvane::Ref;
using orvane::lookup::AttrSlot;

enum Op : int { RESET = 0, STEP, FINALIZE, OP_COUNT };

struct Names {
    PyObject *op[OP_COUNT];  // "reset", "step", "finalize"
    PyObject *component, *cfg, *inputs, *outputs, *state, *runtime, *name, *round;
    PyObject *dunder_name, *getstate, *signal, *dunder_dict;
};
Names N;

// Process-wide constants, made once by the module's initialisation.
PyObject *empty_tuple;       // ()
PyObject *signal_type;       // type(orvane.signal.exit_ok)
PyObject *collection_types;  // (tuple, list, set, frozenset)
PyObject *newobj;            // copyreg.__newobj__
const char *source_file;     // the module's file, for traceback entries

const char *const kOpNames[OP_COUNT] = {"reset", "step", "finalize"};
// The line of each operation's definition below, for its traceback entry.
extern const int kOpLines[OP_COUNT];

struct NodeObject {
    PyObject_HEAD
    PyObject *component;
    PyObject *cfg;
    PyObject *inputs;
    PyObject *outputs;
    PyObject *state;
    PyObject *runtime;
    PyObject *name;
    PyObject *dict;
    PyObject *weakreflist;
    PyObject *sig_tuple;  // (sig,) for the single signal returned last
    PyObject *run;        // the run the node is in (its `round`), or NULL
    int lifecycle;        // kUnset, kReset or kFinalized: see record()
    AttrSlot slot[OP_COUNT];
    // Per operation, the version tag of the object component's class when
    // its attribute was last found a plain function there, read through
    // the generic look-up (0: none). Only compared, never read through.
    unsigned int plain_tag[OP_COUNT];
};

// What the node's operations have done since the runtime last set
// `_lifecycle` to kUnset: a reset returned, or a finalize was called
// (whether it returned or raised). The runtime finalizes, after a failure,
// the nodes whose reset ran and that are not finalized yet.
enum Lifecycle : int { kUnset = 0, kReset = 1, kFinalized = 2 };

extern PyTypeObject node_type;

inline NodeObject *as_node(PyObject *self) { return (NodeObject *)self; }

// ---------------------------------------------------------------------------
// Results
//
// A value of a result is a signal when it is, at that moment, the value of
// one of orvane.signal's public names (no leading underscore), other than
// its collections and its type: a name bound to a type, a module, a tuple,
// list, set, frozenset or dict names no signal. A value is that signal when
// it is the same object or compares equal to it (`==`), as the driver's `in`
// finds it. orvane.signal is read as `orvane.signal`, through the package.

// The vocabulary's signal values as the last provable read of them found
// them, served under the rule of dict_cache.hpp: only while the stamps of the
// package's namespace and the vocabulary's are those of the read. Nothing is
// owned: each value is borrowed from the vocabulary's namespace, and the
// vocabulary from the package's; an unchanged stamp keeps each alive.
struct VocabSignals {
    static constexpr int kMax = 16;
    uint64_t package_stamp = 0, vocab_stamp = 0;
    PyObject *vocab = nullptr;       // borrowed from the package's namespace
    PyObject *vocab_dict = nullptr;  // the vocabulary's namespace
    int count = -1;                  // -1: nothing read
    PyObject *value[kMax];
};
VocabSignals vocab_signals;
PyObject *package;       // the package orvane, as imported by the initialisation
PyObject *package_dict;  // its namespace, held by it

// Whether a name bound to `value` in the vocabulary may name a signal. Runs
// no code: the checks read type flags only.
inline bool signal_like(PyObject *value) {
    return !(PyType_Check(value) || PyModule_Check(value) || PyTuple_Check(value) ||
             PyList_Check(value) || PyAnySet_Check(value) || PyDict_Check(value));
}

// Whether `key` is a public name (a str without a leading underscore).
inline bool public_name(PyObject *key) {
    return PyUnicode_Check(key) && PyUnicode_GET_LENGTH(key) > 0 &&
           PyUnicode_READ_CHAR(key, 0) != '_';
}

// Whether the values read last are the vocabulary's now. Each stamp is
// compared before anything its dict holds is touched.
[[gnu::always_inline]] inline bool vocab_current() {
    using orvane::compat::dict_stamp;
    const VocabSignals &v = vocab_signals;
    return v.count >= 0 && Py_IS_TYPE(package, &PyModule_Type) &&
           dict_stamp(package_dict) == v.package_stamp && Py_IS_TYPE(v.vocab, &PyModule_Type) &&
           dict_stamp(v.vocab_dict) == v.vocab_stamp;
}

// Reads the vocabulary's signal values into vocab_signals when the read is
// provably what `orvane.signal` and its namespace give: exact modules, exact
// str keys (no look-up runs code), dicts no later watcher sees, and no more
// values than kMax; else leaves nothing read. Runs no code.
[[gnu::noinline, gnu::cold]] void read_vocab_signals() {
    using orvane::compat::dict_stamp;
    VocabSignals &v = vocab_signals;
    v.count = -1;
    if (!Py_IS_TYPE(package, &PyModule_Type) || orvane::compat::watch_dict(package_dict) < 0 ||
        !orvane::compat::dict_trusted(package_dict) ||
        !orvane::cache::str_keys_only(package_dict)) {
        return;
    }
    const uint64_t package_stamp = dict_stamp(package_dict);
    PyObject *vocab = PyDict_GetItemWithError(package_dict, N.signal);  // borrowed
    if (vocab == nullptr) {
        PyErr_Clear();  // ours, if any: the long road will raise it again
        return;
    }
    if (!Py_IS_TYPE(vocab, &PyModule_Type)) return;
    PyObject *vocab_dict = PyModule_GetDict(vocab);
    if (vocab_dict == nullptr || !PyDict_CheckExact(vocab_dict) ||
        orvane::compat::watch_dict(vocab_dict) < 0 || !orvane::compat::dict_trusted(vocab_dict)) {
        return;
    }
    const uint64_t vocab_stamp = dict_stamp(vocab_dict);
    int count = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(vocab_dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return;
        if (!public_name(key) || !signal_like(value)) continue;
        if (count == VocabSignals::kMax) return;
        v.value[count++] = value;
    }
    if (dict_stamp(package_dict) != package_stamp || dict_stamp(vocab_dict) != vocab_stamp) return;
    v.package_stamp = package_stamp;
    v.vocab_stamp = vocab_stamp;
    v.vocab = vocab;
    v.vocab_dict = vocab_dict;
    v.count = count;
}

// Whether `value` is one of the vocabulary's signal values, known without
// running code: true only when the values read last are current and hold
// that very object. False says nothing.
[[gnu::always_inline]] inline bool known_signal(PyObject *value) {
    if (!vocab_current()) {
        read_vocab_signals();
        if (!vocab_current()) return false;
    }
    const VocabSignals &v = vocab_signals;
    for (int i = 0; i < v.count; i++) {
        if (v.value[i] == value) return true;
    }
    return false;
}

// 1 when `value` is a signal of orvane.signal as it stands now, 0 when it is
// not, -1 with an exception set. The long road: the vocabulary is read
// afresh, its pairs held, then compared by identity, then by equality (which
// may run any code).
[[gnu::noinline, gnu::cold]] int is_signal(PyObject *value) {
    Ref vocab = Ref::steal(PyObject_GetAttr(package, N.signal));
    if (!vocab) return -1;
    Ref ns = Ref::steal(PyObject_GetAttr(vocab.get(), N.dunder_dict));
    if (!ns) return -1;
    Ref items = Ref::steal(PyMapping_Items(ns.get()));
    if (!items) return -1;
    vocab.clear();
    ns.clear();
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    for (int pass = 0; pass < 2; pass++) {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *item = PyList_GET_ITEM(items.get(), i);  // the list is ours alone
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
            PyObject *key = PyTuple_GET_ITEM(item, 0);
            PyObject *signal = PyTuple_GET_ITEM(item, 1);
            if (!public_name(key) || !signal_like(signal)) continue;
            if (signal == value) return 1;
            if (pass == 0) continue;
            int equal = PyObject_RichCompareBool(value, signal, Py_EQ);
            if (equal != 0) return equal;
        }
    }
    return 0;
}

// The node's name for a message: its `name`, or the component's name when
// it has none (unset, or None). A new reference, or NULL with an exception.
PyObject *name_for_message(PyObject *self);

// "step() of node 'name' returned 'x' (a str), not a signal of orvane.signal",
// with the node's name read now; `bare` adds what a component may return.
[[gnu::noinline, gnu::cold]] void wrong_result(PyObject *self, Op op, PyObject *value, bool bare) {
    Ref name = Ref::steal(name_for_message(self));
    if (!name) return;
    const char *type_name = _PyType_Name(Py_TYPE(value));
    const char *article = strchr("aeiouAEIOU", type_name[0]) != nullptr ? "an" : "a";
    // The message is made before it is raised: a repr that fails must
    // leave its own exception, which PyErr_Format would replace.
    Ref text = Ref::steal(PyUnicode_FromFormat(
        "%s() of node %R returned %R (%s %s), not a signal of orvane.signal%s", kOpNames[op],
        name.get(), value, article, type_name,
        bare ? "; a component returns None, a signal, or a tuple, list, set or frozenset of "
               "signals"
             : ""));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
}

// 0 when `value`, a value of a result, is a signal; else -1 with TypeError
// naming it, or the exception of a comparison.
int check_value(PyObject *self, Op op, PyObject *value) {
    if (known_signal(value)) return 0;
    Ref held = Ref::borrow(value);
    int found = is_signal(value);
    if (found < 0) return -1;
    if (found == 0) {
        wrong_result(self, op, value, false);
        return -1;
    }
    return 0;
}

// 0 when every value of the collection `result` is a signal, else -1 with an
// exception set. An exact tuple or list is read by index (a list afresh at
// every index: a comparison may change it), any other collection through its
// own iterator, as the driver reads it.
[[gnu::noinline, gnu::cold]] int check_values(PyObject *self, Op op, PyObject *result) {
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        for (Py_ssize_t i = 0; i < Py_SIZE(result); i++) {
            PyObject *value = PyTuple_CheckExact(result) ? PyTuple_GET_ITEM(result, i)
                                                         : PyList_GET_ITEM(result, i);
            if (check_value(self, op, value) < 0) return -1;
        }
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(result));
    if (!it) return -1;
    while (Ref value = Ref::steal(PyIter_Next(it.get()))) {
        if (check_value(self, op, value.get()) < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Whether every value of the exact tuple or list `result` is known to be a
// signal without running code.
[[gnu::always_inline]] inline bool all_known(PyObject *result) {
    PyObject **items = PyTuple_CheckExact(result) ? ((PyTupleObject *)result)->ob_item
                                                  : ((PyListObject *)result)->ob_item;
    for (Py_ssize_t i = 0; i < Py_SIZE(result); i++) {
        if (!known_signal(items[i])) return false;
    }
    return true;
}

// `(sig,)` for the single signal `sig`: a cached tuple only for the exact
// type, read without running any code, so the node cannot change under it.
PyObject *one_tuple(PyObject *self, PyObject *sig) {
    if (Py_IS_TYPE(self, &node_type)) {
        NodeObject *node = as_node(self);
        if (node->sig_tuple != nullptr && PyTuple_GET_ITEM(node->sig_tuple, 0) == sig) {
            return Py_NewRef(node->sig_tuple);
        }
        PyObject *tuple = PyTuple_Pack(1, sig);
        if (tuple == nullptr) return nullptr;
        Py_XSETREF(node->sig_tuple, Py_NewRef(tuple));
        return tuple;
    }
    return PyTuple_Pack(1, sig);
}

// The component's result (a new reference, consumed) as a collection of
// signals for the driver: a new reference, or NULL with an exception set.
// None and empty collections are free; every value of a collection, or a
// single value, must be a signal.
PyObject *signals(PyObject *self, Op op, PyObject *result) {
    if (result == Py_None) {
        Py_DECREF(result);
        return Py_NewRef(empty_tuple);
    }
    Ref owned = Ref::steal(result);
    // The common results first, by their exact types: an instance of the
    // signal type is none of the collection types, and nothing about it
    // can claim otherwise.
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        if (Py_SIZE(result) == 0 || all_known(result)) return owned.release();
        if (check_values(self, op, result) < 0) return nullptr;
        return owned.release();
    }
    if (Py_IS_TYPE(result, (PyTypeObject *)signal_type) && known_signal(result)) {
        return one_tuple(self, result);
    }
    int is_collection = PyTuple_Check(result) || PyList_Check(result) || PyAnySet_Check(result);
    if (!is_collection && !Py_IS_TYPE(result, (PyTypeObject *)signal_type)) {
        // isinstance as Python answers it (a __class__ that claims a type).
        is_collection = PyObject_IsInstance(result, collection_types);
        if (is_collection < 0) return nullptr;
    }
    if (is_collection) {
        if (check_values(self, op, result) < 0) return nullptr;
        return owned.release();
    }
    int found = is_signal(result);
    if (found < 0) return nullptr;
    if (found == 0) {
        wrong_result(self, op, result, true);
        return nullptr;
    }
    return one_tuple(self, result);
}

// ---------------------------------------------------------------------------
// The operations

void add_traceback(Op op) {
    orvane::compat::add_traceback_entry(kOpNames[op], source_file, kOpLines[op]);
}

// "node 'double' (doubler), step, round 3": the node's name, its
// component's name, the operation and, when the node is in a run, the
// run's round. Made while an exception is pending, so it runs no code of
// the node's or the component's: the node's own fields are read, a name
// that is no str names its type, a component that is no module its type
// (or itself, a class); the round is the run's (the runtime's object).
// A new reference, or NULL with an exception set.
PyObject *failure_note(PyObject *self, Op op) {
    NodeObject *node = as_node(self);
    Ref name = Ref::borrow(node->name);
    Ref label;
    if (name && PyUnicode_CheckExact(name.get())) {
        label = Ref::steal(PyUnicode_FromFormat("%R", name.get()));
    } else {
        label = Ref::steal(
            PyUnicode_FromFormat("<%s>", name ? Py_TYPE(name.get())->tp_name : "unnamed"));
    }
    if (!label) return nullptr;
    PyObject *component = node->component;
    Ref component_name;
    if (component != nullptr && PyModule_CheckExact(component)) {
        component_name = Ref::steal(PyModule_GetNameObject(component));
        if (!component_name) PyErr_Clear();  // ours: a module without a name
    }
    if (!component_name || !PyUnicode_CheckExact(component_name.get())) {
        const char *type_name = component == nullptr      ? "no component"
                                : PyType_Check(component) ? ((PyTypeObject *)component)->tp_name
                                                          : Py_TYPE(component)->tp_name;
        component_name = Ref::steal(PyUnicode_FromString(type_name));
        if (!component_name) return nullptr;
    }
    Ref run = Ref::borrow(node->run);
    if (run && run.get() != Py_None) {
        Ref round = Ref::steal(PyObject_GetAttr(run.get(), N.round));
        if (!round) return nullptr;
        if (PyLong_CheckExact(round.get())) {
            return PyUnicode_FromFormat("node %U (%U), %s, round %S", label.get(),
                                        component_name.get(), kOpNames[op], round.get());
        }
    }
    return PyUnicode_FromFormat("node %U (%U), %s", label.get(), component_name.get(),
                                kOpNames[op]);
}

// The failure path of every operation: the note, then the traceback entry.
// The exception is set aside while the note is made; a failure to make or
// add it (a name whose repr raises, say) loses only the note.
[[gnu::cold, gnu::noinline]] void failed(PyObject *self, Op op) {
    PyObject *exc = orvane::compat::take_exception();
    if (exc != nullptr) {
        Ref text = Ref::steal(failure_note(self, op));
        if (!text || orvane::compat::add_note(exc, text.get()) < 0) {
            PyErr_Clear();  // ours: raised while making or adding the note
        }
        orvane::compat::give_exception(exc);
    }
    add_traceback(op);
}

// The node's objects for `op`, read as `self.<attr>` reads them, into
// `held` (new references) and `args`: 0, or -1 with AttributeError set.
int read_args(PyObject *self, Op op, Ref *held, PyObject **args, Py_ssize_t *nargs) {
    PyObject *const step_names[] = {N.inputs, N.state, N.outputs};
    PyObject *const five_names[] = {N.runtime, N.cfg, N.inputs, N.state, N.outputs};
    PyObject *const *names = op == STEP ? step_names : five_names;
    *nargs = op == STEP ? 3 : 5;
    for (Py_ssize_t i = 0; i < *nargs; i++) {
        held[i] = Ref::steal(PyObject_GetAttr(self, names[i]));
        if (!held[i]) return -1;
        args[i] = held[i].get();
    }
    return 0;
}

// The long road: every object read as the Python method reads it,
// `self.component.<op>(self.runtime, self.cfg, ...)`, in that order.
PyObject *call_generic(PyObject *self, Op op) {
    Ref component = Ref::steal(PyObject_GetAttr(self, N.component));
    if (!component) return nullptr;
    Ref func = Ref::steal(PyObject_GetAttr(component.get(), N.op[op]));
    if (!func) return nullptr;
    component.clear();
    Ref held[5];
    PyObject *args[6];
    Py_ssize_t nargs;
    if (read_args(self, op, held, args + 1, &nargs) < 0) return nullptr;
    return PyObject_Vectorcall(func.get(), args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

// The node's own objects for `op`, borrowed from its fields: false when one
// is unset.
[[gnu::always_inline]] inline bool fields(NodeObject *node, Op op, PyObject **args) {
    if (op == STEP) {
        args[0] = node->inputs;
        args[1] = node->state;
        args[2] = node->outputs;
        return args[0] != nullptr && args[1] != nullptr && args[2] != nullptr;
    }
    args[0] = node->runtime;
    args[1] = node->cfg;
    args[2] = node->inputs;
    args[3] = node->state;
    args[4] = node->outputs;
    return args[0] != nullptr && args[1] != nullptr && args[2] != nullptr && args[3] != nullptr &&
           args[4] != nullptr;
}

// `func(*args)` with the node's objects read now, after the look-up (which
// may have run code), as Python evaluates the call.
[[gnu::always_inline]] inline PyObject *call_function(NodeObject *node, Op op, PyObject *func) {
    PyObject *args[6];
    Py_ssize_t nargs = op == STEP ? 3 : 5;
    const size_t nargsf = nargs | PY_VECTORCALL_ARGUMENTS_OFFSET;
    if (!fields(node, op, args + 1)) {
        Ref held[5];
        if (read_args((PyObject *)node, op, held, args + 1, &nargs) < 0) return nullptr;
        return PyObject_Vectorcall(func, args + 1, nargsf, nullptr);
    }
#if PY_VERSION_HEX >= 0x030B0000
    // A Python function takes references of its own to its arguments
    // before it allocates or runs anything (from 3.11; 3.10 makes the
    // frame first, and a collection there may run code): a rebinding of
    // the node's attributes during the call cannot free them. Any other
    // callable gets references held for it.
    if (PyFunction_Check(func)) return PyObject_Vectorcall(func, args + 1, nargsf, nullptr);
#endif
    Ref held[5];
    for (Py_ssize_t i = 0; i < nargs; i++) held[i] = Ref::borrow(args[i + 1]);
    return PyObject_Vectorcall(func, args + 1, nargsf, nullptr);
}

// Whether `component.<op>` on an instance of `type` is found by the
// generic look-up, as a plain function of the class or an attribute of the
// instance: a look-up that runs no code. The answer found once holds while
// the class keeps the version tag it had then (compat::class_tag: a tag names
// one state of one class), so the class is searched again only once it
// changed.
[[gnu::always_inline]] inline bool plain_method(NodeObject *node, Op op, PyTypeObject *type) {
    const unsigned int tag = orvane::compat::class_tag(type);
    if (tag != 0 && tag == node->plain_tag[op]) return true;
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject *class_attr = _PyType_Lookup(type, N.op[op]);  // borrowed; runs no code
    if (class_attr != nullptr && !PyFunction_Check(class_attr)) return false;
    // The look-up gave the class a tag, if it can have one.
    node->plain_tag[op] = orvane::compat::class_tag(type);
    return true;
}

// The component's function for `op`, called with the node's objects.
// `node` is an exact Node with its component set.
[[gnu::always_inline]] inline PyObject *call_exact(NodeObject *node, Op op) {
    PyObject *component = node->component;
    if (Py_IS_TYPE(component, &PyModule_Type)) {
        Ref func = Ref::steal(orvane::lookup::module_attr(component, N.op[op], node->slot[op]));
        if (!func) return nullptr;
        return call_function(node, op, func.get());
    }
    Ref held_component = Ref::borrow(component);
    if (!plain_method(node, op, Py_TYPE(component))) {
        // Its own attribute look-up, or a class attribute's __get__ (a
        // property, say), may run any code: the function is read first and
        // the node's objects after it, as Python evaluates the call.
        Ref func = Ref::steal(PyObject_GetAttr(component, N.op[op]));
        if (!func) return nullptr;
        held_component.clear();
        return call_function(node, op, func.get());
    }
    // component.<op>(...): the interpreter's method call, no bound method
    // made for a plain function of the component's class. The look-up
    // (the class's function, or an attribute of the instance) runs no
    // code, so the node's objects may be read before it; they are held for
    // the call.
    PyObject *args[7];
    if (!fields(node, op, args + 2)) {
        held_component.clear();
        return call_generic((PyObject *)node, op);
    }
    Py_ssize_t nargs = op == STEP ? 3 : 5;
    Ref held[5];
    for (Py_ssize_t i = 0; i < nargs; i++) held[i] = Ref::borrow(args[i + 2]);
    args[1] = component;
    return PyObject_VectorcallMethod(N.op[op], args + 1,
                                     (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// The operations in progress, on every thread: a count kept under the GIL.
// A free-threaded build has no such count, and checks at every call.
#ifndef Py_GIL_DISABLED
unsigned int operations_running = 0;
#endif

[[gnu::always_inline]] inline PyObject *operate(PyObject *self, Op op) {
    // A component may call its own node again: the recursion limit counts
    // Python frames (a raised one may exceed the C stack), this the bytes.
    // Only a call made while another operation is in progress goes deeper
    // through a node: the outermost one adds one frame to whatever called
    // it (the driver checks at its own entry), and the component's own calls
    // are checked where they re-enter.
#ifndef Py_GIL_DISABLED
    if (operations_running != 0 && orvane::detail::stack_nearly_full()) return nullptr;
    ++operations_running;
#else
    if (orvane::detail::stack_nearly_full()) return nullptr;
#endif
    NodeObject *node = as_node(self);
    PyObject *result;
    if (Py_IS_TYPE(self, &node_type) && node->component != nullptr) {
        result = call_exact(node, op);
    } else {
        result = call_generic(self, op);
    }
    if (op == RESET && result != nullptr) node->lifecycle = kReset;
    if (op == FINALIZE) node->lifecycle = kFinalized;
    // The check of the result may run code too (a value's __eq__).
    if (result != nullptr) result = signals(self, op, result);
#ifndef Py_GIL_DISABLED
    --operations_running;
#endif
    if (result == nullptr) failed(self, op);
    return result;
}

PyObject *node_reset(PyObject *self, PyObject *) { return operate(self, RESET); }
PyObject *node_step(PyObject *self, PyObject *) { return operate(self, STEP); }
PyObject *node_finalize(PyObject *self, PyObject *) { return operate(self, FINALIZE); }
const int kOpLines[OP_COUNT] = {__LINE__ - 3, __LINE__ - 2, __LINE__ - 1};

// ---------------------------------------------------------------------------
// Construction

// getattr(obj, name, None): only an AttributeError is taken as absence.
PyObject *get_optional(PyObject *obj, PyObject *name) {
    PyObject *value = PyObject_GetAttr(obj, name);
    if (value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return Py_NewRef(Py_None);
    }
    return value;
}

// The TypeError for an object that lacks callable operations, or 0.
int check_component(PyObject *component) {
    Ref missing = Ref::steal(PyList_New(0));
    if (!missing) return -1;
    for (int op = 0; op < OP_COUNT; op++) {
        Ref func = Ref::steal(get_optional(component, N.op[op]));
        if (!func) return -1;
        if (PyCallable_Check(func.get())) continue;
        Ref text = Ref::steal(PyObject_Repr(N.op[op]));
        if (!text || PyList_Append(missing.get(), text.get()) < 0) return -1;
    }
    if (PyList_GET_SIZE(missing.get()) == 0) return 0;
    Ref sep = Ref::steal(PyUnicode_FromString(", "));
    if (!sep) return -1;
    Ref joined = Ref::steal(PyUnicode_Join(sep.get(), missing.get()));
    if (!joined) return -1;
    Ref text = Ref::steal(
        PyUnicode_FromFormat("%R is no component: it has no callable %U", component, joined.get()));
    if (text) PyErr_SetObject(PyExc_TypeError, text.get());
    return -1;
}

// `getattr(component, "__name__", None) or type(component).__name__`
PyObject *default_name(PyObject *component) {
    Ref name = Ref::steal(get_optional(component, N.dunder_name));
    if (!name) return nullptr;
    int is_true = orvane::truth(name.get());
    if (is_true < 0) return nullptr;
    if (is_true) return name.release();
    return PyObject_GetAttr((PyObject *)Py_TYPE(component), N.dunder_name);
}

PyObject *name_for_message(PyObject *self) {
    Ref name = Ref::steal(get_optional(self, N.name));
    if (!name || name.get() != Py_None) return name.release();
    Ref component = Ref::steal(PyObject_GetAttr(self, N.component));
    if (!component) return nullptr;
    return default_name(component.get());
}

int node_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"component", "cfg",     "inputs", "outputs",
                                   "state",     "runtime", "name",   nullptr};
    PyObject *component, *cfg = Py_None, *inputs = Py_None, *outputs = Py_None;
    PyObject *state = Py_None, *runtime = Py_None, *name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOO:Node", (char **)kwlist, &component,
                                     &cfg, &inputs, &outputs, &state, &runtime, &name)) {
        return -1;
    }
    if (check_component(component) < 0) return -1;
    // The arguments are borrowed from the call; each default is new.
    Ref values[7];
    PyObject *given[7] = {component, cfg, inputs, outputs, state, runtime, nullptr};
    for (int i = 0; i < 6; i++) {
        if (given[i] == Py_None && i >= 1 && i <= 4) {
            values[i] = Ref::steal(PyDict_New());
            if (!values[i]) return -1;
        } else {
            values[i] = Ref::borrow(given[i]);
        }
    }
    PyObject *const names[7] = {N.component, N.cfg,     N.inputs, N.outputs,
                                N.state,     N.runtime, N.name};
    for (int i = 0; i < 7; i++) {
        if (i == 6) {
            values[6] = name == Py_None ? Ref::steal(default_name(component)) : Ref::borrow(name);
            if (!values[6]) return -1;
        }
        // As `self.<attr> = value`: a subclass's own attribute handling runs.
        if (PyObject_SetAttr(self, names[i], values[i].get()) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The object protocol

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    NodeObject *n = as_node(self);
    Py_VISIT(n->component);
    Py_VISIT(n->cfg);
    Py_VISIT(n->inputs);
    Py_VISIT(n->outputs);
    Py_VISIT(n->state);
    Py_VISIT(n->runtime);
    Py_VISIT(n->name);
    Py_VISIT(n->dict);
    Py_VISIT(n->sig_tuple);
    Py_VISIT(n->run);
    return 0;
}

int node_clear(PyObject *self) {
    NodeObject *n = as_node(self);
    for (AttrSlot &slot : n->slot) slot.forget();
    Py_CLEAR(n->component);
    Py_CLEAR(n->cfg);
    Py_CLEAR(n->inputs);
    Py_CLEAR(n->outputs);
    Py_CLEAR(n->state);
    Py_CLEAR(n->runtime);
    Py_CLEAR(n->name);
    Py_CLEAR(n->dict);
    Py_CLEAR(n->sig_tuple);
    Py_CLEAR(n->run);
    return 0;
}

void node_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // A long chain of nodes (one held by another's attribute) is freed
    // through the interpreter's trashcan, a bounded depth at a time, as a
    // chain of Python objects is, rather than by one deep native recursion.
    Py_TRASHCAN_BEGIN(self, node_dealloc)
    if (as_node(self)->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    node_clear(self);
    // A Python subclass's deallocator releases the instance's reference
    // to its type after this returns.
    type->tp_free(self);
    Py_TRASHCAN_END
}

PyObject *node_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    NodeObject *n = as_node(self);
    for (AttrSlot &slot : n->slot) slot = AttrSlot{};
    for (unsigned int &tag : n->plain_tag) tag = 0;
    return self;
}

PyObject *node_repr(PyObject *self) {
    Ref name = Ref::steal(PyObject_GetAttr(self, N.name));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<orvane.runtime.Node %R>", name.get());
}

// Adds to `state`, by name, the values of the slots that a subclass
// declares (`__slots__`): they live neither in the node's fields nor in its
// __dict__. An unset slot is left out, as the interpreter's own pickling
// leaves it out.
int add_slot_values(PyObject *self, PyObject *state) {
    if (Py_IS_TYPE(self, &node_type)) return 0;
    Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return -1;
    Ref listed = Ref::steal(
        PyObject_CallMethod(copyreg.get(), "_slotnames", "O", (PyObject *)Py_TYPE(self)));
    if (!listed) return -1;
    // A tuple of its own: reading a slot may run code that changes the list.
    Ref names = Ref::steal(PySequence_Tuple(listed.get()));
    if (!names) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); i++) {
        PyObject *name = PyTuple_GET_ITEM(names.get(), i);
        Ref value = Ref::steal(PyObject_GetAttr(self, name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();  // the slot is unset
            continue;
        }
        if (PyDict_SetItem(state, name, value.get()) < 0) return -1;
    }
    return 0;
}

// The node's attributes by name: its fields, the values of a subclass's
// slots and the entries of its __dict__ (a new dict).
PyObject *node_getstate(PyObject *self, PyObject *) {
    Ref state = Ref::steal(PyDict_New());
    if (!state) return nullptr;
    NodeObject *n = as_node(self);
    PyObject *NodeObject::*const fields[] = {
        &NodeObject::component, &NodeObject::cfg,     &NodeObject::inputs, &NodeObject::outputs,
        &NodeObject::state,     &NodeObject::runtime, &NodeObject::name};
    PyObject *const names[] = {N.component, N.cfg, N.inputs, N.outputs, N.state, N.runtime, N.name};
    for (int i = 0; i < 7; i++) {
        PyObject *value = n->*fields[i];
        if (value != nullptr && PyDict_SetItem(state.get(), names[i], value) < 0) return nullptr;
    }
    if (add_slot_values(self, state.get()) < 0) return nullptr;
    // A reference of its own: a key's __eq__, run by the merge, may rebind
    // the node's __dict__ and free the one being read.
    Ref dict = Ref::borrow(n->dict);
    if (dict && PyDict_Update(state.get(), dict.get()) < 0) return nullptr;
    return state.release();
}

// As object.__reduce_ex__ reduces an instance of a Python class: made by
// cls.__new__(cls), then given the state that self.__getstate__() returns
// (a subclass's own, if it has one), which __setstate__ takes back.
PyObject *node_reduce(PyObject *self, PyObject *) {
    Ref state = Ref::steal(PyObject_CallMethodNoArgs(self, N.getstate));
    if (!state) return nullptr;
    Ref cls_args = Ref::steal(PyTuple_Pack(1, (PyObject *)Py_TYPE(self)));
    if (!cls_args) return nullptr;
    return PyTuple_Pack(3, newobj, cls_args.get(), state.get());
}

PyObject *node_setstate(PyObject *self, PyObject *state) {
    if (!PyDict_Check(state)) {
        PyErr_Format(PyExc_TypeError, "Node state must be a dict, not %.200s",
                     Py_TYPE(state)->tp_name);
        return nullptr;
    }
    Ref items = Ref::steal(PyDict_Items(state));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        if (PyObject_SetAttr(self, PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)) < 0) {
            return nullptr;
        }
    }
    Py_RETURN_NONE;
}

#define NODE_OP_DOC(op, text) op "($self, /)\n--\n\n" text

PyMethodDef node_methods[] = {
    {"reset", node_reset, METH_NOARGS,
     NODE_OP_DOC("reset", "Reset the node: the component's reset with all five objects.")},
    {"step", node_step, METH_NOARGS,
     NODE_OP_DOC("step", "Step the node: the component's step with inputs, state and outputs.")},
    {"finalize", node_finalize, METH_NOARGS,
     NODE_OP_DOC("finalize", "Finalize the node: the component's finalize with all five objects.")},
    {"__reduce__", node_reduce, METH_NOARGS, "Helper for pickle."},
    {"__getstate__", node_getstate, METH_NOARGS,
     "The node's attributes by name, for pickle and copy."},
    {"__setstate__", node_setstate, METH_O, "Set the node's attributes from a pickled state."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef node_members[] = {
    {"component", T_OBJECT_EX, offsetof(NodeObject, component), 0,
     "The component whose functions the operations call."},
    {"cfg", T_OBJECT_EX, offsetof(NodeObject, cfg), 0, "The node's configuration mapping."},
    {"inputs", T_OBJECT_EX, offsetof(NodeObject, inputs), 0,
     "The mapping through which data reaches the node."},
    {"outputs", T_OBJECT_EX, offsetof(NodeObject, outputs), 0,
     "The mapping through which data leaves the node."},
    {"state", T_OBJECT_EX, offsetof(NodeObject, state), 0,
     "The mapping the component keeps from call to call."},
    {"runtime", T_OBJECT_EX, offsetof(NodeObject, runtime), 0,
     "Passed unchanged to the component's reset and finalize."},
    {"name", T_OBJECT_EX, offsetof(NodeObject, name), 0, "The node's name in error messages."},
    {"_run", T_OBJECT, offsetof(NodeObject, run), 0,
     "The run the node is in, whose round a failure's note names (None outside a run)."},
    {"_lifecycle", T_INT, offsetof(NodeObject, lifecycle), 0,
     "0, then 1 once a reset returned, 2 once finalize was called."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef node_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kNodeDoc[] =
    "Node(component, cfg=None, *, inputs=None, outputs=None, state=None, runtime=None, "
    "name=None)\n--\n\n"
    "A graph node whose operations call the functions of a component.\n\n"
    "``component`` is a module or object with callable ``reset``, ``step``\n"
    "and ``finalize`` attributes (looked up at every call). ``cfg`` is the\n"
    "node's configuration mapping; ``inputs`` and ``outputs`` are the\n"
    "mappings through which data reaches and leaves the node; ``state`` is\n"
    "the mapping that the component keeps from call to call, one for the\n"
    "node's whole life (resets included). Each defaults to a new empty\n"
    "dict. ``runtime`` is passed unchanged to the component's ``reset`` and\n"
    "``finalize`` (None unless given; for the length of a run,\n"
    "``orvane.runtime.run`` gives a node whose runtime is None one of its\n"
    "own). ``name`` labels the node in error messages (default: the\n"
    "component's name).\n\n"
    "``reset()``, ``step()`` and ``finalize()`` call the component's\n"
    "function with the node's objects and return its signals: a tuple,\n"
    "list, set or frozenset as it is, a single signal value as a\n"
    "one-element tuple, None as the empty tuple. Every value of a result\n"
    "must be a signal of ``orvane.signal`` as it stands at that moment (the\n"
    "value of one of its public names other than its collections and its\n"
    "type, or equal to one); any other value or result raises TypeError\n"
    "naming the node, the operation and the value. An exception from an\n"
    "operation is raised unchanged, with a note (PEP 678; ``__notes__`` on\n"
    "3.10) naming the node, its component, the operation and, in a run, the\n"
    "round: ``node 'double' (doubler), step, round 3``.\n\n"
    "Node may be subclassed; an operation that a subclass defines is the\n"
    "one the driver calls.";

PyTypeObject node_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);  // a static type, never deallocated
    t.tp_name = "orvane.runtime.Node";
    t.tp_basicsize = sizeof(NodeObject);
    t.tp_dealloc = node_dealloc;
    t.tp_repr = node_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = kNodeDoc;
    t.tp_traverse = node_traverse;
    t.tp_clear = node_clear;
    t.tp_weaklistoffset = offsetof(NodeObject, weakreflist);
    t.tp_methods = node_methods;
    t.tp_members = node_members;
    t.tp_getset = node_getset;
    t.tp_dictoffset = offsetof(NodeObject, dict);
    t.tp_init = node_init;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = node_new;
    t.tp_free = PyObject_GC_Del;
    return t;
}();

// ---------------------------------------------------------------------------
// The module

// The module's names, made all or none: a failure leaves N empty and holds
// nothing, so that the next import makes them afresh.
int make_names() {
    if (N.component != nullptr) return 0;  // made by an earlier, failed initialisation
    static_assert(OP_COUNT == 3, "one name per operation");
    Names n{};
    const orvane::InternedName names[] = {
        {&n.op[RESET], kOpNames[RESET]},
        {&n.op[STEP], kOpNames[STEP]},
        {&n.op[FINALIZE], kOpNames[FINALIZE]},
        {&n.component, "component"},
        {&n.cfg, "cfg"},
        {&n.inputs, "inputs"},
        {&n.outputs, "outputs"},
        {&n.state, "state"},
        {&n.runtime, "runtime"},
        {&n.name, "name"},
        {&n.round, "round"},
        {&n.dunder_name, "__name__"},
        {&n.getstate, "__getstate__"},
        {&n.signal, "signal"},
        {&n.dunder_dict, "__dict__"},
    };
    if (orvane::intern_all(names) < 0) return -1;
    N = n;
    return 0;
}

// The constants taken from other modules, once.
int make_constants() {
    if (newobj != nullptr) return 0;
    Ref signals = Ref::steal(PyImport_ImportModule("orvane.signal"));
    if (!signals) return -1;
    Ref exit_ok = Ref::steal(PyObject_GetAttrString(signals.get(), "exit_ok"));
    if (!exit_ok) return -1;
    Ref top = Ref::steal(PyImport_ImportModule("orvane"));
    if (!top) return -1;
    PyObject *top_dict = PyModule_GetDict(top.get());  // borrowed from the package
    if (top_dict == nullptr) return -1;
    Ref copyreg = Ref::steal(PyImport_ImportModule("copyreg"));
    if (!copyreg) return -1;
    Ref new_obj = Ref::steal(PyObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!new_obj) return -1;
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) return -1;
    Ref types = Ref::steal(PyTuple_Pack(4, (PyObject *)&PyTuple_Type, (PyObject *)&PyList_Type,
                                        (PyObject *)&PySet_Type, (PyObject *)&PyFrozenSet_Type));
    if (!types) return -1;
    signal_type = Py_NewRef((PyObject *)Py_TYPE(exit_ok.get()));
    collection_types = types.release();
    empty_tuple = empty.release();
    newobj = new_obj.release();
    package_dict = top_dict;
    package = top.release();
    return 0;
}

int init(PyObject *module) {
    if (PyModule_SetDocString(module, "\nThe native graph node type of orvane.runtime.\n\n") < 0) {
        return -1;
    }
    if (make_names() < 0 || make_constants() < 0) return -1;
    if (source_file == nullptr) {
        Ref file = Ref::steal(PyModule_GetFilenameObject(module));
        if (!file) {
            PyErr_Clear();  // ours: a module without a file names itself
            file = Ref::steal(PyUnicode_FromString("orvane/_node.cpp"));
            if (!file) return -1;
        }
        const char *utf8 = PyUnicode_AsUTF8(file.get());
        if (utf8 == nullptr) return -1;
        file.release();  // kept for the process's life, with its UTF-8 form
        source_file = utf8;
    }
    if (PyType_Ready(&node_type) < 0) return -1;
    return PyModule_AddObjectRef(module, "Node", (PyObject *)&node_type);
}

}  // namespace

ORVANE_MODULE(_node, init)
