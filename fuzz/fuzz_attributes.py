"""Fuzz target: attribute assignment on the module's functions, then reads and calls, against plain defs.

The functions are `_char_uuid`, `apply`, `reset` (restored after each input) and a fresh replacement
from apply; the references are defs with the same names, parameters, defaults, annotations and
documentation, and reference.patched_write_for over the same unpatched method.
"""

import functools
import inspect
import sys
import types
from dataclasses import dataclass, field

import harness
from harness import COMMAND_UUID, Decoder, compare

import reference
from doubles import Recorder, make_client_class
import sensor.bleak_no_ack_patch as mod

ATTRIBUTES = ["__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__kwdefaults__",
              "__annotations__", "__dict__", "__wrapped__", "custom", "__code__", "__globals__", "__closure__",
              "__builtins__", "__type_params__"]
# Reads that differ by nature (another namespace, another code object): compared by type only.
BY_TYPE = {"__code__", "__globals__", "__closure__", "__builtins__"}


class Text(str):
    """A str subclass value."""


VALUES = {"'text'": lambda: "text", "Text('sub')": lambda: Text("sub"), "1": lambda: 1, "None": lambda: None,
          "()": tuple, "('ABC',)": lambda: ("ABC",), "('ABC', 'X', 'Y')": lambda: ("ABC", "X", "Y"),
          "{}": dict, "{'x': 1}": lambda: {"x": 1}, "[]": list, "{'return': 'str'}": lambda: {"return": "str"},
          "len": lambda: len}
# From 3.14 on functions have __annotate__, which reading __annotations__ calls. Added there only, so
# that the seeds decode as before on the versions that found them.
if sys.version_info >= (3, 14):
    ATTRIBUTES.append("__annotate__")
    VALUES.update({"lambda format: {'format': format}": lambda: lambda format: {"format": format},
                   "lambda format: []": lambda: lambda format: []})
OPS = ["set", "set", "set", "del", "read", "read", "call", "repr", "signature", "wraps onto it",
       "iscoroutinefunction", "vars"]


@dataclass(frozen=True)
class Op:
    name: str
    attribute: str = ""
    value: str = ""

    def source(self):
        return {
            "set": f"f.{self.attribute} = {self.value}",
            "del": f"del f.{self.attribute}",
            "read": f"f.{self.attribute}",
            "call": "call f with one argument fewer than it needs, then with all of them",
            "repr": "repr(f)",
            "signature": "str(inspect.signature(f))",
            "wraps onto it": "functools.wraps(a_documented_def)(f)",
            "iscoroutinefunction": "inspect.iscoroutinefunction(f), asyncio.iscoroutinefunction(f)",
            "vars": "vars(f)",
        }[self.name]


@dataclass
class Recipe:
    function: str
    ops: list = field(default_factory=list)

    def lines(self):
        which = "BleakClient.write_gatt_char after apply(set())" if self.function == "replacement" else self.function
        return [f"f = {which}"] + [op.source() for op in self.ops]


def decode(data):
    decoder = Decoder(data)
    recipe = Recipe(decoder.pick(["_char_uuid", "apply", "reset", "replacement", "replacement"]))
    for _ in range(decoder.number(1, 8)):
        name = decoder.pick(OPS)
        attribute = decoder.pick(ATTRIBUTES) if name in ("set", "del", "read") else ""
        value = decoder.pick(list(VALUES)) if name == "set" else ""
        recipe.ops.append(Op(name, attribute, value))
    return recipe


# --- the references --------------------------------------------------------------------------------


def fresh_def(name):
    """A def as the module's function is at import: same names, module, documentation and defaults."""
    template, ours = reference.SIGNATURES[name], getattr(mod, name)
    # apply's default is the module's DEFAULT_CMD_CHAR_UUIDS itself.
    defaults = (mod.DEFAULT_CMD_CHAR_UUIDS,) if name == "apply" else template.__defaults__
    fn = types.FunctionType(template.__code__, template.__globals__, name, defaults)
    fn.__qualname__, fn.__module__, fn.__doc__ = name, ours.__module__, ours.__doc__
    fn.__annotations__ = dict(template.__annotations__)
    return fn


