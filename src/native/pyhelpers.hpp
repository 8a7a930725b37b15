// Shared helpers for orvane's native modules.
//
// Compiled into each module on its own (every symbol here has internal
// linkage or hidden visibility), so the modules share source, not objects:
//   - Ref: an owned reference, released on every path by construction;
//   - Function: a function object that behaves like a Python function
//     (signature, keyword binding and its errors, method binding, code
//     object, traceback entries, pickling by reference);
//   - module creation that runs a module's initialisation once per process.
//
// The code never throws: the modules are built without C++ exceptions, and
// every failure is a Python exception set in the interpreter and reported by
// a NULL or -1 return, as in CPython itself.
#pragma once

#include "refs.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>
#include <pthread.h>

// glibc 2.32 and 2.34 moved the stack guard's two thread look-ups into the C
// library under new symbol versions; binding the versions they have had
// since the first x86_64 glibc keeps the modules loadable on every glibc
// that the wheels' manylinux tag admits (there they live in libpthread,
// which the build names as a dependency).
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#if PY_VERSION_HEX >= 0x030D0000
#include <frameobject.h>
#endif

namespace orvane {

// ---------------------------------------------------------------------------
// Where the C API differs between the interpreter versions we build for.
namespace compat {

// Adds a traceback entry for a native frame to the exception being raised.
inline void add_traceback_entry(const char *funcname, const char *filename, int lineno) {
#if PY_VERSION_HEX < 0x030D0000
    _PyTraceback_Add(funcname, filename, lineno);
#else
    // The exception is set aside while the frame is made, so a failure
    // there loses only the entry, never the exception.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *globals = PyDict_New();
    PyCodeObject *code = PyCode_NewEmpty(filename, funcname, lineno);
    PyFrameObject *frame = nullptr;
    if (globals != nullptr && code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
    Py_XDECREF(globals);
#endif
}

// Dict stamps. A stamp of a dict that has been prepared with watch_dict
// changes with every change of that dict, and a stamp read after a change
// has finished differs from every stamp read before it began. A result read
// from prepared dicts is therefore valid exactly while their stamps are
// unchanged, and each dict it came from still holds what was read from it.
//
// Up to 3.13 the stamp is the dict's own version tag: the interpreter gives
// each dict a fresh one from a process-wide counter when it is made and after
// every write, so nothing needs preparing. From 3.14 there is no version tag;
// the stamp is an epoch that a dictionary watcher bumps. A watcher runs
// before the change it reports, so a read made by another watcher's callback
// that runs after ours on the same change would see the old contents under
// the new epoch: ours takes the highest free watcher id (callbacks run in id
// order, so any watcher added later runs before ours), and a dict that a
// watcher with a higher id also watches is never trusted (dict_trusted).
// When no watcher id is free, that is remembered: nothing is prepared and no
// stamp is trusted, so results are read afresh every time.
#if PY_VERSION_HEX < 0x030E0000
inline int watch_dict(PyObject *) { return 0; }
inline bool dict_trusted(PyObject *) { return true; }
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
inline uint64_t dict_stamp(PyObject *dict) { return ((PyDictObject *)dict)->ma_version_tag; }
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#else
inline constexpr int kDictWatchers = 8;  // the interpreter's number of watcher ids
inline uint64_t dict_epoch = 1;
enum : int { kWatcherUnset = -1, kWatcherUnavailable = -2 };
inline int dict_watcher = kWatcherUnset;
inline int on_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++dict_epoch;
    return 0;
}
// Registers the watcher once, under the highest id free now; a failure is
// remembered, so that it costs nothing at later reads.
inline void register_dict_watcher() {
    // Only our own errors are set and cleared here.
    PyObject *pending = PyErr_GetRaisedException();
    int ids[kDictWatchers];
    int n = 0;
    while (n < kDictWatchers) {
        int id = PyDict_AddWatcher(on_dict_event);
        if (id < 0) {
            PyErr_Clear();
            break;
        }
        ids[n++] = id;
    }
    int best = kWatcherUnavailable;
    for (int i = 0; i < n; i++) {
        if (ids[i] > best) best = ids[i];
    }
    for (int i = 0; i < n; i++) {
        if (ids[i] != best && PyDict_ClearWatcher(ids[i]) < 0) PyErr_Clear();
    }
    dict_watcher = best;
    PyErr_SetRaisedException(pending);
}
inline int watch_dict(PyObject *dict) {
    if (dict_watcher == kWatcherUnset) register_dict_watcher();
    if (dict_watcher < 0) return -1;
    if (PyDict_Watch(dict_watcher, dict) < 0) {
        PyErr_Clear();  // our own: the dict is simply not prepared
        return -1;
    }
    return 0;
}
// Whether no watcher that runs after ours on a change of `dict` watches it.
inline bool dict_trusted(PyObject *dict) {
    uint64_t bits = ((PyDictObject *)dict)->_ma_watcher_tag & ((1u << kDictWatchers) - 1);
    return (bits >> (dict_watcher + 1)) == 0;
}
inline uint64_t dict_stamp(PyObject *) { return dict_epoch; }
#endif

}  // namespace compat

// Python's truth test, with the common singletons answered inline.
inline int truth(PyObject *o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

// Whether instances of `type` compare equal only when identical: the type
// keeps object's own rich comparison (no __eq__ anywhere in its MRO).
inline bool identity_equality(PyTypeObject *type) {
    return type->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// `x in container`, decided exactly as the interpreter decides it. For an
// exact tuple or list the elements are compared in order, each by identity
// and then by ==; where both types keep identity equality, == cannot hold
// for distinct objects, so the comparison is skipped. Any other container
// goes through its own membership test.
[[gnu::always_inline]] inline int contains(PyObject *container, PyObject *x) {
    bool is_tuple = PyTuple_CheckExact(container);
    if (!is_tuple && !PyList_CheckExact(container)) return PySequence_Contains(container, x);
    bool x_plain = identity_equality(Py_TYPE(x));
    PyTypeObject *plain_type = nullptr;  // the last item type seen to be plain
    // A list is re-measured at every element, since == may change it.
    for (Py_ssize_t i = 0; i < Py_SIZE(container); i++) {
        PyObject *item = is_tuple ? PyTuple_GET_ITEM(container, i) : PyList_GET_ITEM(container, i);
        if (item == x) return 1;
        if (x_plain) {
            // No code runs between two items here, so a type seen to be
            // plain stays plain until a comparison is made.
            if (Py_TYPE(item) == plain_type) continue;
            if (identity_equality(Py_TYPE(item))) {
                plain_type = Py_TYPE(item);
                continue;
            }
        }
        Py_INCREF(item);
        int eq = PyObject_RichCompareBool(item, x, Py_EQ);
        Py_DECREF(item);
        if (eq != 0) return eq;
        // The comparison may have run code that gave a type an __eq__, the
        // searched value's own included: judge both afresh.
        x_plain = identity_equality(Py_TYPE(x));
        plain_type = nullptr;
    }
    return 0;
}

// An interned str made once and kept for the process's life (the modules
// are initialised once per process, so their constants live as long).
inline PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

// Interns each text into its slot, in order, stopping at the first failure
// (-1, with its exception set; the slots made so far stay made).
struct InternedName {
    PyObject **slot;
    const char *text;
};
inline int intern_all(std::initializer_list<InternedName> names) {
    for (const InternedName &n : names) {
        *n.slot = intern(n.text);
        if (*n.slot == nullptr) return -1;
    }
    return 0;
}

// A one-element tuple of `item`, or NULL with an exception set (also when
// `item` is NULL, which a failed step before may have left).
inline PyObject *tuple_of(PyObject *item) {
    if (item == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "tuple_of: no item");
        return nullptr;
    }
    return PyTuple_Pack(1, item);
}

// ---------------------------------------------------------------------------
// Global names

// Reads a global as a Python function does: the module's namespace, then
// the builtins; NameError when neither has it. Returns a new reference.
// Raises the NameError of a global read that found nothing.
inline void name_error(PyObject *name) {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // Keep the name on the exception as the interpreter does.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && PyObject_SetAttrString(value, "name", name) < 0) {
        PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
}

inline PyObject *load_global(PyObject *globals, PyObject *builtins, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(globals, name);
    if (v == nullptr && !PyErr_Occurred()) {
        v = PyDict_GetItemWithError(builtins, name);
        if (v == nullptr && !PyErr_Occurred()) {
            name_error(name);
            return nullptr;
        }
    }
    Py_XINCREF(v);
    return v;
}

// ---------------------------------------------------------------------------
// Python-like function objects

struct Function;
// The native body of a function: `args` holds exactly as many borrowed
// arguments as the function has parameters, in parameter order.
using FunctionBody = PyObject *(*)(Function *self, PyObject *const *args);

// What a module declares for each function it publishes.
struct FunctionDef {
    const char *name;
    const char *doc;
    int firstlineno;
    const char *const *params;  // parameter names, `nparams` of them
    Py_ssize_t nparams;
    FunctionBody body;
};

inline constexpr Py_ssize_t kMaxParams = 8;

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef *def;
    PyObject *name;         // __name__ (str)
    PyObject *qualname;     // __qualname__ (str)
    PyObject *module;       // __module__
    PyObject *doc;          // __doc__
    PyObject *dict;         // __dict__, made on first use
    PyObject *globals;      // __globals__: the module's namespace
    PyObject *builtins;     // __builtins__: the builtins of the namespace
    PyObject *code;         // __code__
    PyObject *params;       // the parameter names, a tuple of str
    PyObject *filename;     // the code object's file name (str)
    PyObject *annotations;  // __annotations__, made on first use
    PyObject *weakreflist;
};

namespace detail {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the list of missing names in
// the interpreter's wording.
inline PyObject *format_names(PyObject *names) {
    Py_ssize_t n = PyList_GET_SIZE(names);
    if (n == 1) return Py_NewRef(PyList_GET_ITEM(names, 0));
    if (n == 2) {
        return PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0),
                                    PyList_GET_ITEM(names, 1));
    }
    Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, n - 2),
                                               PyList_GET_ITEM(names, n - 1)));
    if (!tail) return nullptr;
    Ref head_names = Ref::steal(PyList_GetSlice(names, 0, n - 2));
    if (!head_names) return nullptr;
    Ref comma = Ref::steal(PyUnicode_FromString(", "));
    if (!comma) return nullptr;
    Ref head = Ref::steal(PyUnicode_Join(comma.get(), head_names.get()));
    if (!head) return nullptr;
    return PyUnicode_Concat(head.get(), tail.get());
}

