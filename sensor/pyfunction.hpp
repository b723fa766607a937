// Python-function objects for functions written in C++.
//
// One type serves every function of the module. A FunctionDef describes each function: the names
// it was defined with, its parameters and what a call does once its arguments are bound. The type
// binds arguments as CPython binds positional-or-keyword parameters (with the module's own
// messages), carries the attributes of a Python function and binds as a method; the helpers
// beside it read globals and closure cells as a function's code does.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>

#include "pycompat.hpp"
#include "pyref.hpp"

namespace pyfunc {

using pyref::ProcessRef;
using pyref::Ref;

struct FunctionObject;

// Runs once the arguments are bound; `args` holds one borrowed reference per parameter, valid for
// the whole call.
using Body = PyObject* (*)(FunctionObject* self, PyObject* const* args) noexcept;

inline constexpr Py_ssize_t kMaxParams = 4;
inline constexpr Py_ssize_t kMaxFreeVars = 2;

// How many names a list holds: they come first, the unused entries after them are null.
template <Py_ssize_t N>
constexpr Py_ssize_t count_names(const char* const (&names)[N]) noexcept {
    Py_ssize_t count = 0;
    while (count < N && names[count] != nullptr) {
        ++count;
    }
    return count;
}

template <Py_ssize_t N>
constexpr bool names_come_first(const char* const (&names)[N]) noexcept {
    for (Py_ssize_t i = count_names(names); i < N; ++i) {
        if (names[i] != nullptr) {
            return false;
        }
    }
    return true;
}

struct FunctionDef {
    const char* name;  // as defined: binding errors name the function so, whatever __name__ says
    const char* qualname;
    const char* doc;  // nullptr: no docstring
    const char* params[kMaxParams];
    const char* freevars[kMaxFreeVars];  // names of the closure cells, in __closure__ order, for errors
    int code_flags;
    // co_firstlineno: a code object needs one, and the line of this definition in the C++ source
    // leads whoever reads a frame or a traceback entry of the function to its code.
    int firstlineno;
    Body call;        // what a call does
    // Counted from the lists above; the binder's arrays hold kMaxParams entries.
    Py_ssize_t nparams = count_names(params);
    Py_ssize_t nfreevars = count_names(freevars);
};

// What every definition must satisfy; each is checked where it is defined. (Its `call` is
// asserted when a function is made: GCC does not take a function's address as a constant under
// the sanitizers.)
constexpr bool is_well_formed(const FunctionDef& def) noexcept {
    return def.name != nullptr && def.qualname != nullptr && names_come_first(def.params) &&
           names_come_first(def.freevars);
}

// The C++ side of a function object: its attributes, constructed in place when the object is made.
struct FunctionAttributes {
    const FunctionDef* def;
    Ref code;       // read-only, like everything up to `varnames`
    Ref globals;    // the module namespace
    Ref builtins;   // the builtins namespace (a dict)
    Ref closure;    // a tuple of def->nfreevars cells, or None
    Ref varnames;   // the parameter names, interned: the code object's co_varnames
    Ref name;       // always a str
    Ref qualname;   // always a str
    Ref module;     // any object; nullptr after deletion reads as None
    Ref doc;        // likewise
    Ref defaults;   // a tuple, or nullptr
    Ref kwdefaults; // a dict, or nullptr
    Ref annotations;// a dict, or nullptr (read as a fresh {}, or as __annotate__ computes it)
    Ref annotate;   // a callable, None, or nullptr (read as None); assigned only from 3.14 on
};

// Every reference a function owns, for its traversal. Beside them the attributes hold only the
// definition: a reference added to the struct must be added here.
inline constexpr Ref FunctionAttributes::*kOwnedAttributes[] = {
    &FunctionAttributes::code,     &FunctionAttributes::globals,    &FunctionAttributes::builtins,
    &FunctionAttributes::closure,  &FunctionAttributes::varnames,   &FunctionAttributes::name,
    &FunctionAttributes::qualname, &FunctionAttributes::module,     &FunctionAttributes::doc,
    &FunctionAttributes::defaults, &FunctionAttributes::kwdefaults, &FunctionAttributes::annotations,
    &FunctionAttributes::annotate,
};
static_assert(sizeof(FunctionAttributes) == sizeof(const FunctionDef*) + std::size(kOwnedAttributes) * sizeof(Ref));

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;         // owned, but managed by the generic attribute machinery
    PyObject* weakreflist;  // managed by the weakref machinery
    FunctionAttributes f;
};

