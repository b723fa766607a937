"""The module's functions behave towards Python code as Python functions do."""

import ast
import copy
import functools
import gc
import inspect
import pickle
import sys
import textwrap
import types
import weakref

import pytest

from conftest import (
    MODULE_NAME,
    PATCHED_BLEAK_SOURCE,
    Recorder,
    drive,
    readable_id,
    run_python,
)

APPLY_DOC = (
    "给 BleakClient.write_gatt_char 打补丁，强制指定特征使用 response=False。\n\n"
    "    Args:\n"
    "        cmd_char_uuids: 需要强制 no-ack 的特征 UUID 集合。传 None 表示所有写入都强制 no-ack。\n"
    "    "
)
DOCS = {
    "_char_uuid": "尽量把 char_specifier 转成小写 UUID 字符串。",
    "apply": APPLY_DOC,
    "reset": "移除补丁（主要用于测试）。",
}
PARAMETERS = {"_char_uuid": ("char_specifier",), "apply": ("cmd_char_uuids",), "reset": ()}
SIGNATURES = {"_char_uuid": "(char_specifier) -> 'str'", "reset": "()"}

METHOD_DESCRIPTOR = 1 << 17
HAVE_VECTORCALL = 1 << 11
CO_COROUTINE = 0x80

FUNCTION_NAMES = sorted(DOCS)


@pytest.fixture(params=FUNCTION_NAMES)
def function(request, mod):
    return getattr(mod, request.param)


@pytest.fixture
def scratch(mod):
    """A module function whose writable attributes are restored after the test."""
    fn = mod._char_uuid
    saved = {name: getattr(fn, name) for name in ("__name__", "__qualname__", "__doc__", "__module__",
                                                   "__defaults__", "__kwdefaults__", "__annotations__")}
    saved_dict = dict(fn.__dict__)
    yield fn
    for name, value in saved.items():
        setattr(fn, name, value)
    fn.__dict__.clear()
    fn.__dict__.update(saved_dict)


def test_attributes(mod, function):
    name = function.__code__.co_name
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == MODULE_NAME
    assert function.__doc__ == DOCS[name]
    assert function.__globals__ is vars(mod)
    assert function.__builtins__ is vars(__import__("builtins"))
    assert function.__closure__ is None
    assert function.__kwdefaults__ is None
    assert function.__dict__ == {}
    assert function.__defaults__ == ((mod.DEFAULT_CMD_CHAR_UUIDS,) if name == "apply" else None)
    assert function.__annotations__ == ({"return": "str"} if name == "_char_uuid" else {})
    assert repr(function) == f"<function {name} at {id(function):#x}>"
    assert not inspect.iscoroutinefunction(function)
    assert not hasattr(function, "_is_coroutine")


def test_code_object(function):
    code = function.__code__
    name = code.co_name
    assert isinstance(code, types.CodeType)
    assert code.co_filename == "sensor/bleak_no_ack_patch"
    assert code.co_qualname == name
    assert code.co_varnames == PARAMETERS[name]
    assert code.co_argcount == len(PARAMETERS[name])
    assert code.co_posonlyargcount == code.co_kwonlyargcount == 0
    assert code.co_freevars == ()
    assert not code.co_flags & (CO_COROUTINE | inspect.CO_VARARGS | inspect.CO_VARKEYWORDS)


def test_signature(mod, function):
    name = function.__name__
    expected = SIGNATURES.get(name, f"(cmd_char_uuids={mod.DEFAULT_CMD_CHAR_UUIDS!r})")
    assert str(inspect.signature(function)) == expected


def test_type_is_a_vectorcall_method_descriptor(function):
    flags = type(function).__flags__
    assert flags & METHOD_DESCRIPTOR and flags & HAVE_VECTORCALL
    assert not any(name.endswith("offset__") for name in dir(function))
    with pytest.raises(TypeError):
        type(function)()


def test_binds_as_a_method(mod):
    class Holder:
        normalise = mod._char_uuid

    holder = Holder()
    bound = holder.normalise
    assert isinstance(bound, types.MethodType)
    assert bound.__func__ is mod._char_uuid and bound.__self__ is holder
    assert Holder.normalise is mod._char_uuid
    assert mod._char_uuid.__get__(None, Holder) is mod._char_uuid
    # The instance arrives as the first argument, with or without a bound-method object.
    assert holder.normalise() == ""
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        holder.normalise("ABC")


