// Placeholder while the module is being written.
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "roundrun", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_roundrun(void) { return PyModule_Create(&def); }
