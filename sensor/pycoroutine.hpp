// Coroutine objects for coroutine functions written in C++.
//
// A call of such a function only binds its arguments and makes a coroutine. When the coroutine is
// first resumed it runs the function's coroutine body, which returns an awaitable; the coroutine
// then awaits that object as the interpreter's `await` does and ends as it ends. Towards Python
// code the object behaves as a native coroutine: send/throw/close, __await__, the lifecycle
// errors, the never-awaited warning and the cr_* attributes. It also implements am_send, so that
// asyncio's C Task drives it without StopIteration objects.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <new>
#include <utility>

#include "pycompat.hpp"
#include "pyfreelist.hpp"
#include "pyfunction.hpp"
#include "pyref.hpp"

namespace pycoro {

using pyfunc::FunctionObject;
using pyref::ProcessRef;
using pyref::Ref;

// What a coroutine runs when first resumed: one borrowed reference per parameter in, the object
// to await out (a new reference), or nullptr with an exception set.
using CoroutineBody = PyObject* (*)(FunctionObject* fn, PyObject* const* args) noexcept;

enum class Phase : unsigned char { Created, Suspended, Finished };

struct CoroutineFields {
    Ref func;  // the FunctionObject: code, namespace and closure
    CoroutineBody body;
    Ref args[pyfunc::kMaxParams];
    Ref awaited;   // the iterator being awaited, while suspended
    // (__name__, __qualname__) once either is assigned, which is rare: until then the code object's
    // names, and nothing is stored.
    Ref names;
    Ref origin;    // cr_origin, when origin tracking was on at creation
    Phase phase = Phase::Created;
    bool running = false;
    // tp_finalize has run. The collector marks the memory so and never runs the finaliser there
    // again, so such memory must not be reused for another coroutine.
    bool finalized = false;
};

struct CoroutineObject {
    PyObject_HEAD
    PyObject* weakreflist;  // managed by the weakref machinery
    CoroutineFields f;
};

// What __await__ returns, Python's coroutine_wrapper: the interpreter's `await` drives it by
// __next__ and by send, throw and close looked up by name.
struct CoroutineWrapper {
    PyObject_HEAD
    Ref coroutine;
};

// Process-wide state, built by init_coroutine_types() at each execution of the module body.
inline ProcessRef coroutine_type;
inline ProcessRef wrapper_type;
// The cr_await descriptor of the interpreter's coroutines: whether one is suspended in an await.
inline ProcessRef native_cr_await;
// The coroutine layer's interned strings, each beside its text: a new one is one line here.
#define PYCORO_STRINGS(X)                              \
    X(str_throw, "throw")                              \
    X(str_close, "close")                              \
    X(str_warnings, "warnings")                        \
    X(str_warn_unawaited, "_warn_unawaited_coroutine") \
    /* The values of cr_state. */                      \
    X(str_coro_created, "CORO_CREATED")                \
    X(str_coro_running, "CORO_RUNNING")                \
    X(str_coro_suspended, "CORO_SUSPENDED")            \
    X(str_coro_closed, "CORO_CLOSED")
#define PYCORO_DECLARE_STRING(name, text) inline pyref::ProcessString name{text};
PYCORO_STRINGS(PYCORO_DECLARE_STRING)
#undef PYCORO_DECLARE_STRING
inline pyfree::FreeList<CoroutineObject> free_coroutines;
inline pyfree::FreeList<CoroutineWrapper> free_wrappers;
static_assert(pyfree::is_constant_initializable<CoroutineObject> &&
              pyfree::is_constant_initializable<CoroutineWrapper>);

// The lists that making and forgetting that state walk.
inline pyref::ProcessString* const kCoroutineStrings[] = {
#define PYCORO_STRING_ADDRESS(name, text) &name,
    PYCORO_STRINGS(PYCORO_STRING_ADDRESS)
#undef PYCORO_STRING_ADDRESS
};
inline ProcessRef* const kCoroutineRefs[] = {&coroutine_type, &wrapper_type, &native_cr_await};

// The types' own deallocators tell their objects apart from any other, whichever execution of
// the module made the type.
inline void coroutine_dealloc(PyObject* self) noexcept;
inline void wrapper_dealloc(PyObject* self) noexcept;

inline CoroutineObject* as_coroutine(PyObject* obj) noexcept {
    assert(Py_TYPE(obj)->tp_dealloc == coroutine_dealloc);
    return reinterpret_cast<CoroutineObject*>(obj);
}
inline FunctionObject* function_of(const CoroutineObject* coro) noexcept {
    return pyfunc::as_function(coro->f.func.get());
}
inline PyCodeObject* code_of(const CoroutineObject* coro) noexcept {
    return reinterpret_cast<PyCodeObject*>(function_of(coro)->f.code.get());
}
// __name__ and __qualname__: the code object's names until assigned.
inline PyObject* name_of(const CoroutineObject* coro) noexcept {
    return coro->f.names ? PyTuple_GET_ITEM(coro->f.names.get(), 0) : code_of(coro)->co_name;
}
inline PyObject* qualname_of(const CoroutineObject* coro) noexcept {
    return coro->f.names ? PyTuple_GET_ITEM(coro->f.names.get(), 1) : code_of(coro)->co_qualname;
}
inline bool is_wrapper(PyObject* obj) noexcept {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(wrapper_type.get());
}
inline CoroutineObject* wrapped_coroutine(PyObject* wrapper) noexcept {
    assert(Py_TYPE(wrapper)->tp_dealloc == wrapper_dealloc);
    return as_coroutine(reinterpret_cast<CoroutineWrapper*>(wrapper)->coroutine.get());
}

inline constexpr const char kAlreadyExecuting[] = "coroutine already executing";
inline constexpr const char kAlreadyAwaited[] = "cannot reuse already awaited coroutine";
inline constexpr const char kBeingAwaited[] = "coroutine is being awaited already";
// What the interpreter's unraisable reports say a coroutine was doing (see write_unraisable()).
inline constexpr const char kClosingGenerator[] = "closing generator";
inline constexpr const char kFinalizingCoroutine[] = "finalizing coroutine";
inline constexpr const char kThrowSignatureDeprecated[] =
    "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.";

// Marks the coroutine as running for one resumption; a resumption from inside it is refused.
class Running {
public:
    explicit Running(CoroutineObject* coro) noexcept : coro_(coro) {
        assert(!coro_->f.running);
        coro_->f.running = true;
    }
    ~Running() { coro_->f.running = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    CoroutineObject* coro_;
};

// ---------------------------------------------------------------------------------------------
// Awaiting, as the interpreter's GET_AWAITABLE and SEND do it.

inline bool is_iterable_coroutine(PyObject* obj) noexcept {
    return PyGen_CheckExact(obj) && (pycompat::generator_code_flags(obj) & CO_ITERABLE_COROUTINE);
}

// A coroutine or generator of the interpreter's own: it takes throw() and close() from its awaiter
// without a method call.
inline bool is_native_generator(PyObject* obj) noexcept { return PyGen_CheckExact(obj) || PyCoro_CheckExact(obj); }

// The interpreter's coroutine suspended in an await of its own: its cr_await is not None.
PYCOMPAT_HOT inline int is_awaiting(PyObject* native_coroutine) noexcept {
    PyObject* descr = native_cr_await.get();
    Ref awaited = Ref::steal(
        Py_TYPE(descr)->tp_descr_get(descr, native_coroutine, reinterpret_cast<PyObject*>(&PyCoro_Type)));
    return awaited ? awaited.get() != Py_None : -1;
}

// What an await of anything but the interpreter's own coroutine iterates, as GET_AWAITABLE finds it.
PYCOMPAT_COLD inline Ref awaitable_iterator_of(PyObject* obj) noexcept {
    if (is_iterable_coroutine(obj)) {
        return Ref::newref(obj);
    }
    PyTypeObject* type = Py_TYPE(obj);
    unaryfunc await = type->tp_as_async == nullptr ? nullptr : type->tp_as_async->am_await;
    if (await == nullptr) {
        PyErr_Format(PyExc_TypeError, "object %.200s can't be used in 'await' expression", type->tp_name);
        return Ref();
    }
    Ref iterator = Ref::steal(await(obj));
    if (!iterator) {
        return Ref();
    }
    const bool coroutine = PyCoro_CheckExact(iterator.get()) || is_iterable_coroutine(iterator.get());
    if (coroutine || !PyIter_Check(iterator.get())) {
        pycompat::set_await_result_error(obj, iterator.get(), coroutine);
        return Ref();
    }
    return iterator;
}

PYCOMPAT_HOT inline Ref awaitable_iterator(PyObject* obj) noexcept {
    if (!PyCoro_CheckExact(obj)) {
        return awaitable_iterator_of(obj);
    }
    if (pycompat::is_unstarted_coroutine(obj)) {
        return Ref::newref(obj);  // what an unpatched async def returns: nothing awaits it yet
    }
    const int awaiting = is_awaiting(obj);
    if (awaiting != 0) {
        if (awaiting > 0) {
            PyErr_SetString(PyExc_RuntimeError, kBeingAwaited);
        }
        return Ref();
    }
    return Ref::newref(obj);
}

// The value of the StopIteration being raised, which is then cleared.
inline Ref take_stop_iteration_value() noexcept {
    assert(PyErr_ExceptionMatches(PyExc_StopIteration));
    Ref exc = pycompat::take_raised_exception();
    PyObject* value = reinterpret_cast<PyStopIterationObject*>(exc.get())->value;
    return Ref::newref(value == nullptr ? Py_None : value);
}

// ---------------------------------------------------------------------------------------------
// The state machine. Every resumption returns PYGEN_NEXT with a value to yield, PYGEN_RETURN with
// the coroutine's result, or PYGEN_ERROR with an exception set.

// Where the C stack ran out.
//
// A close() or throw() handed down a chain of these coroutines that meets a low stack leaves the
// coroutine it could not reach as it was, and the awaiting coroutine ends with RecursionError, as
// native ones do; the unreached part of the chain is then freed. Freed there, each coroutine's
// finaliser would close the next from where the stack ran out, nesting deeper with every one. So
// what is freed where the stack is low is kept instead, and let go once the stack is well clear
// again, one object after the other: anything that they keep in turn joins the list.
class Unreached {
public:
    // Takes over `obj`, a reference this thread has to let go.
    static void release(Ref obj) noexcept {
        if (!obj || !pycompat::c_stack_is_low()) {
            return;
        }
        if (list_ == nullptr) {
            list_ = PyList_New(0);
        }
        if (list_ == nullptr || PyList_Append(list_, obj.get()) < 0) {
            PyErr_Clear();  // then it goes now, as it would have anyway
            return;
        }
        // Well above: by kClearance, or in a thread whose stack is too small for that, by a quarter
        // of what lies above.
        const std::uintptr_t here = pycompat::current_stack_address();
        release_above_ = std::max(release_above_, here + std::min(kClearance, (pycompat::c_stack_top - here) / 4));
    }

