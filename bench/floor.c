/* The least a faithful native no-ACK patch must do per write, as a yardstick for the benchmark.
 *
 * A write through it: a call that binds (self, char_specifier, data, response=None) and makes a
 * coroutine, which decides only when first resumed; the decision looks up _char_uuid in this
 * module's namespace at every write and tests the result with `in` against the targets; the
 * unpatched method is called with response by keyword and its coroutine awaited; `await` goes
 * through a separate __await__ iterator; a coroutine dropped before it ran warns. Nothing else: no
 * throw(), no cr_* attributes, no binding errors beyond the shape, no recursion guard, no
 * free lists. Built by bench_write.py; never installed.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

/* Borrowed from the module by PyModule_GetDict, so it is valid only while the module is alive. */
static PyObject *namespace_dict;  /* this module's globals, where _char_uuid is looked up */
/* Built once in PyInit_bench_floor and kept for the life of the process, so a write never creates
   a string or keyword tuple. */
static PyObject *str_char_uuid, *str_lower, *str_uuid, *response_kwnames, *empty_str;
static PyTypeObject *write_type, *coro_type, *iter_type;

/* ---- _char_uuid ------------------------------------------------------------------------------ */

/* Eight characters at a time, as any careful implementation tests them. */
static int
is_lower_ascii(PyObject *text)
{
    /* The byte arithmetic below holds only for values under 0x80; other text takes the general
       lower() call. */
    if (!PyUnicode_IS_ASCII(text)) {
        return 0;
    }
    const Py_UCS1 *chars = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text), i = 0;
    const uint64_t ones = 0x0101010101010101u;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, chars + i, sizeof word);
        /* Adding 0x3F sets a byte's top bit from 'A' (0x41) on, and adding 0x25 sets it from '['
           (0x5B) on, so only 'A' to 'Z' have the first without the second. 'G' (0x47) gives 0x86
           and 0x6C and is caught; 'a' (0x61) gives 0xA0 and 0x86 and is not. ASCII bytes reach at
           most 0xBE, so nothing carries into the next byte. */
        if ((word + 0x3F * ones) & ~(word + 0x25 * ones) & (0x80 * ones)) {
            return 0;
        }
    }
    /* The tail of fewer than eight: 36 characters leave four here after four words. Empty text
       skips both loops and counts as lower case. */
    for (; i < n; i++) {
        if (chars[i] >= 'A' && chars[i] <= 'Z') {
            return 0;
        }
    }
    return 1;
}

static PyObject *
lower(PyObject *text)
{
    /* Only an exact str may be returned as it is, since a subclass can define its own lower(). */
    if (PyUnicode_CheckExact(text) && is_lower_ascii(text)) {
        return Py_NewRef(text);
    }
    return PyObject_CallMethodNoArgs(text, str_lower);
}

static PyObject *
char_uuid(PyObject *module, PyObject *specifier)
{
    (void)module;
    if (PyUnicode_Check(specifier)) {
        return lower(specifier);
    }
    /* A failure at any of these three steps leaves its exception pending and passes NULL down to
       the test below, so one handler covers them all. The string path above has no such handler
       and lets its errors out. */
    PyObject *uuid = PyObject_GetAttr(specifier, str_uuid);
    PyObject *text = uuid == NULL ? NULL : PyUnicode_CheckExact(uuid) ? Py_NewRef(uuid) : PyObject_Str(uuid);
    Py_XDECREF(uuid);
    PyObject *result = text == NULL ? NULL : lower(text);
    Py_XDECREF(text);
    /* KeyboardInterrupt and other exceptions outside Exception still propagate. */
    if (result == NULL && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return Py_NewRef(empty_str);
    }
    return result;
}

/* ---- the write function ---------------------------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    /* None forces response=False for every write; otherwise any object that supports `in`. */
    PyObject *targets;
    PyObject *orig_write;
    /* NULL until the attribute dictionary is first needed; the generic __dict__ getter creates it. */
    PyObject *dict;
} WriteObject;

/* CREATED until the first resume, SUSPENDED after each yielded value, and FINISHED once it has
   returned, failed or been closed. FINISHED is final, and finish() leaves args and awaited NULL
   with it. */
