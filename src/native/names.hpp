// Interned names and the read of a global, as a Python function reads one.
//
// Rules of this file:
//   - a module's interned names are made once per process, from one table
//     of {slot, text} pairs; they are made all or none: intern_all leaves
//     every slot empty when one text fails, and release_all undoes a table
//     when a later step of the module's set-up fails, so that a later
//     import starts again from nothing and nothing is left held;
//   - a PyObject* result is a new reference, or NULL with an exception set;
//     PyObject* arguments are borrowed, as in the C API.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace orvane {

// An interned str (a new reference), made from UTF-8 text.
inline PyObject *intern(const char *s) { return PyUnicode_InternFromString(s); }

// One entry of a module's table of interned names: where the name goes,
// and its text.
struct InternedName {
    PyObject **slot;
    const char *text;
};

// Empties every slot of the table, dropping the reference each holds.
inline void release_all(std::span<const InternedName> names) {
    for (const InternedName &n : names) Py_CLEAR(*n.slot);
}

// Interns each text into its slot, in order: 0 when all are made; -1 with
// the exception set when one fails, every slot of the table then empty.
inline int intern_all(std::span<const InternedName> names) {
    for (const InternedName &n : names) {
        *n.slot = intern(n.text);
        if (*n.slot == nullptr) {
            release_all(names);
            return -1;
        }
    }
    return 0;
}

// A one-element tuple of `item` (a new reference), or NULL with an
// exception set (also when `item` is NULL, which a failed step before may
// have left).
inline PyObject *tuple_of(PyObject *item) {
    if (item == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "tuple_of: no item");
        return nullptr;
    }
    return PyTuple_Pack(1, item);
}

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

// Reads a global as a Python function does: the module's namespace, then
// the builtins; NameError when neither has it. Returns a new reference.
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

}  // namespace orvane
