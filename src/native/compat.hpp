// The version layer: where the C API differs between the interpreter
// versions the modules are built for (3.10 to 3.15).
//
// Rules of this file:
//   - it holds nothing but what one version spells differently from
//     another; code above it is written once, for every version;
//   - each helper keeps the calling code's exception state as it found it,
//     except where its comment says otherwise: an error raised and cleared
//     here is always one of its own;
//   - nothing here owns a reference past its own return.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>

#if PY_VERSION_HEX >= 0x030D0000
#include <frameobject.h>
#endif

namespace orvane::compat {

// Adds a traceback entry for a native frame to the exception being raised.
inline void add_traceback_entry(const char *funcname, const char *filename, int lineno) {
#if PY_VERSION_HEX < 0x030D0000
    _PyTraceback_Add(funcname, filename, lineno);
#else
    // The exception is set aside while the frame is made, so a failure
    // there loses only the entry, never the exception.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *globals = PyDict_New();
    PyCodeObject *code = PyCode_NewEmpty(filename, funcname, lineno);
    PyFrameObject *frame = nullptr;
    if (globals != nullptr && code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
    Py_XDECREF(globals);
#endif
}

// The exception being raised, taken out of the thread's state (a new
// reference, normalized, its traceback attached), or NULL when none is set;
// give_exception puts it back (stealing the reference).
inline PyObject *take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

inline void give_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) return;
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

// exc.add_note(text) (PEP 678); before 3.11, where exceptions have no
// add_note, the same on exc.__notes__, which the caller's own printing
// shows. 0, or -1 with an exception set.
inline int add_note(PyObject *exc, PyObject *text) {
#if PY_VERSION_HEX >= 0x030B0000
    PyObject *result = PyObject_CallMethod(exc, "add_note", "O", text);
    Py_XDECREF(result);
    return result == nullptr ? -1 : 0;
#else
    PyObject *notes = PyObject_GetAttrString(exc, "__notes__");
    if (notes == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();  // ours: the exception has no notes yet
        notes = PyList_New(0);
        if (notes == nullptr) return -1;
        if (PyObject_SetAttrString(exc, "__notes__", notes) < 0) {
            Py_DECREF(notes);
            return -1;
        }
    }
    int status = 0;
    if (!PyList_Check(notes)) {
        PyErr_SetString(PyExc_TypeError, "Cannot add note: __notes__ is not a list");
        status = -1;
    } else {
        status = PyList_Append(notes, text);
    }
    Py_DECREF(notes);
    return status;
#endif
}

// A class's version tag while it is valid, else 0. From 3.11 a valid tag
// names one state of one class for the process's life: tags are never handed
// out twice (not even after the type cache is cleared), and any change of the
// class or of its bases takes its tag away. 3.10 may hand a tag out again
// once the type cache is cleared, so no tag is trusted there (0). Up to 3.12
// a valid tag also carries a flag; from 3.13 a tag is valid when it is not 0.
inline unsigned int class_tag(PyTypeObject *type) {
#if PY_VERSION_HEX < 0x030B0000
    (void)type;
    return 0;
#elif PY_VERSION_HEX < 0x030D0000
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#else
    return type->tp_version_tag;
#endif
}

// Dict stamps. A stamp of a dict that has been prepared with watch_dict
// changes with every change of that dict, and a stamp read after a change
// has finished differs from every stamp read before it began. A result read
// from prepared dicts is therefore valid exactly while their stamps are
// unchanged, and each dict it came from still holds what was read from it.
//
// Up to 3.13 the stamp is the dict's own version tag: the interpreter gives
// each dict a fresh one from a process-wide counter when it is made and after
// every write, so nothing needs preparing. From 3.14 there is no version tag;
// the stamp is an epoch that a dictionary watcher bumps. A watcher runs
// before the change it reports, so a read made by another watcher's callback
// that runs after ours on the same change would see the old contents under
// the new epoch: ours takes the highest free watcher id (callbacks run in id
// order, so any watcher added later runs before ours), and a dict that a
// watcher with a higher id also watches is never trusted (dict_trusted).
// When no watcher id is free, that is remembered: nothing is prepared and no
// stamp is trusted, so results are read afresh every time.
// The watcher keeps nothing of what it is told (no key, value or dict): it
// only moves the epoch. How a cache may use the stamps: dict_cache.hpp.
#if PY_VERSION_HEX < 0x030E0000
inline int watch_dict(PyObject *) { return 0; }
inline bool dict_trusted(PyObject *) { return true; }
#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
inline uint64_t dict_stamp(PyObject *dict) { return ((PyDictObject *)dict)->ma_version_tag; }
#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif
#else
inline constexpr int kDictWatchers = 8;  // the interpreter's number of watcher ids
enum : int { kWatcherUnset = -1, kWatcherUnavailable = -2 };
// One watcher for every module of the package in the process: the first
// module to need it registers it, and publishes where its id and epoch live
// in the interpreter's dict; a later module takes them from there. Two
// watchers of their own would each see the other's, with a higher id, on the
// dicts both watch (the vocabulary's), and neither would trust them.
struct DictWatcher {
    int id = kWatcherUnset;
    uint64_t epoch = 1;
};
inline DictWatcher own_dict_watcher;
inline DictWatcher *dict_watcher_state = &own_dict_watcher;
inline int on_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++own_dict_watcher.epoch;  // only the registering module's callback is registered
    return 0;
}
inline constexpr const char *kWatcherCapsule = "orvane.native.dict_watcher";
// The watcher another module of the package published, or NULL. Clears only
// its own errors.
inline DictWatcher *published_dict_watcher(PyObject *interp_dict) {
    PyObject *capsule = PyDict_GetItemString(interp_dict, kWatcherCapsule);  // borrowed
    if (capsule == nullptr || !PyCapsule_IsValid(capsule, kWatcherCapsule)) return nullptr;
    return static_cast<DictWatcher *>(PyCapsule_GetPointer(capsule, kWatcherCapsule));
}
// Registers the watcher once, under the highest id free now, or takes the one
// another module of the package registered; a failure is remembered, so that
// it costs nothing at later reads.
inline void register_dict_watcher() {
    // Only our own errors are set and cleared here.
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (interp_dict != nullptr) {
        if (DictWatcher *other = published_dict_watcher(interp_dict)) {
            dict_watcher_state = other;
            PyErr_SetRaisedException(pending);
            return;
        }
    }
    int ids[kDictWatchers];
    int n = 0;
    while (n < kDictWatchers) {
        int id = PyDict_AddWatcher(on_dict_event);
        if (id < 0) {
            PyErr_Clear();
            break;
        }
        ids[n++] = id;
    }
    int best = kWatcherUnavailable;
    for (int i = 0; i < n; i++) best = std::max(best, ids[i]);
    for (int i = 0; i < n; i++) {
        if (ids[i] != best && PyDict_ClearWatcher(ids[i]) < 0) PyErr_Clear();
    }
    own_dict_watcher.id = best;
    if (best >= 0 && interp_dict != nullptr) {
        PyObject *capsule = PyCapsule_New(&own_dict_watcher, kWatcherCapsule, nullptr);
        if (capsule == nullptr || PyDict_SetItemString(interp_dict, kWatcherCapsule, capsule) < 0) {
            PyErr_Clear();  // unpublished: a later module registers its own
        }
        Py_XDECREF(capsule);
    }
    PyErr_SetRaisedException(pending);
}
inline int watch_dict(PyObject *dict) {
    if (dict_watcher_state->id == kWatcherUnset) register_dict_watcher();
    const int id = dict_watcher_state->id;
    if (id < 0) return -1;
    if (PyDict_Watch(id, dict) < 0) {
        PyErr_Clear();  // our own: the dict is simply not prepared
        return -1;
    }
    return 0;
}
// Whether no watcher that runs after ours on a change of `dict` watches it.
// Without a watcher of ours (none registered, or no id was free) no stamp
// is trusted. Asked only when a read is about to be kept, never on a
// cache's hit.
inline bool dict_trusted(PyObject *dict) {
    if (dict_watcher_state->id < 0) return false;
    uint64_t bits = ((PyDictObject *)dict)->_ma_watcher_tag & ((1U << kDictWatchers) - 1);
    return (bits >> (dict_watcher_state->id + 1)) == 0;
}
inline uint64_t dict_stamp(PyObject *) { return dict_watcher_state->epoch; }
#endif

}  // namespace orvane::compat