    // Where the stack is clear again, well above every place where this thread kept something: at
    // the end of a resumption, a close or a throw that failed (a resumption that ran out of stack
    // fails, unless a handler on the way up took the error), of every finaliser, and as any write is
    // made, in whichever thread: a thread whose whole stack is low may never be clear.
    static void release_kept() noexcept {
        if (list_ != nullptr && !releasing_ && pycompat::current_stack_address() > release_above_) {
            release_all();
        }
    }

private:
    PYCOMPAT_COLD static void release_all() noexcept {
        releasing_ = true;
        Ref saved = pycompat::take_raised_exception();
        // What is let go may keep more, in a new list.
        for (Ref list = Ref::steal(std::exchange(list_, nullptr)); list;
             list = Ref::steal(std::exchange(list_, nullptr))) {
            for (Py_ssize_t i = PyList_GET_SIZE(list.get()); i > 0; --i) {
                PyList_SetSlice(list.get(), i - 1, i, nullptr);
            }
        }
        PyErr_Clear();
        pycompat::restore_raised_exception(std::move(saved));
        release_above_ = 0;
        releasing_ = false;
    }

    static constexpr std::uintptr_t kClearance = 16 * 1024;
    // What is kept, by any thread; read and changed with the GIL held only.
    static inline PyObject* list_ = nullptr;
    static inline bool releasing_ = false;
    static inline thread_local std::uintptr_t release_above_ = 0;
};

// What every step leaves: a value with PYGEN_NEXT and PYGEN_RETURN, an exception with PYGEN_ERROR.
inline bool is_paired(PySendResult status, PyObject* result) noexcept {
    switch (status) {
    case PYGEN_NEXT:
    case PYGEN_RETURN:
        return result != nullptr && !PyErr_Occurred();
    case PYGEN_ERROR:
        return PyErr_Occurred() != nullptr;
    }
    Py_UNREACHABLE();
}

// Drops a reference to the awaited object held across a call into it, as finish() drops the last.
inline void drop_while_running(CoroutineObject* coro, Ref& awaited) noexcept {
    const bool was_running = coro->f.running;
    coro->f.running = true;
    awaited = Ref();
    coro->f.running = was_running;
}

PYCOMPAT_HOT inline void finish(CoroutineObject* coro) noexcept {
    CoroutineFields& f = coro->f;
    // Freeing the awaited object runs arbitrary code. A native coroutine's frame drops it while
    // unwinding, still executing, so that code finds this coroutine running; the arguments go
    // once it has finished, as a frame's locals do.
    drop_while_running(coro, f.awaited);
    f.phase = Phase::Finished;
    for (Py_ssize_t i = 0; i < pyfunc::kMaxParams; ++i) {
        f.args[pycompat::kLocalsReleasedLastFirst ? pyfunc::kMaxParams - 1 - i : i] = Ref();
    }
}

// The exception leaving the coroutine ends it; a StopIteration must not look like a return.
PYCOMPAT_COLD inline PySendResult fail(CoroutineObject* coro) noexcept {
    assert(PyErr_Occurred());
    Unreached::release(Ref::newref(coro->f.awaited.get()));
    finish(coro);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Ref stop = pycompat::take_raised_exception();
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        Ref error = pycompat::take_raised_exception();
        PyException_SetCause(error.get(), Py_NewRef(stop.get()));
        PyException_SetContext(error.get(), stop.release());
        pycompat::restore_raised_exception(std::move(error));
    }
    return PYGEN_ERROR;
}

// One step of the awaited iterator has happened: stay suspended on a yielded value, else end.
PYCOMPAT_HOT inline PySendResult settle(CoroutineObject* coro, PySendResult status) noexcept {
    assert(coro->f.phase != Phase::Finished && !coro->f.running && coro->f.awaited);
    switch (status) {
    case PYGEN_NEXT:
        coro->f.phase = Phase::Suspended;
        return PYGEN_NEXT;
    case PYGEN_RETURN:
        finish(coro);
        return PYGEN_RETURN;
    case PYGEN_ERROR:
        return fail(coro);
    }
    Py_UNREACHABLE();
}

// One resumption: the lifecycle errors first, as for the interpreter's own coroutines, then the
// recursion level of the frame a native coroutine would enter; too deep, the coroutine ends with
// RecursionError, as a frame that cannot be entered ends. `nested`: resumed by another of these
// coroutines directly, whose C calls nest with no interpreter frame between them, so they are
// counted too.
template <bool nested = false>
inline PySendResult resume(CoroutineObject* coro, PyObject* value, PyObject** result) noexcept;

// The lifecycle error of a resumption that cannot be: a value sent to a coroutine not started yet,
// which ends it, or any resumption of a finished one.
PYCOMPAT_COLD inline PySendResult refuse_resumption(CoroutineObject* coro) noexcept {
    assert(!coro->f.running);
    if (coro->f.phase == Phase::Created) {
        finish(coro);
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    } else {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyAwaited);
    }
    return PYGEN_ERROR;
}

