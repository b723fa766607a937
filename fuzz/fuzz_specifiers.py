"""Fuzz target: characteristic specifiers from a small recursive grammar, against the Python algorithm.

Each specifier goes through `_char_uuid` and through a write with a target collection, on the
module and on the reference (reference.char_uuid and patched_write_for). The outcome, the value the
unpatched method received as `response`, and every hook the specifier's objects ran must agree.
"""

import builtins
import uuid
from dataclasses import dataclass

import harness
from harness import COMMAND_UUID, OTHER_UUID, Decoder, compare

import reference
from doubles import LoggedStr, LowerRaises, RaisingUuid, Untruthy, make_client_class
import sensor.bleak_no_ack_patch as mod

TEXTS = [COMMAND_UUID, COMMAND_UUID.upper(), OTHER_UUID, "", "Not A UUID", "2A00",
         "F000FFE1-0451-4000-B000-00000000000\u0130", "STRASSE \u00df", "0000FFE1-0000-1000-8000-00805F9B34FB"]
EXCEPTIONS = ["ValueError", "AttributeError", "KeyError", "StopIteration", "KeyboardInterrupt"]
# Made-up text: one plain character repeated, as lower-case as a UUID, then a few characters put in
# at chosen places: the ASCII letters' edges and their neighbours, and letters whose lower case is
# longer or not ASCII. Lengths run past a few 8-byte words.
PLAIN = "az09-"
PLACED = "AZ@[`{\u0130\u00df\u00c9"


@dataclass(frozen=True)
class Node:
    """One specifier (or uuid value) of the grammar; `parts` are its text, exception name or children."""

    kind: str
    parts: tuple = ()

    def source(self):
        args = ", ".join(part.source() if isinstance(part, Node) else repr(part) for part in self.parts)
        return f"{self.kind}({args})"


def decode_node(decoder, depth):
    leaves = ["Str", "Text", "StrSub", "Int", "NoneValue", "UUID", "Bytes"]
    branches = ["WithUuid", "StrObj", "RaisingUuid", "GetattrUuid", "ClaimsStr"]
    kind = decoder.pick(leaves + branches if depth < 3 else leaves)
    if kind == "Str":
        return Node(kind, (decoder.pick(TEXTS),))
    if kind == "Text":
        text = [decoder.pick(PLAIN)] * decoder.number(0, 27)
        for _ in range(decoder.number(0, 3)):
            position, char = decoder.byte(), decoder.pick(PLACED)
            if text:
                text[position % len(text)] = char
        return Node("Str", ("".join(text),))
    if kind == "StrSub":
        return Node(kind, (decoder.pick(TEXTS), decoder.pick(["inherited", "own", "raises", "returns 42"])))
    if kind in ("RaisingUuid",):
        return Node(kind, (decoder.pick(EXCEPTIONS),))
    if kind in ("WithUuid", "StrObj", "GetattrUuid", "ClaimsStr"):
        return Node(kind, (decode_node(decoder, depth + 1),))
    return Node(kind)


class Builder:
    """Builds one side's objects from a node; the objects' hooks log to this side's log."""

    def __init__(self, log):
        self.log = log

    def build(self, node):
        log = self.log
        kind, parts = node.kind, node.parts
        if kind == "Str":
            return parts[0]
        if kind == "StrSub":
            text, lower = parts
            return STR_SUBCLASSES[lower](text, log)
        if kind == "Int":
            return 0x2A
        if kind == "NoneValue":
            return None
        if kind == "UUID":
            return uuid.UUID(COMMAND_UUID)
        if kind == "Bytes":
            return COMMAND_UUID.encode()
        if kind == "RaisingUuid":
            return RaisingUuid(getattr(builtins, parts[0]), log)
        inner = self.build(parts[0])
        if kind == "WithUuid":
            return WithUuid(inner, log)
        if kind == "StrObj":
            return StrObj(inner, log)
        if kind == "GetattrUuid":
            return GetattrUuid(inner, log)
        return ClaimsStr(inner, log)


class OwnLower(LoggedStr):
    def lower(self):
        self.log.append("own lower")
        return "own lower"


class LowerReturns42(LoggedStr):
    def lower(self):
        self.log.append("lower returns 42")
        return 42


STR_SUBCLASSES = {"inherited": LoggedStr, "own": OwnLower, "raises": LowerRaises, "returns 42": LowerReturns42}


class WithUuid:
    def __init__(self, value, log):
        self._value, self._log = value, log

    @property
    def uuid(self):
        self._log.append("uuid read")
        return self._value


class GetattrUuid:
    def __init__(self, value, log):
        self._value, self._log = value, log

    def __getattr__(self, name):
        self._log.append(f"__getattr__ {name}")
        if name == "uuid":
            return self._value
        raise AttributeError(name)