inline void missing_arguments(Function *f, PyObject *const *slots) {
    PyObject *varnames = f->params;
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return;
    for (Py_ssize_t i = 0; i < f->def->nparams; i++) {
        if (slots[i] != nullptr) continue;
        Ref r = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(varnames, i)));
        if (!r || PyList_Append(names.get(), r.get()) < 0) return;
    }
    Py_ssize_t n = PyList_GET_SIZE(names.get());
    Ref text = Ref::steal(format_names(names.get()));
    if (!text) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, n, n == 1 ? "" : "s", text.get());
}

// Binds positional and keyword arguments to the parameters, with the checks
// in the order the interpreter makes them: keywords first (each one a str,
// naming a parameter, not yet bound), then surplus positionals, then missing
// ones. Fills `slots` with borrowed references; returns -1 with TypeError set.
inline int bind_arguments(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          PyObject **slots) {
    const Py_ssize_t n = f->def->nparams;
    PyObject *varnames = f->params;
    for (Py_ssize_t i = 0; i < n; i++) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return -1;
        }
        Py_ssize_t j = 0;
        for (; j < n; j++) {
            if (PyTuple_GET_ITEM(varnames, j) == keyword) break;
        }
        if (j == n) {
            for (j = 0; j < n; j++) {
                int eq = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(varnames, j), Py_EQ);
                if (eq < 0) return -1;
                if (eq > 0) break;
            }
        }
        if (j == n) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         f->qualname, keyword);
            return -1;
        }
        if (slots[j] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                         keyword);
            return -1;
        }
        slots[j] = args[nargs + k];
    }
    if (nargs > n) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd were given",
                     f->qualname, n, n == 1 ? "" : "s", nargs);
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        if (slots[i] == nullptr) {
            missing_arguments(f, slots);
            return -1;
        }
    }
    return 0;
}

