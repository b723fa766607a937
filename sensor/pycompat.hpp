// The differences between the CPython versions this module builds for (3.11 to 3.13), in one place.
#pragma once

#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

#include "pyref.hpp"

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

inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// generator.throw(type, value, traceback) is deprecated from 3.12 on.
inline constexpr bool kWarnOnThrowSignature = PY_VERSION_HEX >= 0x030C0000;

}  // namespace pycompat
