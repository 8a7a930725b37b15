// The driver's membership rules: `x in container` for the signal tuples
// and lists the nodes return, as the interpreter decides it, with the
// comparisons that provably run no code left out.
//
// Rules of this file: arguments are borrowed; a result is 1, 0, or -1 with
// an exception set; an item is held by a reference of its own across any
// comparison, since == may run code that changes the container.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvane {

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

}  // namespace orvane
