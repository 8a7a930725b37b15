// Owned and borrowed references, told apart by type.
//
//   - Ref owns one strong reference (or none) and releases it on every path;
//   - Borrowed names an object someone else keeps alive, and says so: it
//     never touches the reference count, and turning it into a Ref is an
//     explicit step (Ref::borrow).
//
// A Borrowed is only as good as the reason the object is alive; where one is
// kept across calls, the code next to it says what keeps the object alive
// and how that is checked before each use.
//
// In signatures, as in the C API: a PyObject* a function takes is borrowed
// (the caller keeps it alive for the call), and a PyObject* it returns is a
// new reference, or NULL with an exception set. A helper that hands back a
// pointer it does not own returns a Borrowed; one that keeps a reference of
// its own holds it in a Ref.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace orvane {

// A pointer to an object that something else holds a reference to.
class Borrowed {
public:
    constexpr Borrowed() noexcept = default;
    constexpr explicit Borrowed(PyObject *o) noexcept : p_(o) {}

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool operator==(const Borrowed &other) const noexcept = default;
    bool is(const PyObject *o) const noexcept { return p_ == o; }

private:
    PyObject *p_ = nullptr;
};

// Ref owns one strong reference (or none). It cannot be copied; moving it
// moves the reference. Use Ref::steal for the result of a call that returns a
// new reference and Ref::borrow to take a reference of one's own to a
// borrowed object before calling code that could release it.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject *o) noexcept { return Ref(o); }
    static Ref borrow(PyObject *o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    static Ref borrow(Borrowed o) noexcept { return borrow(o.get()); }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller (for a function's return value).
    PyObject *release() noexcept {
        PyObject *o = p_;
        p_ = nullptr;
        return o;
    }
    // Drops the reference now; the old object is released after the field is
    // cleared, so a destructor that runs Python code never sees it.
    void clear() noexcept { Py_CLEAR(p_); }

private:
    explicit Ref(PyObject *o) noexcept : p_(o) {}
    PyObject *p_ = nullptr;
};

}  // namespace orvane
