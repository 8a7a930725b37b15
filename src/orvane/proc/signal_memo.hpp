// The signal memo: what `sig in controlled` answers for plain signals,
// remembered by the signal's address.
//
// What is cached: per address (16 entries), whether the signal there is a
// member of the exact frozenset `controlled` the vocabulary cache serves,
// and whether it is one of the objects `immediate`, `exit` or
// `control_reset` held, as the cache held them.
// What proves it current: the vocabulary cache's generation, unchanged
// since the entry was made (the frozenset is then the same object, alive,
// and a frozenset never changes), and the signal's type hashing by address
// at each look-up (so that its hash is the one the entry was made under).
// What it never does: own a reference or touch the signal beyond its type
// (an entry compares addresses only); answer for a signal whose look-up
// could compare (another member of the frozenset has the signal's hash, so
// that == would run); give an answer the interpreter would not: the
// membership itself is the set's own look-up, made once the scan of the
// table has shown that no code can run in it.
//
// The rule it keeps is the one of every cache (dict_cache.hpp).
// Part of the driver's translation unit: included by roundrun.cpp only.
#pragma once

#include "kept_reads.hpp"
#include "vocab_cache.hpp"

#include <cstdint>

namespace {

// What `sig in controlled` answers for plain signals, remembered by the
// signal's address. A signal whose type keeps object's own hash hashes by
// its address, and an exact frozenset never changes: when no other member
// of the frozenset has that hash, the look-up compares nothing (it runs no
// code), and its answer is the set's own. So the
// answer of an address holds while the frozenset is the same object, which
// the vocabulary cache's generation proves (it changes with any value the
// cache serves; the cache keeps the frozenset current and alive). Each entry
// also notes whether the address is that of a member of `exit` or of
// `control_reset` as the cache held them, for the round's exit and reset
// tests. The memo owns nothing and compares addresses only.
struct SignalMemo {
    static constexpr int kEntries = 16;
    struct Entry {
        PyObject *sig = nullptr;  // identity only
        bool controlled = false;
        bool special = true;    // an exit or reset signal, or not known not to be
        bool immediate = true;  // a member of immediate, or not known not to be
    };
    uint64_t generation = 0;
    Entry entries[kEntries];
};
SignalMemo signal_memo;

inline bool hashes_by_address(PyObject *o) {
    return Py_TYPE(o)->tp_hash == PyBaseObject_Type.tp_hash;
}

// Fills `e` for `sig` (whose type hashes by address) from the exact
// frozenset `controlled`: false when the look-up could compare (another
// member shares the hash), and the long road must answer.
//
// The table is scanned for that only; the answer is the set's own look-up,
// under the signal's hash now. A member keeps the hash it had when the set
// was built, so a signal put in under another hash (its class has since
// lost its __hash__, or it was given another class) is no member, though
// its address is in the table.
[[gnu::noinline]] bool memo_fill(const Namespaces &m, PyObject *controlled, PyObject *sig,
                                 SignalMemo::Entry &e) {
    if (!PyFrozenSet_CheckExact(controlled)) return false;
    Py_hash_t hash = PyBaseObject_Type.tp_hash(sig);  // the address's, no code
    auto *set = reinterpret_cast<PySetObject *>(controlled);
    for (Py_ssize_t i = 0; i <= set->mask; i++) {
        const setentry &entry = set->table[i];
        if (entry.key != nullptr && entry.key != sig && entry.hash == hash) return false;
    }
    // The look-up hashes `sig` by its address and meets no other key of
    // that hash: it compares nothing, runs no code and cannot fail. Should
    // it fail all the same, the error is this call's own: dropped, and the
    // long road answers.
    int member = PySet_Contains(controlled, sig);
    if (member < 0) {
        PyErr_Clear();
        return false;
    }
    uint64_t generation = vocab_cache->generation();
    if (signal_memo.generation != generation) {
        for (SignalMemo::Entry &old : signal_memo.entries) old = SignalMemo::Entry();
        signal_memo.generation = generation;
    }
    bool immediate = true;
    PyObject *immediates = vocab_cache->peek(m, IMMEDIATE);
    if (immediates != nullptr && PyTuple_CheckExact(immediates)) {
        immediate = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(immediates); i++) {
            if (PyTuple_GET_ITEM(immediates, i) == sig) immediate = true;
        }
    }
    bool special = true;
    PyObject *exit = vocab_cache->peek(m, EXIT);
    PyObject *reset = vocab_cache->peek(m, CONTROL_RESET);
    if (exit != nullptr && reset != nullptr && PyTuple_CheckExact(exit)) {
        special = sig == reset;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(exit); i++) {
            if (PyTuple_GET_ITEM(exit, i) == sig) special = true;
        }
    }
    e.sig = sig;
    e.controlled = member != 0;
    e.special = special;
    e.immediate = immediate;
    return true;
}

// The memo's entry for `sig` when it answers `sig in controlled` exactly,
// `controlled` being what the vocabulary cache serves now; else NULL.
inline const SignalMemo::Entry *memo_lookup(const Namespaces &m, PyObject *controlled,
                                            PyObject *sig) {
    if (!hashes_by_address(sig)) return nullptr;
    SignalMemo::Entry &e =
        signal_memo.entries[(reinterpret_cast<uintptr_t>(sig) >> 4) % SignalMemo::kEntries];
    if (e.sig == sig && signal_memo.generation == vocab_cache->generation()) return &e;
    return memo_fill(m, controlled, sig, e) ? &e : nullptr;
}

// The same, `controlled` read from the cache now (NULL when not cached).
inline const SignalMemo::Entry *memo_entry(const Namespaces &m, PyObject *sig) {
    PyObject *controlled = vocab_cache->peek(m, CONTROLLED);
    if (controlled == nullptr) return nullptr;
    return memo_lookup(m, controlled, sig);
}

}  // namespace
