// A look-up cache for attributes of exact module objects.
//
// `getattr(module, name)` on an object whose type is exactly the module
// type is a read of the module's namespace dict (the module type and
// `object` are immutable and define none of the names cached here; a
// missing name goes to the module's `__getattr__`). AttrSlot remembers one
// such read, as a borrowed pointer, together with a stamp of the dict taken
// before the read. The rule is one: a cached value is served only while the
// stamp is unchanged. While it is, the dict still holds the value, so the
// borrowed pointer is alive; the cache keeps no reference of its own, so
// nothing it read outlives the binding that held it.
//
// A read is cached only when it is provably plain: the stamp taken before
// the long read (`PyObject_GetAttr`, whose exceptions propagate) is the
// stamp after it, every key of the dict is an exact str, and the dict holds
// the value read under the name. Anything else takes the long road.
//
// The stamp:
//   - up to 3.13, the dict's `ma_version_tag`: unique among all dicts of
//     the process and changed by every write, after the write, so a read
//     made while a change is being announced is never served after it;
//   - from 3.14 (no version tag), a process-wide epoch kept by a dict
//     watcher, bumped on every event that can change one of the watched
//     names or a dict's all-str property. A watcher runs before the change
//     it announces, so the event is remembered as "unsettled" until a
//     later fill sees the change done in the dict; until then the dict's
//     reads are not cached. When no watcher id is free, or an event arrives
//     while another is still unsettled (a change made from inside a
//     watcher callback), caching is given up for the process and every
//     read takes the long road at normal speed.
#pragma once

#include "refs.hpp"

#include <cstdint>

namespace orvane::lookup {

// One remembered read: the dict (compared by identity only, and read
// only once it is known to be the current module's namespace), the
// stamp of the snapshot, and the value (borrowed).
struct AttrSlot {
    PyObject *dict = nullptr;
    uint64_t stamp = 0;
    PyObject *value = nullptr;
    // Long reads in a row without a hit in between: a namespace that is
    // rewritten at every call, or that cannot be cached, takes the long
    // road for a while instead of paying for the proof at every call.
    uint16_t fills = 0;
    uint16_t skip = 0;

    void forget() noexcept {
        dict = nullptr;
        value = nullptr;
    }
};

inline constexpr uint16_t kFillsBeforeBackoff = 4;
inline constexpr uint16_t kBackoffCalls = 256;

namespace detail {

// Whether every key is an exact str, and the value held under `name`
// (borrowed, NULL when the name is absent). Runs no code: PyDict_Next and
// comparisons of exact str objects call nothing.
inline bool scan_plain(PyObject *dict, PyObject *name, PyObject **found) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    *found = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (key == name || PyUnicode_Compare(key, name) == 0) *found = value;
    }
    return true;
}

}  // namespace detail

#if PY_VERSION_HEX < 0x030E0000

// The version tag is deprecated from 3.12 but still kept and exact there.
inline uint64_t dict_stamp(PyObject *dict) {
#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return ((PyDictObject *)dict)->ma_version_tag;
#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif
}

// Names are those of the module that uses the cache; the tag road needs
// none of them.
inline int init(PyObject *const *, int) { return 0; }
inline bool is_caching(PyObject *) { return true; }
inline bool settled_for(PyObject *) { return true; }

#else

struct Unsettled {
    PyObject *dict = nullptr;   // identity only
    PyObject *key = nullptr;    // identity only (or compared as str)
    PyObject *value = nullptr;  // identity only
    PyDict_WatchEvent event = PyDict_EVENT_ADDED;
    bool is_set = false;
};

struct WatchState {
    int watcher = -1;     // -1: not registered yet; -2: registration failed once
    bool is_off = false;  // caching given up for the process
    uint64_t epoch = 1;
    Unsettled unsettled;
    PyObject *const *names = nullptr;  // the names whose values are cached
    int nnames = 0;
};
inline WatchState watch_state;

inline bool is_cached_name(PyObject *key) {
    WatchState &w = watch_state;
    for (int i = 0; i < w.nnames; i++) {
        if (key == w.names[i] || PyUnicode_Compare(key, w.names[i]) == 0) return true;
    }
    return false;
}

