// The vocabulary cache: reads of orvane.signal.<attr> served from the last
// long read.
//
// What is cached: for each attribute the driver reads, the object the long
// road (the global `orvane` in the driver's namespace or the builtins, its
// `signal`, that object's attribute) found last, with the chain of objects
// and dicts it went through.
// What proves it current: the stamps of every dict on the way (the
// namespace, the builtins when `orvane` came from there, the package's and
// the vocabulary's), compared as one snapshot before each use, and the
// identity of each link of the chain.
// What it never does: own a reference (each pointer is borrowed from the
// dict that holds the object, alive while that dict's stamp is unchanged);
// keep a read that ran code (a module's __getattr__, a key of another type
// than str, an object other than an exact module on the way) or during
// which a stamp moved; serve a value once any stamp of its snapshot moved.
// What it gives the driver besides the values: a generation that changes
// with every new snapshot or value, so that an answer derived from served
// values (the signal memo's, a pass's facts) is proven current by an
// unchanged generation while the cache holds.
//
// The rule it keeps is the one of every cache (dict_cache.hpp).
// Part of the driver's translation unit: included by roundrun.cpp only.
#pragma once

#include "compat.hpp"
#include "kept_reads.hpp"
#include "names.hpp"
#include "refs.hpp"

#include <cstdint>

namespace {

// The attributes of orvane.signal that the driver reads.
enum Vocab : int {
    EXIT,
    EXIT_EX_CONTROLLED,
    EXIT_EX_IMMEDIATE,
    IMMEDIATE,
    CONTROLLED,
    CONTROL_RESET,
    CONTROL_PAUSE,
    CONTROL_STEP,
    CONTINUE_OK,
    VOCAB_COUNT
};

// The stamps of every dict a read of orvane.signal.<attr> goes through: the
// driver's namespace, the builtins (when `orvane` came from there), the
// package's namespace and the vocabulary's. Taken as one unit before the
// read and compared as one unit after it.
struct Snapshot {
    uint64_t globals = 0, builtins = 0, package = 0, signals = 0;
    bool operator==(const Snapshot &) const = default;
};

// The names a read goes through: the global `orvane`, its attribute
// `signal`, and each attribute of the vocabulary (indexed by Vocab). Interned
// strings the driver holds for the process; the cache borrows them.
struct VocabNames {
    PyObject *package, *vocabulary;
    PyObject *attr[VOCAB_COUNT];
};

// Reads of orvane.signal.<attr>, served from the last long read under one
// rule: a cached value is served only while every stamp of its snapshot is
// unchanged. A read is cached only when it went through exact modules whose
// namespaces have nothing but exact str keys (so that no look-up in them ran
// code, and each answer is what the dict holds), and when the stamps taken
// before the read are still those after it. The cache owns nothing: every
// pointer in it is borrowed from the dict that holds the object, and the
// unchanged stamp of that dict is what proves the object still alive.
class VocabCache {
public:
    explicit VocabCache(const VocabNames &names) : names_(names) {}

    PyObject *read(const Namespaces &m, Vocab attr);  // a new reference
    // The cached value when it is provably current, else NULL; borrowed, so
    // only for use before any code runs that could replace it.
    PyObject *peek(const Namespaces &m, Vocab attr) const;
    // Changes whenever the cache takes a new snapshot or a new value: while
    // it is unchanged and peek() answers, every cached value is the object
    // it was when the generation was read, alive all along.
    uint64_t generation() const { return generation_; }
    // Whether the cache's snapshot holds now; then held(attr) is what peek
    // would answer, borrowed, until code runs.
    bool current(const Namespaces &m) const { return holds(m); }
    PyObject *held(Vocab attr) const { return value_[attr].get(); }

private:
    bool holds(const Namespaces &m) const;
    PyObject *read_uncached(const Namespaces &m, Vocab attr);
    int remember(const Namespaces &m, bool from_builtins, PyObject *package, PyObject *package_dict,
                 PyObject *signals, PyObject *signals_dict, const Snapshot &before, Vocab attr,
                 PyObject *value);

