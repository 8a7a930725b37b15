// The predicates' global slots: reads of a module global of the driver
// (`_has_pause_signal`, `_has_reset_signal`, `_has_exit_signal`) kept from
// one test to the next.
//
// What is cached: per predicate, the object the driver's namespace bound to
// its name at the last long read, borrowed from the namespace.
// What proves it current: the slot's namespace is the one read now, and
// that namespace's stamp is the one taken before the read.
// What it never does: own a reference; keep a global found only in the
// builtins (those are read the long way every time, as are `signal` and
// the selector `_get_exit_signal`); keep a read that ran code (a key of the
// namespace that is not an exact str) or during which the stamp moved;
// hand out the cached pointer for use after code has run (own_function's
// answer is good until then only).
//
// The rule it keeps is the one of every cache (dict_cache.hpp).
// Part of the driver's translation unit: included by roundrun.cpp only.
#pragma once

#include "compat.hpp"
#include "function.hpp"
#include "kept_reads.hpp"
#include "names.hpp"
#include "refs.hpp"

#include <cstdint>

namespace {

// A read of a module global in the driver's namespace, kept while the
// namespace's stamp is unchanged. The value is borrowed from the namespace,
// which holds it while its stamp is the one taken: the slot owns nothing.
// A global found only in the builtins is not kept.
struct GlobalSlot {
    orvane::Borrowed globals;
    uint64_t stamp = 0;
    orvane::Borrowed value;
};

// The global `name` (a new reference), served from `slot` while the
// namespace's stamp is the one of the read kept there. A read is kept only
// when it ran no code (every key of the namespace an exact str) and the
// stamp did not move while it was made.
PyObject *cached_global(const Namespaces &m, PyObject *name, GlobalSlot &slot) {
    using orvane::compat::dict_stamp;
    if (slot.value && slot.globals.is(m.globals) && dict_stamp(m.globals) == slot.stamp) {
        return Py_NewRef(slot.value.get());
    }
    slot.value = orvane::Borrowed();
    bool stampable = orvane::compat::watch_dict(m.globals) == 0;
    uint64_t before = dict_stamp(m.globals);
    PyObject *found = PyDict_GetItemWithError(m.globals, name);
    if (found == nullptr) {
        if (PyErr_Occurred()) return nullptr;
        // Not in the namespace: the builtins' binding, read the long way.
        found = PyDict_GetItemWithError(m.builtins, name);
        if (found == nullptr && !PyErr_Occurred()) orvane::name_error(name);
        return Py_XNewRef(found);
    }
    orvane::Ref value = orvane::Ref::borrow(found);
    if (stampable && dict_stamp(m.globals) == before && trusted(m.globals)) {
        slot.globals = orvane::Borrowed(m.globals);
        slot.stamp = before;
        slot.value = orvane::Borrowed(found);
    }
    return value.release();
}

// The function the slot serves when it is the module's own `def`, read
// now without running code; else NULL. Borrowed: good until code runs.
orvane::Function *own_function(const Namespaces &m, const GlobalSlot &slot,
                               const orvane::FunctionDef *def) {
    if (!slot.value || !slot.globals.is(m.globals) ||
        orvane::compat::dict_stamp(m.globals) != slot.stamp) {
        return nullptr;
    }
    auto *f = reinterpret_cast<orvane::Function *>(slot.value.get());
    if (!Py_IS_TYPE(slot.value.get(), &orvane::detail::function_type) || f->def != def ||
        f->globals != m.globals || f->builtins != m.builtins) {
        return nullptr;
    }
    return f;
}

}  // namespace
