"""Fuzz target: sequences of coroutine operations on one write, against an `async def` wrapper.

The module's replacement (installed by apply) and the reference (reference.patched_write_for) wrap
the same kind of unpatched method; the recipe then sends, throws (in every form, invalid ones
included), closes, drives the coroutine through __await__, a driver coroutine and PyIter_Send,
re-enters it from the awaited object, deletes it and collects garbage. After every operation both
sides must agree on the outcome, the state, what the unpatched side saw, and the warnings.
"""

import collections.abc
import ctypes
import gc
import inspect
import sys
import types
import warnings
from dataclasses import dataclass, field

import harness
from harness import COMMAND_UUID, OTHER_UUID, Decoder, compare

import reference
from doubles import make_client_class
import sensor.bleak_no_ack_patch as mod


def _traceback():
    try:
        raise LookupError("for a traceback")
    except LookupError as exc:
        return exc.__traceback__


TB = _traceback()

# throw() argument lists, as source: each is built afresh for each side.
THROW_FORMS = [
    "ValueError('v')", "ValueError", "ValueError, None", "ValueError, 'arg'", "ValueError, ValueError('v')",
    "ValueError, None, None", "ValueError, ValueError('v'), TB", "ValueError, 'arg', TB", "ValueError('v'), None, TB",
    "KeyError, ValueError('v')", "ValueError, ('a', 'b')", "ValueError('v'), 1", "ValueError, 'arg', 42",
    "42", "", "ValueError, 1, None, 4", "StopIteration('thrown')", "StopIteration, 5", "GeneratorExit()",
    "GeneratorExit", "KeyError('k')", "KeyboardInterrupt()",
]
_BUILD_THROW = {form: eval(f"lambda: ({form}{',' if form else ''})", {"TB": TB}) for form in THROW_FORMS}  # noqa: S307
THROW_NARGS = {form: len(build()) for form, build in _BUILD_THROW.items()}


def describe(value):
    """Short readable text of an argument, the same for both sides."""
    if isinstance(value, BaseException):
        return f"{type(value).__name__}({', '.join(map(repr, value.args))})"
    if isinstance(value, type):
        return value.__name__
    if isinstance(value, types.TracebackType):
        return "tb"
    return repr(value)


# --- the unpatched method and what it returns ---------------------------------------------------


@dataclass(frozen=True)
class Script:
    """What the awaited iterator does: yields, then ends; its optional methods; a re-entry."""

    yields: int
    end: str  # source of the value returned, or of the exception raised
    methods: tuple
    on_throw: str
    on_close: str
    reenter_at: int  # 0: never; otherwise at the n-th step
    reenter: str

    def source(self):
        text = f"Scripted(yields={self.yields}, end={self.end}, methods={list(self.methods)}"
        if "throw" in self.methods:
            text += f", on_throw={self.on_throw!r}"
        if "close" in self.methods:
            text += f", on_close={self.on_close!r}"
        if self.reenter_at:
            text += f", at_step_{self.reenter_at}={self.reenter!r}"
        return text + ")"


ENDS = ["'done'", "None", "(1, 2)", "ValueError('end')", "KeyboardInterrupt()", "StopIteration('x')"]
_BUILD_END = {end: eval(f"lambda: {end}") for end in ENDS}  # noqa: S307
REENTRIES = ["coro.send(None)", "coro.throw(KeyError('k'))", "coro.close()", "next(coro.__await__())",
             "a nested write"]


class ScriptedIterator:
    """The iterator an awaitable's __await__ returns; its log entries are the unpatched side's view."""

    def __init__(self, script, world):
        self.script, self.world = script, world
        self.left, self.steps = script.yields, 0
        for method in script.methods:
            setattr(self, method, getattr(self, "_" + method))

    def __iter__(self):
        return self

    def __next__(self):
        self.world.log.append("next")
        return self._step()

    def _send(self, value):
        self.world.log.append(f"send {describe(value)}")
        return self._step()

    def _step(self):
        self.steps += 1
        if self.steps == self.script.reenter_at:
            self.world.reenter(self.script.reenter)
        if self.left == 0:
            end = _BUILD_END[self.script.end]()
            if isinstance(end, BaseException):
                raise end
            raise StopIteration(end)
        self.left -= 1
        return f"yield {self.left}"

    def _throw(self, *args):
        self.world.log.append(f"throw {', '.join(map(describe, args))}")
        if self.script.on_throw == "answer":
            return "answered"
        if self.script.on_throw == "return":
            raise StopIteration("returned from throw")
        if self.script.on_throw == "fail":
            raise OSError("throw failed")
        raise args[0] if args else TypeError("throw() without arguments")

    def _close(self):
        self.world.log.append("close")
        if self.script.on_close == "fail":
            raise OSError("close failed")
        if self.script.on_close == "stop":
            raise StopIteration("closed")