inline ProcessRef function_type;

// The type's own deallocator tells its objects apart from any other, whichever execution of the
// module made the type.
inline void function_dealloc(PyObject* self) noexcept;

inline FunctionObject* as_function(PyObject* obj) noexcept {
    assert(Py_TYPE(obj)->tp_dealloc == function_dealloc);
    return reinterpret_cast<FunctionObject*>(obj);
}

// ---------------------------------------------------------------------------------------------
// What a function's code reads: globals and closure cells.

// A global name as Python code reads it: the module namespace, then the builtins, which an error
// while searching the namespace never reaches. `from_namespace`, where given, tells which held it.
inline Ref load_global(PyObject* globals, PyObject* builtins, PyObject* name, bool* from_namespace = nullptr) noexcept {
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (from_namespace != nullptr) {
        *from_namespace = value != nullptr;
    }
    if (value == nullptr && !PyErr_Occurred()) {
        value = PyDict_GetItemWithError(builtins, name);
    }
    if (value != nullptr) {
        return Ref::newref(value);
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        // NameError.name lets the traceback suggest a similar name, as for Python code.
        Ref exc = pycompat::take_raised_exception();
        if (PyObject_SetAttrString(exc.get(), "name", name) < 0) {
            return Ref();
        }
        pycompat::restore_raised_exception(std::move(exc));
    }
    return Ref();
}

inline Ref load_global(FunctionObject* fn, PyObject* name) noexcept {
    return load_global(fn->f.globals.get(), fn->f.builtins.get(), name);
}

// The value of closure cell `index`, as code reads a free variable.
PYCOMPAT_HOT inline Ref free_variable(FunctionObject* fn, Py_ssize_t index) noexcept {
    assert(index < fn->f.def->nfreevars && PyTuple_GET_SIZE(fn->f.closure.get()) == fn->f.def->nfreevars);
    PyObject* value = PyCell_GET(PyTuple_GET_ITEM(fn->f.closure.get(), index));
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "free variable '%s' referenced before assignment in enclosing scope",
                     fn->f.def->freevars[index]);
    }
    return Ref::newref(value);
}

// callable(*args) as PyObject_Vectorcall() calls it. A Python function is entered through its own
// vectorcall directly: it reports errors consistently, so the interpreter's check of the result,
// which needs the thread state, has nothing to find.
PYCOMPAT_HOT inline PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
    vectorcallfunc vectorcall = PyFunction_Check(callable) ? PyVectorcall_Function(callable) : nullptr;
    return vectorcall != nullptr ? vectorcall(callable, args, nargsf, kwnames)
                                 : PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// ---------------------------------------------------------------------------------------------
// Argument binding: one binder for every function, one helper per message.

// The precisions in the format keep CPython's text: %.8s takes the whole bound word, and %.1s takes
// the "s" of a plural, or nothing of "".
inline void raise_positional_count(const FunctionDef& def, Py_ssize_t nrequired, Py_ssize_t given) noexcept {
    const bool too_few = given < nrequired;
    const Py_ssize_t expected = too_few ? nrequired : def.nparams;
    const char* bound = nrequired == def.nparams ? "exactly" : too_few ? "at least" : "at most";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", def.name, bound,
                 expected, expected == 1 ? "" : "s", given);
}

inline void raise_unexpected_keyword(const FunctionDef& def, PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name, keyword);
}

inline void raise_multiple_values(const FunctionDef& def, PyObject* keyword) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", def.name, keyword);
}

inline void raise_keyword_not_string(const FunctionDef& def) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", def.name);
}

inline void raise_no_keywords(const FunctionDef& def) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name);
}

inline void raise_no_arguments(const FunctionDef& def, Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def.name, given);
}

// The parameter a keyword names, as ceval matches it: by identity first (keyword names are almost
// always the interned parameter names), then by ==, which a str subclass may define. -1 for none,
// -2 with the exception that == raised.
inline Py_ssize_t parameter_index(const FunctionObject* fn, PyObject* keyword) noexcept {
    const Py_ssize_t nparams = fn->f.def->nparams;
    PyObject* const* names = &PyTuple_GET_ITEM(fn->f.varnames.get(), 0);
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (names[i] == keyword) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        const int equal = PyObject_RichCompareBool(names[i], keyword, Py_EQ);
        if (equal != 0) {
            return equal > 0 ? i : -2;
        }
    }
    return -1;
}

