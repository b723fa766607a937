// Coroutine objects for coroutine functions written in C++.
//
// A call of such a function only binds its arguments and makes a coroutine. When the coroutine is
// first resumed it runs the function's coroutine body, which returns an awaitable; the coroutine
// then awaits that object as the interpreter's `await` does and ends as it ends. Towards Python
// code the object behaves as a native coroutine: send/throw/close, __await__, the lifecycle
// errors, the never-awaited warning and the cr_* attributes. It also implements am_send, so that
// asyncio's C Task drives it without StopIteration objects.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>

#include "pycompat.hpp"
#include "pyfunction.hpp"
#include "pyref.hpp"

namespace pycoro {

using pyfunc::FunctionObject;
using pyref::ProcessRef;
using pyref::Ref;

enum class Phase : unsigned char { Created, Suspended, Finished };

struct CoroutineFields {
    Ref func;  // the FunctionObject: code, namespace, closure and body
    Ref args[pyfunc::kMaxParams];
    Ref awaited;   // the iterator being awaited, while suspended
    Ref name;      // nullptr until assigned: the code object's name
    Ref qualname;  // likewise
    Ref origin;    // cr_origin, when origin tracking was on at creation
    Phase phase;
    bool running;
};

struct CoroutineObject {
    PyObject_HEAD
    PyObject* weakreflist;  // managed by the weakref machinery
    CoroutineFields f;
};

// What __await__ returns: the interpreter's `await` drives it by __next__ and by send, throw and
// close looked up by name.
struct AwaitObject {
    PyObject_HEAD
    Ref coroutine;
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;  // GCC
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);  // Clang
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Recently freed objects kept for reuse: every write makes a coroutine, and an `await` an iterator
// for it; reusing their memory skips the allocator and the collector's allocation count. Under
// AddressSanitizer reuse would hide use-after-free, so nothing is kept there.
template <class T>
class FreeList {
public:
    // An object of `type` with one reference and its C++ part still to construct, or nullptr.
    T* pop(PyTypeObject* type) noexcept {
        if (count_ == 0) {
            return nullptr;
        }
        T* item = items_[--count_];
        PyObject_Init(reinterpret_cast<PyObject*>(item), type);
        return item;
    }
    // Abandons what is kept: for after the interpreter that owned the memory has gone.
    void forget() noexcept { count_ = 0; }
    // Takes an untracked object whose C++ part is destroyed; false when the list is full.
    bool push(T* item) noexcept {
        if (count_ == kCapacity || PyObject_GC_IsFinalized(reinterpret_cast<PyObject*>(item))) {
            return false;
        }
        items_[count_++] = item;
        return true;
    }

private:
    static constexpr int kCapacity = kAddressSanitizer ? 0 : 16;
    T* items_[kCapacity > 0 ? kCapacity : 1] = {};
    int count_ = 0;
};

template <class T>
T* allocate(FreeList<T>& free_list, const ProcessRef& type) noexcept {
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(type.get());
    T* item = free_list.pop(tp);
    return item != nullptr ? item : PyObject_GC_New(T, tp);
}

// Frees an untracked object whose C++ part is destroyed, or keeps it for reuse.
template <class T>
void release(FreeList<T>& free_list, T* item) noexcept {
    PyTypeObject* type = Py_TYPE(item);
    if (!free_list.push(item)) {
        type->tp_free(item);
    }
    Py_DECREF(type);
}

// Process-wide state, built by init_coroutine_types() at each execution of the module body.
inline ProcessRef coroutine_type;
inline ProcessRef await_type;
inline ProcessRef str_throw;
inline ProcessRef str_close;
inline ProcessRef str_warnings;
inline ProcessRef str_warn_unawaited;
inline FreeList<CoroutineObject> free_coroutines;
inline FreeList<AwaitObject> free_await_objects;

// The free lists must be constant-initialized: a dynamic initializer would run when the module is
// loaded, and clang guards it with the C++ runtime's __cxa_guard_*, making the module need it.
// Evaluating a default-constructed list in a constant expression fails to compile otherwise.
template <class T>
constexpr bool constant_initialized() noexcept {
    T probe{};
    static_cast<void>(probe);
    return true;
}
static_assert(constant_initialized<FreeList<CoroutineObject>>() && constant_initialized<FreeList<AwaitObject>>());

inline CoroutineObject* as_coroutine(PyObject* obj) noexcept { return reinterpret_cast<CoroutineObject*>(obj); }
inline FunctionObject* function_of(const CoroutineObject* coro) noexcept {
    return pyfunc::as_function(coro->f.func.get());
}
inline PyCodeObject* code_of(const CoroutineObject* coro) noexcept {
    return reinterpret_cast<PyCodeObject*>(function_of(coro)->f.code.get());
}
// __name__ and __qualname__: the code object's names until assigned.
inline PyObject* name_of(const CoroutineObject* coro) noexcept {
    return coro->f.name ? coro->f.name.get() : code_of(coro)->co_name;
}
inline PyObject* qualname_of(const CoroutineObject* coro) noexcept {
    return coro->f.qualname ? coro->f.qualname.get() : code_of(coro)->co_qualname;
}

inline constexpr const char kAlreadyExecuting[] = "coroutine already executing";
inline constexpr const char kAlreadyAwaited[] = "cannot reuse already awaited coroutine";

// Marks the coroutine as running for one resumption; a resumption from inside it is refused.
class Running {
public:
    explicit Running(CoroutineObject* coro) noexcept : coro_(coro) { coro_->f.running = true; }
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

inline Ref awaitable_iterator(PyObject* obj) noexcept {
    if (PyCoro_CheckExact(obj) || is_iterable_coroutine(obj)) {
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
    if (PyCoro_CheckExact(iterator.get()) || is_iterable_coroutine(iterator.get())) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        return Ref();
    }
    if (!PyIter_Check(iterator.get())) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                     Py_TYPE(iterator.get())->tp_name);
        return Ref();
    }
    return iterator;
}

