"""Fuzz target: call shapes of the module's four functions, against plain defs of the same signatures.

A call either binds on both sides, with the same value in each parameter, or fails on both with
TypeError; the module's message is then the one its own binding rules give (reference.binding_error).
"""

import sys
from dataclasses import dataclass

import _testcapi

import harness
from harness import Decoder, compare

import reference
from doubles import Recorder, make_client_class
import sensor.bleak_no_ack_patch as mod


class NamedLikeAParameter(str):
    """A keyword name that is a str subclass: equal text, no __eq__ of its own."""


class EqualsEverything(str):
    """A keyword name whose own __eq__ says it names every parameter."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


KEYWORDS = {
    "char_specifier": "char_specifier", "cmd_char_uuids": "cmd_char_uuids", "self": "self", "data": "data",
    "response": "response", "x": "x", "0": 0, "None": None, "b'data'": b"data",
    "NamedLikeAParameter('data')": NamedLikeAParameter("data"),
    "NamedLikeAParameter('response')": NamedLikeAParameter("response"),
    "EqualsEverything('nothing')": EqualsEverything("nothing"),
}
HOW = ["vectorcall", "f(*args, **kwargs)", "through an instance", "holder.f(...) in source"]


FUNCTIONS = {"_char_uuid": ("_char_uuid", 1), "apply": ("apply", 0), "reset": ("reset", 0),
             "write_gatt_char": ("patched_write", 3)}


@dataclass
class Recipe:
    function: str
    how: str
    nargs: int
    keywords: list

    def lines(self):
        positional = [f"value{i}" for i in range(self.nargs)]
        keywords = [f"{keyword}=value{self.nargs + i}" for i, keyword in enumerate(self.keywords)]
        target = {"write_gatt_char": "BleakClient.write_gatt_char"}.get(self.function, self.function)
        if self.how in ("through an instance", "holder.f(...) in source"):
            target = f"holder.{self.function}"
        return [f"# {self.how}", f"{target}({', '.join(repr(p) for p in positional + keywords)})"]


def decode(data):
    decoder = Decoder(data)
    recipe = Recipe(decoder.pick(list(FUNCTIONS)), decoder.pick(HOW), decoder.number(0, 6), [])
    for _ in range(decoder.number(0, 4)):
        recipe.keywords.append(decoder.pick(list(KEYWORDS)))
    return recipe


class Holder:
    """What a method call binds as its first argument; _char_uuid reads it as "holder"."""

    uuid = "holder"


_SOURCE_CALLS = {}


def source_call(name, nargs, kwnames):
    """`holder.name(v[0], ..., keyword=v[n], ...)` compiled as written: the interpreter's method call."""
    key = (name, nargs, tuple(kwnames))
    if key not in _SOURCE_CALLS:
        arguments = [f"v[{i}]" for i in range(nargs)] + [f"{k}=v[{nargs + i}]" for i, k in enumerate(kwnames)]
        _SOURCE_CALLS[key] = eval(f"lambda holder, v: holder.{name}({', '.join(arguments)})")  # noqa: S307
    return _SOURCE_CALLS[key]


def call(fn, how, values, kwnames):
    """Calls `fn` as `how` says; keyword names that cannot be spelt in a dict or in source go by vectorcall."""
    nargs = len(values) - len(kwnames)
    spelt = len(set(map(repr, kwnames))) == len(kwnames) and all(type(k) is str for k in kwnames)
    if how == "holder.f(...) in source":
        name, holder = fn
        if spelt:
            return source_call(name, nargs, kwnames)(holder, values)
        fn = getattr(holder, name)
    if how == "vectorcall" or not spelt:
        return _testcapi.pyobject_vectorcall(fn, tuple(values), tuple(kwnames) or None)
    return fn(*values[:nargs], **dict(zip(kwnames, values[nargs:])))


def bound_values(result, recorder, holder):
    """What the replacement bound, as the reference def's tuple shows it."""
    try:
        result.send(None)
    except StopIteration:
        pass
    ((args, kwargs),) = recorder.calls
    return tuple("holder" if arg is holder else arg for arg in (*args, kwargs["response"]))


def run(recipe):
    name, how = recipe.function, recipe.how
    reference_name, nrequired = FUNCTIONS[name]
    reference_fn = reference.SIGNATURES[reference_name]
    params = reference_fn.__code__.co_varnames[: reference_fn.__code__.co_argcount]
    kwnames = [KEYWORDS[keyword] for keyword in recipe.keywords]
    values = [f"VALUE{i}" for i in range(recipe.nargs + len(kwnames))]

    recorder = Recorder()
    saved_bleak = sys.modules.get("bleak")
    client_class = make_client_class(recorder)
    harness.fake_bleak().BleakClient = client_class
    mod.reset()
    mod.apply(set())
    functions = {"_char_uuid": mod._char_uuid, "apply": mod.apply, "reset": mod.reset,
                 "write_gatt_char": client_class.write_gatt_char}
    ours = functions[name]
    holder, their_holder = Holder(), Holder()
    given = recipe.nargs
    if how in ("through an instance", "holder.f(...) in source"):
        holder = type("Holder", (Holder,), {name: ours})()
        their_holder = type("Holder", (Holder,), {name: reference_fn})()
        if how == "through an instance":
            ours, theirs = getattr(holder, name), getattr(their_holder, name)
        else:
            ours, theirs = (name, holder), (name, their_holder)
        given += 1
    else:
        theirs = reference_fn
    # Without bleak, apply and reset return at once once their arguments are bound.
    sys.modules["bleak"] = None
    try:
        got = reference.outcome(call, ours, how, values, kwnames)
    finally:
        sys.modules["bleak"] = saved_bleak
    expected = reference.outcome(call, theirs, how, values, kwnames)
    if name == "write_gatt_char" and got[0] == "value" and expected[0] == "value":
        got = ("value", bound_values(got[1], recorder, holder))
        expected = ("value", tuple("holder" if value is their_holder else value for value in expected[1]))
    rule = reference.binding_error(reference_name, params, nrequired, given, kwnames)
    keyword_subclass_eq = any(type(k) is EqualsEverything for k in kwnames)
    compare("call", got, expected, rule=rule, keyword_subclass_eq=keyword_subclass_eq)


if __name__ == "__main__":
    harness.main(decode, run)
