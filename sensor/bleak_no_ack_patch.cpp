// sensor.bleak_no_ack_patch: makes bleak write chosen GATT characteristics without response.
//
// On some Windows hosts a write with response stalls while the system waits for the
// acknowledgement; forcing the command characteristics to write without response keeps the
// command channel responsive. apply() replaces BleakClient.write_gatt_char with a coroutine
// function that does so and passes every write on to the unpatched method; reset() undoes it.
//
// The file reads as the Python module it stands for: the module namespace, _char_uuid, apply, the
// replacement write, reset; module initialisation comes last. The interpreter-level machinery
// (owned references, function objects, coroutine objects) lives in the headers beside it.

// Python.h before any standard header: it sets the feature-test macros (_POSIX_C_SOURCE and the
// like) that the C library's headers read, and 3.15's values differ from a compiler's defaults.
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "pycompat.hpp"
#include "pycoroutine.hpp"
#include "pyfunction.hpp"
#include "pyref.hpp"

// The interpreter version the module is built for. Release builds take it from the headers; the
// build option build_for_version overrides it to test the version check.
#ifndef SENSOR_BUILD_FOR_VERSION_HEX
#define SENSOR_BUILD_FOR_VERSION_HEX PY_VERSION_HEX
#endif

namespace {

using pyfunc::FunctionDef;
using pyfunc::FunctionObject;
using pyfunc::load_global;
using pyref::ProcessRef;
using pyref::Ref;

constexpr const char kModuleName[] = "sensor.bleak_no_ack_patch";
constexpr const char kSourcePath[] = "sensor/bleak_no_ack_patch";

// =============================================================================================
// Process-wide state. All of it is built by each execution of the module body that gets that far;
// ProcessRef is trivially destructible, so nothing is released after the interpreter is gone.

// The module's interned strings, each beside its text: a new one is one line here.
#define SENSOR_STRINGS(X)                                                         \
    X(module_name, kModuleName)                                                   \
    X(dunder_import, "__import__")                                                \
    X(dunder_name, "__name__")                                                    \
    X(logging, "logging")                                                         \
    X(functools, "functools")                                                     \
    X(wraps, "wraps")                                                             \
    X(get_logger, "getLogger")                                                    \
    X(logger, "logger")                                                           \
    X(debug, "debug")                                                             \
    X(default_uuids, "DEFAULT_CMD_CHAR_UUIDS")                                    \
    X(bleak, "bleak")                                                             \
    X(bleak_client, "BleakClient")                                                \
    X(write_gatt_char, "write_gatt_char")                                         \
    X(orig_write_gatt_char, "_orig_write_gatt_char")                              \
    X(no_ack_patched, "_no_ack_patched")                                          \
    X(char_uuid, "_char_uuid")                                                    \
    X(apply, "apply")                                                             \
    X(reset, "reset")                                                             \
    X(response, "response")                                                       \
    X(lower, "lower")                                                             \
    X(uuid, "uuid")                                                               \
    X(skip_format, "bleak not available, skip no-ack patch: %s")                  \
    X(applied_format, "Applied bleak write-without-response patch (targets: %s)") \
    X(all_chars, "all chars")                                                     \
    X(empty, "")

struct Strings {
#define SENSOR_DECLARE_STRING(member, text) pyref::ProcessString member{text};
    SENSOR_STRINGS(SENSOR_DECLARE_STRING)
#undef SENSOR_DECLARE_STRING
};

struct Constants {
    ProcessRef none_tuple, response_kwnames, wraps_fromlist, bleak_fromlist;
    ProcessRef char_uuid_code, apply_code, patched_write_code, reset_code;
};

struct ProcessState {
    int64_t owning_interpreter = -1;
    ProcessRef module;  // the module whose body has run or is running
    ProcessRef namespace_dict;
    ProcessRef builtins;
    ProcessRef char_uuid_function;  // the module's own _char_uuid, for the write path's shortcut
    // What the namespace binds to _char_uuid, remembered while the namespace is unchanged: the
    // watcher marks it out of date before any change. It is held, not borrowed, so that a change the
    // watcher misses (other code can unwatch the namespace or clear the watcher) leaves a stale
    // value to call, never a freed one.
    ProcessRef namespace_char_uuid;
    bool namespace_char_uuid_current = false;
    // The code object binds_response_fourth() last looked at, and its answer for it.
    ProcessRef response_code;
    bool response_fourth = false;
    int namespace_watcher = -1;
    bool namespace_watched = false;
    Strings strings;
    Constants constants;
};
static_assert(std::is_trivially_destructible_v<ProcessState>);

ProcessState state;

const Strings& strings = state.strings;
const Constants& constants = state.constants;

// =============================================================================================
// Helpers for the module's statements.

// `import name` (fromlist nullptr) or `from name import ...` as the statement runs it: absolute,
// through the __import__ found in the builtins.
Ref import_module(PyObject* globals, PyObject* builtins, PyObject* name, PyObject* fromlist) noexcept {
    PyObject* import = PyDict_GetItemWithError(builtins, strings.dunder_import.get());
    if (import == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return Ref();
    }
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!level) {
        return Ref();
    }
    Ref keep_import = Ref::newref(import);
    PyObject* args[] = {name, globals, Py_None, fromlist == nullptr ? Py_None : fromlist, level.get()};
    return Ref::steal(PyObject_Vectorcall(import, args, 5, nullptr));
}

