// The Python-like function type: its call, its attributes, its slot tables
// and the creation of its instances (function.hpp states the rules).
//
// The call binds arguments as the interpreter binds them for a function of
// positional-or-keyword parameters, with the same checks in the same order
// and the same messages; everything else a Python function has (a code
// object, __globals__, __builtins__, __annotations__, __dict__, weak
// references, binding as a method, pickling by name) is there too.
#include "function.hpp"

#include "compat.hpp"
#include "names.hpp"
#include "refs.hpp"
#include "stack_guard.hpp"

#include <structmember.h>

#include <cstddef>

namespace orvane {
namespace detail {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the list of missing names in
// the interpreter's wording.
PyObject *format_names(PyObject *names) {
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

void missing_arguments(Function *f, PyObject *const *slots) {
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

// The index of the parameter named `keyword` (a str): by identity first,
// as interned names match, then by ==; nparams when none is named so, -1
// with an exception set when a comparison fails.
Py_ssize_t parameter_index(Function *f, PyObject *keyword) {
    const Py_ssize_t n = f->def->nparams;
    PyObject *varnames = f->params;
    for (Py_ssize_t j = 0; j < n; j++) {
        if (PyTuple_GET_ITEM(varnames, j) == keyword) return j;
    }
    for (Py_ssize_t j = 0; j < n; j++) {
        int eq = PyObject_RichCompareBool(keyword, PyTuple_GET_ITEM(varnames, j), Py_EQ);
        if (eq < 0) return -1;
        if (eq > 0) return j;
    }
    return n;
}

// Binds positional and keyword arguments to the parameters, with the checks
// in the order the interpreter makes them: keywords first (each one a str,
// naming a parameter, not yet bound), then surplus positionals, then missing
// ones. Fills `slots` with borrowed references; returns -1 with TypeError set.
int bind_arguments(Function *f, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **slots) {
    const Py_ssize_t n = f->def->nparams;
    for (Py_ssize_t i = 0; i < n; i++) slots[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; k++) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
            return -1;
        }
        Py_ssize_t j = parameter_index(f, keyword);
        if (j < 0) return -1;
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

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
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

int function_traverse(PyObject *self, visitproc visit, void *arg) {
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
int function_clear(PyObject *self) {
    Function *f = (Function *)self;
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->builtins);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject *self) {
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

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", ((Function *)self)->qualname, self);
}

// Reached through an instance, the function binds as a method; through the
// class, it is the function itself.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((Function *)self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(((Function *)self)->qualname); }

int set_str_field(PyObject **field, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*field, value);
    return 0;
}

int set_name(PyObject *self, PyObject *value, void *) {
    return set_str_field(&((Function *)self)->name, value, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_str_field(&((Function *)self)->qualname, value, "__qualname__");
}

PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *get_annotations(PyObject *self, void *) {
    Function *f = (Function *)self;
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject *self, PyObject *value, void *) {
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
PyObject *function_reduce(PyObject *self, PyObject *) {
    return Py_NewRef(((Function *)self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {"__builtins__", T_OBJECT, offsetof(Function, builtins), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(Function, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The code object of `def name(params): pass` compiled with its `def` on
// line `firstlineno` of `filename`: a real code object of this interpreter,
// whatever its version, reporting the parameters, file and first line.
PyObject *make_code(const FunctionDef *def, PyObject *filename) {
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

// The file name a module's functions report (a str whose UTF-8 form is
// made): the module's __file__ when it is a str, else the module's name.
Ref module_file(PyObject *module, PyObject *globals) {
    PyObject *file = PyDict_GetItemString(globals, "__file__");  // borrowed
    Ref result = file != nullptr && PyUnicode_Check(file)
                     ? Ref::borrow(file)
                     : Ref::steal(PyModule_GetNameObject(module));
    if (result && PyUnicode_AsUTF8(result.get()) == nullptr) return Ref();
    return result;
}

// The builtins a function of the namespace runs with, as for a Python
// function: the namespace's __builtins__ (a module's dict, or a dict), else
// the interpreter's.
Borrowed namespace_builtins(PyObject *globals) {
    PyObject *builtins = PyDict_GetItemString(globals, "__builtins__");  // borrowed
    if (builtins != nullptr && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
    if (builtins == nullptr || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
    return Borrowed(builtins);
}

// The parameter names of `def`, interned, as a tuple.
Ref parameter_names(const FunctionDef *def) {
    Ref params = Ref::steal(PyTuple_New(def->nparams));
    if (!params) return Ref();
    for (Py_ssize_t i = 0; i < def->nparams; i++) {
        PyObject *p = intern(def->params[i]);
        if (p == nullptr) return Ref();
        PyTuple_SET_ITEM(params.get(), i, p);
    }
    return params;
}

}  // namespace

PyTypeObject function_type = [] {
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

}  // namespace detail

int add_function(PyObject *module, const FunctionDef *def) {
    if (PyType_Ready(&detail::function_type) < 0) return -1;
    // The call binds the arguments into an array of kMaxParams slots.
    if (def->nparams < 0 || def->nparams > kMaxParams) {
        PyErr_Format(PyExc_SystemError, "%s() declares %zd parameters; at most %zd are supported",
                     def->name, def->nparams, kMaxParams);
        return -1;
    }
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    if (globals == nullptr) return -1;
    Ref file = detail::module_file(module, globals);
    if (!file) return -1;
    Borrowed builtins = detail::namespace_builtins(globals);
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    Ref doc = Ref::steal(PyUnicode_FromString(def->doc));
    if (!doc) return -1;
    Ref name = Ref::steal(intern(def->name));
    if (!name) return -1;
    Ref code = Ref::steal(detail::make_code(def, file.get()));
    if (!code) return -1;
    Ref params = detail::parameter_names(def);
    if (!params) return -1;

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
    f->builtins = Py_NewRef(builtins.get());
    f->code = code.release();
    f->params = params.release();
    f->filename = file.release();
    f->annotations = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track((PyObject *)f);
    Ref func = Ref::steal((PyObject *)f);
    return PyDict_SetItem(globals, name.get(), func.get());
}

}  // namespace orvane