typedef enum { CREATED, SUSPENDED, FINISHED } CoroState;

typedef struct {
    PyObject_HEAD
    WriteObject *write;
    PyObject *args[4];  /* self, char_specifier, data, response */
    /* NULL until start() succeeds, then the coroutine or iterator that each resume is passed on
       to. */
    PyObject *awaited;
    CoroState state;
} CoroObject;

typedef struct {
    PyObject_HEAD
    CoroObject *coro;
} IterObject;

static PyObject *
write_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames == NULL ? 0 : PyTuple_GET_SIZE(kwnames);
    /* Four positional arguments include response; with three it stays None unless the keyword
       below supplies it. */
    PyObject *response = nargs == 4 ? args[3] : Py_None;
    /* The first two tests leave at most one keyword, so checking one name is enough: 3 + 1 passes,
       while 4 + 1 and 3 + 2 are rejected. The other parameters cannot be given by keyword. */
    if (nargs < 3 || nargs + nkw > 4 ||
        (nkw == 1 && PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), PyTuple_GET_ITEM(response_kwnames, 0)) != 0)) {
        PyErr_SetString(PyExc_TypeError, "patched_write(): bad arguments");
        return NULL;
    }
    if (nkw == 1) {
        /* Vectorcall puts keyword values right after the positional ones, and one keyword here
           means exactly three positional arguments, so the value is at index 3. */
        response = args[3];
    }
    /* The allocation does not zero the fields, so each must be set before tracking lets the
       collector traverse the object. */
    CoroObject *coro = PyObject_GC_New(CoroObject, coro_type);
    if (coro == NULL) {
        return NULL;
    }
    coro->write = (WriteObject *)Py_NewRef(callable);
    for (int i = 0; i < 3; i++) {
        coro->args[i] = Py_NewRef(args[i]);
    }
    coro->args[3] = Py_NewRef(response);
    coro->awaited = NULL;
    coro->state = CREATED;
    PyObject_GC_Track(coro);
    return (PyObject *)coro;
}

static PyObject *
write_descr_get(PyObject *self, PyObject *obj, PyObject *type)
{
    (void)type;
    /* Access through an instance binds it as self, as for a Python function; access through the
       class gives the function itself. */
    return obj == NULL || obj == Py_None ? Py_NewRef(self) : PyMethod_New(self, obj);
}

static int
write_traverse(WriteObject *self, visitproc visit, void *arg)
{
    /* Instances of a heap type own a reference to their type, so the collector has to be told of
       it. */
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(self->targets);
    Py_VISIT(self->orig_write);
    Py_VISIT(self->dict);
    return 0;
}

static int
write_clear(WriteObject *self)
{
    Py_CLEAR(self->targets);
    Py_CLEAR(self->orig_write);
    Py_CLEAR(self->dict);
    return 0;
}

static void
write_dealloc(WriteObject *self)
{
    /* The type is read before the memory is freed and released last, because the object holds a
       reference to it. */
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    write_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

/* A type made from a spec learns these two offsets from specially named members. */
static PyMemberDef write_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(WriteObject, vectorcall), Py_READONLY, NULL},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(WriteObject, dict), Py_READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

/* functools.wraps updates the wrapper's __dict__, so it has to be reachable as an attribute. */
static PyGetSetDef write_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot write_slots[] = {
    {Py_tp_call, PyVectorcall_Call},
    {Py_tp_getset, write_getset},
    {Py_tp_descr_get, write_descr_get},
    {Py_tp_traverse, write_traverse},
    {Py_tp_clear, write_clear},
    {Py_tp_dealloc, write_dealloc},
    {Py_tp_members, write_members},
    {0, NULL},
};

/* The method-descriptor flag lets the interpreter call this with the instance as first argument,
   without making a bound method; that must equal what write_descr_get's result does. */
