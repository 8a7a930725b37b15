// The once-per-process module and the import helper (once_module.hpp
// states the rules).
#include "once_module.hpp"

#include "compat.hpp"
#include "refs.hpp"

namespace orvane {

namespace {

// The interpreter's own dict (borrowed: the interpreter holds it), or an
// empty Borrowed with an exception set.
Borrowed interpreter_dict() {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, "the interpreter keeps no per-interpreter data");
    }
    return Borrowed(dict);
}

}  // namespace

int import_into(PyObject *module, const char *name, const char *bind_as, int lineno) {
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

PyObject *OnceModule::create(PyObject *spec) {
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

int OnceModule::exec(PyObject *module) {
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

PyObject *OnceModule::new_module(PyObject *spec) {
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
}

// A failed initialisation gives the process back.
int OnceModule::fail() {
    if (module_ == nullptr) owner_ = kNoOwner;
    return -1;
}

int OnceModule::restore_spec() {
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
PyObject *OnceModule::life_key() { return PyLong_FromVoidPtr(this); }

int OnceModule::mark_alive_here() {
    Borrowed dict = interpreter_dict();
    if (!dict) return -1;
    Ref key = Ref::steal(life_key());
    if (!key) return -1;
    return PyDict_SetItem(dict.get(), key.get(), Py_True);
}

// 1 when the module was built in this life of the interpreter, 0 when in
// an earlier one, -1 with an exception set.
int OnceModule::alive_here() {
    Borrowed dict = interpreter_dict();
    if (!dict) return -1;
    Ref key = Ref::steal(life_key());
    if (!key) return -1;
    PyObject *mark = PyDict_GetItemWithError(dict.get(), key.get());
    if (mark == nullptr) return PyErr_Occurred() ? -1 : 0;
    return 1;
}

}  // namespace orvane