class Awaitable:
    def __init__(self, script, world):
        self.script, self.world = script, world

    def __await__(self):
        return ScriptedIterator(self.script, self.world)


class VeryLongNamedResultOfTheUnpatchedMethodThatIsNotAwaitableAtAllAndWhoseNameRunsPastOneHundredCharacters:
    pass


@dataclass(frozen=True)
class Orig:
    """The unpatched method: `kind` says what it does, `script` drives what it awaits."""

    kind: str
    script: Script = None
    depth: int = 1  # how many times the patch is applied over it

    def source(self):
        sources = {
            "awaitable": "orig_write returns an object whose __await__ returns Scripted",
            "async def": "async def orig_write: return await Scripted",
            "async def, catches and awaits again": "async def orig_write: try: return await Scripted "
                                                   "except Exception: return await Scripted (afresh)",
            "async def, catches and returns": "async def orig_write: try: return await Scripted "
                                              "except Exception: return 'recovered'",
            "generator-based": "orig_write returns a types.coroutine generator: return (yield from Scripted)",
            "awaited elsewhere": "orig_write returns a coroutine already being awaited by another coroutine",
        }
        text = sources.get(self.kind, f"orig_write {self.kind}")
        if self.script is not None:
            text += f"; Scripted = {self.script.source()}"
        if self.depth > 1:
            text += f"; patch applied {self.depth} times over it"
        return text


SIMPLE_KINDS = ["returns 42", "returns an object with a long type name", "returns types.SimpleNamespace()",
                "returns an object whose __await__ raises", "returns an object whose __await__ returns 42",
                "returns an object whose __await__ returns a coroutine", "raises OSError", "raises StopIteration",
                "raises KeyboardInterrupt"]
SCRIPTED_KINDS = ["awaitable", "async def", "async def, catches and awaits again", "async def, catches and returns",
                  "generator-based", "awaited elsewhere"]


def simple_result(kind):
    if kind == "returns 42":
        return 42
    if kind == "returns an object with a long type name":
        return VeryLongNamedResultOfTheUnpatchedMethodThatIsNotAwaitableAtAllAndWhoseNameRunsPastOneHundredCharacters()
    if kind == "returns types.SimpleNamespace()":
        return types.SimpleNamespace()
    if kind == "raises OSError":
        raise OSError("unpatched call")
    if kind == "raises StopIteration":
        raise StopIteration("unpatched call")
    if kind == "raises KeyboardInterrupt":
        raise KeyboardInterrupt("unpatched call")

    def await_raises(self):
        raise OSError("__await__")

    async def native():
        return "native"

    await_of = {
        "returns an object whose __await__ raises": await_raises,
        "returns an object whose __await__ returns 42": lambda self: 42,
        "returns an object whose __await__ returns a coroutine": lambda self: native(),
    }[kind]
    return type("BadAwaitable", (), {"__await__": await_of})()


def make_orig_write(orig, world):
    """The unpatched method for one side: it logs its call, then does what `orig` says."""
    script = orig.script

    def called(char_specifier, response):
        world.log.append(f"orig_write({char_specifier!r}, response={response!r})")

    if orig.kind in SIMPLE_KINDS:
        def orig_write(self, char_specifier, data, response=None):
            called(char_specifier, response)
            return simple_result(orig.kind)
    elif orig.kind == "awaitable":
        def orig_write(self, char_specifier, data, response=None):
            called(char_specifier, response)
            return Awaitable(script, world)
    elif orig.kind == "generator-based":
        def orig_write(self, char_specifier, data, response=None):
            called(char_specifier, response)

            @types.coroutine
            def generator_based():
                return (yield from ScriptedIterator(script, world))

            return generator_based()
    elif orig.kind == "awaited elsewhere":
        def orig_write(self, char_specifier, data, response=None):
            called(char_specifier, response)

            async def shared():
                return await Awaitable(script, world)

            async def other(awaited):
                return await awaited

            coro = shared()
            world.others.append(other(coro))
            world.log.append(f"other awaiter: {reference.outcome(world.others[-1].send, None)!r}")
            return coro
    else:
        async def orig_write(self, char_specifier, data, response=None):
            called(char_specifier, response)
            if orig.kind == "async def":
                return await Awaitable(script, world)
            try:
                return await Awaitable(script, world)
            except Exception as exc:  # noqa: BLE001 - logged, and the script decides
                world.log.append(f"orig_write caught {type(exc).__name__}")
                if orig.kind == "async def, catches and returns":
                    return "recovered"
                return await Awaitable(script, world)
    return orig_write