// The C stack of the calling thread, measured once per thread: a native
// function refuses to go deeper when less than a safety margin is left, so
// deep re-entry ends in RecursionError whatever the recursion limit allows.
struct StackBounds {
    uintptr_t low = 0;     // the lowest usable address
    uintptr_t high = 0;    // one past the highest
    uintptr_t margin = 0;  // what must be left below the caller's frame
    bool measured = false;
};
inline thread_local StackBounds stack_bounds;

[[gnu::noinline, gnu::cold]] inline void measure_stack(StackBounds &b) {
    b.measured = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
        b.low = (uintptr_t)addr;
        b.high = b.low + size;
        // An eighth of the stack, between 32 KiB and 256 KiB: room for the
        // frames between two checks and for raising the error itself.
        uintptr_t margin = size / 8;
        if (margin < (32u << 10)) margin = 32u << 10;
        if (margin > (256u << 10)) margin = 256u << 10;
        b.margin = margin;
    }
    pthread_attr_destroy(&attr);
}

// The calling thread's stack bounds, measured on first use. A caller that
// checks many times within one call on one thread may take them once.
[[gnu::always_inline]] inline StackBounds &this_thread_stack() {
    StackBounds &b = stack_bounds;
    if (!b.measured) measure_stack(b);
    return b;
}