// Fills `bound` with one borrowed reference per parameter: positional arguments from the left, then
// the keywords in the order given, then the defaults; raises TypeError and returns false for a
// call that does not fit. A keyword's == can run code that replaces __defaults__, so the defaults
// are read after the keywords, as a def reads them, and `defaults` holds them for the call.
PYCOMPAT_COLD inline bool bind_arguments(const FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames, PyObject** bound, Ref& defaults) noexcept {
    const FunctionDef& def = *fn->f.def;
    const Py_ssize_t nkwargs = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (def.nparams == 0) {
        if (nkwargs > 0) {
            raise_no_keywords(def);
            return false;
        }
        if (nargs > 0) {
            raise_no_arguments(def, nargs);
            return false;
        }
        return true;
    }

    if (nargs > def.nparams) {
        PyObject* const given_defaults = fn->f.defaults.get();
        const Py_ssize_t ndefaults = given_defaults == nullptr ? 0 : PyTuple_GET_SIZE(given_defaults);
        raise_positional_count(def, ndefaults < def.nparams ? def.nparams - ndefaults : 0, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < def.nparams; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    for (Py_ssize_t k = 0; k < nkwargs; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            raise_keyword_not_string(def);
            return false;
        }
        const Py_ssize_t index = parameter_index(fn, keyword);
        if (index < 0) {
            if (index == -1) {
                raise_unexpected_keyword(def, keyword);
            }
            return false;
        }
        if (bound[index] != nullptr) {
            raise_multiple_values(def, keyword);
            return false;
        }
        bound[index] = args[nargs + k];
    }
    defaults = Ref::newref(fn->f.defaults.get());
    const Py_ssize_t ndefaults_given = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    const Py_ssize_t ndefaults = ndefaults_given < def.nparams ? ndefaults_given : def.nparams;
    const Py_ssize_t nrequired = def.nparams - ndefaults;
    for (Py_ssize_t i = nargs; i < def.nparams; ++i) {
        if (bound[i] != nullptr) {
            continue;
        }
        if (i < nrequired) {
            raise_positional_count(def, nrequired, i);
            return false;
        }
        // Defaults line up with the last parameters, as in CPython, even when there are too many.
        bound[i] = PyTuple_GET_ITEM(defaults.get(), ndefaults_given - def.nparams + i);
    }
    return true;
}

PYCOMPAT_HOT inline PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                                  PyObject* kwnames) noexcept {
    FunctionObject* fn = as_function(callable);
    const FunctionDef& def = *fn->f.def;
    assert(def.nparams <= kMaxParams);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound[kMaxParams];
    // The usual call, positional arguments only and the rest from the defaults, binds by copying.
    // The body may replace __defaults__, and the bound defaults are borrowed from the tuple: it is
    // held for the call.
    Ref defaults;
    if (kwnames == nullptr) {
        defaults = Ref::newref(fn->f.defaults.get());
        const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
        if (nargs <= def.nparams && nargs + ndefaults >= def.nparams) {
            // Bounded by the constant, so that the copy unrolls.
            for (Py_ssize_t i = 0; i < kMaxParams && i < def.nparams; ++i) {
                bound[i] = i < nargs ? args[i] : PyTuple_GET_ITEM(defaults.get(), ndefaults - def.nparams + i);
            }
            return def.call(fn, bound);
        }
    }
    if (!bind_arguments(fn, args, nargs, kwnames, bound, defaults)) {
        return nullptr;
    }
    return def.call(fn, bound);
}

// ---------------------------------------------------------------------------------------------
// Attributes, with CPython's rules and texts for what they accept.

inline PyObject* none_if_null(const Ref& value) noexcept { return Py_NewRef(value ? value.get() : Py_None); }

// The assignment rules of CPython's functions, with their texts: a name takes a str only; an
// optional attribute takes None (stored as nothing) or an object of its one type.
inline int assign_name(Ref& slot, PyObject* value, const char* attribute) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    slot = Ref::newref(value);
    return 0;
}