// Kept out of the usual write's way: only chains of these coroutines take it.
PYCOMPAT_COLD inline PySendResult resume_nested(CoroutineObject* coro, PyObject* value, PyObject** result) noexcept {
    return resume<true>(coro, value, result);
}

PYCOMPAT_HOT inline PySendResult send_awaited(CoroutineObject* coro, PyObject* value, PyObject** result) noexcept {
    assert(coro->f.phase != Phase::Finished && coro->f.awaited);
    PySendResult status;
    {
        Running running(coro);
        // Held for the call, and dropped while this coroutine still runs (see finish()).
        Ref awaited = Ref::newref(coro->f.awaited.get());
        status = is_wrapper(awaited.get()) ? resume_nested(wrapped_coroutine(awaited.get()), value, result)
                                           : PyIter_Send(awaited.get(), value, result);
    }
    assert(is_paired(status, *result));
    // The arguments go once it no longer runs.
    return settle(coro, status);
}

PYCOMPAT_HOT inline PySendResult start(CoroutineObject* coro, PyObject** result) noexcept {
    assert(coro->f.phase == Phase::Created && !coro->f.running && !coro->f.awaited);
    {
        Running running(coro);
        PyObject* args[pyfunc::kMaxParams];
        for (Py_ssize_t i = 0; i < pyfunc::kMaxParams; ++i) {
            args[i] = coro->f.args[i].get();
        }
        Ref awaitable = Ref::steal(coro->f.body(function_of(coro), args));
        if (awaitable) {
            coro->f.awaited = awaitable_iterator(awaitable.get());
        }
    }
    if (!coro->f.awaited) {
        return fail(coro);
    }
    return send_awaited(coro, Py_None, result);
}

template <bool nested>
PYCOMPAT_HOT PYCOMPAT_ALWAYS_INLINE PySendResult resume(CoroutineObject* coro, PyObject* value,
                                                        PyObject** result) noexcept {
    CoroutineFields& f = coro->f;
    if (f.running) {
        PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
        return PYGEN_ERROR;
    }
    const bool starting = f.phase == Phase::Created;
    if (starting ? value != Py_None : f.phase != Phase::Suspended) {
        return refuse_resumption(coro);
    }
    // Too deep, it ends as a frame that cannot be entered; where the stack is low, fail() keeps
    // what it awaits.
    pycompat::FrameLevel frame;
    if (!frame.entered() || !pycompat::c_stack_left()) {
        return fail(coro);
    }
    if constexpr (nested) {
        pycompat::NestedCallLevel call;
        if (!call.entered()) {
            return fail(coro);
        }
        return starting ? start(coro, result) : send_awaited(coro, value, result);
    }
    return starting ? start(coro, result) : send_awaited(coro, value, result);
}