// 1 with RecursionError set when the C stack that `b` bounds (the calling
// thread's) is nearly used up, else 0. A frame outside it (one that runs on
// a stack of its own making) is not judged.
[[gnu::always_inline]] inline int stack_nearly_full(const StackBounds &b) {
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    if (here >= b.low + b.margin || here < b.low || b.high == 0) return 0;
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded: the C stack is nearly used up");
    return 1;
}

// 1 with RecursionError set when the calling thread's C stack is nearly
// used up, else 0.
[[gnu::always_inline]] inline int stack_nearly_full() {
    return stack_nearly_full(this_thread_stack());
}

// Adds this function's entry to the traceback of the exception being raised,
// as the interpreter does for a Python frame the exception passes through.
inline void add_traceback(Function *f) {
    // Made UTF-8 when the function was created, so this cannot fail.
    const char *filename = PyUnicode_AsUTF8(f->filename);
    if (filename == nullptr) return;
    compat::add_traceback_entry(f->def->name, filename, f->def->firstlineno);
}

inline PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                     PyObject *kwnames) {
    Function *f = (Function *)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *const *bound = args;
    PyObject *slots[kMaxParams];
    if (nargs != f->def->nparams || (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0)) {
        if (bind_arguments(f, args, nargs, kwnames, slots) < 0) return nullptr;
        bound = slots;
    }
    // A function whose references the garbage collector cleared (to break a
    // cycle) has no namespace left to run in.
    if (f->globals == nullptr) {
        PyErr_Format(PyExc_SystemError, "%U() called after its function object was cleared",
                     f->qualname);
        return nullptr;
    }
    // A node may call back into the driver: keep native recursion bounded
    // like Python recursion, and by the C stack that is really left.
    if (stack_nearly_full()) return nullptr;
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = f->def->body(f, bound);
    Py_LeaveRecursiveCall();
    if (result == nullptr) add_traceback(f);
    return result;
}

