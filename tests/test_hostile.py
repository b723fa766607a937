"""Random call shapes and hostile objects: the documented outcome every time, never a crash.

Binding is checked against a plain def with the same signature (which calls bind) and against the
module's message rules (what the failures say). Writes are checked against an `async def` written
with the same algorithm, driven through the same operations, with the documented differences.
"""

import collections.abc
import inspect
import sys
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

_testcapi = pytest.importorskip("_testcapi")

from conftest import COMMAND_UUID, OTHER_UUID, LowerRaises, RaisingUuid, Untruthy, make_client_class  # noqa: E402
from reference import SIGNATURES, Step, binding_error, documented, outcome, patched_write_for  # noqa: E402

FAST = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])


# --- call shapes -----------------------------------------------------------------------------------


def vectorcall(fn, nargs, kwnames):
    """Calls fn with `nargs` positional arguments and the keyword names given, as C code can."""
    values = tuple(f"value{i}" for i in range(nargs + len(kwnames)))
    try:
        result = _testcapi.pyobject_vectorcall(fn, values, tuple(kwnames) or None)
    except TypeError as exc:
        return str(exc)
    if isinstance(result, collections.abc.Coroutine):
        result.close()
    return None


keyword_names = st.lists(
    st.one_of(st.sampled_from(["char_specifier", "cmd_char_uuids", "self", "data", "response", "x"]),
              st.sampled_from([0, b"data", None])),
    max_size=4,
)


@FAST
@given(nargs=st.integers(0, 6), kwnames=keyword_names, through_instance=st.booleans())
def test_call_shapes(mod, monkeypatch, nargs, kwnames, through_instance):
    monkeypatch.setitem(sys.modules, "bleak", types.SimpleNamespace(BleakClient=make_client_class()))
    mod.reset()
    mod.apply()
    client_class = sys.modules["bleak"].BleakClient
    cases = [(mod._char_uuid, SIGNATURES["_char_uuid"], 1), (mod.apply, SIGNATURES["apply"], 0),
             (mod.reset, SIGNATURES["reset"], 0), (client_class.write_gatt_char, SIGNATURES["patched_write"], 3)]
    for ours, reference, nrequired in cases:
        name = reference.__name__
        params = reference.__code__.co_varnames[: reference.__code__.co_argcount]
        if through_instance and params:
            # obj.method(...): the instance is the first positional argument.
            ours = ours.__get__(client_class())
            reference = reference.__get__(object())
            given_positional = nargs + 1
        else:
            given_positional = nargs
        our_error = vectorcall(ours, nargs, kwnames)
        assert (our_error is None) == (vectorcall(reference, nargs, kwnames) is None), (name, nargs, kwnames)
        assert our_error == binding_error(name, params, nrequired, given_positional, kwnames)


# --- hostile objects in a write ------------------------------------------------------------------------


class Failing:
    """Raises the exception made by `make` whenever it is called."""

    def __init__(self, make):
        self.make = make

    def __call__(self, *args, **kwargs):
        raise self.make()


def specifiers():
    class StrRaises:
        def __str__(self):
            raise ValueError("str")

    return st.sampled_from([
        COMMAND_UUID, COMMAND_UUID.upper(), OTHER_UUID, "", 42, None,
        types.SimpleNamespace(uuid=COMMAND_UUID), types.SimpleNamespace(uuid=StrRaises()),
        types.SimpleNamespace(uuid=COMMAND_UUID.encode()), RaisingUuid(ValueError), RaisingUuid(KeyboardInterrupt),
        LowerRaises(COMMAND_UUID),
    ])


def target_collections():
    class Contains:
        def __init__(self, answer):
            self.answer = answer

        def __contains__(self, item):
            return self.answer(item)

    return st.sampled_from([
        "default", None, [], {OTHER_UUID}, 42,
        Contains(lambda item: True), Contains(lambda item: Untruthy()),
        Contains(Failing(lambda: KeyError("contains"))), Contains(Failing(lambda: StopIteration("contains"))),
        Contains(Failing(KeyboardInterrupt)),
    ])