# --- the operations -------------------------------------------------------------------------


@dataclass(frozen=True)
class Op:
    name: str
    form: str = ""  # the throw() arguments

    def source(self):
        return OP_SOURCES[self.name].format(form=self.form)


OP_SOURCES = {
    "send None": "coro.send(None)",
    "send value": "coro.send('v')",
    "__await__ next": "next(coro.__await__())",
    "iterator send": "it = coro.__await__() (once); it.send('v')",
    "iterator next": "it = coro.__await__() (once); next(it)",
    "iterator throw": "it = coro.__await__() (once); it.throw(KeyError('k'))",
    "iterator close": "it = coro.__await__() (once); it.close()",
    "throw": "coro.throw({form})",
    "close": "coro.close()",
    "PyIter_Send None": "PyIter_Send(coro, None, &result)",
    "PyIter_Send value": "PyIter_Send(coro, 'v', &result)",
    "driver send": "driver = (async def: return await coro)() (once); driver.send(None)",
    "driver throw": "driver = (async def: return await coro)() (once); driver.throw(KeyError('k'))",
    "driver close": "driver = (async def: return await coro)() (once); driver.close()",
    "await from a second driver": "(async def: return await coro)().send(None)",
    "probe": "read coro's names, state, cr_* attributes and repr",
    "del": "del coro, it, driver",
    "gc": "gc.collect()",
}
OP_NAMES = list(OP_SOURCES)

_send = ctypes.pythonapi.PyIter_Send
_send.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_void_p)]
_send.restype = ctypes.c_int


def iter_send(coro, value):
    """PyIter_Send as asyncio's C Task calls it: (status, result), or the exception it set."""
    result = ctypes.c_void_p()
    status = _send(coro, value, ctypes.byref(result))
    obj = ctypes.cast(result, ctypes.py_object).value if result.value else None
    if result.value:
        ctypes.pythonapi.Py_DecRef(ctypes.c_void_p(result.value))
    return {1: "next", 0: "return"}.get(status, status), obj


async def drive(awaitable):
    return await awaitable


@dataclass
class Recipe:
    targets: str
    specifier: str
    response: object
    orig: Orig
    origin_depth: int = 0
    ops: list = field(default_factory=list)

    def lines(self):
        lines = [f"targets = {self.targets}", self.orig.source(),
                 f"sys.set_coroutine_origin_tracking_depth({self.origin_depth})",
                 f"coro = client.write_gatt_char({self.specifier!r}, b'data', {self.response!r})"]
        deleted = False
        for op in self.ops:
            lines.append(op.source() + ("  # nothing left to do it on" if deleted and op.name != "gc" else ""))
            deleted = deleted or op.name == "del"
        return lines + ["coro.close()  # at the end, on both sides"]


TARGETS = {"DEFAULT_CMD_CHAR_UUIDS": lambda: mod.DEFAULT_CMD_CHAR_UUIDS, "None": lambda: None,
           "set()": set, "{OTHER_UUID}": lambda: {OTHER_UUID}}


def decode_script(decoder):
    mask = decoder.byte()
    methods = tuple(method for method, bit in zip(("send", "throw", "close"), (1, 2, 4)) if mask & bit)
    return Script(
        yields=decoder.number(0, 3), end=decoder.pick(ENDS), methods=methods,
        on_throw=decoder.pick(["reraise", "answer", "return", "fail"]),
        on_close=decoder.pick(["ok", "fail", "stop"]),
        reenter_at=decoder.pick([0, 0, 1, 2]), reenter=decoder.pick(REENTRIES))


