// orvane._inputs: the read-only view of named inputs, published as
// orvane.runtime.Inputs.
//
// A view wires each of its names to a source node's `outputs` mapping:
// either to the whole mapping, or to one entry of it. Reading a name reads
// the source at that moment, so a source stepped later in the round gives
// last round's value. The view holds strong references to every mapping and
// key it reads; it never copies what it reads and never writes.
//
// A read of an entry of an exact dict is one dict look-up (the key's own
// __hash__ and __eq__ may run code: the view keeps its own references to
// the mapping and the key across it); any other mapping is read with its
// __getitem__. An entry its source has not written raises KeyError naming
// the wiring ("input 'count' of node 'double' reads 'source.count', which
// 'source' has not written").
#include "names.hpp"
#include "once_module.hpp"
#include "refs.hpp"

#include <structmember.h>

namespace {

using orvane::Ref;

struct Names {
    PyObject *outputs, *name;
};
Names N;

// collections.abc's view types, and Mapping to register with; taken once.
PyObject *keys_view, *items_view, *values_view;

// One wired name. `key` is NULL for a wire to the whole mapping.
struct Entry {
    PyObject *name;         // the input's name, an interned exact str
    PyObject *source_name;  // the source node's name, a str
    PyObject *mapping;      // the source's outputs mapping
    PyObject *key;          // the entry read, or NULL
    PyObject *wiring;       // "source.count" or "source", for messages
};

struct InputsObject {
    PyObject_HEAD
    PyObject *node;   // the reading node's name (a str), or None
    PyObject *names;  // the wired names in order, a tuple
    PyObject *index;  // name -> its position, a dict
    Py_ssize_t count;
    Entry *entries;
};

extern PyTypeObject inputs_type;

inline InputsObject *as_inputs(PyObject *self) { return (InputsObject *)self; }

// Names compared by identity first: a name in a component's code is an
// interned constant, as the view's names are, so a small view needs no hash.
constexpr Py_ssize_t kScanned = 8;

// ---------------------------------------------------------------------------
// Reading

// Raises the KeyError of an entry its source has not written.
void not_written(InputsObject *v, const Entry &e) {
    Ref text = Ref::steal(
        v->node == Py_None
            ? PyUnicode_FromFormat("input %R reads %R, which %R has not written", e.name, e.wiring,
                                   e.source_name)
            : PyUnicode_FromFormat("input %R of node %R reads %R, which %R has not written", e.name,
                                   v->node, e.wiring, e.source_name));
    if (text) PyErr_SetObject(PyExc_KeyError, text.get());
}

// The current value of entry `i`: a new reference; NULL with KeyError set
// (the wiring named) where the source has not written it, or with the
// exception the source's look-up raised.
PyObject *read_entry(InputsObject *v, Py_ssize_t i) {
    const Entry &e = v->entries[i];
    if (e.key == nullptr) return Py_NewRef(e.mapping);
    if (PyDict_CheckExact(e.mapping)) {
        // The key's __hash__ and __eq__ (or a stored key's) may run code,
        // but nothing changes an entry while the view lives: only tp_clear
        // does, and the collector clears no view that is being read. So the
        // entry's own references keep the dict and the key alive here.
        PyObject *value = PyDict_GetItemWithError(e.mapping, e.key);
        if (value != nullptr) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
        not_written(v, v->entries[i]);
        return nullptr;
    }
    // Held across the call: the mapping's __getitem__ may run any code.
    Ref mapping = Ref::borrow(e.mapping);
    Ref key = Ref::borrow(e.key);
    PyObject *value = PyObject_GetItem(mapping.get(), key.get());
    if (value != nullptr || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
    // The mapping's own KeyError says "missing"; ours says which wire, with
    // the mapping's kept as its context.
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    PyErr_NormalizeException(&type, &exc, &tb);
    if (tb != nullptr && exc != nullptr) PyException_SetTraceback(exc, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    if (v->count <= i) {  // cleared by the mapping's code: nothing to name
        PyErr_SetObject(PyExc_KeyError, exc);
        Py_XDECREF(exc);
        return nullptr;
    }
    not_written(v, v->entries[i]);
    if (exc != nullptr) {
        PyObject *t2, *ours, *tb2;
        PyErr_Fetch(&t2, &ours, &tb2);
        PyErr_NormalizeException(&t2, &ours, &tb2);
        if (ours != nullptr) PyException_SetContext(ours, exc);  // steals exc
        else Py_DECREF(exc);
        PyErr_Restore(t2, ours, tb2);
    }
    return nullptr;
}

// The position of `name`: >= 0; -1 where no input has that name; -2 with
// an exception set (a name that cannot be hashed or compared).
Py_ssize_t position(InputsObject *v, PyObject *name) {
    Py_ssize_t scanned = v->count < kScanned ? v->count : kScanned;
    for (Py_ssize_t i = 0; i < scanned; i++) {
        if (v->entries[i].name == name) return i;
    }
    if (v->index == nullptr) return -1;
    Ref index = Ref::borrow(v->index);
    PyObject *found = PyDict_GetItemWithError(index.get(), name);
    if (found == nullptr) return PyErr_Occurred() ? -2 : -1;
    Py_ssize_t i = PyLong_AsSsize_t(found);
    if (i < 0 || i >= v->count) return PyErr_Occurred() ? -2 : -1;
    return i;
}

PyObject *inputs_subscript(PyObject *self, PyObject *name) {
    InputsObject *v = as_inputs(self);
    // The common read first: a name found by identity, an entry of a dict.
    for (Py_ssize_t i = 0; i < v->count && i < kScanned; i++) {
        const Entry &e = v->entries[i];
        if (e.name != name) continue;
        if (e.key == nullptr || !PyDict_CheckExact(e.mapping)) break;
        PyObject *value = PyDict_GetItemWithError(e.mapping, e.key);  // as read_entry does
        if (value != nullptr) return Py_NewRef(value);
        if (PyErr_Occurred()) return nullptr;
        break;  // not written: the road below raises the KeyError
    }
    Py_ssize_t i = position(v, name);
    if (i >= 0) return read_entry(v, i);
    if (i == -1) PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
}

// Whether reading `name` succeeds now: 1 with `*value` its value (a new
// reference), 0 where it does not (no such input, or an entry not
// written), -1 with an exception set.
int try_read(InputsObject *v, PyObject *name, PyObject **value) {
    *value = nullptr;
    Py_ssize_t i = position(v, name);
    if (i == -2) return -1;
    if (i == -1) return 0;
    *value = read_entry(v, i);
    if (*value != nullptr) return 1;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();  // the missing entry's KeyError: ours or the mapping's
    return 0;
}

int inputs_contains(PyObject *self, PyObject *name) {
    PyObject *value;
    int found = try_read(as_inputs(self), name, &value);
    Py_XDECREF(value);
    return found;
}

// The TypeError of a method given the wrong number of arguments.
bool arity_ok(const char *name, Py_ssize_t nargs, Py_ssize_t least, Py_ssize_t most) {
    if (nargs >= least && nargs <= most) return true;
    if (least == most) {
        PyErr_Format(PyExc_TypeError, "%s expected %zd arguments, got %zd", name, least, nargs);
    } else if (nargs < least) {
        PyErr_Format(PyExc_TypeError, "%s expected at least %zd argument%s, got %zd", name, least,
                     least == 1 ? "" : "s", nargs);
    } else {
        PyErr_Format(PyExc_TypeError, "%s expected at most %zd arguments, got %zd", name, most,
                     nargs);
    }
    return false;
}

PyObject *inputs_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (!arity_ok("get", nargs, 1, 2)) return nullptr;
    PyObject *value;
    int found = try_read(as_inputs(self), args[0], &value);
    if (found < 0) return nullptr;
    if (found) return value;
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
}

// The entries readable now, as a new dict in the wiring's order.
PyObject *current(InputsObject *v) {
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    // The names are held: a read may run code, though the view never changes.
    Ref names = Ref::borrow(v->names);
    Py_ssize_t count = names ? PyTuple_GET_SIZE(names.get()) : 0;
    for (Py_ssize_t i = 0; i < count && i < v->count; i++) {
        PyObject *name = PyTuple_GET_ITEM(names.get(), i);
        PyObject *raw;
        int found = try_read(v, name, &raw);
        if (found < 0) return nullptr;
        if (!found) continue;
        Ref value = Ref::steal(raw);
        if (PyDict_SetItem(result.get(), name, value.get()) < 0) return nullptr;
    }
    return result.release();
}

PyObject *inputs_current(PyObject *self, PyObject *) { return current(as_inputs(self)); }

PyObject *inputs_repr(PyObject *self) {
    // A view whose source holds the view prints as a dict that holds itself.
    int entered = Py_ReprEnter(self);
    if (entered != 0) return entered > 0 ? PyUnicode_FromString("{...}") : nullptr;
    Ref values = Ref::steal(current(as_inputs(self)));
    PyObject *text = values ? PyObject_Repr(values.get()) : nullptr;
    Py_ReprLeave(self);
    return text;
}

Py_ssize_t inputs_length(PyObject *self) { return as_inputs(self)->count; }

PyObject *inputs_iter(PyObject *self) {
    InputsObject *v = as_inputs(self);
    Ref names = v->names ? Ref::borrow(v->names) : Ref::steal(PyTuple_New(0));
    if (!names) return nullptr;
    return PyObject_GetIter(names.get());
}

int inputs_ass_subscript(PyObject *self, PyObject *, PyObject *) {
    InputsObject *v = as_inputs(self);
    if (v->node == nullptr || v->node == Py_None) {
        PyErr_SetString(PyExc_TypeError, "inputs are read-only: a node writes only its outputs");
    } else {
        PyErr_Format(PyExc_TypeError,
                     "the inputs of node %R are read-only: a node writes only its outputs",
                     v->node);
    }
    return -1;
}

PyObject *make_view(PyObject *view_type, PyObject *self) {
    return PyObject_CallOneArg(view_type, self);
}
PyObject *inputs_keys(PyObject *self, PyObject *) { return make_view(keys_view, self); }
PyObject *inputs_items(PyObject *self, PyObject *) { return make_view(items_view, self); }
PyObject *inputs_values(PyObject *self, PyObject *) { return make_view(values_view, self); }

// Equal to a dict, or another view, that holds the same current entries.
PyObject *inputs_richcompare(PyObject *self, PyObject *other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !(PyDict_Check(other) || Py_IS_TYPE(other, &inputs_type))) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    Ref mine = Ref::steal(current(as_inputs(self)));
    if (!mine) return nullptr;
    Ref theirs = Py_IS_TYPE(other, &inputs_type) ? Ref::steal(current(as_inputs(other)))
                                                 : Ref::borrow(other);
    if (!theirs) return nullptr;
    return PyObject_RichCompare(mine.get(), theirs.get(), op);
}

// ---------------------------------------------------------------------------
// Making a view

// A view of `count` entries, none set yet.
PyObject *new_view(PyTypeObject *type, PyObject *node, Py_ssize_t count) {
    if (node != Py_None && !PyUnicode_Check(node)) {
        PyErr_Format(PyExc_TypeError, "node must be a node's name (a str) or None, not %.200s",
                     Py_TYPE(node)->tp_name);
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    InputsObject *v = as_inputs(self.get());
    v->node = Py_NewRef(node);
    v->entries = count > 0 ? (Entry *)PyMem_Calloc((size_t)count, sizeof(Entry)) : nullptr;
    if (count > 0 && v->entries == nullptr) return PyErr_NoMemory();
    v->names = PyTuple_New(count);
    if (v->names == nullptr) return nullptr;
    v->index = PyDict_New();
    if (v->index == nullptr) return nullptr;
    return self.release();
}

// Sets entry `v->count` and counts it. `name` and `source_name` are str.
int add_entry(InputsObject *v, PyObject *name, PyObject *source_name, PyObject *mapping,
              PyObject *key) {
    Ref interned = Ref::steal(PyUnicode_FromObject(name));  // an exact str of its own
    if (!interned) return -1;
    PyObject *raw = interned.release();
    PyUnicode_InternInPlace(&raw);
    interned = Ref::steal(raw);
    int known = PyDict_Contains(v->index, interned.get());
    if (known < 0) return -1;
    if (known) {
        PyErr_Format(PyExc_ValueError, "input %R is wired twice", interned.get());
        return -1;
    }
    Ref wiring;
    if (key == nullptr) {
        wiring = Ref::borrow(source_name);
    } else if (PyUnicode_Check(key)) {
        wiring = Ref::steal(PyUnicode_FromFormat("%U.%U", source_name, key));
    } else {
        wiring = Ref::steal(PyUnicode_FromFormat("%U[%R]", source_name, key));
    }
    if (!wiring) return -1;
    Ref position = Ref::steal(PyLong_FromSsize_t(v->count));
    if (!position || PyDict_SetItem(v->index, interned.get(), position.get()) < 0) return -1;
    Entry &e = v->entries[v->count];
    e.name = Py_NewRef(interned.get());
    e.source_name = Py_NewRef(source_name);
    e.mapping = Py_NewRef(mapping);
    e.key = Py_XNewRef(key);
    e.wiring = wiring.release();
    PyTuple_SET_ITEM(v->names, v->count, interned.release());
    v->count++;
    return 0;
}

// A source node's outputs and its name (a str): 0, or -1 with TypeError
// naming the input where the source is no node.
int read_source(PyObject *name, PyObject *source, Ref *mapping, Ref *source_name) {
    *mapping = Ref::steal(PyObject_GetAttr(source, N.outputs));
    if (!*mapping) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();  // ours: the object has no outputs
        PyErr_Format(PyExc_TypeError,
                     "input %R: a source is a node (an object with an outputs mapping),"
                     " not %.200s",
                     name, Py_TYPE(source)->tp_name);
        return -1;
    }
    Ref given = Ref::steal(PyObject_GetAttr(source, N.name));
    if (!given) return -1;
    *source_name = Ref::steal(PyObject_Str(given.get()));
    return *source_name ? 0 : -1;
}

PyObject *inputs_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"wiring", "node", nullptr};
    PyObject *wiring, *node = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:Inputs", (char **)kwlist, &wiring,
                                     &node)) {
        return nullptr;
    }
    if (!PyMapping_Check(wiring) || PyUnicode_Check(wiring)) {
        PyErr_Format(PyExc_TypeError,
                     "wiring must be a mapping of input names to a node or (node, key),"
                     " not %.200s",
                     Py_TYPE(wiring)->tp_name);
        return nullptr;
    }
    // A list of its own: reading the wiring may run code that changes it.
    Ref items = Ref::steal(PyMapping_Items(wiring));
    if (!items) return nullptr;
    Py_ssize_t count = PyList_GET_SIZE(items.get());
    Ref self = Ref::steal(new_view(type, node, count));
    if (!self) return nullptr;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *item = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
            PyErr_SetString(PyExc_TypeError, "wiring.items() must give (name, wire) pairs");
            return nullptr;
        }
        PyObject *name = PyTuple_GET_ITEM(item, 0), *wire = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "an input's name must be a str, not %R", name);
            return nullptr;
        }
        PyObject *source = wire, *key = nullptr;
        if (PyTuple_Check(wire)) {
            if (PyTuple_GET_SIZE(wire) != 2) {
                PyErr_Format(PyExc_TypeError,
                             "input %R: wire it to a node or to (node, key), not a tuple of %zd",
                             name, PyTuple_GET_SIZE(wire));
                return nullptr;
            }
            source = PyTuple_GET_ITEM(wire, 0);
            key = PyTuple_GET_ITEM(wire, 1);
        }
        Ref mapping, source_name;
        if (read_source(name, source, &mapping, &source_name) < 0) return nullptr;
        if (add_entry(as_inputs(self.get()), name, source_name.get(), mapping.get(), key) < 0) {
            return nullptr;
        }
    }
    return self.release();
}