    // The chain of the cached reads, each held by the dict before it.
    orvane::Borrowed globals_, builtins_;  // the module's own
    orvane::Borrowed package_;             // held by globals_ (or builtins_)
    orvane::Borrowed package_dict_;        // held by package_
    orvane::Borrowed signals_;             // held by package_dict_
    orvane::Borrowed signals_dict_;        // held by signals_
    bool from_builtins_ = false;
    Snapshot snapshot_;
    orvane::Borrowed value_[VOCAB_COUNT];  // held by signals_dict_
    uint64_t generation_ = 1;
    VocabNames names_;  // used by the long reads only
};
// Made at initialisation and never destroyed: it holds no references, and
// nothing of it is used after the interpreter is gone.
alignas(VocabCache) unsigned char vocab_cache_storage[sizeof(VocabCache)];
VocabCache *vocab_cache = nullptr;

// Each stamp is compared before anything its dict holds is touched: the
// unchanged stamp of a dict is what keeps the next object of the chain alive.
inline bool VocabCache::holds(const Namespaces &m) const {
    using orvane::compat::dict_stamp;
    return globals_.is(m.globals) && dict_stamp(m.globals) == snapshot_.globals &&
           (!from_builtins_ ||
            (builtins_.is(m.builtins) && dict_stamp(m.builtins) == snapshot_.builtins)) &&
           Py_IS_TYPE(package_.get(), &PyModule_Type) &&
           dict_stamp(package_dict_.get()) == snapshot_.package &&
           Py_IS_TYPE(signals_.get(), &PyModule_Type) &&
           dict_stamp(signals_dict_.get()) == snapshot_.signals;
}

inline PyObject *VocabCache::peek(const Namespaces &m, Vocab attr) const {
    if (value_[attr] && holds(m)) return value_[attr].get();
    return nullptr;
}

inline PyObject *VocabCache::read(const Namespaces &m, Vocab attr) {
    if (PyObject *value = peek(m, attr)) return Py_NewRef(value);
    return read_uncached(m, attr);
}

// The dict of `o` when `o` is an exact module (whose attribute reads are
// reads of that dict, then its __getattr__), prepared for stamping; else
// NULL, and the read cannot be cached.
PyObject *stampable_dict_of(PyObject *o) {
    if (!Py_IS_TYPE(o, &PyModule_Type)) return nullptr;
    PyObject *dict = PyModule_GetDict(o);
    if (dict == nullptr || orvane::compat::watch_dict(dict) < 0) return nullptr;
    return dict;
}

// The three reads, each an ordinary look-up: the global `orvane`, its
// attribute `signal`, that object's attribute. Each dict's stamp is taken
// before the read that goes through it.
PyObject *VocabCache::read_uncached(const Namespaces &m, Vocab attr) {
    using orvane::compat::dict_stamp;
    using orvane::compat::watch_dict;
    Snapshot before;
    bool stampable = watch_dict(m.globals) == 0;
    before.globals = dict_stamp(m.globals);
    bool from_builtins = false;
    PyObject *found = PyDict_GetItemWithError(m.globals, names_.package);
    if (found == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        from_builtins = true;
        stampable = stampable && watch_dict(m.builtins) == 0;
        before.builtins = dict_stamp(m.builtins);
        found = PyDict_GetItemWithError(m.builtins, names_.package);
        if (found == nullptr) {
            if (!PyErr_Occurred()) orvane::name_error(names_.package);
            return nullptr;
        }
    }
    orvane::Ref package = orvane::Ref::borrow(found);
    PyObject *package_dict = stampable ? stampable_dict_of(package.get()) : nullptr;
    if (package_dict != nullptr) before.package = dict_stamp(package_dict);
    orvane::Ref signals = orvane::Ref::steal(PyObject_GetAttr(package.get(), names_.vocabulary));
    if (!signals) return nullptr;
    PyObject *signals_dict = package_dict ? stampable_dict_of(signals.get()) : nullptr;
    if (signals_dict != nullptr) before.signals = dict_stamp(signals_dict);
    orvane::Ref value = orvane::Ref::steal(PyObject_GetAttr(signals.get(), names_.attr[attr]));
    if (!value) return nullptr;
    if (signals_dict != nullptr &&
        remember(m, from_builtins, package.get(), package_dict, signals.get(), signals_dict, before,
                 attr, value.get()) < 0) {
        return nullptr;
    }
    return value.release();
}

// Keeps a long read for later when it is provably what the dicts hold and
// nothing changed while it was made: 0 (kept or not), or -1 with an
// exception set.
int VocabCache::remember(const Namespaces &m, bool from_builtins, PyObject *package,
                         PyObject *package_dict, PyObject *signals, PyObject *signals_dict,
                         const Snapshot &before, Vocab attr, PyObject *value) {
    using orvane::compat::dict_stamp;
    if (!trusted(m.globals) || (from_builtins && !trusted(m.builtins)) || !trusted(package_dict) ||
        !trusted(signals_dict)) {
        return 0;
    }
    // Each link must be what its dict holds, not an answer of a module's
    // __getattr__. These look-ups run no code (exact str keys only).
    PyObject *bound =
        PyDict_GetItemWithError(from_builtins ? m.builtins : m.globals, names_.package);
    if (bound == nullptr && PyErr_Occurred()) return -1;
    if (bound != package) return 0;
    PyObject *link = PyDict_GetItemWithError(package_dict, names_.vocabulary);
    if (link == nullptr && PyErr_Occurred()) return -1;
    if (link != signals) return 0;
    PyObject *held = PyDict_GetItemWithError(signals_dict, names_.attr[attr]);
    if (held == nullptr && PyErr_Occurred()) return -1;
    if (held != value) return 0;
    Snapshot after;
    after.globals = dict_stamp(m.globals);
    if (from_builtins) after.builtins = dict_stamp(m.builtins);
    after.package = dict_stamp(package_dict);
    after.signals = dict_stamp(signals_dict);
    if (after != before) return 0;

    bool same = globals_.is(m.globals) && from_builtins_ == from_builtins &&
                (!from_builtins || builtins_.is(m.builtins)) && package_.is(package) &&
                package_dict_.is(package_dict) && signals_.is(signals) &&
                signals_dict_.is(signals_dict) && snapshot_ == after;
    if (!same) {
        // A new snapshot: what was cached under the old one goes with it.
        for (orvane::Borrowed &v : value_) v = orvane::Borrowed();
        globals_ = orvane::Borrowed(m.globals);
        builtins_ = orvane::Borrowed(m.builtins);
        package_ = orvane::Borrowed(package);
        package_dict_ = orvane::Borrowed(package_dict);
        signals_ = orvane::Borrowed(signals);
        signals_dict_ = orvane::Borrowed(signals_dict);
        from_builtins_ = from_builtins;
        snapshot_ = after;
    }
    value_[attr] = orvane::Borrowed(value);
    ++generation_;
    return 0;
}

}  // namespace