// Closes an awaited iterator: its close() if it has one. 0, or -1 with the exception it raised.
inline int close_awaited(PyObject* awaited) noexcept {
    Ref close;
    if (pycompat::lookup_optional_attr(awaited, str_close.get(), close) < 0) {
        PyErr_WriteUnraisable(awaited);
    }
    if (!close) {
        return 0;
    }
    Ref result = Ref::steal(PyObject_CallNoArgs(close.get()));
    return result ? 0 : -1;
}

// The value of the StopIteration being raised, which is then cleared.
inline Ref take_stop_iteration_value() noexcept {
    Ref exc = pycompat::take_raised_exception();
    PyObject* value = reinterpret_cast<PyStopIterationObject*>(exc.get())->value;
    return Ref::newref(value == nullptr ? Py_None : value);
}

// ---------------------------------------------------------------------------------------------
// The state machine. Every resumption returns PYGEN_NEXT with a value to yield, PYGEN_RETURN with
// the coroutine's result, or PYGEN_ERROR with an exception set.

inline void finish(CoroutineObject* coro) noexcept {
    CoroutineFields& f = coro->f;
    f.phase = Phase::Finished;
    Ref awaited = std::move(f.awaited);
    for (Ref& arg : f.args) {
        arg = Ref();
    }
}