// Inputs._wired(node, wires): the view that pickling gave back; each wire
// is (name, source_name, mapping) or (name, source_name, mapping, key).
PyObject *inputs_wired(PyObject *cls, PyObject *const *args, Py_ssize_t nargs) {
    if (!arity_ok("_wired", nargs, 2, 2)) return nullptr;
    if (!PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "_wired() takes a tuple of wires");
        return nullptr;
    }
    Ref wires = Ref::borrow(args[1]);
    Py_ssize_t count = PyTuple_GET_SIZE(wires.get());
    Ref self = Ref::steal(new_view((PyTypeObject *)cls, args[0], count));
    if (!self) return nullptr;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *wire = PyTuple_GET_ITEM(wires.get(), i);
        Py_ssize_t size = PyTuple_Check(wire) ? PyTuple_GET_SIZE(wire) : 0;
        if ((size != 3 && size != 4) || !PyUnicode_Check(PyTuple_GET_ITEM(wire, 0)) ||
            !PyUnicode_Check(PyTuple_GET_ITEM(wire, 1))) {
            PyErr_SetString(PyExc_TypeError,
                            "a wire is (name, source_name, mapping) or (name, source_name,"
                            " mapping, key), the names str");
            return nullptr;
        }
        if (add_entry(as_inputs(self.get()), PyTuple_GET_ITEM(wire, 0), PyTuple_GET_ITEM(wire, 1),
                      PyTuple_GET_ITEM(wire, 2),
                      size == 4 ? PyTuple_GET_ITEM(wire, 3) : nullptr) < 0) {
            return nullptr;
        }
    }
    return self.release();
}