def decode(data):
    decoder = Decoder(data)
    recipe = Recipe(targets=decoder.pick(list(TARGETS)), specifier=decoder.pick([COMMAND_UUID, OTHER_UUID]),
                    response=decoder.pick([True, None]), orig=None)
    kind = decoder.pick(SCRIPTED_KINDS * 2 + SIMPLE_KINDS)
    script = decode_script(decoder) if kind in SCRIPTED_KINDS else None
    # Mostly one installation; a few wrap the replacement in itself, rarely deeper than the
    # reference's recursion limit (the module must then fail as the interpreter does).
    depth = decoder.pick([1] * 61 + [2, 3, 1500])
    recipe.orig = Orig(kind, script, depth)
    recipe.origin_depth = decoder.pick([0, 0, 0, 2])
    for _ in range(decoder.number(1, 10)):
        name = decoder.pick(OP_NAMES)
        recipe.ops.append(Op(name, decoder.pick(THROW_FORMS) if name == "throw" else ""))
    return recipe


# --- one side ---------------------------------------------------------------------------------


class World:
    """One side's objects: the client, its coroutine and what drives it, and the log of the unpatched side."""

    def __init__(self, recipe, is_reference):
        self.is_reference = is_reference
        self.log, self.others, self.caught = [], [], []
        self.coro = self.iterator = self.driver = None
        targets = TARGETS[recipe.targets]()
        orig_write = make_orig_write(recipe.orig, self)
        if is_reference:
            write = orig_write
            for _ in range(recipe.orig.depth):
                write = reference.patched_write_for(targets, write)
            self.client_class = make_client_class(write)
        else:
            self.client_class = make_client_class(orig_write)
            harness.fake_bleak().BleakClient = self.client_class
            mod.reset()
            for _ in range(recipe.orig.depth):
                self.client_class._no_ack_patched = False
                mod.apply(targets)
        self.client = self.client_class()
        self.specifier, self.response = recipe.specifier, recipe.response
        self.nesting = 0

    def start(self):
        self.coro = self.client.write_gatt_char(self.specifier, b"data", self.response)

    def reenter(self, action):
        """From inside the awaited iterator: an operation on the coroutine that is running it."""
        if action == "a nested write":
            if self.nesting >= 3:
                return
            self.nesting += 1
            nested = self.client.write_gatt_char(self.specifier, b"nested", None)
            got = reference.outcome(lambda: [nested.send(None) for _ in range(8)])
            reference.outcome(nested.close)
            self.nesting -= 1
        elif self.coro is None:  # deleted, and being finalised
            got = ("no coroutine",)
        elif self.is_reference and action in ("coro.throw(KeyError('k'))", "coro.close()") \
                and inspect.getcoroutinestate(self.coro) != inspect.CORO_CLOSED:
            # CPython 3.12 crashes in its own throw()/close() when they come from inside the awaited
            # iterator; the module's documented answer, as for any resumption from inside, stands in.
            # A finished coroutine (its awaited object finalised after it) is asked for real.
            got = ("raise", "ValueError", "coroutine already executing")
        else:
            coro = self.coro
            got = reference.outcome({
                "coro.send(None)": lambda: coro.send(None),
                "coro.throw(KeyError('k'))": lambda: coro.throw(KeyError("k")),
                "coro.close()": lambda: coro.close(),
                "next(coro.__await__())": lambda: next(coro.__await__()),
            }[action])
        self.log.append(f"re-entered {action}: {harness.comparable(got)!r}")

    def states(self):
        return [None if obj is None else inspect.getcoroutinestate(obj) for obj in (self.coro, self.driver)]

    def perform(self, op):
        """Runs `op`; returns its outcome, or None when it does not apply (no coroutine left)."""
        name = op.name
        if name == "gc":
            gc.collect()
            return ("value", None)
        if self.coro is None:
            return None
        coro = self.coro
        if name.startswith("iterator") and self.iterator is None:
            self.iterator = coro.__await__()
        if name.startswith("driver") and self.driver is None:
            self.driver = drive(coro)
        it, driver = self.iterator, self.driver
        actions = {
            "send None": lambda: coro.send(None),
            "send value": lambda: coro.send("v"),
            "__await__ next": lambda: next(coro.__await__()),
            "iterator send": lambda: it.send("v"),
            "iterator next": lambda: next(it),
            "iterator throw": lambda: it.throw(KeyError("k")),
            "iterator close": lambda: it.close(),
            "throw": lambda: coro.throw(*_BUILD_THROW[op.form]()),
            "close": lambda: coro.close(),
            "PyIter_Send None": lambda: iter_send(coro, None),
            "PyIter_Send value": lambda: iter_send(coro, "v"),
            "driver send": lambda: driver.send(None),
            "driver throw": lambda: driver.throw(KeyError("k")),
            "driver close": lambda: driver.close(),
            "await from a second driver": lambda: self.await_again(coro),
        }
        if name == "del":
            self.coro = self.iterator = self.driver = None
            del coro, it, driver, actions
            return ("value", None)
        return reference.outcome(actions[name])

    def await_again(self, coro):
        second = drive(coro)
        self.others.append(second)
        return second.send(None)

    def probe(self):
        coro = self.coro
        frame = coro.cr_frame
        return {
            "coroutine names": (coro.__name__, coro.__qualname__),
            "inspect.iscoroutine": inspect.iscoroutine(coro),
            "cr_frame.f_locals": None if frame is None else frame.f_locals,
            "cr_frame is None": frame is None,
            "cr_await": coro.cr_await,
            "cr_running, cr_suspended": (coro.cr_running, coro.cr_suspended),
            "cr_origin": coro.cr_origin,
            "cr_code is the function's __code__": coro.cr_code is self.client_class.write_gatt_char.__code__,
            "repr": repr(coro).replace(coro.__qualname__, "QUALNAME"),
            "isinstance Coroutine": isinstance(coro, collections.abc.Coroutine),
        }

    def cleanup(self):
        for obj in (self.driver, self.coro, *self.others):
            if obj is not None:
                reference.outcome(obj.close)
        self.coro = self.iterator = self.driver = None
        self.others.clear()