def documented_def(char_specifier, data):
    """Documentation that wraps copies."""


documented_def.marker = "copied"

SAVED = ("__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__kwdefaults__", "__annotations__")


def saved_state(fn):
    return {name: getattr(fn, name) for name in SAVED}, dict(fn.__dict__)


def restore(fn, state):
    attributes, namespace = state
    for name, value in attributes.items():
        setattr(fn, name, value)
    fn.__dict__ = namespace


# The positional arguments of two calls of each function: one short of what it needs, and complete.
CALLS = {"_char_uuid": ((), ("ABC",)), "apply": ((), (None,)), "reset": ((), ()),
         "replacement": (("client", COMMAND_UUID), ("client", COMMAND_UUID, b"data"))}


def calls(fn, function, recorder):
    """What each call of CALLS gave and, for writes, what the unpatched method received."""
    results = []
    for args in CALLS[function]:
        if function == "replacement":
            results.append((reference.outcome(lambda: reference.drive(fn(*args))), list(recorder.calls)))
            recorder.calls.clear()
        else:
            results.append((reference.outcome(fn, *args), []))
    return results


def perform(fn, op, function, recorder):
    if op.name == "set":
        return reference.outcome(setattr, fn, op.attribute, VALUES[op.value]())
    if op.name == "del":
        return reference.outcome(delattr, fn, op.attribute)
    if op.name == "read":
        got = reference.outcome(getattr, fn, op.attribute)
        return (got[0], type(got[1]).__name__) if op.attribute in BY_TYPE and got[0] == "value" else got
    if op.name == "call":
        return calls(fn, function, recorder)
    if op.name == "repr":
        return reference.outcome(repr, fn)
    if op.name == "signature":
        return reference.outcome(lambda: str(inspect.signature(fn)))
    if op.name == "wraps onto it":
        return reference.outcome(lambda: functools.wraps(documented_def)(fn) is fn)
    if op.name == "iscoroutinefunction":
        return inspect.iscoroutinefunction(fn), reference.asyncio_iscoroutinefunction(fn)
    return reference.outcome(lambda: dict(vars(fn)))


def rule_for(fn, function, nargs):
    """The module's binding message for a call with `nargs` positional arguments, under fn's defaults."""
    name, params = {"_char_uuid": ("_char_uuid", ("char_specifier",)), "apply": ("apply", ("cmd_char_uuids",)),
                    "reset": ("reset", ()),
                    "replacement": ("patched_write", ("self", "char_specifier", "data", "response"))}[function]
    defaults = fn.__defaults__ if isinstance(fn.__defaults__, tuple) else ()
    return reference.binding_error(name, params, len(params) - min(len(defaults), len(params)), nargs, ())


def run(recipe):
    function = recipe.function
    our_recorder, their_recorder = Recorder(), Recorder()
    saved_bleak = sys.modules.get("bleak")
    if function == "replacement":
        client_class = make_client_class(our_recorder)
        harness.fake_bleak().BleakClient = client_class
        mod.reset()
        mod.apply(set())
        ours, theirs, state = client_class.write_gatt_char, reference.patched_write_for(set(), their_recorder), None
    else:
        ours, theirs = getattr(mod, function), fresh_def(function)
        state = saved_state(ours)
    # Without bleak, apply and reset return at once.
    sys.modules["bleak"] = None
    try:
        for op in recipe.ops:
            got, expected = perform(ours, op, function, our_recorder), perform(theirs, op, function, their_recorder)
            if op.name == "call":
                for args, (our_result, our_writes), (their_result, their_writes) in zip(CALLS[function], got, expected):
                    compare("call", our_result, their_result, rule=rule_for(ours, function, len(args)))
                    compare("writes", our_writes, their_writes)
            elif op.name == "repr":
                compare(op.name, got, expected)
            else:
                compare(f"{op.name} {op.attribute}".strip(), got, expected)
    finally:
        sys.modules["bleak"] = saved_bleak
        if state is not None:
            restore(ours, state)


if __name__ == "__main__":
    harness.main(decode, run)
