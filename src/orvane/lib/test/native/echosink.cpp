// orvane.lib.test.native.echosink: a component that prints the data reaching
// its node to standard output, standard error or a file.
//
// Everything a node owns lives in its `state` mapping ("stream" and
// "pretty"); the module keeps no per-node data, only a weak record of the
// files its resets opened, since a reset closes those and no other stream.
// Every global (os, pprint, sys, print, open) is looked up at each use
// through the module's namespace and the builtins, so rebinding one takes
// effect at the next call.
#include "function.hpp"
#include "names.hpp"
#include "once_module.hpp"
#include "refs.hpp"
#include "truth.hpp"

#include <cstring>

namespace {

using orvane::Function;
using orvane::Ref;

// Interned names, made once by the module's initialisation.
struct Names {
    PyObject *os, *pprint, *sys, *print, *open;
    PyObject *path, *dirname, *makedirs, *exist_ok;
    PyObject *stdout_, *stderr_, *close;
    PyObject *stream, *pretty, *output, *file, *current;
    PyObject *str_stdout, *str_stderr, *mode_wt;
    PyObject *kw_exist_ok, *kw_stream, *kw_file;  // one-name keyword tuples
};
Names N;

PyObject *global(Function *self, PyObject *name) {
    return orvane::load_global(self->globals, self->builtins, name);
}

// `sys.<attr>` of this moment.
PyObject *sys_stream(Function *self, PyObject *attr) {
    Ref sys = Ref::steal(global(self, N.sys));
    if (!sys) return nullptr;
    return PyObject_GetAttr(sys.get(), attr);
}

// The files that a reset opened (what the `open` global returned), keyed by
// their address. Each entry is a weak reference to its file whose callback
// removes the entry when the file dies, so an entry always names a live file:
// a stream that anyone else stored, or that sys handed out (a standard
// stream, a StringIO, None, the program's own file), never has one. Made at
// the first file opened; never released.
PyObject *opened_files = nullptr;

// The weak reference's callback: the file at `key` died.
PyObject *forget_dead_file(PyObject *key, PyObject *ref) {
    PyObject *entry = PyDict_GetItemWithError(opened_files, key);
    if (entry == nullptr && PyErr_Occurred()) return nullptr;
    if (entry == ref) {
        Ref keep = Ref::borrow(ref);  // the entry may hold the only reference to it
        if (PyDict_DelItem(opened_files, key) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef kForgetDeadFile = {"forget_dead_file", forget_dead_file, METH_O, nullptr};

// Remembers `file`, just opened by a reset. A file that cannot be weakly
// referenced is not remembered: no reset closes it, and it is released with
// the state that holds it.
int remember_opened(PyObject *file) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(file))) return 0;
    if (opened_files == nullptr) {
        opened_files = PyDict_New();
        if (opened_files == nullptr) return -1;
    }
    Ref key = Ref::steal(PyLong_FromVoidPtr(file));
    if (!key) return -1;
    Ref forget = Ref::steal(PyCFunction_New(&kForgetDeadFile, key.get()));
    if (!forget) return -1;
    Ref ref = Ref::steal(PyWeakref_NewRef(file, forget.get()));
    if (!ref) return -1;
    return PyDict_SetItem(opened_files, key.get(), ref.get());
}

// Closes the stream stored in `state` if it is a file that a reset opened;
// any other stream is borrowed, and nothing is read from it. The check is by
// identity (the registry's keys are ints): no code of the stream runs. A
// failing close() leaves the file stored and remembered.
int close_previous_stream(PyObject *state) {
    int has = PySequence_Contains(state, N.stream);
    if (has <= 0) return has;
    Ref stream = Ref::steal(PyObject_GetItem(state, N.stream));
    if (!stream) return -1;
    if (opened_files == nullptr) return 0;  // no file opened yet
    Ref key = Ref::steal(PyLong_FromVoidPtr(stream.get()));
    if (!key) return -1;
    int opened = PyDict_Contains(opened_files, key.get());
    if (opened <= 0) return opened;
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(stream.get(), N.close));
    if (!closed) return -1;
    // close() may have run a reset of its own that closed and forgot it.
    opened = PyDict_Contains(opened_files, key.get());
    if (opened <= 0) return opened;
    return PyDict_DelItem(opened_files, key.get());
}

