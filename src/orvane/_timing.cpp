// orvane._timing: the timing of a run's node operations, for the command's
// statistics, trace and live view.
//
// A Recorder holds what one graph's timing gathers: per node and operation
// the calls, the total and the longest time and a bounded log-scale
// histogram (for percentiles), a window of the step times since the last
// look (for the live view), and optionally a bounded buffer of trace events
// formatted on demand. Timed(node, recorder, index) stands for one node of
// the graph: its reset, step and finalize call the node's operation of the
// same name and record its time.
//
// One clock read per operation boundary: the wrappers of one recorder share
// the timestamp of the last operation's end, and an operation that directly
// follows the one before it in the same pass (the next node, the same
// operation) starts at that timestamp; the first operation of a pass, and
// any one after something else ran, reads the clock to start. The time of
// an operation so includes the driver's hand-over to its node.
//
// Memory is fixed when the recorder is made: nothing grows with the length
// of the run. A full trace buffer is handed to the recorder's `on_full`
// callable, which drains it; events that find it still full are counted as
// dropped.
#include "names.hpp"
#include "once_module.hpp"
#include "refs.hpp"

#include <structmember.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <algorithm>

namespace {

using orvane::Ref;

struct Names {
    PyObject *reset, *step, *finalize, *name;
};
Names N;

enum Op : int { kReset = 0, kStep = 1, kFinalize = 2, kOps = 3 };
// Instant events, recorded with node index -1.
enum Mark : int { kPause = 0, kRelease, kSingleStep, kRetry, kStop, kMarks };
const char *const kOpNames[kOps] = {"reset", "step", "finalize"};
const char *const kMarkNames[kMarks] = {"pause", "release", "single step", "retry", "stop"};

// The interpreter's monotonic performance counter, in nanoseconds. Read
// through the interpreter rather than clock_gettime directly: the C
// library's clock_gettime carries a symbol version newer than the wheels'
// manylinux tag admits, and the interpreter already links one that fits.
inline int64_t now_ns() {
#if PY_VERSION_HEX >= 0x030D0000
    PyTime_t t = 0;
    (void)PyTime_PerfCounterRaw(&t);  // cannot fail on Linux
    return t;
#else
    return _PyTime_GetPerfCounter();
#endif
}

// ---------------------------------------------------------------------------
// The histogram: values below 8 ns exactly, then 8 buckets per power of two
// (each 1/8 of its octave wide) up to 2^44 ns (about 4.9 hours); longer ones
// go to the last bucket. A percentile is read as its bucket's middle,
// within the recorded maximum.

constexpr int kSub = 8;
constexpr int kTopExponent = 44;
constexpr int kBuckets = kSub + ((kTopExponent - 2) * kSub);

inline int bucket_of(int64_t v) {
    if (v < kSub) return v < 0 ? 0 : (int)v;
    int e = 63 - __builtin_clzll((unsigned long long)v);  // >= 3
    if (e > kTopExponent) return kBuckets - 1;
    int sub = (int)((v >> (e - 3)) & (kSub - 1));
    int b = kSub + ((e - 3) * kSub) + sub;
    return b < kBuckets ? b : kBuckets - 1;
}

// The middle of bucket `b`, in ns.
inline int64_t bucket_middle(int b) {
    if (b < kSub) return b;
    int e = ((b - kSub) / kSub) + 3;
    int sub = (b - kSub) % kSub;
    int64_t low = ((int64_t)(kSub + sub)) << (e - 3);
    int64_t width = (int64_t)1 << (e - 3);
    return low + (width / 2);
}

struct Acc {
    uint64_t calls;
    int64_t total, min, max;
    uint64_t window_calls;
    int64_t window_total, window_max;
    uint64_t hist[kBuckets];
};

struct Event {
    int32_t node;  // -1: an instant event
    int32_t kind;  // Op, or Mark for an instant
    int64_t round;
    int64_t start, duration;  // ns, start from the recorder's origin
};

struct RecorderObject {
    PyObject_HEAD
    Py_ssize_t count;  // nodes
    Acc *acc;          // count * kOps, or NULL without statistics
    int64_t origin;
    // The end of the last operation, valid while `last_index` >= 0.
    int64_t last;
    Py_ssize_t last_index;
    int last_op;
    int64_t round;   // step passes begun
    int64_t resets;  // reset passes begun
    // The trace.
    Event *events;
    Py_ssize_t capacity, used;
    int64_t first_round, last_round;
    uint64_t dropped;
    PyObject *heads;  // per node, the bytes that open its events; or NULL
    PyObject *instant_head;
    PyObject *on_full;
    int is_draining;
};

struct TimedObject {
    PyObject_HEAD
    PyObject *node;
    RecorderObject *recorder;
    Py_ssize_t index;
};

extern PyTypeObject recorder_type;
extern PyTypeObject timed_type;

inline RecorderObject *as_recorder(PyObject *o) { return (RecorderObject *)o; }
inline TimedObject *as_timed(PyObject *o) { return (TimedObject *)o; }

// ---------------------------------------------------------------------------
// Recording

// Hands a full buffer to on_full; 0, or -1 with its exception set.
int drain_full(RecorderObject *r) {
    if (r->on_full == nullptr || r->on_full == Py_None || r->is_draining) return 0;
    r->is_draining = 1;
    Ref keep = Ref::borrow((PyObject *)r);
    Ref callback = Ref::borrow(r->on_full);
    Ref done = Ref::steal(PyObject_CallNoArgs(callback.get()));
    r->is_draining = 0;
    // What the callback did took time of no node's.
    r->last_index = -1;
    return done ? 0 : -1;
}

inline bool in_rounds(const RecorderObject *r) {
    return r->round >= r->first_round && r->round <= r->last_round;
}

inline void push_event(RecorderObject *r, int32_t node, int32_t kind, int64_t start,
                       int64_t duration) {
    if (r->used >= r->capacity) {
        r->dropped++;
        return;
    }
    r->events[r->used++] = Event{node, kind, r->round, start - r->origin, duration};
}

// Records one operation; 0, 1 where the buffer was drained (the time since
// is no node's), or -1 with an exception set (by on_full).
// `is_failed`: the operation raised, and nothing may run on top of that.
int record(RecorderObject *r, Py_ssize_t index, int op, int64_t start, int64_t end,
           bool is_failed) {
    int64_t duration = end - start;
    if (r->acc != nullptr && index < r->count) {
        Acc &a = r->acc[(index * kOps) + op];
        a.calls++;
        a.total += duration;
        a.max = std::max(a.max, duration);
        if (a.calls == 1 || duration < a.min) a.min = duration;
        a.hist[bucket_of(duration)]++;
        a.window_calls++;
        a.window_total += duration;
        a.window_max = std::max(a.window_max, duration);
    }
    if (r->capacity > 0 && in_rounds(r)) {
        push_event(r, (int32_t)index, op, start, duration);
        if (r->used >= r->capacity && !is_failed) return drain_full(r) < 0 ? -1 : 1;
    }
    return 0;
}

// A new pass begins with this operation: counts it, marks a retry.
void begin_pass(RecorderObject *r, int op, int64_t start) {
    if (op == kStep) {
        r->round++;
        return;
    }
    if (op != kReset) return;
    bool is_retry = r->resets++ > 0;
    if (is_retry && r->capacity > 0 && in_rounds(r)) push_event(r, -1, kRetry, start, 0);
}

PyObject *timed_call(PyObject *self, int op, PyObject *name) {
    TimedObject *t = as_timed(self);
    if (t->node == nullptr || t->recorder == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the timed node was cleared");
        return nullptr;
    }
    // Our own references for the call: the node's code may drop anything.
    Ref node = Ref::borrow(t->node);
    Ref keep = Ref::borrow((PyObject *)t->recorder);
    RecorderObject *r = t->recorder;
    Py_ssize_t index = t->index;
    int64_t start;
    if (r->last_index >= 0 && r->last_op == op && r->last_index + 1 == index) {
        start = r->last;
    } else {
        start = now_ns();
        begin_pass(r, op, start);
    }
    r->last_index = -1;  // an operation run inside this one starts afresh
    PyObject *args[] = {node.get()};
    PyObject *result =
        PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    int64_t end = now_ns();
    int drained = record(r, index, op, start, end, result == nullptr);
    if (drained < 0) {
        Py_XDECREF(result);
        return nullptr;
    }
    if (result != nullptr && drained == 0) {
        r->last = end;
        r->last_index = index;
        r->last_op = op;
    }
    return result;
}

PyObject *timed_reset(PyObject *self, PyObject *) { return timed_call(self, kReset, N.reset); }
PyObject *timed_step(PyObject *self, PyObject *) { return timed_call(self, kStep, N.step); }
PyObject *timed_finalize(PyObject *self, PyObject *) {
    return timed_call(self, kFinalize, N.finalize);
}

// ---------------------------------------------------------------------------
// Timed: the object protocol

PyObject *timed_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"node", "recorder", "index", nullptr};
    PyObject *node, *recorder;
    Py_ssize_t index;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO!n:Timed", (char **)keywords, &node,
                                     &recorder_type, &recorder, &index)) {
        return nullptr;
    }
    if (index < 0 || index >= as_recorder(recorder)->count) {
        PyErr_Format(PyExc_ValueError, "index must be from 0 to %zd, not %zd",
                     as_recorder(recorder)->count - 1, index);
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    TimedObject *t = as_timed(self.get());
    t->node = Py_NewRef(node);
    t->recorder = (RecorderObject *)Py_NewRef(recorder);
    t->index = index;
    return self.release();
}