inline int function_traverse(PyObject *self, visitproc visit, void *arg) {
    Function *f = (Function *)self;
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->builtins);
    Py_VISIT(f->code);
    Py_VISIT(f->params);
    Py_VISIT(f->filename);
    Py_VISIT(f->annotations);
    return 0;
}

// Breaks reference cycles: drops every reference that may lead back to the
// function. The names, the parameter tuple, the file name and the code object
// stay until the function is freed, since repr, the binding errors and the
// traceback entry use them, and none of them can hold the function (a str
// subclass given as __name__ breaks its own cycles).
inline int function_clear(PyObject *self) {
    Function *f = (Function *)self;
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->annotations);
    return 0;
}

inline void function_dealloc(PyObject *self) {
    Function *f = (Function *)self;
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->params);
    Py_CLEAR(f->filename);
    PyObject_GC_Del(self);
}

inline PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", ((Function *)self)->qualname, self);
}

// Reached through an instance, the function binds as a method; through the
// class, it is the function itself.
inline PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((Function *)self)->name); }
inline PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(((Function *)self)->qualname);
}

inline int set_str_field(PyObject **field, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}

inline int set_name(PyObject *self, PyObject *value, void *) {
    return set_str_field(&((Function *)self)->name, value, "__name__");
}
inline int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str_field(&((Function *)self)->qualname, value, "__qualname__");
}

inline PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

inline PyObject *get_annotations(PyObject *self, void *) {
    Function *f = (Function *)self;
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

inline int set_annotations(PyObject *self, PyObject *value, void *) {
    Function *f = (Function *)self;
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

// pickle saves a function by reference: a str from __reduce__ names the
// global that `__module__` holds it under.
inline PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(((Function *)self)->qualname);
}

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(Function, builtins), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyTypeObject function_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);  // a static type, never deallocated
    t.tp_name = "orvane.function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_doc = "A function of one of orvane's native modules.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(Function, weakreflist);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(Function, dict);
    return t;
}();

// The code object of `def name(params): pass` compiled with its `def` on
// line `firstlineno` of `filename`: a real code object of this interpreter,
// whatever its version, reporting the parameters, file and first line.
inline PyObject *make_code(const FunctionDef *def, PyObject *filename) {
    Ref newline = Ref::steal(PyUnicode_FromString("\n"));
    if (!newline) return nullptr;
    Ref breaks = Ref::steal(PySequence_Repeat(newline.get(), def->firstlineno - 1));
    if (!breaks) return nullptr;
    Ref params = Ref::steal(PyUnicode_FromString(""));
    for (Py_ssize_t i = 0; params && i < def->nparams; i++) {
        params =
            Ref::steal(PyUnicode_FromFormat("%U%s%s", params.get(), i ? ", " : "", def->params[i]));
    }
    if (!params) return nullptr;
    Ref text = Ref::steal(
        PyUnicode_FromFormat("%Udef %s(%U):\n    pass\n", breaks.get(), def->name, params.get()));
    if (!text) return nullptr;
    const char *utf8 = PyUnicode_AsUTF8(text.get());
    if (utf8 == nullptr) return nullptr;
    Ref module_code =
        Ref::steal(Py_CompileStringObject(utf8, filename, Py_file_input, nullptr, -1));
    if (!module_code) return nullptr;
    Ref consts = Ref::steal(PyObject_GetAttrString(module_code.get(), "co_consts"));
    if (!consts) return nullptr;
    for (Py_ssize_t i = 0; PyTuple_Check(consts.get()) && i < PyTuple_GET_SIZE(consts.get()); i++) {
        PyObject *c = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(c)) return Py_NewRef(c);
    }
    PyErr_SetString(PyExc_SystemError, "no code object compiled for a native function");
    return nullptr;
}

}  // namespace detail

