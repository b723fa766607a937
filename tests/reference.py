"""The module's behaviour written as plain Python, and the places where the module differs from it.

The tests and the fuzzing harness (fuzz/) run the same inputs through the module and through these
references and compare what comes out: a plain `def` for binding, the `_char_uuid` algorithm, and
the replacement write as an `async def` made with `functools.wraps`. Wherever the module behaves
differently by design, the difference is listed once, in DOCUMENTED, with its reason.
"""

import asyncio
import functools
import re
import sys
import warnings
from dataclasses import dataclass, field
from collections.abc import Callable
from typing import Any

# The characteristics the tests and the fuzz targets write to: a default target, and one that is not.
COMMAND_UUID = "f000ffe1-0451-4000-b000-000000000000"
OTHER_UUID = "f000ffe2-0451-4000-b000-000000000000"

FIXED_NAME = "patched_write"
FIXED_QUALNAME = "apply.<locals>.patched_write"
STOP_ITERATION = "generator raised StopIteration"
NATIVE_STOP_ITERATION = "coroutine raised StopIteration"


def char_uuid(char_specifier):
    """The normalisation of a characteristic specifier, as the module documents it."""
    if isinstance(char_specifier, str):
        return char_specifier.lower()
    try:
        return str(char_specifier.uuid).lower()
    except Exception:  # noqa: BLE001 - as documented: any error normalises to ""
        return ""


def patched_write_for(targets, orig_write, normalise=char_uuid):
    """The replacement that apply(targets) installs over `orig_write`, as an `async def`."""

    async def patched_write(self, char_specifier, data, response=None):
        if targets is None or normalise(char_specifier) in targets:
            response = False
        return await orig_write(self, char_specifier, data, response=response)

    # Where the module defines it, before wraps copies what the unpatched method has.
    patched_write.__qualname__, patched_write.__module__ = FIXED_QUALNAME, "sensor.bleak_no_ack_patch"
    return functools.wraps(orig_write)(patched_write)


# Plain defs with the names, signatures and annotations of the module's functions: the calls that
# bind for these are the calls that must bind for the module's. `_char_uuid` runs the algorithm,
# apply and reset return None as the module's do without bleak, and the replacement's def returns
# what it bound (patched_write_for is what it does). apply's default stands for the module's
# DEFAULT_CMD_CHAR_UUIDS, which a comparison of that default puts in its place.


def _char_uuid(char_specifier) -> "str":
    return char_uuid(char_specifier)


def apply(cmd_char_uuids=None):
    return None


def reset():
    return None


def patched_write(self, char_specifier, data, response=None):
    return (self, char_specifier, data, response)


SIGNATURES = {fn.__name__: fn for fn in (_char_uuid, apply, reset, patched_write)}


def positional_count_message(name, bound, expected, given):
    """The module's message for a wrong number of positional arguments; `bound` is "exactly",
    "at least" or "at most"."""
    return f"{name}() takes {bound} {expected} positional argument{'' if expected == 1 else 's'} ({given} given)"


def binding_error(name, params, nrequired, nargs, kwnames):
    """The message the module's binding rules give for a call, or None when it binds.

    `nargs` counts the positional arguments given, a bound instance included.
    """

    def count(given):
        expected = nrequired if given < nrequired else len(params)
        bound = "exactly" if nrequired == len(params) else "at least" if given < nrequired else "at most"
        return positional_count_message(name, bound, expected, given)

    if not params:
        if kwnames:
            return f"{name}() takes no keyword arguments"
        return f"{name}() takes no arguments ({nargs} given)" if nargs else None
    if nargs > len(params):
        return count(nargs)
    filled = set(range(nargs))
    for keyword in kwnames:
        if not isinstance(keyword, str):
            return f"{name}() keywords must be strings"
        if keyword not in params:
            return f"{name}() got an unexpected keyword argument '{keyword}'"
        if params.index(keyword) in filled:
            return f"{name}() got multiple values for keyword argument '{keyword}'"
        filled.add(params.index(keyword))
    missing = [i for i in range(nrequired) if i not in filled]
    return count(missing[0]) if missing else None


def asyncio_iscoroutinefunction(fn):
    """What asyncio.iscoroutinefunction(fn) answers. 3.14 deprecates it, for removal in 3.16, in
    favour of inspect's; its warning is expected at this call only."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", "'asyncio.iscoroutinefunction' is deprecated", DeprecationWarning)
        return asyncio.iscoroutinefunction(fn)


def drive(coro):
    """Runs a coroutine without an event loop, sending None at each suspension; returns its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