// An optional attribute takes None (or deletion), which leaves it unset, or an object of one type.
inline bool accepts_optional(PyObject* value, bool (*accepts)(PyObject*), const char* attribute,
                             const char* type_name) noexcept {
    if (value == nullptr || value == Py_None || accepts(value)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%s must be set to a %s object", attribute, type_name);
    return false;
}

inline void store_optional(Ref& slot, PyObject* value) noexcept {
    slot = Ref::newref(value == Py_None ? nullptr : value);
}

inline int assign_optional(Ref& slot, PyObject* value, bool (*accepts)(PyObject*), const char* attribute,
                           const char* type_name) noexcept {
    if (!accepts_optional(value, accepts, attribute, type_name)) {
        return -1;
    }
    store_optional(slot, value);
    return 0;
}

inline bool is_tuple(PyObject* obj) noexcept { return PyTuple_Check(obj); }
inline bool is_dict(PyObject* obj) noexcept { return PyDict_Check(obj); }

inline PyObject* function_get_name(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->f.name.get());
}

inline int function_set_name(PyObject* self, PyObject* value, void*) noexcept {
    return assign_name(as_function(self)->f.name, value, "__name__");
}

inline PyObject* function_get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->f.qualname.get());
}

inline int function_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return assign_name(as_function(self)->f.qualname, value, "__qualname__");
}

inline PyObject* function_get_doc(PyObject* self, void*) noexcept { return none_if_null(as_function(self)->f.doc); }

inline int function_set_doc(PyObject* self, PyObject* value, void*) noexcept {
    as_function(self)->f.doc = Ref::newref(value);
    return 0;
}

inline PyObject* function_get_module(PyObject* self, void*) noexcept {
    return none_if_null(as_function(self)->f.module);
}

inline int function_set_module(PyObject* self, PyObject* value, void*) noexcept {
    as_function(self)->f.module = Ref::newref(value);
    return 0;
}

// Assigning __defaults__ or __kwdefaults__ is audited after the type check, as funcobject.c does:
// as __setattr__, or, for None and `del`, which leave no value, as __delattr__.
inline int audit_optional(PyObject* self, const char* attribute, PyObject* value) noexcept {
    if (value == nullptr || value == Py_None) {
        return PySys_Audit("object.__delattr__", "Os", self, attribute);
    }
    return PySys_Audit("object.__setattr__", "OsO", self, attribute, value);
}

inline int assign_audited(PyObject* self, Ref& slot, PyObject* value, bool (*accepts)(PyObject*), const char* attribute,
                          const char* type_name) noexcept {
    if (!accepts_optional(value, accepts, attribute, type_name) || audit_optional(self, attribute, value) < 0) {
        return -1;
    }
    store_optional(slot, value);
    return 0;
}

inline PyObject* function_get_defaults(PyObject* self, void*) noexcept {
    return none_if_null(as_function(self)->f.defaults);
}

inline int function_set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    return assign_audited(self, as_function(self)->f.defaults, value, is_tuple, "__defaults__", "tuple");
}

inline PyObject* function_get_kwdefaults(PyObject* self, void*) noexcept {
    return none_if_null(as_function(self)->f.kwdefaults);
}

inline int function_set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    return assign_audited(self, as_function(self)->f.kwdefaults, value, is_dict, "__kwdefaults__", "dict");
}

// The annotations of a function that stores none: what a callable __annotate__ gives for
// annotationlib's VALUE format (1), which must be a dict, or else a new empty dict.
inline Ref compute_annotations(PyObject* annotate) noexcept {
    if (annotate == nullptr || !PyCallable_Check(annotate)) {
        return Ref::steal(PyDict_New());
    }
    // Held for the call: the call may assign __annotate__ again.
    Ref held = Ref::newref(annotate);
    Ref format = Ref::steal(PyLong_FromLong(1));
    Ref computed = format ? Ref::steal(PyObject_CallOneArg(held.get(), format.get())) : Ref();
    if (computed && !PyDict_Check(computed.get())) {
        pycompat::set_annotate_result_error(computed.get());
        return Ref();
    }
    return computed;
}

// What is computed is kept, as a def keeps it, until __annotations__ or __annotate__ is assigned.
inline PyObject* function_get_annotations(PyObject* self, void*) noexcept {
    FunctionAttributes& f = as_function(self)->f;
    if (f.annotations) {
        return Py_NewRef(f.annotations.get());
    }
    Ref computed = compute_annotations(f.annotate.get());
    if (!computed) {
        return nullptr;
    }
    Ref result = Ref::newref(computed.get());
    f.annotations = std::move(computed);
    return result.release();
}