// The exception that throw(type, value, traceback) raises, with generator.throw()'s checks and texts.
inline Ref exception_to_throw(PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    if (traceback == Py_None) {
        traceback = nullptr;
    } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return Ref();
    }
    if (PyExceptionClass_Check(type)) {
        return pycompat::normalized_exception(type, value, traceback);
    }
    if (!PyExceptionInstance_Check(type)) {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return Ref();
    }
    if (value != nullptr && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
        return Ref();
    }
    if (traceback != nullptr && PyException_SetTraceback(type, traceback) < 0) {
        return Ref();
    }
    return Ref::newref(type);
}

// The error of a throw() into a coroutine that is running or has finished: true, with it set.
inline bool throw_is_refused(const CoroutineObject* coro) noexcept {
    if (coro->f.running) {
        PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
        return true;
    }
    if (coro->f.phase == Phase::Finished) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyAwaited);
        return true;
    }
    return false;
}

// Raises (type, value, traceback) inside the coroutine, where it is not caught: when it is created
// or has been suspended, the exception ends it. Arguments that cannot be raised are refused and
// leave the coroutine as it was; into a running or finished coroutine, which of the two errors
// comes first is the interpreter's version's order.
inline PySendResult raise_inside(CoroutineObject* coro, PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    if (pycompat::kThrowRefusesFirst && throw_is_refused(coro)) {
        return PYGEN_ERROR;
    }
    Ref exc = exception_to_throw(type, value, traceback);
    if (!exc || (!pycompat::kThrowRefusesFirst && throw_is_refused(coro))) {
        return PYGEN_ERROR;
    }
    pycompat::restore_raised_exception(std::move(exc));
    return fail(coro);
}

inline Ref close_coroutine(CoroutineObject* coro) noexcept;

// Closes an awaited iterator as `await` does: another of these coroutines directly, anything else
// by its close(), if it has one. 0, or -1 with the exception that closing raised.
inline int close_awaited(PyObject* awaited) noexcept {
    if (is_wrapper(awaited)) {
        return close_coroutine(wrapped_coroutine(awaited)) ? 0 : -1;
    }
    Ref close;
    if (pycompat::lookup_optional_attr(awaited, str_close.get(), close) < 0) {
        pycompat::write_unraisable(kClosingGenerator, awaited);
    }
    if (!close) {
        return 0;
    }
    Ref result = Ref::steal(PyObject_CallNoArgs(close.get()));
    return result ? 0 : -1;
}

inline PySendResult throw_into(CoroutineObject* coro, PyObject* type, PyObject* value, PyObject* traceback,
                               PyObject** result) noexcept;

// The innermost of these coroutines that a throw() into `coro` would reach: each hands it on to
// the next one it awaits.
inline CoroutineObject* innermost(CoroutineObject* coro) noexcept {
    while (coro->f.phase == Phase::Suspended && !coro->f.running && is_wrapper(coro->f.awaited.get())) {
        coro = wrapped_coroutine(coro->f.awaited.get());
    }
    return coro;
}

// Whether a throw() with these arguments reaches, through these coroutines, a coroutine or
// generator of the interpreter's own that has to be called by its throw() method. The interpreter
// hands a throw on to its own without that method, so only the outermost throw() reports the
// deprecated signature; here that method reports it, and this coroutine must not report it too.
inline bool throw_is_reported_below(CoroutineObject* coro, PyObject* type, Py_ssize_t nargs) noexcept {
    if (!pycompat::kWarnOnThrowSignature || nargs < 2 || PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        return false;
    }
    const CoroutineObject* inner = innermost(coro);
    return inner->f.phase == Phase::Suspended && !inner->f.running && is_native_generator(inner->f.awaited.get());
}

// Calls the awaited iterator's throw() with the arguments as given, as `await` does.
inline Ref call_throw(PyObject* method, PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    PyObject* args[] = {type, value, traceback};
    const size_t nargs = value == nullptr ? 1 : traceback == nullptr ? 2 : 3;
    return Ref::steal(PyObject_Vectorcall(method, args, nargs, nullptr));
}

// The report of the deprecated signature, raised as an error by the warning filters, from the
// throw() of an awaited coroutine of the interpreter's own, before it did anything: then the
// throw() fails as a whole and nothing has happened, as when the outermost throw() raises it.
inline bool throw_was_refused_by_warning(PyObject* awaited) noexcept {
    if (!pycompat::kWarnOnThrowSignature || !is_native_generator(awaited) ||
        !PyErr_ExceptionMatches(PyExc_DeprecationWarning)) {
        return false;
    }
    Ref exc = pycompat::take_raised_exception();
    Ref text = Ref::steal(PyObject_Str(exc.get()));
    bool refused = text && PyUnicode_CompareWithASCIIString(text.get(), kThrowSignatureDeprecated) == 0;
    if (refused) {
        // An exception that left the awaited coroutine's frame would have finished it.
        Ref frame = Ref::steal(PyObject_GetAttrString(awaited, PyCoro_CheckExact(awaited) ? "cr_frame" : "gi_frame"));
        refused = frame && frame.get() != Py_None;
    }
    PyErr_Clear();
    pycompat::restore_raised_exception(std::move(exc));
    return refused;
}

