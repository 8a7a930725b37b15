// The rule every cache of the modules follows, and the proofs they share.
//
// A cache here keeps the result of a read from dicts (a module's namespace,
// the builtins) so that a later read can be skipped. Its only evidence is
// the dicts' stamps (compat.hpp: dict_stamp, on dicts prepared with
// watch_dict), and one rule holds for every cache:
//
//   1. A cached value is served only while the stamps it was read under
//      are unchanged. While they are, each dict still holds what was read
//      from it, so a value borrowed from a dict is alive.
//   2. Nothing borrowed from a watched object is kept across a call that
//      may run code, except what rule 1 proves alive: a cache owns no
//      reference, and keeps a dict's address only to compare it, never to
//      read through it before its stamp has been checked. No cache keeps
//      anything a dict watcher was told of (a key, a value, an event): the
//      watcher does nothing but move the stamp.
//   3. An answer is never one the interpreter could not give. A read is
//      kept only when it provably ran no code and is what the dicts hold:
//      the stamp did not move across it, every key of the dict is an exact
//      str (so that a look-up compares by identity and str equality, and
//      no key's __eq__ runs), and no dict watcher that runs after ours is
//      told of the dict's changes (compat.hpp: dict_trusted). Where a
//      shortcut answers a question, the interpreter's own call gives the
//      final answer once the shortcut has shown that no code can run.
//
// Anything else takes the long road: the ordinary look-up, at normal speed,
// and nothing of it is kept.
#pragma once

#include "compat.hpp"

namespace orvane::cache {

// Whether every key of `dict` is an exact str. Runs no code.
inline bool str_keys_only(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key;
    while (PyDict_Next(dict, &pos, &key, nullptr)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// Whether `value`, just read under the exact str `name` with `dict`'s stamp
// unchanged across the read, may be kept: the dict holds it under the name,
// a look-up in the dict runs no code, and no later watcher sees the dict.
// `dict` must be prepared (compat::watch_dict succeeded). Runs no code:
// PyDict_Next and comparisons of exact str objects call nothing.
inline bool holds_plainly(PyObject *dict, PyObject *name, PyObject *value) {
    if (!compat::dict_trusted(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *held;
    PyObject *found = nullptr;
    while (PyDict_Next(dict, &pos, &key, &held)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (key == name || PyUnicode_Compare(key, name) == 0) found = held;
    }
    return found == value;
}

}  // namespace orvane::cache
