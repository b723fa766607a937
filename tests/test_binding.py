"""Argument binding of the module's functions: exact messages, and the same outcomes as a plain def."""

import collections.abc
import itertools
import json
import re
import sys

import pytest

from conftest import readable_id
from reference import SIGNATURES, drive, outcome
from reference import positional_count_message as count_message


@pytest.fixture
def no_bleak(monkeypatch):
    """Calls that bind run the body; without bleak apply and reset return at once."""
    monkeypatch.setitem(sys.modules, "bleak", None)


BINDING_ERRORS = [
    ("_char_uuid", (), {}, count_message("_char_uuid", "exactly", 1, 0)),
    ("_char_uuid", (1, 2), {}, count_message("_char_uuid", "exactly", 1, 2)),
    ("_char_uuid", (1, 2), {"x": 3}, count_message("_char_uuid", "exactly", 1, 2)),
    (
        "_char_uuid", (1,), {"char_specifier": 2},
        "_char_uuid() got multiple values for keyword argument 'char_specifier'",
    ),
    ("_char_uuid", (), {"x": 1}, "_char_uuid() got an unexpected keyword argument 'x'"),
    ("_char_uuid", (), {"x": 1, "char_specifier": 2}, "_char_uuid() got an unexpected keyword argument 'x'"),
    ("_char_uuid", (1,), {"char_specifier": 2, "x": 3},
     "_char_uuid() got multiple values for keyword argument 'char_specifier'"),
    ("apply", (1, 2), {}, count_message("apply", "at most", 1, 2)),
    ("apply", (1, 2, 3), {"cmd_char_uuids": 4}, count_message("apply", "at most", 1, 3)),
    ("apply", (1,), {"cmd_char_uuids": 2}, "apply() got multiple values for keyword argument 'cmd_char_uuids'"),
    ("apply", (), {"targets": 1}, "apply() got an unexpected keyword argument 'targets'"),
    ("reset", (1,), {}, "reset() takes no arguments (1 given)"),
    ("reset", (1, 2), {}, "reset() takes no arguments (2 given)"),
    ("reset", (), {"x": 1}, "reset() takes no keyword arguments"),
    ("reset", (1,), {"x": 1}, "reset() takes no keyword arguments"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS, ids=readable_id)
def test_binding_errors(mod, no_bleak, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        getattr(mod, name)(*args, **kwargs)
    assert str(caught.value) == message


def test_bound_instance_counts_as_a_positional_argument(mod, no_bleak):
    class Holder:
        normalise = mod._char_uuid
        install = mod.apply
        remove = mod.reset

    holder = Holder()
    with pytest.raises(TypeError, match=re.escape(count_message("apply", "at most", 1, 2))):
        holder.install(None)
    with pytest.raises(TypeError, match=re.escape("reset() takes no arguments (1 given)")):
        holder.remove()
    assert holder.install() is None


@pytest.mark.parametrize("name", ["_char_uuid", "apply"])
def test_keyword_names_must_be_strings(mod, name):
    _testcapi = pytest.importorskip("_testcapi")
    with pytest.raises(TypeError) as caught:
        # One argument, passed under the keyword name 1.
        _testcapi.pyobject_vectorcall(getattr(mod, name), ("value",), (1,))
    assert str(caught.value) == f"{name}() keywords must be strings"


def test_keyword_not_string_through_a_mapping_fails_as_for_a_def(mod):
    with pytest.raises(TypeError) as ours:
        mod._char_uuid(**{1: 2})
    with pytest.raises(TypeError) as theirs:
        SIGNATURES["_char_uuid"](**{1: 2})
    assert str(ours.value) == str(theirs.value)


# --- keywords that are not the interned parameter names -------------------------------------------


class EqualInAnyCase(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()


class EqualToNothing(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class ComparisonFails(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError(f"compared with {other!r}")


# How a keyword name can reach the binder other than as the interned name, and what a def makes of it.
KEYWORDS = {
    "built at run time": (lambda name: "".join(list(name)), "bound"),
    "decoded from JSON": (lambda name: next(iter(json.loads(json.dumps({name: None})))), "bound"),
    "str subclass equal in any case": (lambda name: EqualInAnyCase(name.upper()), "bound"),
    "str subclass equal to nothing": (EqualToNothing, ("raise", "TypeError")),
    "str subclass whose == raises": (ComparisonFails, ("raise", "LookupError")),
}


def bound_or_raised(fn, args, kwargs):
    """"bound", or the exception raised: its type for a TypeError, whose text differs by design."""
    result = outcome(lambda: fn(*args, **kwargs))
    if result[0] == "value":
        if isinstance(result[1], collections.abc.Coroutine):
            result[1].close()
        return "bound"
    return result[:2] if result[1] == "TypeError" else result


@pytest.mark.parametrize("function", ["_char_uuid", "apply", "patched_write"])
@pytest.mark.parametrize("keyword", KEYWORDS, ids=KEYWORDS)
def test_keywords_that_are_not_the_interned_names_bind_as_for_a_def(mod, fake_bleak, function, keyword):
    mod.apply()
    client = fake_bleak.BleakClient()
    ours, positional, name, value = {
        "_char_uuid": (mod._char_uuid, (), "char_specifier", "ABC"),
        "apply": (mod.apply, (), "cmd_char_uuids", None),
        # The last parameter by keyword: the others are compared with it first.
        "patched_write": (type(client).write_gatt_char, (client, "spec", b""), "response", True),
    }[function]
    make, expected = KEYWORDS[keyword]
    key = make(name)
    if type(key) is str:
        assert key == name and key is not sys.intern(key)
    got = bound_or_raised(ours, positional, {key: value})
    assert got == bound_or_raised(SIGNATURES[function], positional, {key: value})
    assert (got[:2] if isinstance(expected, tuple) else got) == expected


@pytest.mark.parametrize("name, args", [("_char_uuid", (1, 2)), ("apply", (1, 2))], ids=readable_id)
def test_a_surplus_of_positional_arguments_is_reported_before_any_keyword_is_compared(mod, name, args):
    kwargs = {ComparisonFails("x"): 1}
    with pytest.raises(TypeError) as ours:
        getattr(mod, name)(*args, **kwargs)
    assert str(ours.value) == count_message(name, "exactly" if name == "_char_uuid" else "at most", 1, 2)
    # A def compares the keyword first, and its exception propagates.
    with pytest.raises(LookupError):
        SIGNATURES[name](*args, **kwargs)


class ReplacesDefaults(str):
    """A keyword name whose first comparison replaces `fn`'s __defaults__."""

    __hash__ = str.__hash__

    def __new__(cls, text, fn, replacement):
        self = super().__new__(cls, text)
        self.fn, self.replacement = fn, replacement
        return self

    def __eq__(self, other):
        if self.replacement is not None:
            self.fn.__defaults__, self.replacement = self.replacement, None
        return str.__eq__(self, other)


class ReplacesOnRelease:
    """A default that, once released, replaces `fn`'s __defaults__ once more."""

    def __init__(self, fn):
        self.fn = fn

    def __del__(self):
        self.fn.__defaults__ = ("replaced as the old defaults went",)


def test_defaults_replaced_while_keywords_are_matched_bind_as_for_a_def(install_patch):
    sent = []

    async def unpatched(self, char_specifier, data, response=None):
        sent.append(response)

    client = install_patch(unpatched, set())

    def reference(self, char_specifier, data, response=None):
        sent.append(response)

    for fn in (type(client).write_gatt_char, reference):
        fn.__defaults__ = (ReplacesOnRelease(fn),)
        result = fn(client, "spec", **{ReplacesDefaults("data", fn, ("replaced by ==",)): b""})
        if result is not None:
            drive(result)
        assert fn.__defaults__ == ("replaced as the old defaults went",)
    assert sent == ["replaced as the old defaults went"] * 2


# --- the same calls bind, or fail for the same reason, as for a def with the same signature -----


OUR_REASONS = [
    (r"takes (exactly|at least|at most) \d+ positional argument|takes no arguments", "count"),
    (r"got an unexpected keyword argument '(\w+)'", "unexpected"),
    (r"got multiple values for keyword argument '(\w+)'", "multiple"),
    (r"takes no keyword arguments", "unexpected"),
]
CPYTHON_REASONS = [
    (r"takes (from \d+ to )?\d+ positional arguments? but|missing \d+ required positional argument", "count"),
    (r"got an unexpected keyword argument '(\w+)'", "unexpected"),
    (r"got multiple values for argument '(\w+)'", "multiple"),
]


def binding_reason(fn, args, kwargs, reasons):
    """("bound", None), or why the call did not bind: a reason of `reasons` and the keyword it names.
    Any other outcome fails the test."""
    result = outcome(lambda: fn(*args, **kwargs))
    if result[0] == "value":
        return "bound", None
    if result[:2] == ("raise", "TypeError"):
        for pattern, reason in reasons:
            found = re.search(pattern, result[2])
            if found:
                return reason, found.groups()[-1] if found.groups() and reason != "count" else None
    pytest.fail(f"{fn.__name__}(*{args!r}, **{kwargs!r}) came to {result!r}")


def call_shapes(parameters):
    keywords = [*parameters, "x"]
    for npositional in range(len(parameters) + 3):
        for nkeywords in range(3):
            for names in itertools.permutations(keywords, nkeywords):
                yield tuple(range(npositional)), dict.fromkeys(names, "kw")


@pytest.mark.parametrize("name", ["_char_uuid", "apply", "reset"])
def test_calls_bind_like_a_plain_def(mod, no_bleak, name):
    reference = SIGNATURES[name]
    ours = getattr(mod, name)
    parameters = reference.__code__.co_varnames[: reference.__code__.co_argcount]
    for args, kwargs in call_shapes(parameters):
        expected = binding_reason(reference, args, kwargs, CPYTHON_REASONS)
        actual = binding_reason(ours, args, kwargs, OUR_REASONS)
        # A surplus of positional arguments is reported before any keyword, and a function without
        # parameters refuses keywords first; CPython checks keywords first in both cases.
        if len(args) > len(parameters) or not parameters:
            assert (actual[0] == "bound") == (expected[0] == "bound"), (args, kwargs)
        else:
            assert actual == expected, (args, kwargs)
