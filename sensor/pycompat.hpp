// The differences between the CPython versions this module builds for (3.11 to 3.15), and between
// the compilers that build it, in one place.
#pragma once

#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

#include <cstdint>
#include <utility>

#if PY_VERSION_HEX < 0x030E0000
#if defined(_WIN32)
// Only for GetCurrentThreadStackLimits: no min/max macros, none of the rarely used headers.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif
#endif

#include "pyref.hpp"

// A function off the hot path: kept out of line, so that its caller's common case stays small.
#if defined(__GNUC__) || defined(__clang__)
#define PYCOMPAT_COLD __attribute__((cold, noinline))
#elif defined(_MSC_VER)
#define PYCOMPAT_COLD __declspec(noinline)
#else
#define PYCOMPAT_COLD
#endif

// A function every write runs. GCC gathers such functions in one section, so that the cache lines a
// write runs through lie together instead of among cold code: placed as it falls, the module's hot
// code shared instruction-cache sets with CPython 3.14's own, and an `await` of a write cost 20-30 %
// more time than the floor at fewer instructions.
#if defined(__GNUC__) || defined(__clang__)
#define PYCOMPAT_HOT __attribute__((hot))
#else
#define PYCOMPAT_HOT
#endif

// A function on the hot path whose callers the compiler would otherwise call out of line.
#if defined(__GNUC__) || defined(__clang__)
#define PYCOMPAT_ALWAYS_INLINE __attribute__((always_inline)) inline
#elif defined(_MSC_VER)
#define PYCOMPAT_ALWAYS_INLINE __forceinline
#else
#define PYCOMPAT_ALWAYS_INLINE inline
#endif

namespace pycompat {

using pyref::Ref;

// getattr(obj, name, <missing>): 1 and a value, 0 when only AttributeError was raised (and
// cleared), -1 with any other exception.
inline int lookup_optional_attr(PyObject* obj, PyObject* name, Ref& out) noexcept {
    PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj, name, &value);
#else
    int found = _PyObject_LookupAttr(obj, name, &value);
#endif
    out = Ref::steal(value);
    return found;
}

// The raised exception as one normalised object, and back.
inline Ref take_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return Ref();
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

inline void restore_raised_exception(Ref exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    if (!exc) {
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyObject* traceback = PyException_GetTraceback(exc.get());
    PyErr_Restore(type, exc.release(), traceback);
#endif
}

// The exception that raising `type` (an exception class) with `value` and `traceback` raises, as
// the raise statement and generator.throw() build it: an instance of the class or of a subclass
// as it is, anything else as the argument or argument tuple of a new instance.
inline Ref normalized_exception(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    PyObject* normalized_type = Py_NewRef(type);
    PyObject* normalized_value = Py_XNewRef(value);
    PyObject* normalized_traceback = Py_XNewRef(traceback);
    PyErr_NormalizeException(&normalized_type, &normalized_value, &normalized_traceback);
    PyErr_Restore(normalized_type, normalized_value, normalized_traceback);
    return take_raised_exception();
}

// co_flags of a generator's code object.
inline int generator_code_flags(PyObject* gen) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyGen_GetCode(reinterpret_cast<PyGenObject*>(gen))));
    return reinterpret_cast<PyCodeObject*>(code.get())->co_flags;
#else
    return reinterpret_cast<PyGenObject*>(gen)->gi_code->co_flags;
#endif
}

// Whether a coroutine of the interpreter's own is one just made, not started yet: its frame state
// says so. The state's values are each version's own, so only this one is read, as a fast answer
// for the usual case; a version not listed here gets no fast answer, and the caller asks the
// coroutine itself.
inline bool is_unstarted_coroutine(PyObject* coroutine) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    (void)coroutine;
    return false;
#else
    constexpr int kFrameCreated = PY_VERSION_HEX >= 0x030D0000 ? -3 : -2;
    return reinterpret_cast<PyCoroObject*>(coroutine)->cr_frame_state == kFrameCreated;
#endif
}

// sys.set_coroutine_origin_tracking_depth() of the thread: how many frames a new coroutine's
// cr_origin records.
inline int coroutine_origin_tracking_depth(PyThreadState* tstate) noexcept {
    return tstate->coroutine_origin_tracking_depth;
}

inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

#if PY_VERSION_HEX >= 0x030C0000
template <void (*notify)(PyObject* dict) noexcept>
int notify_on_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    notify(dict);
    return 0;
}
#endif