// The name after `import` in `from module import name`: the attribute, else an already loaded
// submodule of that name, else ImportError.
Ref import_from(PyObject* module, PyObject* name) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    Ref package;
    if (pycompat::lookup_optional_attr(module, strings.dunder_name.get(), package) < 0) {
        return Ref();
    }
    if (package && PyUnicode_Check(package.get())) {
        Ref full_name = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full_name) {
            return Ref();
        }
        Ref submodule = Ref::steal(PyImport_GetModule(full_name.get()));
        if (submodule || PyErr_Occurred()) {
            return submodule;
        }
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return Ref();
}

// getattr(obj, name, False) followed by a truth test: 1, 0, or -1 with an exception.
int attribute_is_true(PyObject* obj, PyObject* name) noexcept {
    Ref value;
    if (pycompat::lookup_optional_attr(obj, name, value) < 0) {
        return -1;
    }
    return value ? PyObject_IsTrue(value.get()) : 0;
}

// logger.debug(format, arg), with the module's `logger` looked up at the call.
Ref log_debug(FunctionObject* fn, PyObject* format, PyObject* arg) noexcept {
    Ref logger = load_global(fn, strings.logger.get());
    if (!logger) {
        return Ref();
    }
    PyObject* args[] = {logger.get(), format, arg};
    return Ref::steal(PyObject_VectorcallMethod(strings.debug.get(), args, 3, nullptr));
}

// `from bleak import BleakClient`, run afresh at each call of apply and reset.
Ref import_bleak_client(FunctionObject* fn) noexcept {
    Ref bleak = import_module(fn->f.globals.get(), fn->f.builtins.get(), strings.bleak.get(),
                              constants.bleak_fromlist.get());
    return bleak ? import_from(bleak.get(), strings.bleak_client.get()) : Ref();
}

// =============================================================================================
// _char_uuid(char_specifier) -> 'str'

// How a result is used: returned to a caller, or only looked up in a set. For a lookup, exact-str
// text that is already lower-case ASCII can stand for its lower-cased copy, which lower() would
// have to allocate and hash afresh: both find the same members of a set of strings.
enum class Use { Result, SetLookup };

// Whether eight ASCII characters hold an upper-case letter: for bytes below 0x80, adding 0x3F sets
// the top bit from 'A' on and adding 0x25 from '[' on, without carries between bytes.
bool has_upper_ascii(const Py_UCS1* eight) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    std::uint64_t word;
    std::memcpy(&word, eight, sizeof word);
    return ((word + 0x3F * kOnes) & ~(word + 0x25 * kOnes) & (0x80 * kOnes)) != 0;
}