// throw(): passed on to the awaited iterator while suspended, as `await` does; the caller's
// arguments reach its throw() unchanged. GeneratorExit closes the iterator instead.
inline PySendResult throw_into(CoroutineObject* coro, PyObject* type, PyObject* value, PyObject* traceback,
                               PyObject** result) noexcept {
    if (coro->f.phase != Phase::Suspended || coro->f.running) {
        return raise_inside(coro, type, value, traceback);
    }
    // Handed on to what it awaits, nesting C calls: too deep, it stays as it is, as a native one does.
    if (!pycompat::c_stack_left()) {
        Unreached::release(Ref::newref(reinterpret_cast<PyObject*>(coro)));
        return PYGEN_ERROR;
    }
    // Held across each call into it, and dropped before this coroutine may finish (see finish()).
    Ref awaited = Ref::newref(coro->f.awaited.get());
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        int closed;
        {
            Running running(coro);
            closed = close_awaited(awaited.get());
            awaited = Ref();
        }
        if (closed < 0) {
            return fail(coro);
        }
        return raise_inside(coro, type, value, traceback);
    }
    PySendResult status;
    if (is_wrapper(awaited.get())) {
        Running running(coro);
        status = throw_into(wrapped_coroutine(awaited.get()), type, value, traceback, result);
        awaited = Ref();
    } else {
        Ref method;
        if (pycompat::lookup_optional_attr(awaited.get(), str_throw.get(), method) < 0) {
            return PYGEN_ERROR;
        }
        if (!method) {
            drop_while_running(coro, awaited);
            return raise_inside(coro, type, value, traceback);
        }
        Ref yielded;
        {
            Running running(coro);
            yielded = call_throw(method.get(), type, value, traceback);
            method = Ref();  // a bound method: it holds the awaited object too
        }
        if (yielded) {
            *result = yielded.release();
            return PYGEN_NEXT;
        }
        const bool refused = throw_was_refused_by_warning(awaited.get());
        drop_while_running(coro, awaited);
        if (refused) {
            return PYGEN_ERROR;
        }
        // A StopIteration from the iterator's throw() is its return value, and so the coroutine's.
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
            return fail(coro);
        }
        *result = take_stop_iteration_value().release();
        status = PYGEN_RETURN;
    }
    return settle(coro, status);
}

// close(): closes the awaited iterator, then raises GeneratorExit where the coroutine awaits it.
inline Ref close_coroutine(CoroutineObject* coro) noexcept {
    if (coro->f.running) {
        PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
        return Ref();
    }
    if (coro->f.phase != Phase::Suspended) {
        finish(coro);
        return Ref::newref(Py_None);
    }
    if (!pycompat::c_stack_left()) {
        Unreached::release(Ref::newref(reinterpret_cast<PyObject*>(coro)));
        return Ref();
    }
    int closed;
    {
        Running running(coro);
        Ref awaited = Ref::newref(coro->f.awaited.get());
        closed = close_awaited(awaited.get());
    }
    if (closed == 0) {
        PyErr_SetNone(PyExc_GeneratorExit);
    }
    fail(coro);
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        return Ref::newref(Py_None);
    }
    return Ref();
}

// What a Python-level caller of send() or __next__ sees: the yielded value, or the result carried
// by StopIteration. `quiet_none` lets __next__ end with no exception object for a None result.
PYCOMPAT_HOT inline PyObject* deliver(PySendResult status, PyObject* result, bool quiet_none) noexcept {
    assert(is_paired(status, result));
    switch (status) {
    case PYGEN_NEXT:
        return result;
    case PYGEN_ERROR:
        return nullptr;
    case PYGEN_RETURN:
        break;
    }
    Ref value = Ref::steal(result);
    if (value.get() == Py_None) {
        if (!quiet_none) {
            PyErr_SetNone(PyExc_StopIteration);
        }
        return nullptr;
    }
    // Built by calling the class: PyErr_SetObject would unpack a tuple into arguments.
    Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value.get()));
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    return nullptr;
}

inline PyObject* throw_method(CoroutineObject* coro, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (pycompat::kWarnOnThrowSignature && nargs > 1 && !throw_is_reported_below(coro, args[0], nargs) &&
        PyErr_WarnEx(PyExc_DeprecationWarning, kThrowSignatureDeprecated, 1) < 0) {
        return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult status = throw_into(coro, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr,
                                     &result);
    return deliver(status, result, false);
}

PYCOMPAT_HOT inline PyObject* send_method(CoroutineObject* coro, PyObject* value) noexcept {
    PyObject* result = nullptr;
    const PySendResult status = resume(coro, value, &result);
    return deliver(status, result, false);
}

// ---------------------------------------------------------------------------------------------
// The never-awaited warning, and finalisation.

// Through the interpreter's own hook, as for native coroutines, so that warning filters, -W error
// and origin tracking apply alike; the hook reads __qualname__ and cr_origin.
inline void warn_never_awaited(CoroutineObject* coro) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(coro);
    bool warned = false;
    // Once the interpreter is finalising, importing fails: then only an imported module will do.
    Ref warnings = Ref::steal(PyImport_GetModule(str_warnings.get()));
    if (!warnings && !PyErr_Occurred() && !pycompat::is_finalizing()) {
        warnings = Ref::steal(PyImport_Import(str_warnings.get()));
    }
    Ref hook;
    if (warnings && warnings.get() != Py_None) {
        pycompat::lookup_optional_attr(warnings.get(), str_warn_unawaited.get(), hook);
    }
    if (hook) {
        Ref result = Ref::steal(PyObject_CallOneArg(hook.get(), self));
        warned = result || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
    }
    if (PyErr_Occurred()) {
        pycompat::write_unraisable(kFinalizingCoroutine, self);
    }
    if (!warned) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited", qualname_of(coro)) < 0) {
            pycompat::write_unraisable(kFinalizingCoroutine, self);
        }
    }
}

inline void coroutine_finalize(PyObject* self) noexcept {
    CoroutineObject* coro = as_coroutine(self);
    coro->f.finalized = true;
    if (coro->f.phase == Phase::Finished) {
        return;
    }
    Ref saved = pycompat::take_raised_exception();
    // A coroutine never started only warns, as a native one does: the warning may keep it (a
    // recording filter holds it as the source), and then it can still be awaited.
    if (coro->f.phase == Phase::Created) {
        warn_never_awaited(coro);
    } else if (!close_coroutine(coro)) {
        pycompat::write_unraisable(kClosingGenerator, self);
    }
    Unreached::release_kept();
    pycompat::restore_raised_exception(std::move(saved));
}