PyObject *inputs_reduce(PyObject *self, PyObject *) {
    InputsObject *v = as_inputs(self);
    Ref wires = Ref::steal(PyTuple_New(v->count));
    if (!wires) return nullptr;
    for (Py_ssize_t i = 0; i < v->count; i++) {
        const Entry &e = v->entries[i];
        PyObject *wire = e.key == nullptr
                             ? PyTuple_Pack(3, e.name, e.source_name, e.mapping)
                             : PyTuple_Pack(4, e.name, e.source_name, e.mapping, e.key);
        if (wire == nullptr) return nullptr;
        PyTuple_SET_ITEM(wires.get(), i, wire);
    }
    Ref wired = Ref::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(self), "_wired"));
    if (!wired) return nullptr;
    return Py_BuildValue("O(OO)", wired.get(), v->node ? v->node : Py_None, wires.get());
}

PyObject *inputs_wiring(PyObject *self, void *) {
    InputsObject *v = as_inputs(self);
    Ref result = Ref::steal(PyDict_New());
    if (!result) return nullptr;
    for (Py_ssize_t i = 0; i < v->count; i++) {
        if (PyDict_SetItem(result.get(), v->entries[i].name, v->entries[i].wiring) < 0) {
            return nullptr;
        }
    }
    return result.release();
}