// Opens `filepath` for writing, creating its missing parent directories. A
// bare file name has no directory to create and opens in the working
// directory.
PyObject *open_output_file(Function *self, PyObject *filepath) {
    Ref os = Ref::steal(global(self, N.os));
    if (!os) return nullptr;
    Ref path = Ref::steal(PyObject_GetAttr(os.get(), N.path));
    if (!path) return nullptr;
    os.clear();
    Ref dirpath = Ref::steal(PyObject_CallMethodOneArg(path.get(), N.dirname, filepath));
    if (!dirpath) return nullptr;
    int has_dir = orvane::truth(dirpath.get());
    if (has_dir < 0) return nullptr;
    if (has_dir) {
        Ref os2 = Ref::steal(global(self, N.os));
        if (!os2) return nullptr;
        Ref makedirs = Ref::steal(PyObject_GetAttr(os2.get(), N.makedirs));
        if (!makedirs) return nullptr;
        PyObject *args[] = {dirpath.get(), Py_True};
        Ref made = Ref::steal(PyObject_Vectorcall(makedirs.get(), args, 1, N.kw_exist_ok));
        if (!made) return nullptr;
    }
    Ref open = Ref::steal(global(self, N.open));
    if (!open) return nullptr;
    PyObject *args[] = {filepath, N.mode_wt};
    Ref file = Ref::steal(PyObject_Vectorcall(open.get(), args, 2, nullptr));
    if (!file || remember_opened(file.get()) < 0) return nullptr;
    return file.release();
}

// Chooses the stream that the configuration's "output" names.
PyObject *choose_stream(Function *self, PyObject *name_output) {
    int eq = PyObject_RichCompareBool(name_output, N.str_stdout, Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) return sys_stream(self, N.stdout_);
    eq = PyObject_RichCompareBool(name_output, N.str_stderr, Py_EQ);
    if (eq < 0) return nullptr;
    if (eq) return sys_stream(self, N.stderr_);
    return open_output_file(self, name_output);
}