def outcome(operation, *args):
    """What calling `operation(*args)` came to, in a form both sides can be compared by."""
    try:
        return ("value", operation(*args))
    except StopIteration as stop:
        return ("return", stop.value)
    except BaseException as exc:  # noqa: BLE001 - any outcome is compared
        return ("raise", type(exc).__name__, str(exc))


# --- where the module differs by design ------------------------------------------------------


@dataclass(frozen=True)
class Step:
    """One observation of both sides: what `op` gave the module (`ours`) and the reference (`theirs`).

    `detail` carries what a difference needs to be recognised (the expected binding message, the
    specifier's type, ...).
    """

    op: str
    ours: Any
    theirs: Any
    detail: dict = field(default_factory=dict)


@dataclass(frozen=True)
class Difference:
    name: str
    reason: str
    matches: Callable[[Step], bool]
    # The module's coroutine has ended where the reference's has not: close the reference to go on.
    ends_ours: bool = False


def _raised(observed):
    """(type name, text) of an outcome that raised, else None."""
    if isinstance(observed, tuple) and len(observed) == 3 and observed[0] == "raise":
        return observed[1:]
    return None


def _stop_iteration_escapes(step):
    if step.op == "warnings":
        # Also when it leaves during finalisation, where it is reported as unraisable.
        escaped = ("unraisable", "RuntimeError", STOP_ITERATION)
        return escaped in step.ours and [entry for entry in step.ours if entry != escaped] == step.theirs
    if _raised(step.ours) != ("RuntimeError", STOP_ITERATION) or not isinstance(step.theirs, tuple):
        return False
    if _raised(step.theirs) == ("RuntimeError", NATIVE_STOP_ITERATION):
        return True
    # A StopIteration thrown in and not handled, or raised by closing the awaited object (by close()
    # or by throwing GeneratorExit), passes out of a native coroutine or becomes its result; it
    # never ends the module's as a return.
    closing = ("close", "iterator close", "driver close", "throw GeneratorExit")
    if step.op in closing and step.theirs[:2] == ("raise", "GeneratorExit"):
        # Through layered patches: the native layer over the object returned, and the layers above
        # it were closed by GeneratorExit.
        return True
    return step.op in ("throw StopIteration", *closing) and (
        step.theirs[0] in ("return", "value") or step.theirs[:2] == ("raise", "StopIteration"))


def _first_send_ends(step):
    # Both raise "can't send non-None value to a just-started coroutine"; the reference stays unstarted.
    return step.op == "states" and step.detail.get("first_send_value", False) \
        and step.ours[0] == "CORO_CLOSED" and step.theirs[0] == "CORO_CREATED"


def _fixed_names(step):
    if step.op == "coroutine names":
        return step.ours == (FIXED_NAME, FIXED_QUALNAME)
    if step.op == "warnings":
        qualname = step.detail.get("qualname", "")
        renamed = [tuple(part.replace(FIXED_QUALNAME, qualname) for part in entry) for entry in step.ours]
        return step.ours != step.theirs and renamed == step.theirs
    return False


# The TypeError of awaiting an object that cannot be awaited: the module's text, which older
# interpreters share, and the interpreter's own from 3.14 on. Each gives the type name.
_AWAIT_MESSAGE = re.compile(r"object (.*) can't be used in 'await' expression", re.DOTALL)
_AWAIT_MESSAGE_3_14 = re.compile(r"'(.*)' object can't be awaited", re.DOTALL)


def _unawaitable_type_names(step, theirs_pattern):
    """(ours, theirs): the type names in both sides' texts, where they are worded so; else None."""
    raised = [_raised(side) for side in (step.ours, step.theirs)]
    if not all(side and side[0] == "TypeError" for side in raised):
        return None
    ours, theirs = _AWAIT_MESSAGE.fullmatch(raised[0][1]), theirs_pattern.fullmatch(raised[1][1])
    return (ours[1], theirs[1]) if ours and theirs else None


def _await_message_width(step):
    names = _unawaitable_type_names(step, _AWAIT_MESSAGE)
    return names is not None and len(names[0]) <= 200 and names[0][:100] == names[1]


def _await_message_wording(step):
    names = _unawaitable_type_names(step, _AWAIT_MESSAGE_3_14)
    return names is not None and len(names[0]) <= 200 and names[0][:100] == names[1]


def _binding_messages(step):
    rule = step.detail.get("rule")
    return step.op == "call" and rule is not None and _raised(step.ours) == ("TypeError", rule) \
        and (_raised(step.theirs) or ("",))[0] == "TypeError"


def _str_by_type(step):
    return step.detail.get("class_claims_str", False)


def _str_init_not_called(step):
    # str() on 3.12 calls __init__ of the str subclass that __str__ returned; the module converts
    # without constructing, as 3.13's str() does.
    return step.op == "log" and sys.version_info < (3, 13) and step.ours != step.theirs \
        and step.ours == [event for event in step.theirs if event != "str subclass __init__"]