// Dictionary watchers (3.12 on): notify(dict) runs before any change to `dict` takes effect, and
// before the dict is freed. `watcher` holds the watcher's id, -1 until the first call. False, with
// no exception set, where watchers are unavailable: before 3.12, or with all of the interpreter's
// ids taken.
template <void (*notify)(PyObject* dict) noexcept>
bool watch_dict(int& watcher, PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (watcher < 0) {
        watcher = PyDict_AddWatcher(notify_on_change<notify>);
    }
    if (watcher < 0 || PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
#else
    (void)watcher;
    (void)dict;
    return false;
#endif
}

// Recursion, counted as the interpreter counts it. 3.11 keeps one count for Python frames and C
// calls alike; from 3.12 on Python frames count against sys.getrecursionlimit() and C calls
// against a limit of their own, far higher on 3.13. A coroutine of this module, resumed, stands
// where an async def wrapper would enter its frame, and takes a frame's level; one of them
// resuming another nests C calls as well, which take a C level where that is a count of its own.
// Each level is held for as long as the object lives; entered() false: RecursionError is set.
class FrameLevel {
public:
#if PY_VERSION_HEX >= 0x030C0000
    FrameLevel() noexcept : tstate_(PyThreadState_Get()) {
        if (tstate_->py_recursion_remaining <= 0) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            tstate_ = nullptr;
            return;
        }
        --tstate_->py_recursion_remaining;
    }
    ~FrameLevel() {
        if (tstate_ != nullptr) {
            ++tstate_->py_recursion_remaining;
        }
    }
    bool entered() const noexcept { return tstate_ != nullptr; }
#else
    FrameLevel() noexcept : entered_(Py_EnterRecursiveCall("") == 0) {}
    ~FrameLevel() {
        if (entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    bool entered() const noexcept { return entered_; }
#endif
    FrameLevel(const FrameLevel&) = delete;
    FrameLevel& operator=(const FrameLevel&) = delete;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyThreadState* tstate_;
#else
    bool entered_;
#endif
};

class NestedCallLevel {
public:
    NestedCallLevel() noexcept : entered_(kSeparateCount ? Py_EnterRecursiveCall("") == 0 : true) {}
    ~NestedCallLevel() {
        if (kSeparateCount && entered_) {
            Py_LeaveRecursiveCall();
        }
    }
    NestedCallLevel(const NestedCallLevel&) = delete;
    NestedCallLevel& operator=(const NestedCallLevel&) = delete;
    bool entered() const noexcept { return entered_; }

private:
    static constexpr bool kSeparateCount = PY_VERSION_HEX >= 0x030C0000;
    bool entered_;
};

// Where the running thread's C stack has got to; it grows towards lower addresses.
inline std::uintptr_t current_stack_address() noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char here = 0;
    return reinterpret_cast<std::uintptr_t>(&here);
#endif
}

// The C stack, measured. Before 3.14 the interpreter counts C calls but never looks at the stack,
// so a chain of these coroutines, each resumption entering the interpreter again from C, can
// overflow a thread made with a small threading.stack_size() long before any count runs out.
// c_stack_left() is false, with RecursionError set, once less than a margin is left; the margin
// covers one more resumption and the unwinding of the error, with room for sanitizer frames.
// Before 3.14 the stack is measured here; the branch goes with 3.13.
#if PY_VERSION_HEX < 0x030E0000
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::uintptr_t kCStackMargin = 256 * 1024;
#elif defined(__has_feature)
inline constexpr std::uintptr_t kCStackMargin = __has_feature(address_sanitizer) ? 256 * 1024 : 64 * 1024;
#else
inline constexpr std::uintptr_t kCStackMargin = 64 * 1024;
#endif

// Per thread, found at its first use: the lowest address of the running thread's stack, ~0 where
// the platform cannot tell, which leaves the check off for that thread; and its highest.
inline thread_local std::uintptr_t c_stack_base = 0;
inline thread_local std::uintptr_t c_stack_top = 0;

PYCOMPAT_COLD inline std::uintptr_t first_c_stack_base() noexcept {
    std::uintptr_t low = 0;
    std::uintptr_t size = 0;
#if defined(_WIN32)
    ULONG_PTR limit_low = 0;
    ULONG_PTR limit_high = 0;
    GetCurrentThreadStackLimits(&limit_low, &limit_high);
    low = limit_low;
    size = limit_high - limit_low;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    size = pthread_get_stacksize_np(self);
    low = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self)) - size;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* base = nullptr;
        size_t found_size = 0;
        if (pthread_attr_getstack(&attr, &base, &found_size) == 0) {
            low = reinterpret_cast<std::uintptr_t>(base);
            size = found_size;
        }
        pthread_attr_destroy(&attr);
    }
#endif
    c_stack_top = low == 0 ? ~std::uintptr_t{0} : low + size;
    return c_stack_base = low == 0 ? ~std::uintptr_t{0} : low;
}

// Whether less than `margin` is left.
inline bool c_stack_is_low(std::uintptr_t margin = kCStackMargin) noexcept {
    const std::uintptr_t base = c_stack_base != 0 ? c_stack_base : first_c_stack_base();
    // Unsigned: an address outside this thread's stack (a stack switched to by a coroutine
    // library) is far from its base either way, and passes.
    return current_stack_address() - base < margin;
}

PYCOMPAT_COLD inline bool c_stack_exhausted() noexcept {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
}