// The exception leaving the coroutine ends it; a StopIteration must not look like a return.
inline PySendResult fail(CoroutineObject* coro) noexcept {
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
inline PySendResult settle(CoroutineObject* coro, PySendResult status) noexcept {
    switch (status) {
    case PYGEN_NEXT:
        coro->f.phase = Phase::Suspended;
        return PYGEN_NEXT;
    case PYGEN_RETURN:
        finish(coro);
        return PYGEN_RETURN;
    default:
        return fail(coro);
    }
}

inline PySendResult send_awaited(CoroutineObject* coro, PyObject* value, PyObject** result) noexcept {
    Ref awaited = Ref::newref(coro->f.awaited.get());
    Running running(coro);
    return settle(coro, PyIter_Send(awaited.get(), value, result));
}

inline PySendResult start(CoroutineObject* coro, PyObject** result) noexcept {
    FunctionObject* fn = function_of(coro);
    Ref awaitable;
    {
        Running running(coro);
        PyObject* args[pyfunc::kMaxParams];
        for (Py_ssize_t i = 0; i < fn->f.def->nparams; ++i) {
            args[i] = coro->f.args[i].get();
        }
        awaitable = Ref::steal(fn->f.def->coroutine_body(fn, args));
        if (awaitable) {
            coro->f.awaited = awaitable_iterator(awaitable.get());
        }
    }
    if (!coro->f.awaited) {
        return fail(coro);
    }
    return send_awaited(coro, Py_None, result);
}

inline PySendResult resume(CoroutineObject* coro, PyObject* value, PyObject** result) noexcept {
    if (coro->f.running) {
        PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
        return PYGEN_ERROR;
    }
    switch (coro->f.phase) {
    case Phase::Created:
        if (value != Py_None) {
            finish(coro);
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return start(coro, result);
    case Phase::Suspended:
        return send_awaited(coro, value, result);
    default:
        PyErr_SetString(PyExc_RuntimeError, kAlreadyAwaited);
        return PYGEN_ERROR;
    }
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

// Raises (type, value, traceback) inside the coroutine, where it is not caught: when it is created
// or has been suspended, the exception ends it. Arguments that cannot be raised are refused first
// and leave the coroutine as it was.
inline PySendResult raise_inside(CoroutineObject* coro, PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    Ref exc = exception_to_throw(type, value, traceback);
    if (!exc) {
        return PYGEN_ERROR;
    }
    if (coro->f.running) {
        PyErr_SetString(PyExc_ValueError, kAlreadyExecuting);
        return PYGEN_ERROR;
    }
    if (coro->f.phase == Phase::Finished) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyAwaited);
        return PYGEN_ERROR;
    }
    pycompat::restore_raised_exception(std::move(exc));
    return fail(coro);
}

// Calls the awaited iterator's throw(). The interpreter hands a throw on to its own generators and
// coroutines without their throw() method, so they do not warn again about a deprecated
// three-argument call: the exception goes to them as one argument.
inline Ref call_throw(PyObject* awaited, PyObject* method, PyObject* type, PyObject* value, PyObject* traceback) noexcept {
    if (value != nullptr && (PyGen_CheckExact(awaited) || PyCoro_CheckExact(awaited))) {
        Ref exc = exception_to_throw(type, value, traceback);
        return exc ? Ref::steal(PyObject_CallOneArg(method, exc.get())) : Ref();
    }
    PyObject* args[] = {type, value, traceback};
    const size_t nargs = value == nullptr ? 1 : traceback == nullptr ? 2 : 3;
    return Ref::steal(PyObject_Vectorcall(method, args, nargs, nullptr));
}

// throw(): passed on to the awaited iterator while suspended, as `await` does; the caller's
// arguments reach its throw() unchanged. GeneratorExit closes the iterator instead.
inline PySendResult throw_into(CoroutineObject* coro, PyObject* type, PyObject* value, PyObject* traceback,
                               PyObject** result) noexcept {
    if (coro->f.phase != Phase::Suspended || coro->f.running) {
        return raise_inside(coro, type, value, traceback);
    }
    Ref awaited = Ref::newref(coro->f.awaited.get());
    if (PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        int closed;
        {
            Running running(coro);
            closed = close_awaited(awaited.get());
        }
        if (closed < 0) {
            return fail(coro);
        }
        return raise_inside(coro, type, value, traceback);
    }
    Ref method;
    if (pycompat::lookup_optional_attr(awaited.get(), str_throw.get(), method) < 0) {
        return PYGEN_ERROR;
    }
    if (!method) {
        return raise_inside(coro, type, value, traceback);
    }
    Ref yielded;
    {
        Running running(coro);
        yielded = call_throw(awaited.get(), method.get(), type, value, traceback);
    }
    if (yielded) {
        *result = yielded.release();
        return PYGEN_NEXT;
    }
    // A StopIteration from the iterator's throw() is its return value, and so the coroutine's.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *result = take_stop_iteration_value().release();
        finish(coro);
        return PYGEN_RETURN;
    }
    return fail(coro);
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
    Ref awaited = Ref::newref(coro->f.awaited.get());
    int closed;
    {
        Running running(coro);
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
inline PyObject* deliver(PySendResult status, PyObject* result, bool quiet_none) noexcept {
    if (status != PYGEN_RETURN) {
        return status == PYGEN_NEXT ? result : nullptr;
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

inline bool check_throw_arguments(Py_ssize_t nargs) noexcept {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return false;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return false;
    }
    if (pycompat::kWarnOnThrowSignature && nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0) {
        return false;
    }
    return true;
}

inline PyObject* throw_method(CoroutineObject* coro, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (!check_throw_arguments(nargs)) {
        return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult status = throw_into(coro, args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr,
                                     &result);
    return deliver(status, result, false);
}

inline PyObject* send_method(CoroutineObject* coro, PyObject* value) noexcept {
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
        PyErr_WriteUnraisable(self);
    }
    if (!warned) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited", qualname_of(coro)) < 0) {
            PyErr_WriteUnraisable(self);
        }
    }
}

inline void coroutine_finalize(PyObject* self) noexcept {
    CoroutineObject* coro = as_coroutine(self);
    if (coro->f.phase == Phase::Finished) {
        return;
    }
    Ref saved = pycompat::take_raised_exception();
    if (coro->f.phase == Phase::Created) {
        warn_never_awaited(coro);
        finish(coro);
    } else if (!close_coroutine(coro)) {
        PyErr_WriteUnraisable(self);
    }
    pycompat::restore_raised_exception(std::move(saved));
}

inline int coroutine_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    const CoroutineFields& f = as_coroutine(self)->f;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f.func.get());
    for (const Ref& arg_ref : f.args) {
        Py_VISIT(arg_ref.get());
    }
    for (const Ref* field : {&f.awaited, &f.name, &f.qualname, &f.origin}) {
        Py_VISIT(field->get());
    }
    return 0;
}