// Whether the change recorded in `u` is visible in its dict now.
inline bool is_done(const Unsettled &u) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    switch (u.event) {
    case PyDict_EVENT_CLEARED:
        return PyDict_GET_SIZE(u.dict) == 0;
    case PyDict_EVENT_CLONED:
        return PyDict_GET_SIZE(u.dict) > 0;
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED: {
        bool is_str = PyUnicode_CheckExact(u.key);
        while (PyDict_Next(u.dict, &pos, &key, &value)) {
            bool same = key == u.key ||
                        (is_str && PyUnicode_CheckExact(key) && PyUnicode_Compare(key, u.key) == 0);
            if (same) return u.event != PyDict_EVENT_DELETED && value == u.value;
        }
        return u.event == PyDict_EVENT_DELETED;
    }
    default:
        return true;
    }
}

inline int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key,
                         PyObject *new_value) {
    WatchState &w = watch_state;
    switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
        // Another str name changes no cached value and keeps the keys plain.
        if (PyUnicode_CheckExact(key) && !is_cached_name(key)) return 0;
        break;
    case PyDict_EVENT_DEALLOCATED:
        if (w.unsettled.is_set && w.unsettled.dict == dict) w.unsettled.is_set = false;
        ++w.epoch;
        return 0;
    default:
        break;
    }
    ++w.epoch;
    // A change announced while another is still being made: no fill can
    // tell which of them the dicts show, so stop caching.
    if (w.unsettled.is_set && !is_done(w.unsettled)) w.is_off = true;
    w.unsettled = Unsettled{dict, key, new_value, event, true};
    return 0;
}

inline int init(PyObject *const *names, int nnames) {
    watch_state.names = names;
    watch_state.nnames = nnames;
    return 0;
}

inline uint64_t dict_stamp(PyObject *) { return watch_state.epoch; }

// Prepares `dict` for caching: registers the watcher once (a failure is
// remembered, and its error is ours to clear) and watches the dict.
inline bool is_caching(PyObject *dict) {
    WatchState &w = watch_state;
    if (w.is_off || w.watcher == -2) return false;
    if (w.watcher == -1) {
        int id = PyDict_AddWatcher(on_dict_event);
        if (id < 0) {
            PyErr_Clear();
            w.watcher = -2;
            return false;
        }
        w.watcher = id;
    }
    if (PyDict_Watch(w.watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Whether no change of `dict` is still being announced; settles a change
// that the dict now shows.
inline bool settled_for(PyObject *dict) {
    WatchState &w = watch_state;
    if (w.is_off) return false;
    if (!w.unsettled.is_set || w.unsettled.dict != dict) return true;
    if (!is_done(w.unsettled)) return false;
    w.unsettled.is_set = false;
    return true;
}

#endif

// getattr(module, name) for an exact module object, served from `slot`
// while the slot's snapshot holds. Returns a new reference, or NULL with
// the exception of the long read set.
inline PyObject *module_attr(PyObject *module, PyObject *name, AttrSlot &slot) {
    PyObject *dict = PyModule_GetDict(module);  // borrowed; the module keeps it
    if (dict == nullptr || !PyDict_CheckExact(dict)) {
        Ref held = Ref::borrow(module);
        return PyObject_GetAttr(module, name);
    }
    if (slot.value != nullptr && slot.dict == dict && dict_stamp(dict) == slot.stamp) {
        slot.fills = 0;
        return Py_NewRef(slot.value);
    }
    slot.forget();
    // A long read may run code that drops the caller's reference to the
    // module (whose dict is read after it): hold one here.
    Ref held = Ref::borrow(module);
    if (slot.skip > 0) {
        slot.skip--;
        return PyObject_GetAttr(module, name);
    }
    if (!is_caching(dict)) return PyObject_GetAttr(module, name);
    uint64_t before = dict_stamp(dict);
    PyObject *value = PyObject_GetAttr(module, name);
    if (value == nullptr) return nullptr;
    PyObject *found = nullptr;
    if (dict_stamp(dict) == before && detail::scan_plain(dict, name, &found) && found == value &&
        settled_for(dict)) {
        slot.dict = dict;
        slot.stamp = before;
        slot.value = value;
    }
    // Every long read since the last hit counts, kept or not.
    if (++slot.fills >= kFillsBeforeBackoff) {
        slot.fills = 0;
        slot.skip = kBackoffCalls;
    }
    return value;
}

}  // namespace orvane::lookup