class StrObj:
    """A uuid value whose __str__ returns what it holds (which need not be a str)."""

    def __init__(self, value, log):
        self._value, self._log = value, log

    def __str__(self):
        self._log.append("__str__")
        return self._value


class ClaimsStr:
    """An object whose __class__ claims str, as Mock(spec=str) does; it also has a uuid."""

    def __init__(self, value, log):
        self._value, self._log = value, log

    @property
    def __class__(self):
        return str

    def lower(self):
        self._log.append("ClaimsStr.lower")
        return "claims str"

    @property
    def uuid(self):
        self._log.append("uuid read")
        return self._value


# --- target collections -------------------------------------------------------------------------


class Contains:
    def __init__(self, answer, log):
        self.answer, self.log = answer, log

    def __contains__(self, item):
        self.log.append(f"__contains__ {item!r}")
        if self.answer == "raises":
            raise KeyError("contains")
        if self.answer == "untruthy":
            return Untruthy()
        return self.answer == "yes"


TARGETS = {
    "{COMMAND_UUID}": lambda log: {COMMAND_UUID},
    "{the specifier's text, lowered}": lambda log, text="": {text.lower()},
    "frozenset({COMMAND_UUID, 'own lower'})": lambda log: frozenset({COMMAND_UUID, "own lower"}),
    "[COMMAND_UUID, '']": lambda log: [COMMAND_UUID, ""],
    "{'not a uuid': 1, '2a00': 2}": lambda log: {"not a uuid": 1, "2a00": 2},
    "'f000ffe1-0451-4000-b000-000000000000 2a00'": lambda log: COMMAND_UUID + " 2a00",
    "set()": lambda log: set(),
    "None": lambda log: None,
    "42": lambda log: 42,
    "Contains(yes)": lambda log: Contains("yes", log),
    "Contains(no)": lambda log: Contains("no", log),
    "Contains(raises)": lambda log: Contains("raises", log),
    "Contains(untruthy)": lambda log: Contains("untruthy", log),
}
# What the module namespace's _char_uuid is during a write: its own, or rebound by a caller.
NORMALISERS = ["module's own", "rebound to a Python function", "deleted"]


@dataclass
class Recipe:
    specifier: Node
    targets: str
    normaliser: str

    def lines(self):
        return [f"specifier = {self.specifier.source()}",
                "_char_uuid(specifier)",
                f"targets = {self.targets}; _char_uuid in the module namespace: {self.normaliser}",
                "apply(targets); drive(client.write_gatt_char(specifier, b'data', True))"]


def decode(data):
    decoder = Decoder(data)
    return Recipe(decode_node(decoder, 0), decoder.pick(list(TARGETS)), decoder.pick(NORMALISERS))


def targets_for(recipe, log):
    make = TARGETS[recipe.targets]
    if recipe.targets == "{the specifier's text, lowered}":
        node = recipe.specifier
        return make(log, node.parts[0] if node.kind in ("Str", "StrSub") else "")
    return make(log)


def claims_str(specifier):
    return isinstance(specifier, str) and not issubclass(type(specifier), str)


def python_normaliser(char_specifier):
    return f"rebound:{type(char_specifier).__name__}"


def run(recipe):
    our_log, their_log = [], []
    ours, theirs = Builder(our_log).build(recipe.specifier), Builder(their_log).build(recipe.specifier)
    detail = {"class_claims_str": claims_str(ours)}
    compare("char_uuid", reference.outcome(mod._char_uuid, ours), reference.outcome(reference.char_uuid, theirs),
            **detail)
    compare("log", our_log, their_log, **detail)

    # Through a write: what the unpatched method receives tells the decision.
    del our_log[:], their_log[:]

    def unpatched(log):
        async def orig_write(self, char_specifier, data, response=None):
            log.append(f"orig_write(response={response!r})")
            return "written"

        return orig_write

    namespace = vars(mod)
    saved = dict(namespace)
    normalise = reference.char_uuid
    if recipe.normaliser == "rebound to a Python function":
        namespace["_char_uuid"] = normalise = python_normaliser
    elif recipe.normaliser == "deleted":
        del namespace["_char_uuid"]

        def normalise(char_specifier):
            raise NameError("name '_char_uuid' is not defined")
    try:
        client_class = make_client_class(unpatched(our_log))
        harness.fake_bleak().BleakClient = client_class
        mod.reset()
        mod.apply(targets_for(recipe, our_log))
        got = reference.outcome(reference.drive, client_class().write_gatt_char(ours, b"data", True))
    finally:
        # Put back as it was, in its order too: deleting and adding a name again would move it.
        namespace.clear()
        namespace.update(saved)
    patched = reference.patched_write_for(targets_for(recipe, their_log), unpatched(their_log), normalise)
    expected = reference.outcome(reference.drive, patched(client_class(), theirs, b"data", True))
    compare("write", got, expected, **detail)
    compare("log", our_log, their_log, **detail)


if __name__ == "__main__":
    harness.main(decode, run)