// Stored annotations, or none, also take the place of __annotate__.
inline int function_set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    FunctionAttributes& f = as_function(self)->f;
    if (assign_optional(f.annotations, value, is_dict, "__annotations__", "dict") < 0) {
        return -1;
    }
    f.annotate = Ref();
    return 0;
}

inline PyObject* function_get_annotate(PyObject* self, void*) noexcept {
    return none_if_null(as_function(self)->f.annotate);
}

// None leaves the stored annotations in place; a callable drops them, to be computed by it when
// next read.
inline int function_set_annotate(PyObject* self, PyObject* value, void*) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    if (value != Py_None && !PyCallable_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    FunctionAttributes& f = as_function(self)->f;
    f.annotate = Ref::newref(value);
    if (value != Py_None) {
        f.annotations = Ref();
    }
    return 0;
}

// Reading __code__ is audited, as for Python functions.
inline PyObject* function_get_code(PyObject* self, void*) noexcept {
    if (PySys_Audit("object.__getattr__", "Os", self, "__code__") < 0) {
        return nullptr;
    }
    return Py_NewRef(as_function(self)->f.code.get());
}

// asyncio.iscoroutinefunction() also accepts functions whose _is_coroutine is asyncio's marker;
// only coroutine functions have the attribute, and asyncio is imported only when it is read.
inline PyObject* function_get_is_coroutine(PyObject* self, void*) noexcept {
    if (!(as_function(self)->f.def->code_flags & CO_COROUTINE)) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '_is_coroutine'", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    return coroutines ? PyObject_GetAttrString(coroutines.get(), "_is_coroutine") : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Life cycle and the remaining slots.

inline int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* fn = as_function(self);
    const FunctionAttributes& f = fn->f;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->dict);
    for (Ref FunctionAttributes::*field : kOwnedAttributes) {
        Py_VISIT((f.*field).get());
    }
    return 0;
}

// Breaks cycles through whatever callers can assign. The code, namespaces and closure stay, so
// that the function can still be called: the dicts and cells involved clear themselves.
inline int function_clear(PyObject* self) noexcept {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->dict);
    FunctionAttributes& f = fn->f;
    f.module = Ref();
    f.doc = Ref();
    f.defaults = Ref();
    f.kwdefaults = Ref();
    f.annotations = Ref();
    f.annotate = Ref();
    return 0;
}

inline void function_dealloc(PyObject* self) noexcept {
    FunctionObject* fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    fn->f.~FunctionAttributes();
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

inline PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->f.qualname.get(), self);
}

// Through an instance: a bound method; through the class: the function itself.
inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

// pickle and copy treat the function as a global, found again by its qualified name.
inline PyObject* function_reduce(PyObject* self, PyObject*) noexcept {
    return Py_NewRef(as_function(self)->f.qualname.get());
}