// ---------------------------------------------------------------------------
// The object protocol

int inputs_traverse(PyObject *self, visitproc visit, void *arg) {
    InputsObject *v = as_inputs(self);
    Py_VISIT(v->node);
    Py_VISIT(v->names);
    Py_VISIT(v->index);
    for (Py_ssize_t i = 0; i < v->count; i++) {
        Py_VISIT(v->entries[i].source_name);
        Py_VISIT(v->entries[i].mapping);
        Py_VISIT(v->entries[i].key);
        Py_VISIT(v->entries[i].name);
        Py_VISIT(v->entries[i].wiring);
    }
    return 0;
}

int inputs_clear(PyObject *self) {
    InputsObject *v = as_inputs(self);
    // The count goes first: a destructor run by a release below sees an
    // empty view, never a half-cleared entry.
    Py_ssize_t count = v->count;
    v->count = 0;
    for (Py_ssize_t i = 0; i < count; i++) {
        Entry &e = v->entries[i];
        Py_CLEAR(e.name);
        Py_CLEAR(e.source_name);
        Py_CLEAR(e.mapping);
        Py_CLEAR(e.key);
        Py_CLEAR(e.wiring);
    }
    Py_CLEAR(v->names);
    Py_CLEAR(v->index);
    Py_CLEAR(v->node);
    return 0;
}