int timed_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_timed(self)->node);
    Py_VISIT((PyObject *)as_timed(self)->recorder);
    return 0;
}

int timed_clear(PyObject *self) {
    TimedObject *t = as_timed(self);
    Py_CLEAR(t->node);
    PyObject *r = (PyObject *)t->recorder;
    t->recorder = nullptr;
    Py_XDECREF(r);
    return 0;
}

void timed_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    timed_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// The node's name, read from the node at each use.
PyObject *timed_name(PyObject *self, void *) {
    TimedObject *t = as_timed(self);
    if (t->node == nullptr) Py_RETURN_NONE;
    Ref node = Ref::borrow(t->node);
    return PyObject_GetAttr(node.get(), N.name);
}

PyObject *timed_repr(PyObject *self) {
    TimedObject *t = as_timed(self);
    if (t->node == nullptr) return PyUnicode_FromString("<orvane._timing.Timed (cleared)>");
    Ref node = Ref::borrow(t->node);
    return PyUnicode_FromFormat("<orvane._timing.Timed %zd of %R>", t->index, node.get());
}

PyMethodDef timed_methods[] = {
    {"reset", timed_reset, METH_NOARGS,
     "reset($self, /)\n--\n\nThe node's reset, timed; returns what it returns."},
    {"step", timed_step, METH_NOARGS,
     "step($self, /)\n--\n\nThe node's step, timed; returns what it returns."},
    {"finalize", timed_finalize, METH_NOARGS,
     "finalize($self, /)\n--\n\nThe node's finalize, timed; returns what it returns."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef timed_members[] = {
    {"node", T_OBJECT, offsetof(TimedObject, node), READONLY, "The node timed."},
    {"recorder", T_OBJECT, offsetof(TimedObject, recorder), READONLY,
     "The recorder its times go to."},
    {"index", T_PYSSIZET, offsetof(TimedObject, index), READONLY,
     "The node's position in the recorder."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef timed_getset[] = {
    {"name", timed_name, nullptr, "The node's name (the node's own attribute).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject timed_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);  // a static type, never deallocated
    t.tp_name = "orvane._timing.Timed";
    t.tp_basicsize = sizeof(TimedObject);
    t.tp_dealloc = timed_dealloc;
    t.tp_repr = timed_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Timed(node, recorder, index)\n--\n\n"
               "A node whose operations are timed: reset, step and finalize call the\n"
               "node's own and record their times in ``recorder`` as node ``index``.\n"
               "Its class's ``__orvane_wraps__`` names ``node``, the member that holds\n"
               "the node, so that a run finds the Node inside.";
    t.tp_traverse = timed_traverse;
    t.tp_clear = timed_clear;
    t.tp_methods = timed_methods;
    t.tp_members = timed_members;
    t.tp_getset = timed_getset;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = timed_new;
    t.tp_free = PyObject_GC_Del;
    return t;
}();

// ---------------------------------------------------------------------------
// Recorder

// The trace's opening bytes: one bytes object per node, and one for the
// instants; 0, or -1 with TypeError set.
int check_heads(Py_ssize_t count, Py_ssize_t capacity, PyObject *heads, PyObject *instant_head) {
    bool is_tuple = PyTuple_Check(heads) && PyTuple_GET_SIZE(heads) == count;
    for (Py_ssize_t i = 0; is_tuple && i < count; i++) {
        is_tuple = PyBytes_Check(PyTuple_GET_ITEM(heads, i));
    }
    if (!is_tuple) {
        PyErr_SetString(PyExc_TypeError, "heads must be a tuple of bytes, one per node");
        return -1;
    }
    if (!PyBytes_Check(instant_head)) {
        PyErr_SetString(PyExc_TypeError, "instant_head must be bytes");
        return -1;
    }
    if ((size_t)capacity > PY_SSIZE_T_MAX / sizeof(Event)) {
        PyErr_NoMemory();
        return -1;
    }
    return 0;
}

PyObject *recorder_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"count",        "stats",      "capacity",
                                     "first_round",  "last_round", "heads",
                                     "instant_head", "on_full",    nullptr};
    Py_ssize_t count, capacity = 0;
    int stats = 1;
    long long first_round = 0, last_round = -1;
    PyObject *heads = Py_None, *instant_head = Py_None, *on_full = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n|$pnLLOOO:Recorder", (char **)keywords, &count,
                                     &stats, &capacity, &first_round, &last_round, &heads,
                                     &instant_head, &on_full)) {
        return nullptr;
    }
    if (count < 0 || capacity < 0) {
        PyErr_SetString(PyExc_ValueError, "count and capacity must be >= 0");
        return nullptr;
    }
    if (capacity > 0 && check_heads(count, capacity, heads, instant_head) < 0) return nullptr;
    if (on_full != Py_None && !PyCallable_Check(on_full)) {
        PyErr_SetString(PyExc_TypeError, "on_full must be callable or None");
        return nullptr;
    }
    if ((size_t)count > PY_SSIZE_T_MAX / (kOps * sizeof(Acc))) {
        PyErr_NoMemory();
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    RecorderObject *r = as_recorder(self.get());
    r->count = count;
    r->last_index = -1;
    r->first_round = first_round;
    r->last_round = last_round < 0 ? INT64_MAX : last_round;
    if (stats && count > 0) {
        r->acc = (Acc *)PyMem_Calloc((size_t)count * kOps, sizeof(Acc));
        if (r->acc == nullptr) return PyErr_NoMemory();
    }
    if (capacity > 0) {
        r->events = (Event *)PyMem_Malloc((size_t)capacity * sizeof(Event));
        if (r->events == nullptr) return PyErr_NoMemory();
        r->capacity = capacity;
        r->heads = Py_NewRef(heads);
        r->instant_head = Py_NewRef(instant_head);
    }
    r->on_full = on_full == Py_None ? nullptr : Py_NewRef(on_full);
    r->origin = now_ns();
    return self.release();
}

int recorder_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_recorder(self)->on_full);
    Py_VISIT(as_recorder(self)->heads);
    Py_VISIT(as_recorder(self)->instant_head);
    return 0;
}