inline PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"_is_coroutine", function_get_is_coroutine, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    // Last: a def has no __annotate__ before 3.14, and there an entry without a name ends the table.
    {pycompat::kFunctionAnnotate ? "__annotate__" : nullptr, function_get_annotate, function_set_annotate, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Where a field of FunctionAttributes lies in the object, for a member that reads it as a plain
// PyObject*: a Ref is laid out as exactly that.
static_assert(sizeof(Ref) == sizeof(PyObject*) && std::is_standard_layout_v<Ref> &&
              std::is_standard_layout_v<FunctionAttributes>);
constexpr Py_ssize_t attribute_offset(std::size_t field_offset) noexcept {
    return static_cast<Py_ssize_t>(offsetof(FunctionObject, f) + field_offset);
}

// The read-only attributes are members, as for Python functions: assigning one or deleting it says
// "readonly attribute", as it does there.
inline PyMemberDef function_members[] = {
    {"__globals__", Py_T_OBJECT_EX, attribute_offset(offsetof(FunctionAttributes, globals)), Py_READONLY, nullptr},
    {"__builtins__", Py_T_OBJECT_EX, attribute_offset(offsetof(FunctionAttributes, builtins)), Py_READONLY, nullptr},
    {"__closure__", Py_T_OBJECT_EX, attribute_offset(offsetof(FunctionAttributes, closure)), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    // Calls go through the vectorcall slot; tp_call only unpacks a tuple and dict into it.
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

inline PyType_Spec function_spec = {
    /* name */ "sensor.bleak_no_ack_patch.function",
    /* basicsize */ sizeof(FunctionObject),
    /* itemsize */ 0,
    // METHOD_DESCRIPTOR: obj.method(...) calls the function with obj first, without making a
    // bound method; this is what __get__ would give.
    /* flags */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    /* slots */ function_slots,
};

inline bool init_function_type() noexcept {
    Ref type = Ref::steal(PyType_FromSpec(&function_spec));
    if (!type) {
        return false;
    }
    // The member only tells PyType_FromSpec where the vectorcall pointer lives; left in place it
    // would show every function's pointer value as an attribute.
    if (!pycompat::remove_type_attribute(reinterpret_cast<PyTypeObject*>(type.get()), "__vectorcalloffset__")) {
        return false;
    }
    function_type.reset(std::move(type));
    return true;
}

inline void forget_function_type() noexcept { function_type.forget(); }

// What a `def` statement evaluates when it runs: what a new function starts with, besides what
// its FunctionDef says.
struct FunctionValues {
    PyObject* code;
    PyObject* globals;
    PyObject* builtins;
    PyObject* module;
    PyObject* closure;      // nullptr: none
    PyObject* defaults;     // nullptr: none
    PyObject* annotations;  // nullptr: an empty dict on first read
};

inline Ref new_function(const FunctionDef& def, const FunctionValues& values) noexcept {
    PyCodeObject* code = reinterpret_cast<PyCodeObject*>(values.code);
    assert(def.call != nullptr && PyCode_Check(values.code) && code->co_argcount == def.nparams);
    Ref varnames = Ref::steal(PyCode_GetVarnames(code));
    Ref doc = def.doc == nullptr ? Ref::newref(Py_None) : Ref::steal(PyUnicode_FromString(def.doc));
    if (!varnames || !doc) {
        return Ref();
    }
    FunctionObject* fn = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(function_type.get()));
    if (fn == nullptr) {
        return Ref();
    }
    fn->vectorcall = function_vectorcall;
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    assert(values.closure == nullptr ? def.nfreevars == 0 : PyTuple_GET_SIZE(values.closure) == def.nfreevars);
    new (&fn->f) FunctionAttributes{
        /* def */ &def,
        /* code */ Ref::newref(values.code),
        /* globals */ Ref::newref(values.globals),
        /* builtins */ Ref::newref(values.builtins),
        /* closure */ Ref::newref(values.closure == nullptr ? Py_None : values.closure),
        /* varnames */ std::move(varnames),
        /* name */ Ref::newref(code->co_name),
        /* qualname */ Ref::newref(code->co_qualname),
        /* module */ Ref::newref(values.module),
        /* doc */ std::move(doc),
        /* defaults */ Ref::newref(values.defaults),
        /* kwdefaults */ Ref(),
        /* annotations */ Ref::newref(values.annotations),
        /* annotate */ Ref(),
    };
    PyObject_GC_Track(fn);
    return Ref::steal(reinterpret_cast<PyObject*>(fn));
}

// The code object of a FunctionDef: its names, parameter names and flags. Its bytecode is the
// interpreter's stub that raises AssertionError, so that running it by accident does no harm. It
// declares no free variables: nothing would fill their slots in a frame made from it, and a frame
// reading an empty slot as a cell would crash. `filename` names the module's source as its code
// objects report it; it is no file on disk, so tracebacks show no source line.
inline Ref new_code(const FunctionDef& def, const char* filename) noexcept {
    Ref stub = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, def.name, def.firstlineno)));
    Ref varnames = Ref::steal(PyTuple_New(def.nparams));
    if (!stub || !varnames) {
        return Ref();
    }
    for (Py_ssize_t i = 0; i < def.nparams; ++i) {
        PyObject* param = PyUnicode_InternFromString(def.params[i]);
        if (param == nullptr) {
            return Ref();
        }
        PyTuple_SET_ITEM(varnames.get(), i, param);
    }
    Ref replace = Ref::steal(PyObject_GetAttrString(stub.get(), "replace"));
    Ref no_args = Ref::steal(PyTuple_New(0));
    Ref changes = Ref::steal(Py_BuildValue("{sssnsnsOsi}", "co_qualname", def.qualname, "co_argcount", def.nparams,
                                           "co_nlocals", def.nparams, "co_varnames", varnames.get(), "co_flags",
                                           def.code_flags));
    if (!replace || !no_args || !changes) {
        return Ref();
    }
    return Ref::steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

}  // namespace pyfunc