// The references a coroutine owns beside its arguments: what its traversal visits.
inline constexpr Ref CoroutineFields::*kOwnedRefs[] = {&CoroutineFields::func, &CoroutineFields::awaited,
                                                       &CoroutineFields::names, &CoroutineFields::origin};
// Beside them and the arguments, only the body and the state, which share one aligned word: a
// reference added to the fields must be added to the list.
static_assert(sizeof(CoroutineFields) ==
              sizeof(CoroutineBody) + (std::size(kOwnedRefs) + pyfunc::kMaxParams) * sizeof(Ref) + alignof(Ref));

inline int coroutine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    const CoroutineFields& f = as_coroutine(self)->f;
    Py_VISIT(Py_TYPE(self));
    for (const Ref& arg_ref : f.args) {
        Py_VISIT(arg_ref.get());
    }
    for (Ref CoroutineFields::*field : kOwnedRefs) {
        Py_VISIT((f.*field).get());
    }
    return 0;
}

// The collector finalises before it clears, so a cleared coroutine has already been closed or has
// warned; what is left is only released. The function stays: cr_code reads it.
inline int coroutine_clear(PyObject* self) noexcept {
    CoroutineFields& f = as_coroutine(self)->f;
    finish(as_coroutine(self));
    f.names = Ref();
    f.origin = Ref();
    return 0;
}

PYCOMPAT_HOT inline void destroy_coroutine(CoroutineObject* coro) noexcept {
    PyObject* self = reinterpret_cast<PyObject*>(coro);
    if (coro->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    if (coro->f.phase != Phase::Finished) {
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) {
            return;  // resurrected by the finaliser
        }
        PyObject_GC_UnTrack(self);
    }
    const bool reusable = !coro->f.finalized;
    coro->f.~CoroutineFields();
    free_coroutines.release(coro, reusable);
}

PYCOMPAT_HOT inline void coroutine_dealloc(PyObject* self) noexcept {
    CoroutineObject* coro = as_coroutine(self);
    PyObject_GC_UnTrack(self);
    // A finished coroutine holds no argument and no awaited object, so freeing it frees no other
    // coroutine: the usual case needs no trashcan.
    if (coro->f.phase == Phase::Finished) {
        destroy_coroutine(coro);
        return;
    }
    // Otherwise freeing it can free a coroutine it holds, and that one the next: the trashcan
    // bounds the nesting, as it does for the interpreter's containers.
    Py_TRASHCAN_BEGIN(self, coroutine_dealloc)
    destroy_coroutine(coro);
    Py_TRASHCAN_END
}

// ---------------------------------------------------------------------------------------------
// Creation: the call of a coroutine function.

// cr_origin: (filename, line number, function name) of the calling frames, innermost first.
inline Ref creation_origin(PyThreadState* tstate, int depth) noexcept {
    Ref frames = Ref::steal(PyList_New(0));
    if (!frames) {
        return Ref();
    }
    PyFrameObject* first = PyThreadState_GetFrame(tstate);
    for (Ref frame = Ref::steal(reinterpret_cast<PyObject*>(first)); frame && PyList_GET_SIZE(frames.get()) < depth;
         frame =
             Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))))) {
        PyFrameObject* f = reinterpret_cast<PyFrameObject*>(frame.get());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(f)));
        PyCodeObject* c = reinterpret_cast<PyCodeObject*>(code.get());
        Ref entry = Ref::steal(Py_BuildValue("(OiO)", c->co_filename, PyFrame_GetLineNumber(f), c->co_name));
        if (!entry || PyList_Append(frames.get(), entry.get()) < 0) {
            return Ref();
        }
    }
    return Ref::steal(PyList_AsTuple(frames.get()));
}

// The `call` of a coroutine function's FunctionDef: a new coroutine holding the bound arguments,
// which runs `body` when first resumed.
template <CoroutineBody body>
PYCOMPAT_HOT PyObject* new_coroutine(FunctionObject* fn, PyObject* const* args) noexcept {
    Unreached::release_kept();
    PyThreadState* tstate = PyThreadState_Get();
    const int origin_depth = pycompat::coroutine_origin_tracking_depth(tstate);
    Ref origin = origin_depth > 0 ? creation_origin(tstate, origin_depth) : Ref();
    if (origin_depth > 0 && !origin) {
        return nullptr;
    }
    CoroutineObject* coro = free_coroutines.allocate(reinterpret_cast<PyTypeObject*>(coroutine_type.get()));
    if (coro == nullptr) {
        return nullptr;
    }
    coro->weakreflist = nullptr;
    new (&coro->f) CoroutineFields{/* func */ Ref::newref(reinterpret_cast<PyObject*>(fn)),
                                   /* body */ body,
                                   /* args */ {},
                                   /* awaited */ Ref(),
                                   /* names */ Ref(),
                                   /* origin */ std::move(origin)};
    for (Py_ssize_t i = 0; i < fn->f.def->nparams; ++i) {
        coro->f.args[i] = Ref::newref(args[i]);
    }
    PyObject_GC_Track(coro);
    return reinterpret_cast<PyObject*>(coro);
}

// ---------------------------------------------------------------------------------------------
// The coroutine type.

// The generator protocol, the same on the coroutine and on its wrapper: `coroutine_of` finds the
// coroutine that the slots and methods act on.
template <CoroutineObject* (*coroutine_of)(PyObject*) noexcept>
struct GeneratorProtocol {
    // PyIter_Send's callers may rely on *result being NULL after an error, as generators leave it.
    // Only a failure can have kept anything (see Unreached): the usual resumption pays a test.
    PYCOMPAT_HOT static PySendResult am_send(PyObject* self, PyObject* value, PyObject** result) noexcept {
        *result = nullptr;
        const PySendResult status = resume(coroutine_of(self), value, result);
        assert(is_paired(status, *result));
        if (status == PYGEN_ERROR) {
            Unreached::release_kept();
        }
        return status;
    }

    PYCOMPAT_HOT static PyObject* send(PyObject* self, PyObject* value) noexcept {
        PyObject* result = send_method(coroutine_of(self), value);
        if (result == nullptr) {
            Unreached::release_kept();
        }
        return result;
    }

