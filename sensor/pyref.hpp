// Owned references to Python objects.
//
//  - A Ref owns exactly one strong reference and releases it once, in its destructor.
//  - A Ref is made only by Ref::steal (adopting a new reference) or Ref::newref (taking one).
//  - Borrowed references stay plain PyObject* and are never released.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

namespace pyref {

class Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    // The old value is released only after the new one is in place, as Py_SETREF does:
    // releasing it can run arbitrary code that may look at this reference.
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::move(*this));
        obj_ = other.obj_;
        other.obj_ = nullptr;
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
    static Ref newref(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return Ref(obj);
    }

    PyObject* get() const noexcept { return obj_; }
    // Hands the reference to the caller, typically as a slot's return value.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

// A reference held for the life of the process. It owns what it holds and releases the old value
// when it is replaced, but it is deliberately trivially destructible: an extension module is
// never unloaded, and a static destructor would drop the last references after the interpreter
// has been finalised.
class ProcessRef {
public:
    constexpr ProcessRef() noexcept = default;
    ProcessRef(const ProcessRef&) = delete;
    ProcessRef& operator=(const ProcessRef&) = delete;

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    void reset(Ref value = Ref()) noexcept { Ref old = Ref::steal(std::exchange(obj_, value.release())); }
    // Drops the reference without releasing it: for after the interpreter that owned it has gone.
    void forget() noexcept { obj_ = nullptr; }

private:
    PyObject* obj_ = nullptr;
};
static_assert(std::is_trivially_destructible_v<ProcessRef>);

// Interned strings are made once per module execution and compared by identity on fast paths.
inline Ref intern(const char* text) noexcept { return Ref::steal(PyUnicode_InternFromString(text)); }

// An interned str held for the life of the process, declared beside the text it is made from.
class ProcessString {
public:
    constexpr explicit ProcessString(const char* text) noexcept : text_(text) {}
    ProcessString(const ProcessString&) = delete;
    ProcessString& operator=(const ProcessString&) = delete;

    PyObject* get() const noexcept { return ref_.get(); }
    const char* text() const noexcept { return text_; }
    // Interns the text afresh; false, with the exception set, when that fails.
    bool make() noexcept {
        ref_.reset(intern(text_));
        return bool(ref_);
    }
    void forget() noexcept { ref_.forget(); }

private:
    const char* text_;
    ProcessRef ref_;
};
static_assert(std::is_trivially_destructible_v<ProcessString>);

}  // namespace pyref