static PyType_Spec write_spec = {
    "bench_floor.write",
    sizeof(WriteObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    write_slots,
};

/* ---- the coroutine --------------------------------------------------------------------------- */

static void
finish(CoroObject *coro)
{
    /* Set first, because dropping the references can run Python code that comes back to this
       coroutine. Repeated calls are harmless: the fields are already NULL. */
    coro->state = FINISHED;
    for (int i = 0; i < 4; i++) {
        Py_CLEAR(coro->args[i]);
    }
    Py_CLEAR(coro->awaited);
}

/* The decision and the call of the unpatched method: the object to await, or NULL. */
static PyObject *
start(CoroObject *coro)
{
    WriteObject *write = coro->write;
    PyObject *response = coro->args[3];
    if (write->targets == Py_None) {
        response = Py_False;
    }
    else {
        /* NULL comes back both for a missing name and for a failed lookup; only the first needs a
           NameError made here. */
        PyObject *normalise = PyDict_GetItemWithError(namespace_dict, str_char_uuid);
        if (normalise == NULL) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", str_char_uuid);
            }
            return NULL;
        }
        /* The dictionary lends the reference, and the call may rebind the name, so the function is
           held while it runs. */
        Py_INCREF(normalise);
        /* The specifier's slot in args serves directly as the one-element argument array. */
        PyObject *uuid = PyObject_Vectorcall(normalise, &coro->args[1], 1, NULL);
        Py_DECREF(normalise);
        /* 1 for a match, 0 for none, -1 with an exception. An empty container gives 0, and the
           caller's response is kept. */
        int forced = uuid == NULL ? -1 : PySequence_Contains(write->targets, uuid);
        Py_XDECREF(uuid);
        if (forced < 0) {
            return NULL;
        }
        if (forced) {
            response = Py_False;
        }
    }
    /* The empty slot in front lets a bound-method orig_write prepend its instance without copying.
       The count passed is 3, with response following as the value for the one name in
       response_kwnames. */
    PyObject *call_args[] = {NULL, coro->args[0], coro->args[1], coro->args[2], response};
    PyObject *awaitable = PyObject_Vectorcall(
        write->orig_write, call_args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, response_kwnames);
    /* PyIter_Send drives an exact coroutine directly; anything else must first give an iterator
       through its await slot. */
    if (awaitable == NULL || PyCoro_CheckExact(awaitable)) {
        return awaitable;
    }
    unaryfunc await = Py_TYPE(awaitable)->tp_as_async ? Py_TYPE(awaitable)->tp_as_async->am_await : NULL;
    PyObject *iterator = await ? await(awaitable) : NULL;
    if (await == NULL) {
        PyErr_SetString(PyExc_TypeError, "object can't be used in 'await' expression");
    }
    Py_DECREF(awaitable);
    return iterator;
}

static PySendResult
resume(CoroObject *coro, PyObject *value, PyObject **result)
{
    *result = NULL;
    if (coro->state == FINISHED) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (coro->state == CREATED) {
        coro->awaited = start(coro);
        if (coro->awaited == NULL) {
            finish(coro);
            return PYGEN_ERROR;
        }
        /* The awaited object has only just been made, and a coroutine that has not started accepts
           nothing but None. */
        value = Py_None;
    }
    PySendResult status = PyIter_Send(coro->awaited, value, result);
    if (status == PYGEN_NEXT) {
        coro->state = SUSPENDED;
    }
    else {
        /* Both a return and an error end the coroutine, so a further resume raises RuntimeError. */
        finish(coro);
    }
    return status;
}

/* What send() and __next__ give a Python caller: the yielded value, or StopIteration. */
static PyObject *
deliver(PySendResult status, PyObject *result, int quiet_none)
{
    /* A yielded value passes straight through; for an error, result is NULL and the exception is
       already set. */
    if (status != PYGEN_RETURN) {
        return result;
    }
    if (result == Py_None) {
        Py_DECREF(result);
        /* tp_iternext may end with NULL and no exception, which stands for StopIteration with
           None; send() must raise it. */
        if (!quiet_none) {
            PyErr_SetNone(PyExc_StopIteration);
        }
        return NULL;
    }
    /* The instance is built explicitly because PyErr_SetObject would unpack a tuple: a returned
       (1, 2) would become StopIteration(1, 2), whose value is 1. */
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop != NULL) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return NULL;
}

static PySendResult
coro_am_send(CoroObject *coro, PyObject *value, PyObject **result)
{
    /* PyIter_Send arrives here and gets a return value as a status, with no StopIteration built. */
    return resume(coro, value, result);
}