# What the later side of a late finalisation observes only then: the awaited object's close, and
# what closing it raised.
_SEEN_LATE = {"log": lambda event: event == "close", "warnings": lambda entry: entry[0] == "unraisable"}


def _late_finalisation(step):
    # A dropped coroutine's awaited object is closed by `del` on one side and by the next collection
    # on the other. Mostly the module is the later one; in layered patches and nested writes the
    # reference's own frames can hold the cycle instead.
    seen_late = _SEEN_LATE.get(step.op)
    if seen_late is None or step.detail.get("operation") not in ("del", "gc") or step.ours == step.theirs:
        return False
    ours, theirs = ([entry for entry in side if not seen_late(entry)] for side in (step.ours, step.theirs))
    return ours == theirs and (ours == step.ours or theirs == step.theirs)


def _type_name_in_message(step):
    ours, theirs = _raised(step.ours), _raised(step.theirs)
    return ours is not None and theirs is not None and ours[0] == theirs[0] \
        and ours[1].replace("'sensor.bleak_no_ack_patch.function'", "'function'") == theirs[1]


def _recursion_message(step):
    return sys.version_info < (3, 12) and _raised(step.ours) == ("RecursionError", "maximum recursion depth exceeded") \
        and _raised(step.theirs) == ("RecursionError", "maximum recursion depth exceeded while calling a Python object")


DOCUMENTED = (
    Difference("stop-iteration", "a StopIteration leaving the replacement's coroutine becomes RuntimeError "
               "'generator raised StopIteration', never a return, as a generator's does",
               _stop_iteration_escapes, ends_ours=True),
    Difference("first-send", "a non-None first send fails as for a native coroutine, and ends the coroutine",
               _first_send_ends, ends_ours=True),
    Difference("fixed-names", "the coroutine's __name__ and __qualname__ (and so the never-awaited warning) are "
               "'patched_write' and 'apply.<locals>.patched_write', fixed when it is created",
               _fixed_names),
    Difference("await-message-width", "the text 'object %.200s can't be used in 'await' expression' keeps 200 "
               "characters of the type name: the module's own text fixes that width", _await_message_width),
    Difference("await-message-wording", "from 3.14 on the interpreter words that error \"'%.100s' object can't "
               "be awaited\"; the module keeps its own text on every version", _await_message_wording),
    Difference("not-coroutine-type", "the coroutine's type is the module's own, not types.CoroutineType, so "
               "inspect.iscoroutine() is false", lambda step: step.op == "inspect.iscoroutine"
               and step.ours is False and step.theirs is True),
    Difference("frame-without-locals", "cr_frame is a frame of the replacement's code without locals",
               lambda step: step.op == "cr_frame.f_locals" and step.ours == {}),
    Difference("binding-messages", "binding errors are the module's own messages, not CPython's",
               _binding_messages),
    Difference("str-by-type", "_char_uuid tests the type: an object whose __class__ claims str is not a string",
               _str_by_type),
    Difference("str-init", "on 3.12 str() calls __init__ of a str subclass that __str__ returns; the module "
               "does not (neither does 3.13's str())", _str_init_not_called),
    Difference("late-finalisation", "a Python-level throw() of an object the unpatched method awaits, called "
               "while the coroutine delegates, has the caller's frame as f_back (the coroutine has no "
               "interpreter frame to stand between them); when the unpatched method keeps the exception it "
               "raised, and the caller's frame holds the coroutine, `del` leaves a cycle, and the awaited "
               "object is closed by the next collection", _late_finalisation),
    Difference("code-not-writable", "__code__ of the module's functions is read-only: their body is native "
               "code, which no code object can replace", lambda step: step.op in ("set __code__", "del __code__")
               and (_raised(step.ours) or ("",))[0] == "AttributeError"),
    Difference("function-type-name", "messages that name the function's type name the module's own type, "
               "'sensor.bleak_no_ack_patch.function'", _type_name_in_message),
    Difference("type-params", "the functions have no __type_params__ until one is assigned, which __dict__ "
               "then keeps, of any type", lambda step: step.op.endswith(" __type_params__")
               or "'__type_params__'" in repr(step.ours)),
    Difference("recursion-message", "on 3.11 the RecursionError of a write resumed too deep says 'maximum "
               "recursion depth exceeded', without the ' while calling a Python object' of a limit met in "
               "a call from C", _recursion_message),
)


def documented(step):
    """The documented difference that explains `step`, or None."""
    return next((difference for difference in DOCUMENTED if difference.matches(step)), None)