class ScriptedIterator:
    """What __await__ returns: yields `steps` values, then returns or raises `end`; optional methods."""

    def __init__(self, steps, end, methods, log):
        self.steps, self.end, self.log = steps, end, log
        for method in methods:
            setattr(self, method, getattr(self, "_" + method))

    def __iter__(self):
        return self

    def __next__(self):
        self.log.append("next")
        return self._step()

    def _step(self):
        if self.steps == 0:
            if isinstance(self.end, BaseException):
                raise self.end
            raise StopIteration(self.end)
        self.steps -= 1
        return f"yield {self.steps}"

    def _send(self, value):
        self.log.append(("send", value))
        return self._step()

    def _throw(self, exc):
        self.log.append(("throw", type(exc).__name__))
        if isinstance(exc, KeyError):
            return "answered"
        raise exc

    def _close(self):
        self.log.append("close")
        if self.end == "close fails":
            raise OSError("close")


awaited_results = st.one_of(
    st.builds(lambda steps, end, methods: ("iterator", steps, end, methods), st.integers(0, 2),
              st.sampled_from(["done", None, (1, 2), "close fails", ValueError("awaited"), KeyboardInterrupt()]),
              st.sets(st.sampled_from(["send", "throw", "close"]))),
    st.sampled_from([("not awaitable",), ("await raises",), ("await returns non-iterator",), ("call raises",),
                     ("call raises StopIteration",)]),
)


def make_unpatched(spec, log):
    """A stand-in for bleak's method returning the awaitable that `spec` describes."""
    kind = spec[0]

    def unpatched(self, char_specifier, data, response=None):
        log.append(("called", response))
        if kind == "iterator":
            iterator = ScriptedIterator(spec[1], spec[2], spec[3], log)
            return type("Awaitable", (), {"__await__": lambda _: iterator})()
        if kind == "not awaitable":
            return 42
        if kind == "await raises":
            return type("Awaitable", (), {"__await__": Failing(lambda: OSError("__await__"))})()
        if kind == "await returns non-iterator":
            return type("Awaitable", (), {"__await__": lambda _: 42})()
        if kind == "call raises":
            raise OSError("unpatched call")
        raise StopIteration("unpatched call")

    return unpatched


OPERATIONS = {
    "send None": lambda coro: coro.send(None),
    "send 1": lambda coro: coro.send(1),
    "next": lambda coro: next(coro.__await__()),
    "throw KeyError": lambda coro: coro.throw(KeyError("k")),
    "throw ValueError": lambda coro: coro.throw(ValueError("v")),
    "throw StopIteration": lambda coro: coro.throw(StopIteration("thrown")),
    "throw GeneratorExit": lambda coro: coro.throw(GeneratorExit()),
    "close": lambda coro: coro.close(),
}
# The first resumption never sends a value: that case ends the module's coroutine, where the
# interpreter's stays unstarted (tested on its own).
operation_lists = st.tuples(st.sampled_from(["send None", "next", "throw ValueError", "throw StopIteration", "close"]),
                            st.lists(st.sampled_from(sorted(OPERATIONS)), max_size=4))


@FAST
@given(specifier=specifiers(), targets=target_collections(), awaited=awaited_results, operations=operation_lists)
def test_writes_behave_as_the_same_algorithm_in_python(mod, monkeypatch, specifier, targets, awaited, operations):
    our_log, reference_log = [], []
    client_class = make_client_class(make_unpatched(awaited, our_log))
    monkeypatch.setitem(sys.modules, "bleak", types.SimpleNamespace(BleakClient=client_class))
    targets = mod.DEFAULT_CMD_CHAR_UUIDS if targets == "default" else targets
    mod.apply(targets)
    client = client_class()
    reference = patched_write_for(targets, make_unpatched(awaited, reference_log))
    ours, theirs = client.write_gatt_char(specifier, b"data", True), reference(client, specifier, b"data", True)
    first, rest = operations
    # Closing at the end compares what is left, and leaves nothing unawaited.
    for name in (first, *rest, "close"):
        got, expected = outcome(OPERATIONS[name], ours), outcome(OPERATIONS[name], theirs)
        difference = documented(Step(name, got, expected))
        if difference is not None and difference.ends_ours:
            theirs.close()
            assert inspect.getcoroutinestate(ours) == inspect.CORO_CLOSED
            continue
        # A documented difference in the text alone, as the wording of an unawaitable result.
        assert got == expected or difference is not None, (name, our_log, reference_log)
        assert inspect.getcoroutinestate(ours) == inspect.getcoroutinestate(theirs)
    assert our_log == reference_log