PYCOMPAT_HOT bool is_lower_ascii(PyObject* text) noexcept {
    if (!PyUnicode_IS_ASCII(text)) {
        return false;
    }
    const Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (length < 8) {
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (chars[i] >= 'A' && chars[i] <= 'Z') {
                return false;
            }
        }
        return true;
    }
    // Blocks of eight, the last one ending with the text and overlapping the one before.
    for (Py_ssize_t i = 0; i < length - 8; i += 8) {
        if (has_upper_ascii(chars + i)) {
            return false;
        }
    }
    return !has_upper_ascii(chars + length - 8);
}

// text.lower(), looked up on the object so that a subclass's own lower() is used.
PYCOMPAT_HOT Ref lower(PyObject* text, Use use) noexcept {
    if (use == Use::SetLookup && PyUnicode_CheckExact(text) && is_lower_ascii(text)) {
        return Ref::newref(text);
    }
    return Ref::steal(PyObject_CallMethodNoArgs(text, strings.lower.get()));
}

// The attribute path: str(char_specifier.uuid).lower().
Ref uuid_attribute_text(PyObject* specifier, Use use) noexcept {
    Ref uuid = Ref::steal(PyObject_GetAttr(specifier, strings.uuid.get()));
    if (!uuid) {
        return Ref();
    }
    Ref text = PyUnicode_CheckExact(uuid.get()) ? std::move(uuid) : Ref::steal(PyObject_Str(uuid.get()));
    return text ? lower(text.get(), use) : Ref();
}

PYCOMPAT_HOT Ref char_uuid(PyObject* specifier, Use use) noexcept {
    // A string's own lower() decides, a subclass's included; nothing on this path is caught.
    if (PyUnicode_Check(specifier)) {
        return lower(specifier, use);
    }
    // Anything else that cannot give its uuid text is no UUID: "" matches no target.
    Ref text = uuid_attribute_text(specifier, use);
    if (!text && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return Ref::newref(strings.empty.get());
    }
    return text;
}

PyObject* call_char_uuid(FunctionObject*, PyObject* const* args) noexcept {
    return char_uuid(args[0], Use::Result).release();
}

constexpr FunctionDef kCharUuidDef = {
    /* name */ "_char_uuid",
    /* qualname */ "_char_uuid",
    /* doc */ "尽量把 char_specifier 转成小写 UUID 字符串。",
    /* params */ {"char_specifier"},
    /* freevars */ {},
    /* code_flags */ CO_OPTIMIZED | CO_NEWLOCALS,
    /* firstlineno */ __LINE__,
    /* call */ call_char_uuid,
};
static_assert(pyfunc::is_well_formed(kCharUuidDef));

// =============================================================================================
// The replacement write: patched_write(self, char_specifier, data, response=None), a coroutine
// function closing over apply's cmd_char_uuids and orig_write.

// The replacement's closure cells, in __closure__ order.
enum Cell : Py_ssize_t { kTargetsCell, kOrigWriteCell, kCellCount };

// Runs inside a change to the namespace, where no Python code may run: the remembered value is
// released here only while something else holds it too, else by the next write.
void forget_namespace_char_uuid(PyObject*) noexcept {
    state.namespace_char_uuid_current = false;
    PyObject* const remembered = state.namespace_char_uuid.get();
    if (remembered != nullptr && Py_REFCNT(remembered) > 1) {
        state.namespace_char_uuid.reset();
    }
}

// _char_uuid as a write reads it, at every write: the namespace, then the builtins. While the
// namespace is unchanged, what it held last time is used again; the watcher marks that out of date
// before any change, so that rebinding or deleting the name takes effect at the very next write.
// Only a value found in the namespace is remembered: nothing watches the builtins.
PYCOMPAT_HOT Ref load_char_uuid(FunctionObject* fn) noexcept {
    PyObject* const globals = fn->f.globals.get();
    const bool own_namespace = globals == state.namespace_dict.get();
    if (state.namespace_char_uuid_current && own_namespace) {
        return Ref::newref(state.namespace_char_uuid.get());
    }
    bool from_namespace = false;
    Ref value = load_global(globals, fn->f.builtins.get(), strings.char_uuid.get(), &from_namespace);
    if (!value || !own_namespace) {
        return value;
    }
    // Marked first: should releasing the old value change the namespace, the watcher marks the
    // new one out of date again.
    const bool remember = state.namespace_watched && from_namespace;
    state.namespace_char_uuid_current = remember;
    state.namespace_char_uuid.reset(remember ? Ref::newref(value.get()) : Ref());
    return value;
}

