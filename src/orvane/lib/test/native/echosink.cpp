// Placeholder while the module is being written.
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "echosink", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_echosink(void) { return PyModule_Create(&def); }
