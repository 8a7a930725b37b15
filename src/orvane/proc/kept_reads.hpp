// What the driver's caches share: the two namespaces a global look-up
// reads, and the test that a read of a dict may be kept.
//
// Part of the driver's translation unit (roundrun.cpp includes it); the
// caches built on it are vocab_cache.hpp (orvane.signal.<attr>),
// predicate_slots.hpp (the predicates' globals) and signal_memo.hpp
// (`sig in controlled`). Each of them keeps the rule of every cache of the
// modules, stated in dict_cache.hpp, and opens with what it caches and
// what proves it current.
#pragma once

#include "compat.hpp"
#include "dict_cache.hpp"

namespace {

// The two namespaces a module's global look-up reads: its own and the
// builtins.
struct Namespaces {
    PyObject *globals;
    PyObject *builtins;
};

// Whether a read of `dict` (already prepared with watch_dict) may be kept:
// a look-up in it with an exact str runs no code (every key an exact str),
// and no later watcher is told of its changes. Runs no code.
bool trusted(PyObject *dict) {
    return orvane::cache::str_keys_only(dict) && orvane::compat::dict_trusted(dict);
}

}  // namespace