// Creates the function described by `def` for the module whose namespace is
// `globals`, and binds it there under its name.
inline int add_function(PyObject *module, const FunctionDef *def) {
    // The call binds the arguments into an array of kMaxParams slots.
    if (def->nparams < 0 || def->nparams > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s() declares %zd parameters; at most %zd are supported",
                     def->name, def->nparams, kMaxParams);
        return -1;
    }
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return -1;
    PyObject *filename = PyDict_GetItemString(globals, "__file__");  // borrowed
    if (filename == nullptr || !PyUnicode_Check(filename)) {
        filename = PyModule_GetNameObject(module);
    } else {
        Py_INCREF(filename);
    }
    Ref file = Ref::steal(filename);
    if (!file || PyUnicode_AsUTF8(file.get()) == nullptr) return -1;
    PyObject *builtins = PyDict_GetItemString(globals, "__builtins__");  // borrowed
    if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (builtins == nullptr || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    Ref doc = Ref::steal(PyUnicode_FromString(def->doc));
    Ref name = Ref::steal(intern(def->name));
    if (!module_name || !doc || !name) return -1;
    Ref code = Ref::steal(detail::make_code(def, file.get()));
    if (!code) return -1;
    Ref params = Ref::steal(PyTuple_New(def->nparams));
    if (!params) return -1;
    for (Py_ssize_t i = 0; i < def->nparams; i++) {
        PyObject *p = intern(def->params[i]);
        if (p == nullptr) return -1;
        PyTuple_SET_ITEM(params.get(), i, p);
    }

    Function *f = PyObject_GC_New(Function, &detail::function_type);
    if (f == nullptr) return -1;
    f->vectorcall = detail::function_vectorcall;
    f->def = def;
    f->name = Py_NewRef(name.get());
    f->qualname = Py_NewRef(name.get());
    f->module = module_name.release();
    f->doc = doc.release();
    f->dict = nullptr;
    f->globals = Py_NewRef(globals);
    f->builtins = Py_NewRef(builtins);
    f->code = code.release();
    f->params = params.release();
    f->filename = file.release();
    f->annotations = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track((PyObject *)f);
    Ref func = Ref::steal((PyObject *)f);
    return PyDict_SetItem(globals, name.get(), func.get());
}

// Imports `name` (absolute, no from-list, so "a.b" yields the package "a")
// and binds the result in the module's namespace as `bind_as`. A failure
// gets a `<module>` traceback entry at `lineno`, where the module's Python
// form has the import statement.
inline int import_into(PyObject *module, const char *name, const char *bind_as, int lineno) {
    PyObject *globals = PyModule_GetDict(module);
    Ref modname = Ref::steal(PyUnicode_FromString(name));
    if (!modname) return -1;
    Ref imported =
        Ref::steal(PyImport_ImportModuleLevelObject(modname.get(), globals, nullptr, nullptr, 0));
    if (!imported) {
        // The import's exception is set aside while the file name is read,
        // so that it is the one that propagates, entry or not.
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject *file = PyDict_GetItemString(globals, "__file__");
        const char *filename =
            file != nullptr && PyUnicode_Check(file) ? PyUnicode_AsUTF8(file) : nullptr;
        PyErr_Clear();
        PyErr_Restore(type, value, tb);
        if (filename != nullptr) compat::add_traceback_entry("<module>", filename, lineno);
        return -1;
    }
    return PyDict_SetItemString(globals, bind_as, imported.get());
}

// ---------------------------------------------------------------------------
// Once-per-process module creation

