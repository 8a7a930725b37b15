// The once-per-process module: creation and initialisation of a native
// module that runs once in the life of the process, and the import helper
// the initialisations use.
//
// Rules of this file:
//   - a module's initialisation runs once per process: a later import
//     (after the entry was removed from sys.modules) is handed the module
//     built the first time, its namespace untouched, and an import from
//     another interpreter, or from a later life of the interpreter (after
//     Py_Finalize and a new Py_Initialize), is refused with ImportError;
//   - a failed initialisation leaves nothing cached, so the next import
//     starts again from the first step: an init function must leave its
//     own process-wide state made all or none;
//   - the module's PyModuleDef keeps m_doc and m_methods empty, since the
//     loader would re-apply them to the cached module; the init function
//     binds everything itself;
//   - the OnceModule object and what it points to are never released: the
//     module and what it holds may outlive the interpreter only as leaked
//     references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

namespace orvane {

// Imports `name` (absolute, no from-list, so "a.b" yields the package "a")
// and binds the result in the module's namespace as `bind_as`. A failure
// gets a `<module>` traceback entry at `lineno`, where the module's Python
// form has the import statement. 0, or -1 with the import's exception set.
int import_into(PyObject *module, const char *name, const char *bind_as, int lineno);

// Creation and execution of one module, through the module's slots
// (ORVANE_MODULE below makes them).
class OnceModule {
public:
    using Init = int (*)(PyObject *module);
    using AtExit = void (*)();
    // `at_exit` must call this object's interpreter_finalized().
    constexpr OnceModule(Init init, AtExit at_exit) : init_(init), at_exit_(at_exit) {}

    // Called once the interpreter is finalized (registered with Py_AtExit):
    // the module and everything it holds went with it.
    void interpreter_finalized() { finalized_ = true; }

    // The Py_mod_create slot: a new module, or the one built before.
    PyObject *create(PyObject *spec);
    // The Py_mod_exec slot: runs the initialisation on a new module; on the
    // cached one, only puts back its __spec__.
    int exec(PyObject *module);

private:
    static constexpr int64_t kNoOwner = -1;

    static PyObject *new_module(PyObject *spec);
    int fail();
    int restore_spec();
    PyObject *life_key();
    int mark_alive_here();
    int alive_here();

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
