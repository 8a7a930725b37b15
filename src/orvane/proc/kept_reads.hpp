// The driver's caches: the rule they share, and what it rests on.
//
// Part of the driver's translation unit (roundrun.cpp includes it); the
// caches built on it are vocab_cache.hpp (orvane.signal.<attr>),
// predicate_slots.hpp (the predicates' globals) and signal_memo.hpp
// (`sig in controlled`).
//
// The rule every one of them keeps:
//   - a cached value is served only while the stamps of the dicts it came
//     from are the ones taken when it was read;
//   - nothing is owned, and nothing borrowed from a dict is kept across a
//     call that may run code unless that dict's unchanged stamp is checked
//     before the next use: the dict still holding the object is what keeps
//     it alive;
//   - a read is kept only when it ran no code (every key of the dicts on
//     its way an exact str) and no stamp moved while it was made;
//   - an answer served is one the interpreter gives for the same question
//     at that moment, never one it could not give.
#pragma once

#include "compat.hpp"

namespace {

// The two namespaces a module's global look-up reads: its own and the
// builtins.
struct Namespaces {
    PyObject *globals;
    PyObject *builtins;
};

// Whether every key of `dict` is an exact str: then a look-up in it with an
// exact str compares by identity and by str's own equality, and runs no code.
bool str_keys_only(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// Whether a read of `dict` (already prepared with watch_dict) may be kept:
// it ran no code, and the dict's stamp will change with any change of it.
bool trusted(PyObject *dict) { return str_keys_only(dict) && orvane::compat::dict_trusted(dict); }

}  // namespace