// A module's initialisation runs once per process: a later import (after the
// entry was removed from sys.modules) is handed the module built the first
// time, its namespace untouched, and an import from another interpreter is
// refused, as is an import in a later life of the interpreter (after
// Py_Finalize and a new Py_Initialize), whose finalisation emptied the
// namespace. The module's PyModuleDef keeps m_doc and m_methods empty, since
// the loader would re-apply them to the cached module; the init function
// binds everything itself. A failed initialisation leaves nothing cached, so
// the next import starts again from the first step.
class OnceModule {
public:
    using Init = int (*)(PyObject *module);
    using AtExit = void (*)();
    // `at_exit` must call this object's interpreter_finalized().
    constexpr OnceModule(Init init, AtExit at_exit) : init_(init), at_exit_(at_exit) {}

    // Called once the interpreter is finalized (registered with Py_AtExit):
    // the module and everything it holds went with it.
    void interpreter_finalized() { finalized_ = true; }

    PyObject *create(PyObject *spec) {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) return nullptr;
        // The process is claimed for this interpreter before anything else
        // is done: a second interpreter that comes in while the first one's
        // initialisation has let go of the interpreter lock (in an import, a
        // collection, a destructor) finds the claim and is refused.
        int64_t owner = kNoOwner;
        if (!owner_.compare_exchange_strong(owner, id) && owner != id) {
            PyErr_SetString(PyExc_ImportError,
                            "Interpreter change detected - this module can only be loaded "
                            "into one interpreter per process.");
            return nullptr;
        }
        if (module_ == nullptr) {
            PyObject *module = new_module(spec);
            if (module == nullptr) owner_ = kNoOwner;
            return module;
        }
        int alive = finalized_ ? 0 : alive_here();
        if (alive <= 0) {
            if (alive == 0) {
                PyErr_SetString(PyExc_ImportError,
                                "Interpreter restart detected - this module can only be loaded "
                                "into the first interpreter initialised in a process.");
            }
            return nullptr;
        }
        // The loader sets a new __spec__ on the module it is handed before
        // running its exec: note the one bound now, for exec to put back.
        PyObject *current = PyDict_GetItemString(PyModule_GetDict(module_), "__spec__");
        Py_XINCREF(current);
        Py_XSETREF(spec_, current);
        restore_spec_ = true;
        // The loader resets the module's state pointer on a module that
        // create hands back and allocates a fresh (empty) state for it;
        // free the current one so that re-imports do not leak it.
        PyMem_Free(PyModule_GetState(module_));
        return Py_NewRef(module_);
    }

    int exec(PyObject *module) {
        if (module == module_) return restore_spec();
        // As for a module written in Python, the namespace holds the builtins.
        PyObject *globals = PyModule_GetDict(module);
        if (PyDict_GetItemString(globals, "__builtins__") == nullptr &&
            PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
            return fail();
        }
        if (init_(module) < 0) return fail();
        if (mark_alive_here() < 0) return fail();
        // Where no exit function can be added, the mark in the interpreter's
        // dict alone tells a later life.
        if (!at_exit_registered_) at_exit_registered_ = Py_AtExit(at_exit_) == 0;
        module_ = Py_NewRef(module);
        return 0;
    }