// The collector finalises before it clears, so a cleared coroutine has already been closed or has
// warned; what is left is only released. The function stays: cr_code reads it.
inline int coroutine_clear(PyObject* self) noexcept {
    CoroutineFields& f = as_coroutine(self)->f;
    finish(as_coroutine(self));
    f.name = Ref();
    f.qualname = Ref();
    f.origin = Ref();
    return 0;
}

inline void coroutine_dealloc(PyObject* self) noexcept {
    CoroutineObject* coro = as_coroutine(self);
    PyObject_GC_UnTrack(self);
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
    coro->f.~CoroutineFields();
    release(free_coroutines, coro);
}

// ---------------------------------------------------------------------------------------------
// Creation: the call of a coroutine function.

// cr_origin: (filename, line number, function name) of the calling frames, innermost first.
inline Ref creation_origin(int depth) noexcept {
    Ref frames = Ref::steal(PyList_New(0));
    if (!frames) {
        return Ref();
    }
    PyFrameObject* first = PyThreadState_GetFrame(PyThreadState_Get());
    for (Ref frame = Ref::steal(reinterpret_cast<PyObject*>(first)); frame && PyList_GET_SIZE(frames.get()) < depth;
         frame = Ref::steal(reinterpret_cast<PyObject*>(
             PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame.get()))))) {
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

// The `call` of a coroutine function's FunctionDef: a new coroutine holding the bound arguments.
inline PyObject* new_coroutine(FunctionObject* fn, PyObject* const* args) noexcept {
    const int origin_depth = PyThreadState_Get()->coroutine_origin_tracking_depth;
    Ref origin = origin_depth > 0 ? creation_origin(origin_depth) : Ref();
    if (origin_depth > 0 && !origin) {
        return nullptr;
    }
    CoroutineObject* coro = allocate(free_coroutines, coroutine_type);
    if (coro == nullptr) {
        return nullptr;
    }
    coro->weakreflist = nullptr;
    new (&coro->f) CoroutineFields{Ref::newref(reinterpret_cast<PyObject*>(fn)), {}, Ref(), Ref(), Ref(),
                                   std::move(origin), Phase::Created, false};
    for (Py_ssize_t i = 0; i < fn->f.def->nparams; ++i) {
        coro->f.args[i] = Ref::newref(args[i]);
    }
    PyObject_GC_Track(coro);
    return reinterpret_cast<PyObject*>(coro);
}

// ---------------------------------------------------------------------------------------------
// The coroutine type.

// PyIter_Send's callers may rely on *result being NULL after an error, as generators leave it.
inline PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result) noexcept {
    *result = nullptr;
    return resume(as_coroutine(self), value, result);
}

inline PyObject* coroutine_send(PyObject* self, PyObject* value) noexcept {
    return send_method(as_coroutine(self), value);
}

inline PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return throw_method(as_coroutine(self), args, nargs);
}

inline PyObject* coroutine_close(PyObject* self, PyObject*) noexcept {
    return close_coroutine(as_coroutine(self)).release();
}

inline PyObject* coroutine_await(PyObject* self) noexcept {
    AwaitObject* wrapper = allocate(free_await_objects, await_type);
    if (wrapper == nullptr) {
        return nullptr;
    }
    new (&wrapper->coroutine) Ref(Ref::newref(self));
    PyObject_GC_Track(wrapper);
    return reinterpret_cast<PyObject*>(wrapper);
}

inline PyObject* coroutine_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", qualname_of(as_coroutine(self)), self);
}

inline PyObject* get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(name_of(as_coroutine(self)));
}

inline int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return pyfunc::assign_name(as_coroutine(self)->f.name, value, "__name__");
}

inline PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(qualname_of(as_coroutine(self)));
}

inline int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return pyfunc::assign_name(as_coroutine(self)->f.qualname, value, "__qualname__");
}

inline PyObject* get_cr_await(PyObject* self, void*) noexcept {
    const CoroutineFields& f = as_coroutine(self)->f;
    return Py_NewRef(f.awaited && !f.running ? f.awaited.get() : Py_None);
}