int recorder_clear(PyObject *self) {
    Py_CLEAR(as_recorder(self)->on_full);
    return 0;
}

void recorder_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    RecorderObject *r = as_recorder(self);
    recorder_clear(self);
    Py_CLEAR(r->heads);
    Py_CLEAR(r->instant_head);
    PyMem_Free(r->acc);
    PyMem_Free(r->events);
    r->acc = nullptr;
    r->events = nullptr;
    r->capacity = r->used = 0;
    Py_TYPE(self)->tp_free(self);
}

// The value at fraction `q` of the recorded times, from the histogram,
// within the recorded minimum and maximum.
int64_t percentile(const Acc &a, double q) {
    if (a.calls == 0) return 0;
    double rank = q * (double)a.calls;
    uint64_t want = (uint64_t)rank;
    if ((double)want < rank) want++;
    want = std::max<uint64_t>(want, 1);
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; b++) {
        seen += a.hist[b];
        if (seen >= want) {
            int64_t v = bucket_middle(b);
            return v > a.max ? a.max : v < a.min ? a.min : v;
        }
    }
    return a.max;
}

PyObject *recorder_summary(PyObject *self, PyObject *) {
    RecorderObject *r = as_recorder(self);
    if (r->acc == nullptr) return PyList_New(0);
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < r->count; i++) {
        for (int op = 0; op < kOps; op++) {
            const Acc &a = r->acc[(i * kOps) + op];
            Ref row = Ref::steal(Py_BuildValue(
                "nsKLLLL", i, kOpNames[op], (unsigned long long)a.calls, (long long)a.total,
                (long long)percentile(a, 0.5), (long long)percentile(a, 0.99), (long long)a.max));
            if (!row || PyList_Append(list.get(), row.get()) < 0) return nullptr;
        }
    }
    return list.release();
}