// `_char_uuid(char_specifier) in targets`.
PYCOMPAT_HOT int is_target(FunctionObject* fn, PyObject* specifier, PyObject* targets) noexcept {
    Ref normalise = load_char_uuid(fn);
    if (!normalise) {
        return -1;
    }
    // While the name still holds the module's own function, its body is called directly: the same
    // result without binding arguments.
    const bool own = normalise.get() == state.char_uuid_function.get();
    const bool in_set = PyAnySet_CheckExact(targets);
    Ref uuid = own ? char_uuid(specifier, in_set ? Use::SetLookup : Use::Result)
                   : Ref::steal(PyObject_CallOneArg(normalise.get(), specifier));
    return uuid ? PySequence_Contains(targets, uuid.get()) : -1;
}

// Whether `callable` is a Python function whose fourth parameter is `response`, positional or
// keyword. Such a function binds response=value exactly as a fourth positional argument, and the
// interpreter binds positional arguments without matching names, so the keyword goes in that place.
// The answer for the last code object asked about is remembered: code objects are immutable, and a
// write nearly always calls the same unpatched method as the one before.
PYCOMPAT_HOT bool binds_response_fourth(PyObject* callable) noexcept {
    if (!PyFunction_Check(callable)) {
        return false;
    }
    PyObject* code = PyFunction_GET_CODE(callable);
    if (code == state.response_code.get()) {
        return state.response_fourth;
    }
    PyCodeObject* c = reinterpret_cast<PyCodeObject*>(code);
    bool fourth = false;
    if (c->co_argcount >= 4 && c->co_posonlyargcount <= 3) {
        Ref varnames = Ref::steal(PyCode_GetVarnames(c));
        if (!varnames) {
            PyErr_Clear();  // only a shortcut is lost
            return false;
        }
        fourth = PyUnicode_Compare(PyTuple_GET_ITEM(varnames.get(), 3), strings.response.get()) == 0;
    }
    state.response_code.reset(Ref::newref(code));
    state.response_fourth = fourth;
    return fourth;
}

// What the coroutine runs when first resumed: the decision, then orig_write(self, char_specifier,
// data, response=response), whose result the coroutine awaits.
PYCOMPAT_HOT PyObject* patched_write_body(FunctionObject* fn, PyObject* const* args) noexcept {
    PyObject* const self = args[0];
    PyObject* const specifier = args[1];
    PyObject* const data = args[2];
    PyObject* response = args[3];

    Ref targets = pyfunc::free_variable(fn, kTargetsCell);
    if (!targets) {
        return nullptr;
    }
    if (targets.get() == Py_None) {
        response = Py_False;
    } else {
        const int forced = is_target(fn, specifier, targets.get());
        if (forced < 0) {
            return nullptr;
        }
        if (forced) {
            response = Py_False;
        }
    }
    Ref orig_write = pyfunc::free_variable(fn, kOrigWriteCell);
    if (!orig_write) {
        return nullptr;
    }
    // The free slot in front lets a bound-method orig_write prepend its instance without copying.
    PyObject* call_args[] = {nullptr, self, specifier, data, response};
    const bool positional = binds_response_fourth(orig_write.get());
    return pyfunc::call(orig_write.get(), call_args + 1, (positional ? 4 : 3) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                        positional ? nullptr : constants.response_kwnames.get());
}