PyObject *reset(Function *self, PyObject *const *args) {
    PyObject *cfg = args[1], *state = args[3];
    if (close_previous_stream(state) < 0) return nullptr;

    Ref stream = Ref::steal(sys_stream(self, N.stdout_));
    if (!stream || PyObject_SetItem(state, N.stream, stream.get()) < 0) return nullptr;
    stream.clear();

    int has_output = PySequence_Contains(cfg, N.output);
    if (has_output < 0) return nullptr;
    if (has_output) {
        Ref name_output = Ref::steal(PyObject_GetItem(cfg, N.output));
        if (!name_output) return nullptr;
        Ref chosen = Ref::steal(choose_stream(self, name_output.get()));
        if (!chosen || PyObject_SetItem(state, N.stream, chosen.get()) < 0) return nullptr;
    }

    if (PyObject_SetItem(state, N.pretty, Py_False) < 0) return nullptr;
    int has_pretty = PySequence_Contains(cfg, N.pretty);
    if (has_pretty < 0) return nullptr;
    if (has_pretty) {
        Ref pretty = Ref::steal(PyObject_GetItem(cfg, N.pretty));
        if (!pretty || PyObject_SetItem(state, N.pretty, pretty.get()) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *step(Function *self, PyObject *const *args) {
    PyObject *inputs = args[0], *state = args[1];
    Ref pretty = Ref::steal(PyObject_GetItem(state, N.pretty));
    if (!pretty) return nullptr;
    int is_pretty = orvane::truth(pretty.get());
    if (is_pretty < 0) return nullptr;
    pretty.clear();

    Ref printer;
    if (is_pretty) {
        Ref pprint = Ref::steal(global(self, N.pprint));
        if (!pprint) return nullptr;
        printer = Ref::steal(PyObject_GetAttr(pprint.get(), N.pprint));
    } else {
        printer = Ref::steal(global(self, N.print));
    }
    if (!printer) return nullptr;
    Ref stream = Ref::steal(PyObject_GetItem(state, N.stream));
    if (!stream) return nullptr;
    if (is_pretty && stream.get() == Py_None) {
        // Both print and pprint take None for sys.stdout; with that None
        // too (standard output closed) print writes nothing, and so does
        // the pretty printer, where pprint itself would raise.
        Ref now = Ref::steal(sys_stream(self, N.stdout_));
        if (!now) return nullptr;
        if (now.get() == Py_None) Py_RETURN_NONE;
    }
    // A node's named inputs (orvane.runtime.Inputs, known by its type's
    // name: this module imports no other of the package) are pretty-printed
    // as the dict of their current values, as pprint prints a dict.
    Ref shown = Ref::borrow(inputs);
    if (is_pretty && !PyDict_Check(inputs) &&
        std::strcmp(Py_TYPE(inputs)->tp_name, "orvane.runtime.Inputs") == 0) {
        shown = Ref::steal(PyObject_CallMethodNoArgs(inputs, N.current));
        if (!shown) return nullptr;
    }
    PyObject *call_args[] = {shown.get(), stream.get()};
    Ref done = Ref::steal(
        PyObject_Vectorcall(printer.get(), call_args, 1, is_pretty ? N.kw_stream : N.kw_file));
    if (!done) return nullptr;
    Py_RETURN_NONE;
}

// Flushes the stream that the last reset chose, so that every printout is
// in its file when the graph ends and a failed write raises here. A node
// that was never reset (its reset pass was cut short) has nothing to flush,
// nor has one whose stream is None (sys.stdout of a process started with
// standard output closed), to which print writes nothing.
PyObject *finalize(Function *, PyObject *const *args) {
    PyObject *state = args[3];
    int has = PySequence_Contains(state, N.stream);
    if (has <= 0) return has < 0 ? nullptr : Py_NewRef(Py_None);
    Ref stream = Ref::steal(PyObject_GetItem(state, N.stream));
    if (!stream) return nullptr;
    if (stream.get() == Py_None) Py_RETURN_NONE;
    Ref flushed = Ref::steal(PyObject_CallMethod(stream.get(), "flush", nullptr));
    if (!flushed) return nullptr;
    Py_RETURN_NONE;
}

constexpr const char *kLifecycleParams[] = {"runtime", "cfg", "inputs", "state", "outputs"};
constexpr const char *kStepParams[] = {"inputs", "state", "outputs"};

const orvane::FunctionDef kReset = {
    "reset", "\n    Reset the pretty printer.\n\n    ", 14, kLifecycleParams, 5, reset};
const orvane::FunctionDef kStep = {
    "step", "\n    Step the pretty printer.\n\n    ", 44, kStepParams, 3, step};
const orvane::FunctionDef kFinalize = {
    "finalize", "\n    Finalize the pretty printer.\n\n    ", 56, kLifecycleParams, 5, finalize};

// The module's names, made all or none: a failure leaves N empty and holds
// nothing, so that the next import makes them afresh.
int make_names() {
    if (N.kw_file != nullptr) return 0;  // made by an earlier, failed initialisation
    Names n{};
    const orvane::InternedName names[] = {
        {&n.os, "os"},           {&n.pprint, "pprint"},     {&n.sys, "sys"},
        {&n.print, "print"},     {&n.open, "open"},         {&n.path, "path"},
        {&n.dirname, "dirname"}, {&n.makedirs, "makedirs"}, {&n.exist_ok, "exist_ok"},
        {&n.stdout_, "stdout"},  {&n.stderr_, "stderr"},    {&n.close, "close"},
        {&n.stream, "stream"},   {&n.pretty, "pretty"},     {&n.output, "output"},
        {&n.file, "file"},       {&n.mode_wt, "wt"},        {&n.current, "current"},
    };
    if (orvane::intern_all(names) < 0) return -1;
    Ref kw_exist_ok = Ref::steal(orvane::tuple_of(n.exist_ok));
    Ref kw_stream = kw_exist_ok ? Ref::steal(orvane::tuple_of(n.stream)) : Ref();
    Ref kw_file = kw_stream ? Ref::steal(orvane::tuple_of(n.file)) : Ref();
    if (!kw_file) {
        orvane::release_all(names);
        return -1;
    }
    n.str_stdout = n.stdout_;
    n.str_stderr = n.stderr_;
    n.kw_exist_ok = kw_exist_ok.release();
    n.kw_stream = kw_stream.release();
    n.kw_file = kw_file.release();
    N = n;
    return 0;
}

// CONFIG, the keys a node's cfg may hold, each a (type, default, help)
// tuple as orvane.config reads them: "output" a str, bytes or path-like
// object, "stdout" when absent; "pretty" a bool, false when absent.
int add_config(PyObject *module) {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    if (!os) return -1;
    Ref path_like = Ref::steal(PyObject_GetAttrString(os.get(), "PathLike"));
    if (!path_like) return -1;
    os.clear();
    Ref output = Ref::steal(Py_BuildValue(
        "((OOO)ss)", reinterpret_cast<PyObject *>(&PyUnicode_Type),
        reinterpret_cast<PyObject *>(&PyBytes_Type), path_like.get(), "stdout",
        "\"stdout\", \"stderr\" or the path of a file to write (truncated at every reset)"));
    if (!output) return -1;
    Ref pretty = Ref::steal(Py_BuildValue("(OOs)", reinterpret_cast<PyObject *>(&PyBool_Type),
                                          Py_False, "print with pprint.pprint instead of print"));
    if (!pretty) return -1;
    Ref config = Ref::steal(PyDict_New());
    if (!config || PyDict_SetItemString(config.get(), "output", output.get()) < 0 ||
        PyDict_SetItemString(config.get(), "pretty", pretty.get()) < 0) {
        return -1;
    }
    return PyModule_AddObjectRef(module, "CONFIG", config.get());
}

// Import order and line numbers as the module's Python form has them.
int init(PyObject *module) {
    const char *doc = "\nOrvane component for printing data to a stream.\n\n";
    if (PyModule_SetDocString(module, doc) < 0) return -1;
    if (orvane::import_into(module, "os.path", "os", 8) < 0) return -1;
    if (orvane::import_into(module, "pprint", "pprint", 9) < 0) return -1;
    if (orvane::import_into(module, "sys", "sys", 10) < 0) return -1;
    if (make_names() < 0) return -1;
    if (add_config(module) < 0) return -1;
    if (orvane::add_function(module, &kReset) < 0 || orvane::add_function(module, &kStep) < 0 ||
        orvane::add_function(module, &kFinalize) < 0) {
        return -1;
    }
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyModule_AddObjectRef(module, "__test__", test.get());
}

}  // namespace

ORVANE_MODULE(echosink, init)
