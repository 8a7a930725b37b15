// A look-up cache for attributes of exact module objects.
//
// `getattr(module, name)` on an object whose type is exactly the module
// type is a read of the module's namespace dict (the module type and
// `object` are immutable and define none of the names cached here; a
// missing name goes to the module's `__getattr__`). AttrSlot remembers one
// such read, as a borrowed pointer, together with the namespace's stamp
// taken before the read, and follows the rule of dict_cache.hpp: the value
// is served only while the stamp is unchanged, when the namespace still
// holds it; the slot owns no reference, so nothing it read outlives the
// binding that held it.
//
// A read is kept only when it is provably plain: the stamp taken before
// the long read (`PyObject_GetAttr`, whose exceptions propagate) is the
// stamp after it, and cache::holds_plainly shows the namespace holding the
// value under the name. Anything else takes the long road.
#pragma once

#include "compat.hpp"
#include "dict_cache.hpp"
#include "refs.hpp"

#include <cstdint>

namespace orvane::lookup {

// One remembered read: the namespace (compared by identity only, and read
// only once it is known to be the current module's namespace), the stamp
// of the read, and the value (borrowed).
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

// getattr(module, name) for an exact module object, served from `slot`
// while the slot's stamp holds. Returns a new reference, or NULL with the
// exception of the long read set.
inline PyObject *module_attr(PyObject *module, PyObject *name, AttrSlot &slot) {
    using orvane::compat::dict_stamp;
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
    if (orvane::compat::watch_dict(dict) < 0) return PyObject_GetAttr(module, name);
    uint64_t before = dict_stamp(dict);
    PyObject *value = PyObject_GetAttr(module, name);
    if (value == nullptr) return nullptr;
    if (dict_stamp(dict) == before && orvane::cache::holds_plainly(dict, name, value)) {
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