    static PyObject* throw_(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
        PyObject* result = throw_method(coroutine_of(self), args, nargs);
        if (result == nullptr) {
            Unreached::release_kept();
        }
        return result;
    }

    static PyObject* close(PyObject* self, PyObject*) noexcept {
        Ref result = close_coroutine(coroutine_of(self));
        if (!result) {
            Unreached::release_kept();
        }
        return result.release();
    }
};

using CoroutineProtocol = GeneratorProtocol<as_coroutine>;

PYCOMPAT_HOT inline PyObject* new_wrapper(PyObject* coroutine) noexcept {
    CoroutineWrapper* wrapper = free_wrappers.allocate(reinterpret_cast<PyTypeObject*>(wrapper_type.get()));
    if (wrapper == nullptr) {
        return nullptr;
    }
    new (&wrapper->coroutine) Ref(Ref::newref(coroutine));
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject*>(wrapper);
}

// The am_await slot, which the interpreter's `await` calls: like its own coroutines, one that is
// suspended in an await already cannot be awaited a second time.
PYCOMPAT_HOT inline PyObject* coroutine_am_await(PyObject* self) noexcept {
    const CoroutineFields& f = as_coroutine(self)->f;
    if (f.phase == Phase::Suspended && !f.running) {
        PyErr_SetString(PyExc_RuntimeError, kBeingAwaited);
        return nullptr;
    }
    return new_wrapper(self);
}

// __await__() itself, called by name, makes a wrapper in any state, as for native coroutines.
inline PyObject* coroutine_await_method(PyObject* self, PyObject*) noexcept { return new_wrapper(self); }

inline PyObject* coroutine_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", qualname_of(as_coroutine(self)), self);
}

inline PyObject* coroutine_get_name(PyObject* self, void*) noexcept { return Py_NewRef(name_of(as_coroutine(self))); }

// Assigns __name__ (index 0) or __qualname__ (index 1), with the rules and texts of functions.
inline int assign_coroutine_name(PyObject* self, PyObject* value, Py_ssize_t index, const char* attribute) noexcept {
    CoroutineObject* coro = as_coroutine(self);
    Ref text;
    if (pyfunc::assign_name(text, value, attribute) < 0) {
        return -1;
    }
    Ref names = Ref::steal(index == 0 ? PyTuple_Pack(2, text.get(), qualname_of(coro))
                                      : PyTuple_Pack(2, name_of(coro), text.get()));
    if (!names) {
        return -1;
    }
    coro->f.names = std::move(names);
    return 0;
}

inline int coroutine_set_name(PyObject* self, PyObject* value, void*) noexcept {
    return assign_coroutine_name(self, value, 0, "__name__");
}

inline PyObject* coroutine_get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(qualname_of(as_coroutine(self)));
}

inline int coroutine_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return assign_coroutine_name(self, value, 1, "__qualname__");
}

// The cr_* attributes that tell where a coroutine is, the same on the coroutine and on its wrapper:
// `coroutine_of` finds the coroutine they describe. An awaiter's cr_await is the wrapper that
// `await` got, so tools that walk chains of cr_await (asyncio's call graphs,
// inspect.getcoroutinestate() of what a coroutine awaits) go through it as through a native
// coroutine.
template <CoroutineObject* (*coroutine_of)(PyObject*) noexcept>
struct CoroutineState {
    // Awaiting another of these coroutines shows that coroutine, not the wrapper between them, as a
    // native coroutine awaiting a native one shows it: chains of cr_await can be walked to the end.
    static PyObject* cr_await(PyObject* self, void*) noexcept {
        const CoroutineFields& f = coroutine_of(self)->f;
        if (!f.awaited || f.running) {
            Py_RETURN_NONE;
        }
        PyObject* awaited = f.awaited.get();
        return Py_NewRef(is_wrapper(awaited) ? reinterpret_cast<PyObject*>(wrapped_coroutine(awaited)) : awaited);
    }

    static PyObject* cr_running(PyObject* self, void*) noexcept {
        return PyBool_FromLong(coroutine_of(self)->f.running);
    }

    static PyObject* cr_suspended(PyObject* self, void*) noexcept {
        const CoroutineFields& f = coroutine_of(self)->f;
        return PyBool_FromLong(f.phase == Phase::Suspended && !f.running);
    }

    // Made only when asked for, so that ordinary writes never pay for a frame: a frame of the
    // coroutine's code, with its globals and line, and no locals; None once the coroutine has
    // finished. Reading cr_frame or cr_code is audited, as for the interpreter's coroutines.
    static PyObject* cr_frame(PyObject* self, void*) noexcept {
        CoroutineObject* coro = coroutine_of(self);
        if (PySys_Audit("object.__getattr__", "Os", self, "cr_frame") < 0) {
            return nullptr;
        }
        if (coro->f.phase == Phase::Finished) {
            Py_RETURN_NONE;
        }
        FunctionObject* fn = function_of(coro);
        return reinterpret_cast<PyObject*>(
            PyFrame_New(PyThreadState_Get(), code_of(coro), fn->f.globals.get(), nullptr));
    }

    static PyObject* cr_code(PyObject* self, void*) noexcept {
        if (PySys_Audit("object.__getattr__", "Os", self, "cr_code") < 0) {
            return nullptr;
        }
        return Py_NewRef(reinterpret_cast<PyObject*>(code_of(coroutine_of(self))));
    }

    // The interpreter's own interned texts, the values of inspect's CORO_* constants.
    static PyObject* cr_state(PyObject* self, void*) noexcept {
        const CoroutineFields& f = coroutine_of(self)->f;
        const pyref::ProcessString& state = f.running                     ? str_coro_running
                                            : f.phase == Phase::Created   ? str_coro_created
                                            : f.phase == Phase::Suspended ? str_coro_suspended
                                                                          : str_coro_closed;
        return Py_NewRef(state.get());
    }
};

using CoroutineStateOfCoroutine = CoroutineState<as_coroutine>;
using CoroutineStateOfWrapper = CoroutineState<wrapped_coroutine>;