constexpr FunctionDef kPatchedWriteDef = {
    /* name */ "patched_write",
    /* qualname */ "apply.<locals>.patched_write",
    /* doc */ nullptr,
    /* params */ {"self", "char_specifier", "data", "response"},
    /* freevars */ {"cmd_char_uuids", "orig_write"},
    /* code_flags */ CO_OPTIMIZED | CO_NEWLOCALS | CO_COROUTINE,
    /* firstlineno */ __LINE__,
    /* call */ pycoro::new_coroutine<patched_write_body>,
};
static_assert(pyfunc::is_well_formed(kPatchedWriteDef) && kPatchedWriteDef.nfreevars == kCellCount);
static_assert(std::string_view(kPatchedWriteDef.freevars[kTargetsCell]) == "cmd_char_uuids" &&
              std::string_view(kPatchedWriteDef.freevars[kOrigWriteCell]) == "orig_write");

// =============================================================================================
// apply(cmd_char_uuids=DEFAULT_CMD_CHAR_UUIDS)

// The handler of a failed `from bleak import BleakClient`: log it and return None.
PyObject* skip_without_bleak(FunctionObject* fn) noexcept {
    Ref failure = pycompat::take_raised_exception();
    pycompat::HandlingException handling(failure.get());
    Ref logged = log_debug(fn, strings.skip_format.get(), failure.get());
    return logged ? Py_NewRef(Py_None) : nullptr;
}

// patched_write over this installation's cells, decorated with wraps(orig_write).
Ref build_replacement(FunctionObject* fn, PyObject* targets_cell, PyObject* orig_write_cell) noexcept {
    Ref wraps = load_global(fn, strings.wraps.get());
    if (!wraps) {
        return Ref();
    }
    Ref decorator = Ref::steal(PyObject_CallOneArg(wraps.get(), PyCell_GET(orig_write_cell)));
    Ref closure = decorator ? Ref::steal(PyTuple_New(kCellCount)) : Ref();
    if (!closure) {
        return Ref();
    }
    PyTuple_SET_ITEM(closure.get(), kTargetsCell, Py_NewRef(targets_cell));
    PyTuple_SET_ITEM(closure.get(), kOrigWriteCell, Py_NewRef(orig_write_cell));
    Ref patched_write = pyfunc::new_function(kPatchedWriteDef, {/* code */ constants.patched_write_code.get(),
                                                                /* globals */ fn->f.globals.get(),
                                                                /* builtins */ fn->f.builtins.get(),
                                                                /* module */ strings.module_name.get(),
                                                                /* closure */ closure.get(),
                                                                /* defaults */ constants.none_tuple.get(),
                                                                /* annotations */ nullptr});
    if (!patched_write) {
        return Ref();
    }
    return Ref::steal(PyObject_CallOneArg(decorator.get(), patched_write.get()));
}