PyObject *recorder_window(PyObject *self, PyObject *) {
    RecorderObject *r = as_recorder(self);
    Ref list = Ref::steal(PyList_New(r->acc == nullptr ? 0 : r->count));
    if (!list || r->acc == nullptr) return list.release();
    for (Py_ssize_t i = 0; i < r->count; i++) {
        Acc &a = r->acc[(i * kOps) + kStep];
        PyObject *row = Py_BuildValue("KLL", (unsigned long long)a.window_calls,
                                      (long long)a.window_total, (long long)a.window_max);
        if (row == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i, row);
        a.window_calls = 0;
        a.window_total = a.window_max = 0;
    }
    return list.release();
}

// Appends the decimal form of `v` (ns) as microseconds with three decimals.
char *put_micros(char *p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    uint64_t whole = (uint64_t)v / 1000, frac = (uint64_t)v % 1000;
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + (whole % 10));
        whole /= 10;
    } while (whole != 0);
    while (n > 0) *p++ = digits[--n];
    *p++ = '.';
    *p++ = (char)('0' + (frac / 100));
    *p++ = (char)('0' + (frac / 10 % 10));
    *p++ = (char)('0' + (frac % 10));
    return p;
}

char *put_int(char *p, int64_t v) {
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    char digits[24];
    int n = 0;
    uint64_t u = (uint64_t)v;
    do {
        digits[n++] = (char)('0' + (u % 10));
        u /= 10;
    } while (u != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

char *put_text(char *p, std::string_view text) {
    std::copy(text.begin(), text.end(), p);
    return p + text.size();
}

// The buffered events as JSON lines, each ending with a comma; the buffer is
// emptied.
PyObject *recorder_drain(PyObject *self, PyObject *) {
    RecorderObject *r = as_recorder(self);
    if (r->used == 0) return PyBytes_FromStringAndSize(nullptr, 0);
    // Every line is its head, then at most ~120 bytes of our own.
    size_t size = 0;
    for (Py_ssize_t i = 0; i < r->used; i++) {
        const Event &e = r->events[i];
        PyObject *head = e.node < 0 ? r->instant_head : PyTuple_GET_ITEM(r->heads, e.node);
        size += (size_t)PyBytes_GET_SIZE(head) + 128;
    }
    char *start = (char *)PyMem_Malloc(size);
    if (start == nullptr) return PyErr_NoMemory();
    char *p = start;
    for (Py_ssize_t i = 0; i < r->used; i++) {
        const Event &e = r->events[i];
        PyObject *head = e.node < 0 ? r->instant_head : PyTuple_GET_ITEM(r->heads, e.node);
        memmove(p, PyBytes_AS_STRING(head),
                (size_t)PyBytes_GET_SIZE(head));  // memmove: one symbol version on every glibc
        p += PyBytes_GET_SIZE(head);
        p = put_text(p, e.node < 0 ? kMarkNames[e.kind] : kOpNames[e.kind]);
        p = put_text(p, "\",\"ts\":");
        p = put_micros(p, e.start);
        if (e.node >= 0) {
            p = put_text(p, ",\"dur\":");
            p = put_micros(p, e.duration);
        }
        p = put_text(p, ",\"args\":{\"round\":");
        p = put_int(p, e.round);
        p = put_text(p, "}},\n");
    }
    PyObject *result = PyBytes_FromStringAndSize(start, p - start);
    PyMem_Free(start);
    if (result != nullptr) r->used = 0;
    return result;
}

PyObject *recorder_mark(PyObject *self, PyObject *arg) {
    RecorderObject *r = as_recorder(self);
    long kind = PyLong_AsLong(arg);
    if (kind == -1 && PyErr_Occurred()) return nullptr;
    if (kind < 0 || kind >= kMarks) {
        PyErr_Format(PyExc_ValueError, "no mark %ld", kind);
        return nullptr;
    }
    int64_t t = now_ns();
    r->last_index = -1;
    if (r->capacity > 0 && in_rounds(r)) {
        push_event(r, -1, (int32_t)kind, t, 0);
        if (r->used >= r->capacity && drain_full(r) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *recorder_now(PyObject *self, PyObject *) {
    return PyLong_FromLongLong(now_ns() - as_recorder(self)->origin);
}

PyObject *recorder_begin(PyObject *self, PyObject *) {
    // What runs outside the timed nodes breaks the chain of timestamps.
    as_recorder(self)->last_index = -1;
    Py_RETURN_NONE;
}

PyMethodDef recorder_methods[] = {
    {"summary", recorder_summary, METH_NOARGS,
     "summary($self, /)\n--\n\n"
     "Per node and operation: (index, operation, calls, total, p50, p99, max),\n"
     "times in ns."},
    {"window", recorder_window, METH_NOARGS,
     "window($self, /)\n--\n\n"
     "Per node, the steps since the last call: (calls, total, max), times in\n"
     "ns; starts a new window."},
    {"drain", recorder_drain, METH_NOARGS,
     "drain($self, /)\n--\n\n"
     "The buffered trace events as lines of JSON, each ending with a comma;\n"
     "empties the buffer."},
    {"mark", recorder_mark, METH_O,
     "mark($self, kind, /)\n--\n\n"
     "Records an instant event of ``kind`` (one of the MARK_ constants) now."},
    {"now", recorder_now, METH_NOARGS,
     "now($self, /)\n--\n\nThe clock now, in ns from the recorder's origin."},
    {"begin", recorder_begin, METH_NOARGS,
     "begin($self, /)\n--\n\n"
     "Says that something else than a timed node ran: the next operation\n"
     "reads the clock to start."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef recorder_members[] = {
    {"count", T_PYSSIZET, offsetof(RecorderObject, count), READONLY, "The number of nodes."},
    {"round", T_LONGLONG, offsetof(RecorderObject, round), READONLY,
     "The step passes begun so far."},
    {"used", T_PYSSIZET, offsetof(RecorderObject, used), READONLY, "The trace events buffered."},
    {"capacity", T_PYSSIZET, offsetof(RecorderObject, capacity), READONLY,
     "The trace events the buffer holds."},
    {"dropped", T_ULONGLONG, offsetof(RecorderObject, dropped), READONLY,
     "The trace events that found the buffer full."},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject recorder_type = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);  // a static type, never deallocated
    t.tp_name = "orvane._timing.Recorder";
    t.tp_basicsize = sizeof(RecorderObject);
    t.tp_dealloc = recorder_dealloc;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc = "Recorder(count, *, stats=True, capacity=0, first_round=0, last_round=-1,\n"
               "         heads=None, instant_head=None, on_full=None)\n--\n\n"
               "The times of a graph of ``count`` timed nodes. With ``stats``, per node\n"
               "and operation: calls, total, maximum and a histogram. With a\n"
               "``capacity``, a buffer of that many trace events of the rounds\n"
               "``first_round`` to ``last_round`` (-1: no end), each event's line opened\n"
               "by its node's bytes of ``heads`` (an instant's by ``instant_head``);\n"
               "``on_full`` is called without arguments when the buffer fills.";
    t.tp_traverse = recorder_traverse;
    t.tp_clear = recorder_clear;
    t.tp_methods = recorder_methods;
    t.tp_members = recorder_members;
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_new = recorder_new;
    t.tp_free = PyObject_GC_Del;
    return t;
}();

// ---------------------------------------------------------------------------
// The module

PyObject *clock_reads(PyObject *, PyObject *arg) {
    Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    int64_t start = now_ns();
    int64_t sink = 0;
    for (Py_ssize_t i = 0; i < n; i++) sink ^= now_ns();
    int64_t end = now_ns();
    // `sink` keeps the reads from being taken out.
    return Py_BuildValue("LL", (long long)(end - start), (long long)(sink & 0));
}

PyMethodDef module_methods[] = {
    {"clock_reads", clock_reads, METH_O,
     "clock_reads(n, /)\n--\n\n"
     "Reads the clock n times; returns (ns taken, 0), for measuring a read's cost."},
    {nullptr, nullptr, 0, nullptr},
};

int make_names() {
    if (N.reset != nullptr) return 0;  // made by an earlier, failed initialisation
    Names n{};
    const orvane::InternedName names[] = {
        {&n.reset, "reset"}, {&n.step, "step"}, {&n.finalize, "finalize"}, {&n.name, "name"}};
    if (orvane::intern_all(names) < 0) return -1;
    N = n;
    return 0;
}

// Timed made ready with the class attribute `__orvane_wraps__`: it names
// the member that holds the node it wraps, so that the runtime finds the
// Node inside (to give it its run's round and runtime). A static type's
// first attributes go into the dict it is made ready with; the dict is the
// type's, as the type is the process's. 0, or -1 with an exception set.
int timed_ready() {
    if (timed_type.tp_dict == nullptr) {
        Ref dict = Ref::steal(PyDict_New());
        if (!dict) return -1;
        Ref attribute = Ref::steal(PyUnicode_InternFromString("node"));
        if (!attribute ||
            PyDict_SetItemString(dict.get(), "__orvane_wraps__", attribute.get()) < 0) {
            return -1;
        }
        timed_type.tp_dict = dict.release();
    }
    return PyType_Ready(&timed_type);
}

int init(PyObject *module) {
    if (PyModule_SetDocString(module, "\nThe timing of a run's node operations.\n\n") < 0) {
        return -1;
    }
    if (make_names() < 0) return -1;
    if (timed_ready() < 0) return -1;
    if (PyType_Ready(&recorder_type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "Recorder", (PyObject *)&recorder_type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "Timed", (PyObject *)&timed_type) < 0) return -1;
    for (PyMethodDef *m = module_methods; m->ml_name != nullptr; m++) {
        Ref f = Ref::steal(PyCFunction_NewEx(m, nullptr, nullptr));
        if (!f || PyModule_AddObjectRef(module, m->ml_name, f.get()) < 0) return -1;
    }
    const struct {
        const char *name;
        int value;
    } marks[] = {{"MARK_PAUSE", kPause},
                 {"MARK_RELEASE", kRelease},
                 {"MARK_SINGLE_STEP", kSingleStep},
                 {"MARK_RETRY", kRetry},
                 {"MARK_STOP", kStop}};
    for (const auto &m : marks) {
        if (PyModule_AddIntConstant(module, m.name, m.value) < 0) return -1;
    }
    return 0;
}

}  // namespace

ORVANE_MODULE(_timing, init)
