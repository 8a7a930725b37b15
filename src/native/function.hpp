// The Python-like function type: a native function that behaves like a
// function written in Python (signature, keyword binding and its errors,
// method binding, code object, traceback entries, pickling by reference).
//
// Rules of this file:
//   - a module declares each function it publishes as a FunctionDef (name,
//     docstring, first line, parameter names, body) and binds it with
//     add_function at initialisation;
//   - a body is called with exactly one borrowed argument per parameter, in
//     parameter order, the binding already checked; it returns a new
//     reference, or NULL with an exception set, and the call adds the
//     function's traceback entry;
//   - a Function's fields own their references (released by the type's
//     clear and dealloc); `globals` and `builtins` are NULL once the
//     collector has cleared the function, and a body is never run then;
//   - the type and its slot tables live in function.cpp, compiled into each
//     module on its own: two modules' functions are of two distinct types,
//     alike in every behaviour.
#pragma once

#include "compat.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvane {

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

// The function type of this module (ready once add_function has run).
extern PyTypeObject function_type;

// Adds this function's entry to the traceback of the exception being raised,
// as the interpreter does for a Python frame the exception passes through.
// Inline, as the driver's direct call of a predicate's body inlines it.
inline void add_traceback(Function *f) {
    // Made UTF-8 when the function was created, so this cannot fail.
    const char *filename = PyUnicode_AsUTF8(f->filename);
    if (filename == nullptr) return;
    compat::add_traceback_entry(f->def->name, filename, f->def->firstlineno);
}

}  // namespace detail

// Creates the function described by `def` (which must outlive the module)
// and binds it in the module's namespace under its name: 0, or -1 with an
// exception set.
int add_function(PyObject *module, const FunctionDef *def);

}  // namespace orvane