// cr_state goes last in a table of attributes: where the interpreter's coroutines have none, the
// entry has no name and ends the table there.
inline constexpr const char* kCrStateName = pycompat::kCoroutineState ? "cr_state" : nullptr;
inline constexpr const char kCrStateDoc[] = "state of the coroutine";

inline PyObject* coroutine_get_cr_origin(PyObject* self, void*) noexcept {
    const Ref& origin = as_coroutine(self)->f.origin;
    return Py_NewRef(origin ? origin.get() : Py_None);
}

// The docstrings of the interpreter's coroutines, for help() and introspection.
inline constexpr const char kSendDoc[] =
    "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration.";
inline constexpr const char kCloseDoc[] = "close() -> raise GeneratorExit inside coroutine.";
inline constexpr const char kCrAwaitDoc[] = "object being awaited on, or None";

inline PyGetSetDef coroutine_getset[] = {
    {"__name__", coroutine_get_name, coroutine_set_name, "name of the coroutine", nullptr},
    {"__qualname__", coroutine_get_qualname, coroutine_set_qualname, "qualified name of the coroutine", nullptr},
    {"cr_await", CoroutineStateOfCoroutine::cr_await, nullptr, kCrAwaitDoc, nullptr},
    {"cr_running", CoroutineStateOfCoroutine::cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", CoroutineStateOfCoroutine::cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", CoroutineStateOfCoroutine::cr_frame, nullptr, nullptr, nullptr},
    {"cr_code", CoroutineStateOfCoroutine::cr_code, nullptr, nullptr, nullptr},
    {"cr_origin", coroutine_get_cr_origin, nullptr, nullptr, nullptr},
    {kCrStateName, CoroutineStateOfCoroutine::cr_state, nullptr, kCrStateDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef coroutine_methods[] = {
    {"send", CoroutineProtocol::send, METH_O, kSendDoc},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(CoroutineProtocol::throw_)), METH_FASTCALL,
     pycompat::kThrowDoc},
    {"close", CoroutineProtocol::close, METH_NOARGS, kCloseDoc},
    // In place of the slot's wrapper, which would refuse like `await` does.
    {"__await__", coroutine_await_method, METH_NOARGS | METH_COEXIST,
     "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

inline PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyType_Slot coroutine_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Coroutine of a coroutine function written in C++; it behaves as the interpreter's own coroutines do.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_am_await)},
    {Py_am_send, reinterpret_cast<void*>(CoroutineProtocol::am_send)},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {0, nullptr},
};

inline PyType_Spec coroutine_spec = {
    /* name */ "sensor.bleak_no_ack_patch.coroutine",
    /* basicsize */ sizeof(CoroutineObject),
    /* itemsize */ 0,
    /* flags */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    /* slots */ coroutine_slots,
};

// ---------------------------------------------------------------------------------------------
// The coroutine_wrapper type.

PYCOMPAT_HOT inline PyObject* wrapper_iternext(PyObject* self) noexcept {
    PyObject* result = nullptr;
    const PySendResult status = resume(wrapped_coroutine(self), Py_None, &result);
    if (status == PYGEN_ERROR) {
        Unreached::release_kept();
    }
    return deliver(status, result, true);
}

using WrapperProtocol = GeneratorProtocol<wrapped_coroutine>;

inline int wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<CoroutineWrapper*>(self)->coroutine.get());
    return 0;
}

PYCOMPAT_HOT inline void wrapper_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    CoroutineWrapper* wrapper = reinterpret_cast<CoroutineWrapper*>(self);
    wrapper->coroutine.~Ref();
    // The type has no finaliser, so the collector never marks this memory.
    free_wrappers.release(wrapper, true);
}

inline PyMethodDef wrapper_methods[] = {
    {"send", WrapperProtocol::send, METH_O, kSendDoc},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(WrapperProtocol::throw_)), METH_FASTCALL,
     pycompat::kThrowDoc},
    {"close", WrapperProtocol::close, METH_NOARGS, kCloseDoc},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef wrapper_getset[] = {
    {"cr_await", CoroutineStateOfWrapper::cr_await, nullptr, kCrAwaitDoc, nullptr},
    {"cr_running", CoroutineStateOfWrapper::cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", CoroutineStateOfWrapper::cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", CoroutineStateOfWrapper::cr_frame, nullptr, nullptr, nullptr},
    {"cr_code", CoroutineStateOfWrapper::cr_code, nullptr, nullptr, nullptr},
    {kCrStateName, CoroutineStateOfWrapper::cr_state, nullptr, kCrStateDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyType_Slot wrapper_slots[] = {
    {Py_tp_doc, const_cast<char*>("A wrapper object implementing __await__ for coroutines.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_am_send, reinterpret_cast<void*>(WrapperProtocol::am_send)},
    {Py_tp_getset, wrapper_getset},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

inline PyType_Spec wrapper_spec = {
    /* name */ "sensor.bleak_no_ack_patch.coroutine_wrapper",
    /* basicsize */ sizeof(CoroutineWrapper),
    /* itemsize */ 0,
    /* flags */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    /* slots */ wrapper_slots,
};

inline bool init_coroutine_types() noexcept {
    for (pyref::ProcessString* string : kCoroutineStrings) {
        if (!string->make()) {
            return false;
        }
    }
    coroutine_type.reset(Ref::steal(PyType_FromSpec(&coroutine_spec)));
    if (!coroutine_type) {
        return false;
    }
    wrapper_type.reset(Ref::steal(PyType_FromSpec(&wrapper_spec)));
    if (!wrapper_type) {
        return false;
    }
    native_cr_await.reset(Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyCoro_Type), "cr_await")));
    if (native_cr_await && Py_TYPE(native_cr_await.get())->tp_descr_get == nullptr) {
        PyErr_SetString(PyExc_SystemError, "coroutine.cr_await is not a descriptor");
        native_cr_await.reset();
    }
    return bool(native_cr_await);
}

inline void forget_coroutine_types() noexcept {
    for (pyref::ProcessString* string : kCoroutineStrings) {
        string->forget();
    }
    for (ProcessRef* ref : kCoroutineRefs) {
        ref->forget();
    }
    free_coroutines.forget();
    free_wrappers.forget();
}

}  // namespace pycoro
