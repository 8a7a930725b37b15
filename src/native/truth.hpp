// Python's truth test, as the modules' hot paths make it.
//
// Rules of this file: the argument is borrowed; the result is 1, 0, or -1
// with an exception set (whatever code `__bool__` or `__len__` ran).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvane {

// Python's truth test, with the common singletons answered inline.
inline int truth(PyObject *o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

}  // namespace orvane