private:
    static constexpr int64_t kNoOwner = -1;

    PyObject *new_module(PyObject *spec) {
        if (PyType_Ready(&detail::function_type) < 0) return nullptr;
        Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
        if (!name) return nullptr;
        return PyModule_NewObject(name.get());
    }

    // A failed initialisation gives the process back.
    int fail() {
        if (module_ == nullptr) owner_ = kNoOwner;
        return -1;
    }

    int restore_spec() {
        if (!restore_spec_) return 0;
        restore_spec_ = false;
        Ref spec = Ref::steal(spec_);
        spec_ = nullptr;
        PyObject *globals = PyModule_GetDict(module_);
        if (spec) return PyDict_SetItemString(globals, "__spec__", spec.get());
        // It had been deleted: delete the loader's again.
        if (PyDict_GetItemString(globals, "__spec__") == nullptr) return 0;
        return PyDict_DelItemString(globals, "__spec__");
    }

    // The interpreter's own dict records the life of the interpreter in
    // which the module was built, under a key naming this module (where the
    // interpreter clears its dict at finalisation; the exit function covers
    // the others).
    PyObject *life_key() { return PyLong_FromVoidPtr(this); }
    static PyObject *interpreter_dict() {
        PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (dict == nullptr && !PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "the interpreter keeps no per-interpreter data");
        }
        return dict;
    }
    int mark_alive_here() {
        PyObject *dict = interpreter_dict();
        if (dict == nullptr) return -1;
        Ref key = Ref::steal(life_key());
        if (!key) return -1;
        return PyDict_SetItem(dict, key.get(), Py_True);
    }
    // 1 when the module was built in this life of the interpreter, 0 when in
    // an earlier one, -1 with an exception set.
    int alive_here() {
        PyObject *dict = interpreter_dict();
        if (dict == nullptr) return -1;
        Ref key = Ref::steal(life_key());
        if (!key) return -1;
        PyObject *mark = PyDict_GetItemWithError(dict, key.get());
        if (mark == nullptr) return PyErr_Occurred() ? -1 : 0;
        return 1;
    }

    // Plain pointers, never released by a destructor: the module and what
    // it holds may outlive the interpreter only as leaked references.
    Init init_;
    AtExit at_exit_;
    bool at_exit_registered_ = false;
    bool finalized_ = false;
    PyObject *module_ = nullptr;            // kept for the process's life
    std::atomic<int64_t> owner_{kNoOwner};  // the interpreter that claimed the process
    PyObject *spec_ = nullptr;              // the __spec__ to put back after a re-import
    bool restore_spec_ = false;
};

}  // namespace orvane

// What the modules declare to the import system. They may be imported into
// a sub-interpreter that shares the main interpreter's lock (the first
// interpreter to import a module keeps it; OnceModule refuses the others),
// but not into one with a lock of its own: their caches are process-wide
// state. A free-threaded interpreter keeps its lock enabled for them.
#if PY_VERSION_HEX >= 0x030C0000
#define ORVANE_MULTIPLE_INTERPRETERS_SLOT                                                          \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#else
#define ORVANE_MULTIPLE_INTERPRETERS_SLOT
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define ORVANE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define ORVANE_GIL_SLOT
#endif

// Defines the module's PyModuleDef and its PyInit_<name> entry point, with
// creation and execution going through one OnceModule.
// clang-format off: one slot macro a line, each of them possibly empty.
#define ORVANE_MODULE(modname, init_function)                                                 \
    static void orvane_at_exit_##modname();                                                   \
    static orvane::OnceModule orvane_once_##modname{init_function, orvane_at_exit_##modname}; \
    static void orvane_at_exit_##modname() { orvane_once_##modname.interpreter_finalized(); } \
    static PyObject *orvane_create_##modname(PyObject *spec, PyModuleDef *) {                 \
        return orvane_once_##modname.create(spec);                                            \
    }                                                                                         \
    static int orvane_exec_##modname(PyObject *module) {                                      \
        return orvane_once_##modname.exec(module);                                            \
    }                                                                                         \
    static PyModuleDef_Slot orvane_slots_##modname[] = {                                      \
        {Py_mod_create, (void *)orvane_create_##modname},                                     \
        {Py_mod_exec, (void *)orvane_exec_##modname},                                         \
        ORVANE_MULTIPLE_INTERPRETERS_SLOT                                                     \
        ORVANE_GIL_SLOT                                                                       \
        {0, nullptr},                                                                         \
    };                                                                                        \
    static PyModuleDef orvane_def_##modname = {                                               \
        PyModuleDef_HEAD_INIT, #modname, nullptr, 0, nullptr, orvane_slots_##modname,        \
        nullptr, nullptr, nullptr,                                                            \
    };                                                                                        \
    PyMODINIT_FUNC PyInit_##modname(void) { return PyModuleDef_Init(&orvane_def_##modname); }
// clang-format on