inline bool c_stack_left() noexcept { return !c_stack_is_low() || c_stack_exhausted(); }
#else
// From 3.14 on the interpreter measures the thread's stack itself, here and at each of its entries,
// and its trashcan defers deallocations where the stack is low.
inline constexpr std::uintptr_t kCStackMargin = 0;
inline constexpr std::uintptr_t c_stack_top = ~std::uintptr_t{0};
inline bool c_stack_is_low(std::uintptr_t = kCStackMargin) noexcept { return false; }

inline bool c_stack_left() noexcept {
    if (Py_EnterRecursiveCall("") != 0) {
        return false;
    }
    Py_LeaveRecursiveCall();
    return true;
}
#endif

// A finished frame releases its locals last to first from 3.14 on, first to last before; goes with 3.13.
inline constexpr bool kLocalsReleasedLastFirst = PY_VERSION_HEX >= 0x030E0000;

// generator.throw(type, value, traceback) is deprecated from 3.12 on, and its docstring says so.
inline constexpr bool kWarnOnThrowSignature = PY_VERSION_HEX >= 0x030C0000;
inline constexpr const char kThrowDoc[] =
    "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or "
    "raise\nStopIteration."
#if PY_VERSION_HEX >= 0x030C0000
    "\nthe (type, val, tb) signature is deprecated, \nand may be removed in a future version of Python."
#endif
    ;

// From 3.15 on coroutines have cr_state, which inspect.getcoroutinestate() reads; goes with 3.14.
inline constexpr bool kCoroutineState = PY_VERSION_HEX >= 0x030F0000;

// From 3.15 on throw() into a running or finished coroutine refuses before checking its arguments; goes with 3.14.
inline constexpr bool kThrowRefusesFirst = PY_VERSION_HEX >= 0x030F0000;

// From 3.14 on functions have __annotate__, which functools.wraps copies and reading __annotations__
// calls; goes with 3.13.
inline constexpr bool kFunctionAnnotate = PY_VERSION_HEX >= 0x030E0000;

// The TypeError of reading a function's __annotations__ when its __annotate__(1) returned `result`,
// which is no dict, worded as each version words it (nothing calls it before 3.14).
PYCOMPAT_COLD inline void set_annotate_result_error(PyObject* result) noexcept {
#if PY_VERSION_HEX >= 0x030F0000
    // From 3.15 on the text names the type fully qualified (%T); #else goes with 3.14.
    PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", result);
#else
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'", Py_TYPE(result)->tp_name);
#endif
}

// Reports the exception being raised as unraisable, as a coroutine of the interpreter's own reports
// one met while `doing` something to `obj`.
PYCOMPAT_COLD inline void write_unraisable(const char* doing, PyObject* obj) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    // From 3.14 on the hook gets "Exception ignored while <doing> <repr>" and no object; #else goes with 3.13.
    PyErr_FormatUnraisable("Exception ignored while %s %R", doing, obj);
#else
    (void)doing;
    PyErr_WriteUnraisable(obj);
#endif
}

// The TypeError of an `await` whose __await__() returned `iterator`, which is a coroutine, or else
// no iterator, worded as each version's `await` words it.
PYCOMPAT_COLD inline void set_await_result_error(PyObject* awaitable, PyObject* iterator, bool coroutine) noexcept {
#if PY_VERSION_HEX >= 0x030F0000
    // From 3.15 on the text names both types, fully qualified (%T); #else goes with 3.14.
    if (coroutine) {
        PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not coroutine", awaitable);
    } else {
        PyErr_Format(PyExc_TypeError, "%T.__await__() must return an iterator, not %T", awaitable, iterator);
    }
#else
    (void)awaitable;
    if (coroutine) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    } else {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iterator)->tp_name);
    }
#endif
}

// While alive, `exc` is the exception being handled, as inside an `except` block: exceptions
// raised meanwhile take it as their __context__. Like the interpreter's own handler it replaces
// the innermost item of the thread's exception stack and puts back exactly what was there (the
// handled-exception API would read an outer item, belonging to some generator's caller).
class HandlingException {
public:
    explicit HandlingException(PyObject* exc) noexcept
        : item_(PyThreadState_Get()->exc_info),
          previous_(Ref::steal(std::exchange(item_->exc_value, Py_NewRef(exc)))) {}
    ~HandlingException() { Ref handled = Ref::steal(std::exchange(item_->exc_value, previous_.release())); }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    _PyErr_StackItem* item_;
    Ref previous_;
};

// Removes an attribute from a type made by PyType_FromSpec, as `del Type.name` would if the type
// allowed it: the type's own dict is edited (3.12 hands it out through PyType_GetDict).
inline bool remove_type_attribute(PyTypeObject* type, const char* name) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    Ref dict = Ref::steal(PyType_GetDict(type));
#else
    Ref dict = Ref::newref(type->tp_dict);
#endif
    if (!dict || PyDict_DelItemString(dict.get(), name) < 0) {
        return false;
    }
    PyType_Modified(type);
    return true;
}

}  // namespace pycompat