void inputs_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, inputs_dealloc)
    inputs_clear(self);
    PyMem_Free(as_inputs(self)->entries);
    as_inputs(self)->entries = nullptr;
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

PyMethodDef inputs_methods[] = {
    {"get", (PyCFunction)(void (*)())inputs_get, METH_FASTCALL,
     "get($self, name, default=None, /)\n--\n\n"
     "The input's value if reading it succeeds now, else default."},
    {"keys", inputs_keys, METH_NOARGS, "keys($self, /)\n--\n\nA view of the wired names."},
    {"items", inputs_items, METH_NOARGS,
     "items($self, /)\n--\n\nA view of (name, value) pairs, each value read as it is reached."},
    {"values", inputs_values, METH_NOARGS,
     "values($self, /)\n--\n\nA view of the values, each read as it is reached."},
    {"current", inputs_current, METH_NOARGS,
     "current($self, /)\n--\n\nA new dict of the inputs readable now, in the wiring's order."},
    {"_wired", (PyCFunction)(void (*)())inputs_wired, METH_FASTCALL | METH_CLASS,
     "The view that a pickle gives back."},
    {"__reduce__", inputs_reduce, METH_NOARGS, "Helper for pickle."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef inputs_members[] = {
    {"node", T_OBJECT, offsetof(InputsObject, node), READONLY,
     "The name of the node that reads the inputs, for messages (or None)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef inputs_getset[] = {
    {"wiring", inputs_wiring, nullptr,
     "Each input's wiring as text: 'source.count', or 'source' for a whole node.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMappingMethods inputs_as_mapping = {inputs_length, inputs_subscript, inputs_ass_subscript};
PySequenceMethods inputs_as_sequence = {
    nullptr, nullptr, nullptr,         nullptr, nullptr,
    nullptr, nullptr, inputs_contains, nullptr, nullptr,
};

const char kInputsDoc[] =
    "Inputs(wiring, *, node=None)\n--\n\n"
    "A node's named inputs: a read-only mapping whose entries are read from\n"
    "other nodes' outputs at the moment they are read.\n\n"
    "``wiring`` maps each input's name (a str) to a node, whose whole\n"
    "``outputs`` mapping is the input, or to ``(node, key)``, whose input is\n"
    "the node's ``outputs[key]``. A node here is any object with an\n"
    "``outputs`` mapping and a ``name``; both are read once, here. ``node``\n"
    "is the name of the node that reads the inputs, used in messages.\n\n"
    "Iteration and ``len`` go over the wired names in the wiring's order;\n"
    "``in`` and ``get`` say whether reading a name succeeds now. Reading an\n"
    "entry its source has not written raises KeyError naming the wiring;\n"
    "writing raises TypeError. ``repr`` and ``==`` are those of the dict of\n"
    "the entries readable now (``current()``).";

PyTypeObject inputs_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);  // a static type, never deallocated
    t.tp_name = "orvane.runtime.Inputs";
    t.tp_basicsize = sizeof(InputsObject);
    t.tp_dealloc = inputs_dealloc;
    t.tp_repr = inputs_repr;
    t.tp_as_sequence = &inputs_as_sequence;
    t.tp_as_mapping = &inputs_as_mapping;
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_MAPPING;
    t.tp_doc = kInputsDoc;
    t.tp_traverse = inputs_traverse;
    t.tp_clear = inputs_clear;
    t.tp_richcompare = inputs_richcompare;
    t.tp_iter = inputs_iter;
    t.tp_methods = inputs_methods;
    t.tp_members = inputs_members;
    t.tp_getset = inputs_getset;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = inputs_new;
    t.tp_free = PyObject_GC_Del;
    return t;
}();

// ---------------------------------------------------------------------------
// The module

int make_names() {
    if (N.outputs != nullptr) return 0;  // made by an earlier, failed initialisation
    Names n{};
    const orvane::InternedName names[] = {{&n.outputs, "outputs"}, {&n.name, "name"}};
    if (orvane::intern_all(names) < 0) return -1;
    N = n;
    return 0;
}

// collections.abc's views, taken once; the type registered as a Mapping.
int make_constants() {
    if (keys_view != nullptr) return 0;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    Ref keys = Ref::steal(PyObject_GetAttrString(abc.get(), "KeysView"));
    if (!keys) return -1;
    Ref items = Ref::steal(PyObject_GetAttrString(abc.get(), "ItemsView"));
    if (!items) return -1;
    Ref values = Ref::steal(PyObject_GetAttrString(abc.get(), "ValuesView"));
    if (!values) return -1;
    Ref mapping = Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping"));
    if (!mapping) return -1;
    Ref done = Ref::steal(PyObject_CallMethod(mapping.get(), "register", "O", &inputs_type));
    if (!done) return -1;
    keys_view = keys.release();
    items_view = items.release();
    values_view = values.release();
    return 0;
}

int init(PyObject *module) {
    if (PyModule_SetDocString(module, "\nThe read-only view of a node's named inputs.\n\n") < 0) {
        return -1;
    }
    if (make_names() < 0) return -1;
    if (PyType_Ready(&inputs_type) < 0) return -1;
    if (make_constants() < 0) return -1;
    return PyModule_AddObjectRef(module, "Inputs", (PyObject *)&inputs_type);
}

}  // namespace

ORVANE_MODULE(_inputs, init)