PyObject* apply(FunctionObject* fn, PyObject* const* args) noexcept {
    Ref targets_cell = Ref::steal(PyCell_New(args[0]));
    Ref orig_write_cell = Ref::steal(PyCell_New(nullptr));
    if (!targets_cell || !orig_write_cell) {
        return nullptr;
    }
    Ref client_class = import_bleak_client(fn);
    if (!client_class) {
        return PyErr_ExceptionMatches(PyExc_Exception) ? skip_without_bleak(fn) : nullptr;
    }
    PyObject* const cls = client_class.get();

    const int patched = attribute_is_true(cls, strings.no_ack_patched.get());
    if (patched != 0) {
        return patched < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref orig_write = Ref::steal(PyObject_GetAttr(cls, strings.write_gatt_char.get()));
    if (!orig_write || PyCell_Set(orig_write_cell.get(), orig_write.get()) < 0) {
        return nullptr;
    }
    Ref replacement = build_replacement(fn, targets_cell.get(), orig_write_cell.get());
    if (!replacement || PyObject_SetAttr(cls, strings.write_gatt_char.get(), replacement.get()) < 0 ||
        PyObject_SetAttr(cls, strings.orig_write_gatt_char.get(), orig_write.get()) < 0 ||
        PyObject_SetAttr(cls, strings.no_ack_patched.get(), Py_True) < 0) {
        return nullptr;
    }
    // The cell is read afresh, as the variable would be: the decorator or a class's __setattr__ can
    // reach it through the replacement's __closure__.
    Ref targets = Ref::newref(PyCell_GET(targets_cell.get()));
    if (!targets) {
        PyErr_SetString(PyExc_UnboundLocalError,
                        "cannot access local variable 'cmd_char_uuids' where it is not associated with a value");
        return nullptr;
    }
    Ref logged = log_debug(fn, strings.applied_format.get(),
                           targets.get() == Py_None ? strings.all_chars.get() : targets.get());
    return logged ? Py_NewRef(Py_None) : nullptr;
}

constexpr FunctionDef kApplyDef = {
    /* name */ "apply",
    /* qualname */ "apply",
    /* doc */
    "给 BleakClient.write_gatt_char 打补丁，强制指定特征使用 response=False。\n\n"
    "    Args:\n"
    "        cmd_char_uuids: 需要强制 no-ack 的特征 UUID 集合。传 None 表示所有写入都强制 no-ack。\n"
    "    ",
    /* params */ {"cmd_char_uuids"},
    /* freevars */ {},
    /* code_flags */ CO_OPTIMIZED | CO_NEWLOCALS,
    /* firstlineno */ __LINE__,
    /* call */ apply,
};
static_assert(pyfunc::is_well_formed(kApplyDef));

// =============================================================================================
// reset()

PyObject* reset(FunctionObject* fn, PyObject* const*) noexcept {
    Ref client_class = import_bleak_client(fn);
    if (!client_class) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            return nullptr;
        }
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    PyObject* const cls = client_class.get();

    const int patched = attribute_is_true(cls, strings.no_ack_patched.get());
    if (patched <= 0) {
        return patched < 0 ? nullptr : Py_NewRef(Py_None);
    }
    Ref saved;
    if (pycompat::lookup_optional_attr(cls, strings.orig_write_gatt_char.get(), saved) < 0) {
        return nullptr;
    }
    if (saved && saved.get() != Py_None &&
        (PyObject_SetAttr(cls, strings.write_gatt_char.get(), saved.get()) < 0 ||
         PyObject_DelAttr(cls, strings.orig_write_gatt_char.get()) < 0)) {
        return nullptr;
    }
    if (PyObject_SetAttr(cls, strings.no_ack_patched.get(), Py_False) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

constexpr FunctionDef kResetDef = {
    /* name */ "reset",
    /* qualname */ "reset",
    /* doc */ "移除补丁（主要用于测试）。",
    /* params */ {},
    /* freevars */ {},
    /* code_flags */ CO_OPTIMIZED | CO_NEWLOCALS,
    /* firstlineno */ __LINE__,
    /* call */ reset,
};
static_assert(pyfunc::is_well_formed(kResetDef));

// =============================================================================================
// Module initialisation: one module object per process, in one interpreter.

constexpr const char kModuleDoc[] =
    "强制 bleak 对指定特征使用 write-without-response（no ACK）的补丁。\n\n"
    "某些 Windows 主机上 write-with-response 会因为系统 ACK 等待导致命令超时，\n"
    "把命令特征强制改成无响应写入可以显著提升命令通道的实时性。\n\n"
    "默认只作用于 SDK 已知的两个 CMD 特征 UUID；传 `None` 则全局生效，空列表表示不匹配任何特征。\n";

// Copies spec.<from> to module.<to>; a missing attribute is skipped, and so is None where
// `skip_none` says so.
bool copy_spec_attribute(PyObject* spec, const char* from, PyObject* module, const char* to, bool skip_none) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (skip_none && value.get() == Py_None) {
        return true;
    }
    return PyObject_SetAttrString(module, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) noexcept {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return nullptr;
    }
    if (state.owning_interpreter == -1) {
        state.owning_interpreter = interpreter;
    } else if (state.owning_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    // A repeated import gets the very module whose body has already run.
    if (state.module) {
        return Py_NewRef(state.module.get());
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    Ref module = name ? Ref::steal(PyModule_NewObject(name.get())) : Ref();
    if (!module || !copy_spec_attribute(spec, "loader", module.get(), "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", module.get(), "__file__", false) ||
        !copy_spec_attribute(spec, "parent", module.get(), "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", module.get(), "__path__", true)) {
        return nullptr;
    }
    return module.release();
}

// Major and minor version must match the build's; a difference is a RuntimeWarning, which the
// warning filters may turn into an import error.
bool check_runtime_version() noexcept {
    constexpr unsigned long built_for = SENSOR_BUILD_FOR_VERSION_HEX;
    const unsigned long running = Py_Version;
    if ((built_for >> 16) == (running >> 16)) {
        return true;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d",
                  static_cast<int>(built_for >> 24), static_cast<int>((built_for >> 16) & 0xFF), kModuleName,
                  static_cast<int>(running >> 24), static_cast<int>((running >> 16) & 0xFF));
    return PyErr_WarnEx(nullptr, message, 1) == 0;  // no category: a RuntimeWarning
}

// Notes on the exception being raised which step of the set-up failed, then returns false.
bool failed_making(const char* what) noexcept {
    Ref exc = pycompat::take_raised_exception();
    Ref note = Ref::steal(PyUnicode_FromFormat("while making %s", what));
    Ref noted = note ? Ref::steal(PyObject_CallMethod(exc.get(), "add_note", "O", note.get())) : Ref();
    if (!noted) {
        PyErr_Clear();  // the original failure matters more than its note
    }
    pycompat::restore_raised_exception(std::move(exc));
    return false;
}

bool build_constants() noexcept {
    Constants& c = state.constants;
    for (pyref::ProcessString* string : {
#define SENSOR_STRING_ADDRESS(member, text) &state.strings.member,
             SENSOR_STRINGS(SENSOR_STRING_ADDRESS)
#undef SENSOR_STRING_ADDRESS
         }) {
        if (!string->make()) {
            return failed_making(string->text());
        }
    }
    const struct {
        ProcessRef& slot;
        PyObject* item;
        const char* what;
    } singletons[] = {
        {c.none_tuple, Py_None, "the defaults (None,)"},
        {c.response_kwnames, state.strings.response.get(), "the keyword names ('response',)"},
        {c.wraps_fromlist, state.strings.wraps.get(), "the from-list ('wraps',)"},
        {c.bleak_fromlist, state.strings.bleak_client.get(), "the from-list ('BleakClient',)"},
    };
    for (const auto& tuple : singletons) {
        tuple.slot.reset(Ref::steal(PyTuple_Pack(1, tuple.item)));
        if (!tuple.slot) {
            return failed_making(tuple.what);
        }
    }
    const struct {
        ProcessRef& slot;
        const FunctionDef& def;
    } codes[] = {
        {c.char_uuid_code, kCharUuidDef},
        {c.apply_code, kApplyDef},
        {c.patched_write_code, kPatchedWriteDef},
        {c.reset_code, kResetDef},
    };
    for (const auto& code : codes) {
        code.slot.reset(pyfunc::new_code(code.def, kSourcePath));
        if (!code.slot) {
            return failed_making(code.def.qualname);
        }
    }
    if (!pyfunc::init_function_type()) {
        return failed_making("the function type");
    }
    return pycoro::init_coroutine_types() || failed_making("the coroutine types");
}

bool bind(PyObject* ns, PyObject* name, const Ref& value) noexcept {
    return value && PyDict_SetItem(ns, name, value.get()) == 0;
}

// The statements of the module source, in order.
bool run_statements() noexcept {
    PyObject* ns = state.namespace_dict.get();
    PyObject* builtins = PyModule_GetDict(state.builtins.get());
    auto new_module_function = [ns, builtins](const FunctionDef& def, PyObject* code, PyObject* defaults,
                                              PyObject* annotations) noexcept {
        return pyfunc::new_function(def, {/* code */ code,
                                          /* globals */ ns,
                                          /* builtins */ builtins,
                                          /* module */ strings.module_name.get(),
                                          /* closure */ nullptr,
                                          /* defaults */ defaults,
                                          /* annotations */ annotations});
    };

    if (!bind(ns, strings.logging.get(), import_module(ns, builtins, strings.logging.get(), nullptr))) {
        return false;
    }
    Ref functools = import_module(ns, builtins, strings.functools.get(), constants.wraps_fromlist.get());
    if (!functools || !bind(ns, strings.wraps.get(), import_from(functools.get(), strings.wraps.get()))) {
        return false;
    }

    Ref logging = load_global(ns, builtins, strings.logging.get());
    Ref get_logger = logging ? Ref::steal(PyObject_GetAttr(logging.get(), strings.get_logger.get())) : Ref();
    Ref module_name = get_logger ? load_global(ns, builtins, strings.dunder_name.get()) : Ref();
    if (!module_name ||
        !bind(ns, strings.logger.get(), Ref::steal(PyObject_CallOneArg(get_logger.get(), module_name.get())))) {
        return false;
    }

    Ref uuids = Ref::steal(PySet_New(nullptr));
    for (const char* uuid : {"f000ffe1-0451-4000-b000-000000000000", "00000002-0000-1000-8000-00805f9b34fb"}) {
        Ref text = Ref::steal(PyUnicode_FromString(uuid));
        if (!uuids || !text || PySet_Add(uuids.get(), text.get()) < 0) {
            return false;
        }
    }
    if (!bind(ns, strings.default_uuids.get(), uuids)) {
        return false;
    }

    Ref annotations = Ref::steal(Py_BuildValue("{ss}", "return", "str"));
    Ref char_uuid_fn = annotations ? new_module_function(kCharUuidDef, constants.char_uuid_code.get(), nullptr,
                                                         annotations.get())
                                   : Ref();
    if (!bind(ns, strings.char_uuid.get(), char_uuid_fn)) {
        return false;
    }
    state.char_uuid_function.reset(std::move(char_uuid_fn));

    // The default is evaluated once, here: later calls use this very object.
    Ref default_uuids = load_global(ns, builtins, strings.default_uuids.get());
    Ref apply_defaults = default_uuids ? Ref::steal(PyTuple_Pack(1, default_uuids.get())) : Ref();
    Ref apply_fn = apply_defaults
                       ? new_module_function(kApplyDef, constants.apply_code.get(), apply_defaults.get(), nullptr)
                       : Ref();
    if (!bind(ns, strings.apply.get(), apply_fn)) {
        return false;
    }
    return bind(ns, strings.reset.get(), new_module_function(kResetDef, constants.reset_code.get(), nullptr, nullptr));
}

bool run_body(PyObject* module) noexcept {
    state.namespace_dict.reset(Ref::newref(PyModule_GetDict(module)));
    state.namespace_watched = pycompat::watch_dict<forget_namespace_char_uuid>(state.namespace_watcher,
                                                                               state.namespace_dict.get());
    state.builtins.reset(Ref::steal(PyImport_ImportModule("builtins")));
    return state.builtins && PyObject_SetAttrString(module, "__builtins__", state.builtins.get()) == 0 &&
           check_runtime_version() && build_constants() && run_statements();
}

// Py_Finalize() ends the runtime that owns everything held here. If Py_Initialize() starts another
// in the same process, an import there must start afresh instead of handing out the old module,
// whose namespace finalisation has emptied; the references are dropped without being released.
bool forget_is_registered = false;

void forget_runtime() noexcept {
    const int64_t owner = state.owning_interpreter;
    new (&state) ProcessState();  // trivially destructible: overwriting releases nothing
    state.owning_interpreter = owner;
    pyfunc::forget_function_type();
    pycoro::forget_coroutine_types();
    forget_is_registered = false;
}

int execute_module(PyObject* module) noexcept {
    if (state.module) {
        // A reload, or the execution that follows a repeated import, leaves the namespace alone.
        if (state.module.get() == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'bleak_no_ack_patch' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    state.module.reset(Ref::newref(module));
    if (!forget_is_registered) {
        forget_is_registered = Py_AtExit(forget_runtime) == 0;
    }
    if (!run_body(module)) {
        // A later import starts again with a fresh module object.
        state.module.reset();
        return -1;
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(execute_module)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "bleak_no_ack_patch", kModuleDoc, 0, no_methods, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_bleak_no_ack_patch() { return PyModuleDef_Init(&module_def); }