class Observer:
    """Collects the warnings and unraisable exceptions of one operation on one side."""

    def __enter__(self):
        self.seen = []
        self.catcher = warnings.catch_warnings(record=True)
        self.records = self.catcher.__enter__()
        warnings.simplefilter("always")
        self.hook, sys.unraisablehook = sys.unraisablehook, self.unraisable
        return self

    def unraisable(self, info):
        self.seen.append(("unraisable", type(info.exc_value).__name__, str(info.exc_value)))

    def __exit__(self, *exc_info):
        sys.unraisablehook = self.hook
        self.catcher.__exit__(*exc_info)
        self.seen[:0] = [(w.category.__name__, str(w.message)) for w in self.records]


def observe(world, action):
    start = len(world.log)
    with Observer() as observer:
        got = action()
    return got, world.log[start:], observer.seen


def run(recipe):
    ours, theirs = World(recipe, False), World(recipe, True)
    try:
        compare_worlds(recipe, ours, theirs)
    finally:
        # What this recipe left in reference cycles (a deleted coroutine, say) is finalised now,
        # not by a collection during a later recipe, whose warnings it would then seem to raise.
        with Observer():
            ours.cleanup()
            theirs.cleanup()
            del ours, theirs
            gc.collect()


def compare_worlds(recipe, ours, theirs):
    previous_depth = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(recipe.origin_depth)
    try:
        for world in (ours, theirs):  # one line, so that both origins name the same frames
            world.start()
    finally:
        sys.set_coroutine_origin_tracking_depth(previous_depth)
    qualname = theirs.coro.__qualname__
    shared = recipe.orig.kind == "awaited elsewhere"
    for op in [*recipe.ops, Op("close")]:
        if op.name == "probe":
            if ours.coro is not None:
                our_probe, their_probe = ours.probe(), theirs.probe()
                for key in our_probe:
                    compare(key, our_probe[key], their_probe[key])
            continue
        name = op.name
        if name == "throw":
            name = f"throw {op.form.split(',')[0].split('(')[0] or 'nothing'}"
        first_send_value = op.name in ("send value", "iterator send", "PyIter_Send value") and \
            theirs.coro is not None and inspect.getcoroutinestate(theirs.coro) == inspect.CORO_CREATED
        detail = {"operation": op.name, "throw_nargs": THROW_NARGS.get(op.form, 1), "qualname": qualname,
                  "orig_returns_awaited_coroutine": shared, "first_send_value": first_send_value}
        got, our_log, our_warnings = observe(ours, lambda: ours.perform(op))
        expected, their_log, their_warnings = observe(theirs, lambda: theirs.perform(op))
        differences = [compare(name, got, expected, **detail), compare("log", our_log, their_log, **detail),
                       compare("warnings", our_warnings, their_warnings, **detail),
                       compare("states", ours.states(), theirs.states(), **detail)]
        if theirs.coro is not None and any(difference is not None and difference.ends_ours
                                           for difference in differences):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                theirs.coro.close()
            compare("states after closing the reference", ours.states(), theirs.states(), **detail)

if __name__ == "__main__":
    harness.main(decode, run)