static PyObject *
coro_send(CoroObject *coro, PyObject *value)
{
    PyObject *result;
    PySendResult status = resume(coro, value, &result);
    return deliver(status, result, 0);
}

/* throw(exc), which asyncio needs to recognise a coroutine; the benchmark never calls it. */
static PyObject *
coro_throw(CoroObject *coro, PyObject *exc)
{
    if (coro->state == SUSPENDED) {
        PyObject *result = PyObject_CallMethod(coro->awaited, "throw", "O", exc);
        /* A result means the awaited object yielded again, so the state stays SUSPENDED; NULL
           means it ended, by StopIteration or another exception. */
        if (result == NULL) {
            finish(coro);
        }
        return result;
    }
    /* Nothing is running, so exc is simply raised. Finishing first also keeps a coroutine that
       never started from warning when it is dropped. */
    finish(coro);
    PyErr_SetObject((PyObject *)Py_TYPE(exc), exc);
    return NULL;
}

static PyObject *
coro_close(CoroObject *coro, PyObject *unused)
{
    (void)unused;
    if (coro->state == SUSPENDED) {
        PyObject *closed = PyObject_CallMethod(coro->awaited, "close", NULL);
        if (closed == NULL) {
            finish(coro);
            return NULL;
        }
        Py_DECREF(closed);
    }
    /* A coroutine closed before its first resume becomes FINISHED here, so coro_finalize stays
       silent. */
    finish(coro);
    Py_RETURN_NONE;
}

static PyObject *
coro_await(CoroObject *coro)
{
    IterObject *iter = PyObject_GC_New(IterObject, iter_type);
    if (iter == NULL) {
        return NULL;
    }
    /* The iterator keeps the coroutine alive but has no state of its own: several iterators over
       one coroutine advance the same write. */
    iter->coro = (CoroObject *)Py_NewRef(coro);
    PyObject_GC_Track(iter);
    return (PyObject *)iter;
}

static void
coro_finalize(CoroObject *coro)
{
    if (coro->state != CREATED) {
        return;
    }
    PyObject *type, *value, *traceback;
    /* An object can be dropped while an exception is pending; it is set aside because the warning
       machinery would disturb it. */
    PyErr_Fetch(&type, &value, &traceback);
    /* Warning filters can turn this into an exception, which a finalizer cannot raise, so it is
       reported as unraisable. */
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "coroutine 'patched_write' was never awaited", 1) < 0) {
        PyErr_WriteUnraisable((PyObject *)coro);
    }
    finish(coro);
    PyErr_Restore(type, value, traceback);
}

static int
coro_traverse(CoroObject *coro, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(coro));
    Py_VISIT(coro->write);
    for (int i = 0; i < 4; i++) {
        Py_VISIT(coro->args[i]);
    }
    Py_VISIT(coro->awaited);
    return 0;
}

static int
coro_clear(CoroObject *coro)
{
    /* The write function is kept until deallocation; a cycle that runs through it is broken by
       write_clear. */
    finish(coro);
    return 0;
}

static void
coro_dealloc(CoroObject *coro)
{
    PyTypeObject *type = Py_TYPE(coro);
    /* Runs while the object is still tracked and its fields are intact. A negative result means
       the finalizer brought the object back to life, so nothing may be torn down. */
    if (PyObject_CallFinalizerFromDealloc((PyObject *)coro) < 0) {
        return;
    }
    PyObject_GC_UnTrack(coro);
    finish(coro);
    Py_CLEAR(coro->write);
    type->tp_free(coro);
    Py_DECREF(type);
}

