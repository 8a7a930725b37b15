/*
 * _bench_floor: the least work any driver of a graph must do.
 *
 * run(tup_node, rounds) makes one reset pass, `rounds` step passes and one
 * finalize pass over the nodes of the exact tuple `tup_node`. For every node
 * of every pass it only looks the operation up on the node, calls it with no
 * arguments and walks its result: an exact tuple or list by index, anything
 * else through its iterator. It classifies no signal, reads no global and
 * stops after `rounds` step passes whatever the nodes return.
 *
 * Built by bench/buildext.py for the benchmarks only; never installed.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *str_step, *str_reset, *str_finalize;

/* Walks `result` as a driver must: every item is held for a moment. */
static int walk(PyObject *result)
{
    if (PyTuple_CheckExact(result) || PyList_CheckExact(result)) {
        PyObject **items = PySequence_Fast_ITEMS(result);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(result); i++) {
            PyObject *item = items[i];
            Py_INCREF(item);
            Py_DECREF(item);
        }
        return 0;
    }
    PyObject *it = PyObject_GetIter(result);
    if (it == NULL) return -1;
    PyObject *item;
    while ((item = PyIter_Next(it)) != NULL) Py_DECREF(item);
    Py_DECREF(it);
    return PyErr_Occurred() ? -1 : 0;
}

static int pass(PyObject *tup_node, PyObject *name)
{
    Py_ssize_t n = PyTuple_GET_SIZE(tup_node);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *fn = PyObject_GetAttr(PyTuple_GET_ITEM(tup_node, i), name);
        if (fn == NULL) return -1;
        PyObject *result = PyObject_CallNoArgs(fn);
        Py_DECREF(fn);
        if (result == NULL) return -1;
        int rc = walk(result);
        Py_DECREF(result);
        if (rc < 0) return -1;
    }
    return 0;
}

static PyObject *run(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    (void)self;
    if (nargs != 2 || !PyTuple_CheckExact(args[0])) {
        PyErr_SetString(PyExc_TypeError, "run(tup_node: tuple, rounds: int)");
        return NULL;
    }
    PyObject *tup_node = args[0];
    Py_INCREF(tup_node);
    Py_ssize_t rounds = PyLong_AsSsize_t(args[1]);
    PyObject *ret = NULL;
    if (rounds < 0 && PyErr_Occurred()) goto done;
    if (pass(tup_node, str_reset) < 0) goto done;
    for (Py_ssize_t r = 0; r < rounds; r++) {
        if (pass(tup_node, str_step) < 0) goto done;
    }
    if (pass(tup_node, str_finalize) < 0) goto done;
    ret = Py_NewRef(Py_None);
done:
    Py_DECREF(tup_node);
    return ret;
}

static PyMethodDef methods[] = {
    {"run", (PyCFunction)(void (*)(void))run, METH_FASTCALL,
     "run(tup_node, rounds): reset pass, `rounds` step passes, finalize pass."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "_bench_floor", "The floor of the driver benchmarks.", -1, methods,
};

PyMODINIT_FUNC PyInit__bench_floor(void)
{
    str_step = PyUnicode_InternFromString("step");
    str_reset = PyUnicode_InternFromString("reset");
    str_finalize = PyUnicode_InternFromString("finalize");
    if (!str_step || !str_reset || !str_finalize) return NULL;
    return PyModule_Create(&module);
}