@pytest.mark.parametrize(
    "attribute, value, message",
    [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        ("__annotations__", [], "__annotations__ must be set to a dict object"),
        ("__defaults__", [1], "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (), "__kwdefaults__ must be set to a dict object"),
        ("__dict__", [], "__dict__ must be set to a dictionary, not a 'list'"),
    ],
    ids=readable_id,
)
def test_setters_refuse_wrong_types(scratch, attribute, value, message):
    before = getattr(scratch, attribute)
    with pytest.raises(TypeError) as caught:
        setattr(scratch, attribute, value)
    assert str(caught.value) == message
    assert getattr(scratch, attribute) == before


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_names_cannot_be_deleted(scratch, attribute):
    with pytest.raises(TypeError, match=f"{attribute} must be set to a string object"):
        delattr(scratch, attribute)


@pytest.mark.parametrize("attribute", ["__globals__", "__closure__", "__code__", "__builtins__"])
def test_read_only_attributes(scratch, attribute):
    with pytest.raises(AttributeError):
        setattr(scratch, attribute, None)


def test_setters_accept_what_python_functions_accept(scratch):
    scratch.__name__ = "renamed"
    scratch.__qualname__ = "Outer.renamed"
    scratch.__doc__ = 42
    scratch.__module__ = None
    scratch.__annotations__ = None
    scratch.__kwdefaults__ = {"x": 1}
    scratch.__wrapped__ = len
    scratch.custom = "value"
    assert (scratch.__name__, scratch.__qualname__, scratch.__doc__, scratch.__module__) == (
        "renamed", "Outer.renamed", 42, None)
    assert scratch.__annotations__ == {} and scratch.__annotations__ is scratch.__annotations__
    assert scratch.__kwdefaults__ == {"x": 1}
    assert scratch.__dict__ == {"__wrapped__": len, "custom": "value"}
    assert repr(scratch).startswith("<function Outer.renamed at ")
    del scratch.__doc__, scratch.__module__, scratch.__kwdefaults__
    assert scratch.__doc__ is None and scratch.__module__ is None and scratch.__kwdefaults__ is None
    # Binding errors keep naming the function as it was defined.
    with pytest.raises(TypeError, match=r"^_char_uuid\(\) takes exactly 1"):
        scratch()


def test_defaults_drive_binding_as_in_python(scratch):
    scratch.__defaults__ = ("ABC",)
    assert scratch() == "abc"
    with pytest.raises(TypeError, match=r"^_char_uuid\(\) takes at most 1 positional argument \(2 given\)$"):
        scratch(1, 2)
    scratch.__defaults__ = None
    with pytest.raises(TypeError, match=r"^_char_uuid\(\) takes exactly 1 positional argument \(0 given\)$"):
        scratch()


@pytest.mark.parametrize(
    "call",
    [lambda write: write(), lambda write: write("given"), lambda write: write(data=b"keyword")],
    ids=["no argument", "one positional", "a keyword"],
)
def test_surplus_defaults_fill_the_last_parameters_as_for_a_def(install_patch, call):
    recorder = Recorder()
    client = install_patch(recorder, set())

    def reference(self, char_specifier, data, response=None):
        return char_specifier, data, response

    # Five defaults for four parameters: each parameter takes the one that lines up with it.
    reference.__defaults__ = type(client).write_gatt_char.__defaults__ = (
        "first", "second", "spec", b"data", "response")
    drive(call(client.write_gatt_char))
    ((args, kwargs),) = recorder.calls
    assert (*args[1:], kwargs["response"]) == call(reference.__get__(client))


class Annotate:
    """A callable that __annotate__ takes, named for the tests that assign it."""

    def __init__(self, name):
        self.name = name

    def __call__(self, format):
        return {self.name: format}


# Values whose __del__ assigns the attribute again, as a def's setter meets them: it stores the new
# value before it releases the old one, so the assignment made while releasing is the one that stays.
REASSIGNED = {
    "__name__": (str, "old", "new", "from_del"),
    "__qualname__": (str, "old", "new", "from_del"),
    "__doc__": (str, "old", "new", "from __del__"),
    "__module__": (str, "old", "new", "from __del__"),
    "__defaults__": (tuple, ("old",), ("new",), ("from __del__",)),
    "__kwdefaults__": (dict, {"old": 1}, {"new": 1}, {"from_del": 1}),
    "__annotations__": (dict, {"old": 1}, {"new": 1}, {"from_del": 1}),
    "__annotate__": (Annotate, "old", Annotate("new"), Annotate("from_del")),
}


@pytest.mark.parametrize("attribute", REASSIGNED)
def test_replacing_an_attribute_releases_the_old_value_last_as_for_a_def(scratch, attribute):
    base, old, new, from_del = REASSIGNED[attribute]

    def reference(char_specifier):
        pass

    final = []
    for fn in (scratch, reference):
        dying = type("Dying", (base,), {"__del__": lambda self, fn=fn: setattr(fn, attribute, from_del)})
        setattr(fn, attribute, dying(old))
        setattr(fn, attribute, new)
        final.append(getattr(fn, attribute))
    assert final[0] == final[1] == from_del


def test_functools_wraps_assigns_onto_it(scratch):
    def reference(x):
        """Reference docstring."""

    reference.marker = "copied"
    assert functools.wraps(reference)(scratch) is scratch
    assert scratch.__name__ == "reference" and scratch.__doc__ == "Reference docstring."
    assert scratch.__module__ == reference.__module__ and scratch.__qualname__ == reference.__qualname__
    assert scratch.__wrapped__ is reference and scratch.marker == "copied"
    if sys.version_info >= (3, 12):
        assert scratch.__dict__["__type_params__"] == ()


class NotADict(list):
    """What an __annotate__ may wrongly return: a class of this module, which some versions name in full."""


class AnnotateProbe:
    """Callables to assign to one function's __annotate__; each records the formats it is called with."""

    def __init__(self, fn):
        self.formats = []

        def recording(result):
            def annotate(format):
                self.formats.append(format)
                return result()
            return annotate

        self.annotate = recording(lambda: {"computed": len(self.formats)})
        self.non_dict = recording(NotADict)
        self.dict_subclass = recording(lambda: type("Annotations", (dict,), {})(computed=True))
        self.raising = recording(lambda: 1 / 0)
        self.reassigning = recording(lambda: setattr(fn, "__annotations__", {"assigned": "during the call"}) or {})
        self.instance = type("Callable", (), {"__call__": lambda self, format: {"called": format}})()

        def wrapped(char_specifier: int) -> "str":
            pass

        self.wrapped = wrapped


def observed(fn, probe, step):
    """What running `step` on `fn` gave, in a form that the module's function and a def can agree on:
    the probe's objects by name, other objects by their type's name, an exception by its type and
    text, where the name of the module's function type stands as a def's does."""
    names = {id(value): f"p.{name}" for name, value in vars(probe).items() if name != "formats"}
    namespace = {"fn": fn, "p": probe, "functools": functools, "gc": gc}
    try:
        try:
            value = eval(compile(step, "<step>", "eval"), namespace)  # noqa: S307 - the steps of the table below
        except SyntaxError:
            exec(compile(step, "<step>", "exec"), namespace)
            value = None
    except Exception as exc:  # noqa: BLE001 - each outcome is compared
        return type(exc).__name__, str(exc).replace(f"'{MODULE_NAME}.function'", "'function'")
    if id(value) in names:
        return names[id(value)]
    return value if value is None or type(value) in (bool, int, str, list, dict) else type(value).__name__


# Steps on __annotate__ and __annotations__, for the module's function and for a def that stores the
# same annotations. Before 3.14 neither has __annotate__, and assigning one puts it in __dict__.
ANNOTATE_STEPS = [
    ("fn.__annotate__", "fn.__annotations__", "sorted(vars(fn))"),
    ("fn.__annotate__ = p.annotate", "fn.__annotate__", "p.formats", "fn.__annotations__", "fn.__annotations__",
     "fn.__annotations__ is fn.__annotations__", "p.formats", "sorted(vars(fn))"),
    ("fn.__annotate__ = None", "fn.__annotations__", "fn.__annotate__ = p.annotate", "fn.__annotate__ = None",
     "fn.__annotate__", "fn.__annotations__", "p.formats"),
    ("fn.__annotate__ = p.annotate", "fn.__annotations__", "fn.__annotate__ = None", "fn.__annotations__",
     "p.formats"),
    ("fn.__annotate__ = 1", "fn.__annotate__ = 'text'", "fn.__annotate__", "del fn.__annotate__",
     "del fn.__annotate__", "fn.__annotate__", "fn.__annotations__", "sorted(vars(fn))"),
    ("fn.__annotate__ = p.annotate", "fn.__annotations__ = {'stored': 1}", "fn.__annotate__", "fn.__annotations__",
     "p.formats"),
    ("fn.__annotate__ = p.annotate", "fn.__annotations__ = None", "fn.__annotate__", "fn.__annotations__",
     "p.formats"),
    ("fn.__annotate__ = p.annotate", "del fn.__annotations__", "fn.__annotate__", "fn.__annotations__"),
    ("fn.__annotations__ = None", "fn.__annotate__ = p.annotate", "fn.__annotations__", "fn.__annotations__ = None",
     "fn.__annotations__"),
    ("fn.__annotate__ = p.non_dict", "fn.__annotations__", "fn.__annotations__", "p.formats", "fn.__annotate__"),
    ("fn.__annotate__ = p.raising", "fn.__annotations__", "fn.__annotate__ = p.annotate", "fn.__annotations__"),
    ("fn.__annotate__ = p.dict_subclass", "type(fn.__annotations__).__name__", "fn.__annotations__"),
    ("fn.__annotate__ = p.reassigning", "fn.__annotations__", "fn.__annotate__", "fn.__annotations__"),
    ("fn.__annotate__ = p.instance", "del type(p.instance).__call__", "fn.__annotations__", "fn.__annotate__"),
    ("fn.__annotate__ = p.annotate", "any(held is p.annotate for held in gc.get_referents(fn))",
     "fn.__annotations__ = {}", "any(held is p.annotate for held in gc.get_referents(fn))"),
    ("functools.wraps(p.wrapped)(fn) is fn", "'__annotate__' in vars(fn)", "fn.__annotations__",
     "fn.__annotate__ is getattr(p.wrapped, '__annotate__', None)"),
]


@pytest.mark.parametrize("steps", ANNOTATE_STEPS, ids="; ".join)
def test_annotate_and_annotations_behave_as_for_a_def(scratch, steps):
    def reference(char_specifier):
        pass

    reference.__annotations__ = dict(scratch.__annotations__)
    ours, theirs = ([observed(fn, AnnotateProbe(fn), step) for step in steps] for fn in (scratch, reference))
    assert list(zip(steps, ours)) == list(zip(steps, theirs))


def test_a_cycle_through_annotate_is_collected(mod, install_patch):
    def annotate(fn, format):
        return {}

    fn = type(install_patch()).write_gatt_char
    # A bound method has nothing to clear: only the function can break the cycle. The collector
    # clears weak references to a cycle even when it cannot free it, so what is looked for is the
    # method, which would still refer to `annotate`.
    fn.__annotate__ = types.MethodType(annotate, fn)
    mod.reset()
    del fn
    gc.collect()
    assert not [referrer for referrer in gc.get_referrers(annotate) if isinstance(referrer, types.MethodType)]


def test_pickle_and_copy_keep_identity(function):
    assert pickle.loads(pickle.dumps(function)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


class PicklableClient:
    """A client class that pickle can find by its qualified name, as bleak's own."""

    async def write_gatt_char(self, char_specifier, data, response=None):
        pass


def test_the_replacement_pickles_by_its_qualified_name_as_a_def(mod, fake_bleak, monkeypatch):
    monkeypatch.setattr(fake_bleak, "BleakClient", PicklableClient)
    orig_write = PicklableClient.write_gatt_char
    mod.apply()
    try:
        replacement = PicklableClient.write_gatt_char
        # After wraps the names differ: only the qualified one leads back to the replacement.
        assert (replacement.__name__, replacement.__qualname__) == (
            "write_gatt_char", "PicklableClient.write_gatt_char")
        reference = functools.wraps(orig_write)(lambda *args: None)
        for fn in (replacement, reference):
            PicklableClient.write_gatt_char = fn
            assert pickle.loads(pickle.dumps(fn)) is fn
            assert copy.deepcopy(fn) is fn
    finally:
        mod.reset()
    assert PicklableClient.write_gatt_char is orig_write


def test_weak_references(function):
    reference = weakref.ref(function)
    assert reference() is function


def test_reset_frees_the_replacement_and_runs_its_weak_reference_callbacks(mod, fake_bleak):
    mod.apply()
    called = []
    reference = weakref.ref(fake_bleak.BleakClient.write_gatt_char, called.append)
    mod.reset()
    assert called == [reference] and reference() is None



# While a function is freed, code that runs a collection: the function must be out of the collector's
# lists by then, or the collection frees it a second time.
COLLECTS_WHILE_FREED = PATCHED_BLEAK_SOURCE + """
import gc, weakref
class CollectsOnRelease:
    def __del__(self):
        gc.collect()
patched = BleakClient.write_gatt_char
{hook}
bleak_no_ack_patch.reset()
del patched
gc.collect()
print("freed")
"""


@pytest.mark.parametrize(
    "hook",
    ["reference = weakref.ref(patched, lambda ref: gc.collect())", "patched.attribute = CollectsOnRelease()",
     "patched.__defaults__ = (CollectsOnRelease(),)"],
    ids=["weak reference callback", "attribute's __del__", "default's __del__"],
)
def test_a_collection_while_the_replacement_is_freed_leaves_it_alone(hook):
    result = run_python(COLLECTS_WHILE_FREED.format(hook=hook), env={"PYTHONMALLOC": "debug"})
    assert result.stdout == "freed\n"


def test_collector_sees_what_a_function_holds(mod, scratch):
    marker = object()
    scratch.held = marker
    referents = gc.get_referents(scratch)
    assert scratch.__dict__ in referents
    assert vars(mod) in referents and scratch.__code__ in referents
    assert any(marker in referent.values() for referent in referents if isinstance(referent, dict))


AUDITED = PATCHED_BLEAK_SOURCE + textwrap.dedent("""
    def _char_uuid(char_specifier):
        pass

    async def patched_write(self, char_specifier, data, response=None):
        pass

    STEPS = [
        "fn.__defaults__ = ('ABC',)", "fn.__defaults__ = None", "del fn.__defaults__", "fn.__defaults__ = ['list']",
        "fn.__kwdefaults__ = {'x': 1}", "fn.__kwdefaults__ = None", "del fn.__kwdefaults__", "fn.__kwdefaults__ = ()",
        "fn.__code__", "coro.cr_code", "coro.cr_frame",
    ]
    watched, events = [], []
    sys.addaudithook(lambda event, args: events.append((event, args[1:]))
                     if args and any(args[0] is obj for obj in watched) else None)

    def audited(fn, coro):
        watched[:] = fn, coro
        seen = []
        for step in STEPS:
            del events[:]
            try:
                exec(step)
                seen.append((step, events[:]))
            except TypeError as exc:
                seen.append((step, events[:], str(exc)))
        watched.clear()
        coro.close()
        return seen

    print(audited(bleak_no_ack_patch._char_uuid, BleakClient().write_gatt_char("x", b"")))
    print(audited(_char_uuid, patched_write(None, "x", b"")))
""")


def test_audit_events_are_those_of_a_def_and_a_native_coroutine():
    ours, reference = map(ast.literal_eval, run_python(AUDITED).stdout.splitlines())
    assert ours == reference
    # Wrong types are refused before anything is audited.
    assert ("fn.__defaults__ = ['list']", [], "__defaults__ must be set to a tuple object") in ours
    assert ("del fn.__kwdefaults__", [("object.__delattr__", ("__kwdefaults__",))]) in ours
    assert ("coro.cr_frame", [("object.__getattr__", ("cr_frame",))]) in ours