/* Together with __await__, these are the methods collections.abc.Coroutine looks for. */
static PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, NULL},
    {"throw", (PyCFunction)coro_throw, METH_O, NULL},
    {"close", (PyCFunction)coro_close, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot coro_slots[] = {
    {Py_am_await, coro_await},
    {Py_am_send, coro_am_send},
    {Py_tp_finalize, coro_finalize},
    {Py_tp_traverse, coro_traverse},
    {Py_tp_clear, coro_clear},
    {Py_tp_dealloc, coro_dealloc},
    {Py_tp_methods, coro_methods},
    {0, NULL},
};

static PyType_Spec coro_spec = {
    "bench_floor.coroutine",
    sizeof(CoroObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    coro_slots,
};

/* ---- the __await__ iterator ------------------------------------------------------------------ */

static PyObject *
iter_next(IterObject *iter)
{
    PyObject *result;
    PySendResult status = resume(iter->coro, Py_None, &result);
    return deliver(status, result, 1);
}

static PyObject *
iter_send(IterObject *iter, PyObject *value)
{
    return coro_send(iter->coro, value);
}

static int
iter_traverse(IterObject *iter, visitproc visit, void *arg)
{
    /* The type has no clear function: its one reference leads to the coroutine, where coro_clear
       or write_clear can break the cycle. */
    Py_VISIT(Py_TYPE(iter));
    Py_VISIT(iter->coro);
    return 0;
}

static void
iter_dealloc(IterObject *iter)
{
    PyTypeObject *type = Py_TYPE(iter);
    PyObject_GC_UnTrack(iter);
    Py_CLEAR(iter->coro);
    type->tp_free(iter);
    Py_DECREF(type);
}

static PyMethodDef iter_methods[] = {
    {"send", (PyCFunction)iter_send, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot iter_slots[] = {
    {Py_tp_iter, PyObject_SelfIter},
    {Py_tp_iternext, iter_next},
    {Py_tp_traverse, iter_traverse},
    {Py_tp_dealloc, iter_dealloc},
    {Py_tp_methods, iter_methods},
    {0, NULL},
};

static PyType_Spec iter_spec = {
    "bench_floor.coroutine_wrapper",
    sizeof(IterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    iter_slots,
};

/* ---- the module ------------------------------------------------------------------------------ */

/* make_write(targets, orig_write): the replacement write_gatt_char, before functools.wraps. */
static PyObject *
make_write(PyObject *module, PyObject *const *args, Py_ssize_t nargs)
{
    (void)module;
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "make_write(targets, orig_write)");
        return NULL;
    }
    WriteObject *write = PyObject_GC_New(WriteObject, write_type);
    if (write == NULL) {
        return NULL;
    }
    write->vectorcall = write_vectorcall;
    /* Held by reference, not copied, so changes to a mutable container count from the next write
       that is decided. */
    write->targets = Py_NewRef(args[0]);
    write->orig_write = Py_NewRef(args[1]);
    write->dict = NULL;
    PyObject_GC_Track(write);
    return (PyObject *)write;
}

/* Listing _char_uuid here puts it in the module's namespace, where start() finds it; rebinding the
   name there takes effect at the next decision. */
static PyMethodDef module_methods[] = {
    {"_char_uuid", char_uuid, METH_O, NULL},
    {"make_write", (PyCFunction)(void (*)(void))make_write, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in C globals. */
static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "bench_floor",
    NULL,
    -1,
    module_methods,
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC
PyInit_bench_floor(void)
{
    PyObject *module = PyModule_Create(&module_def);
    if (module == NULL) {
        return NULL;
    }
    namespace_dict = PyModule_GetDict(module);
    str_char_uuid = PyUnicode_InternFromString("_char_uuid");
    str_lower = PyUnicode_InternFromString("lower");
    str_uuid = PyUnicode_InternFromString("uuid");
    empty_str = PyUnicode_FromString("");
    PyObject *response = PyUnicode_InternFromString("response");
    /* The guard keeps NULL out of PyTuple_Pack. The tuple holds its own reference, so the local
       one is dropped. */
    response_kwnames = response == NULL ? NULL : PyTuple_Pack(1, response);
    Py_XDECREF(response);
    write_type = (PyTypeObject *)PyType_FromSpec(&write_spec);
    coro_type = (PyTypeObject *)PyType_FromSpec(&coro_spec);
    iter_type = (PyTypeObject *)PyType_FromSpec(&iter_spec);
    /* One test covers all the constructors above, before any of these globals can be used by a
       call. */
    if (!str_char_uuid || !str_lower || !str_uuid || !empty_str || !response_kwnames || !write_type || !coro_type ||
        !iter_type) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
