// The per-thread check of the C stack.
//
// Rules of this file:
//   - a native function that may be re-entered (a node can call back into
//     the driver) checks stack_nearly_full() before going deeper, beside
//     Py_EnterRecursiveCall: the recursion limit counts frames, this counts
//     the bytes that are really left;
//   - the bounds are measured once per thread, on first use, and kept in a
//     thread-local; a caller that checks many times within one call on one
//     thread may take them once (this_thread_stack) and pass them on;
//   - a failed check sets RecursionError and returns 1: the caller returns
//     its own error value, as for any other exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

// glibc 2.32 and 2.34 moved the stack guard's two thread look-ups into the C
// library under new symbol versions; binding the versions they have had
// since the first x86_64 glibc keeps the modules loadable on every glibc
// that the wheels' manylinux tag admits (there they live in libpthread,
// which the build names as a dependency).
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

namespace orvane::detail {

// The C stack of the calling thread, measured once per thread: a native
// function refuses to go deeper when less than a safety margin is left, so
// deep re-entry ends in RecursionError whatever the recursion limit allows.
struct StackBounds {
    uintptr_t low = 0;     // the lowest usable address
    uintptr_t high = 0;    // one past the highest
    uintptr_t margin = 0;  // what must be left below the caller's frame
    bool measured = false;
};
inline thread_local StackBounds stack_bounds;

[[gnu::noinline, gnu::cold]] inline void measure_stack(StackBounds &b) {
    b.measured = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
        b.low = (uintptr_t)addr;
        b.high = b.low + size;
        // An eighth of the stack, between 32 KiB and 256 KiB: room for the
        // frames between two checks and for raising the error itself. A
        // stack too small for that floor (a thread's may be as small as
        // 32 KiB) keeps a quarter of itself, so that a small graph still
        // runs on it.
        constexpr uintptr_t kKiB = 1024;
        const uintptr_t floor = std::min<uintptr_t>(32 * kKiB, size / 4);
        b.margin = std::clamp<uintptr_t>(size / 8, floor, 256 * kKiB);
    }
    pthread_attr_destroy(&attr);
}

// The calling thread's stack bounds, measured on first use. A caller that
// checks many times within one call on one thread may take them once.
[[gnu::always_inline]] inline StackBounds &this_thread_stack() {
    StackBounds &b = stack_bounds;
    if (!b.measured) measure_stack(b);
    return b;
}

// 1 with RecursionError set when the C stack that `b` bounds (the calling
// thread's) is nearly used up, else 0. A frame outside it (one that runs on
// a stack of its own making) is not judged.
[[gnu::always_inline]] inline int stack_nearly_full(const StackBounds &b) {
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    if (here >= b.low + b.margin || here < b.low || b.high == 0) return 0;
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded: the C stack is nearly used up");
    return 1;
}

// 1 with RecursionError set when the calling thread's C stack is nearly
// used up, else 0.
[[gnu::always_inline]] inline int stack_nearly_full() {
    return stack_nearly_full(this_thread_stack());
}

}  // namespace orvane::detail