inline PyObject* get_cr_running(PyObject* self, void*) noexcept { return PyBool_FromLong(as_coroutine(self)->f.running); }

inline PyObject* get_cr_suspended(PyObject* self, void*) noexcept {
    const CoroutineFields& f = as_coroutine(self)->f;
    return PyBool_FromLong(f.phase == Phase::Suspended && !f.running);
}

// Made only when asked for, so that ordinary writes never pay for a frame: a frame of the
// coroutine's code, with its globals and line, and no locals; None once the coroutine has finished.
inline PyObject* get_cr_frame(PyObject* self, void*) noexcept {
    CoroutineObject* coro = as_coroutine(self);
    if (coro->f.phase == Phase::Finished) {
        Py_RETURN_NONE;
    }
    FunctionObject* fn = function_of(coro);
    return reinterpret_cast<PyObject*>(PyFrame_New(PyThreadState_Get(), code_of(coro), fn->f.globals.get(), nullptr));
}

inline PyObject* get_cr_code(PyObject* self, void*) noexcept {
    return Py_NewRef(reinterpret_cast<PyObject*>(code_of(as_coroutine(self))));
}

inline PyObject* get_cr_origin(PyObject* self, void*) noexcept {
    const Ref& origin = as_coroutine(self)->f.origin;
    return Py_NewRef(origin ? origin.get() : Py_None);
}

inline PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"cr_await", get_cr_await, nullptr, nullptr, nullptr},
    {"cr_running", get_cr_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_cr_suspended, nullptr, nullptr, nullptr},
    {"cr_frame", get_cr_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_cr_code, nullptr, nullptr, nullptr},
    {"cr_origin", get_cr_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL, nullptr},
    {"close", coroutine_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyType_Slot coroutine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_members, coroutine_members},
    {0, nullptr},
};

inline PyType_Spec coroutine_spec = {
    "sensor.bleak_no_ack_patch.coroutine",
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

// ---------------------------------------------------------------------------------------------
// The __await__ iterator type.

inline CoroutineObject* awaited_coroutine(PyObject* self) noexcept {
    return as_coroutine(reinterpret_cast<AwaitObject*>(self)->coroutine.get());
}

inline PyObject* await_iternext(PyObject* self) noexcept {
    PyObject* result = nullptr;
    const PySendResult status = resume(awaited_coroutine(self), Py_None, &result);
    return deliver(status, result, true);
}

inline PySendResult await_am_send(PyObject* self, PyObject* value, PyObject** result) noexcept {
    *result = nullptr;
    return resume(awaited_coroutine(self), value, result);
}

inline PyObject* await_send(PyObject* self, PyObject* value) noexcept {
    return send_method(awaited_coroutine(self), value);
}

inline PyObject* await_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return throw_method(awaited_coroutine(self), args, nargs);
}

inline PyObject* await_close(PyObject* self, PyObject*) noexcept {
    return close_coroutine(awaited_coroutine(self)).release();
}

inline int await_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<AwaitObject*>(self)->coroutine.get());
    return 0;
}

inline void await_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    AwaitObject* wrapper = reinterpret_cast<AwaitObject*>(self);
    wrapper->coroutine.~Ref();
    release(free_await_objects, wrapper);
}

inline PyMethodDef await_methods[] = {
    {"send", await_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_throw)), METH_FASTCALL, nullptr},
    {"close", await_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot await_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(await_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(await_traverse)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(await_iternext)},
    {Py_am_send, reinterpret_cast<void*>(await_am_send)},
    {Py_tp_methods, await_methods},
    {0, nullptr},
};

inline PyType_Spec await_spec = {
    "sensor.bleak_no_ack_patch.coroutine_wrapper",
    sizeof(AwaitObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    await_slots,
};

inline bool init_coroutine_types() noexcept {
    coroutine_type.reset(Ref::steal(PyType_FromSpec(&coroutine_spec)));
    await_type.reset(Ref::steal(PyType_FromSpec(&await_spec)));
    str_throw.reset(pyref::intern("throw"));
    str_close.reset(pyref::intern("close"));
    str_warnings.reset(pyref::intern("warnings"));
    str_warn_unawaited.reset(pyref::intern("_warn_unawaited_coroutine"));
    return coroutine_type && await_type && str_throw && str_close && str_warnings && str_warn_unawaited;
}

inline void forget_coroutine_types() noexcept {
    for (ProcessRef* ref : {&coroutine_type, &await_type, &str_throw, &str_close, &str_warnings, &str_warn_unawaited}) {
        ref->forget();
    }
    free_coroutines.forget();
    free_await_objects.forget();
}

}  // namespace pycoro
