"""The replacement's coroutines follow the interpreter's coroutine protocol, as `async def` ones do."""

import asyncio
import gc
import inspect
import sys
import textwrap
import traceback
import types
import warnings
import weakref

import pytest

from conftest import (
    COMMAND_UUID,
    PATCHED_BLEAK_SOURCE,
    WRITE_PATHS,
    Recorder,
    assert_leaves_nothing,
    collect_after_the_warning_record,
    drive,
    make_client_class,
    native_await,
    run_python,
)
from reference import STOP_ITERATION, outcome, patched_write_for

NEVER_AWAITED = "coroutine 'apply.<locals>.patched_write' was never awaited"
ALREADY_AWAITED = "cannot reuse already awaited coroutine"


class OwnIterator:
    """An awaitable that is its own iterator."""

    def __await__(self):
        return self

    def __iter__(self):
        return self


class Pending(OwnIterator):
    """Yields until `yields` runs out, then returns `result`, and records everything the awaiting
    coroutine passes on to it."""

    def __init__(self, yields=1, result="done"):
        self.received = []
        self.yields = yields
        self.result = result

    def _step(self):
        if self.yields == 0:
            raise StopIteration(self.result)
        self.yields -= 1
        return "tick"

    def __next__(self):
        self.received.append(("next",))
        return self._step()

    def send(self, value):
        self.received.append(("send", value))
        return self._step()

    def throw(self, *args):
        self.received.append(("throw", args))
        raise args[0]

    def close(self):
        self.received.append(("close",))


class FailingClose(Pending):
    """A Pending whose close() fails."""

    def close(self):
        raise OSError("close failed")


class Bare(OwnIterator):
    """An awaitable whose iterator has only __next__: no send, throw or close."""

    def __init__(self):
        self.steps = 0

    def __next__(self):
        self.steps += 1
        return "tick"


def returning(awaitable):
    """An unpatched method that returns `awaitable`."""
    return lambda self, char_specifier, data, response=None: awaitable


@pytest.fixture
def awaiting(mod, install_patch):
    """A patched client whose unpatched method returns the given awaitable (default targets)."""
    return lambda awaitable, targets=mod.DEFAULT_CMD_CHAR_UUIDS: install_patch(returning(awaitable), targets)


@pytest.fixture
def as_native(awaiting):
    """Runs `observe(start, make_awaited())` once where `start(awaited)` makes one of the module's
    coroutines awaiting `awaited`, once where it makes the interpreter's own; asserts that both
    observations are the same, and returns it."""

    def compare(make_awaited, observe):
        seen = [observe(start, make_awaited())
                for start in (lambda awaited: awaiting(awaited).write_gatt_char(COMMAND_UUID, b""), native_await)]
        assert seen[0] == seen[1]
        return seen[0]

    return compare


# --- delegation to the awaited object ----------------------------------------------------------------


def test_values_pass_through_both_ways(awaiting):
    pending = Pending(yields=2, result=(1, 2))
    coro = awaiting(pending).write_gatt_char(COMMAND_UUID, b"")
    assert coro.send(None) == "tick"
    assert coro.cr_await is pending
    assert coro.send("value") == "tick"
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    assert stop.value.value == (1, 2)
    assert pending.received == [("next",), ("send", "value"), ("next",)]


def test_generator_based_coroutines_are_awaited_directly(awaiting):
    @types.coroutine
    def generator_based():
        received = yield "tick"
        return ("got", received)

    coro = awaiting(generator_based()).write_gatt_char(COMMAND_UUID, b"")
    assert coro.send(None) == "tick"
    assert isinstance(coro.cr_await, types.GeneratorType)
    with pytest.raises(StopIteration) as stop:
        coro.send(7)
    assert stop.value.value == ("got", 7)


def test_own_coroutines_can_be_awaited(awaiting, mod, fake_bleak):
    client = awaiting(Pending(yields=0, result="inner"))
    outer_orig = fake_bleak.BleakClient.write_gatt_char
    # Patching once more wraps the replacement itself, as a second apply after a failed one does.
    fake_bleak.BleakClient._no_ack_patched = False
    mod.apply()
    assert fake_bleak.BleakClient.write_gatt_char.__wrapped__ is outer_orig
    assert asyncio.run(native_await(client.write_gatt_char(COMMAND_UUID, b""))) == "inner"


def test_throw_is_passed_on_with_the_arguments_unchanged(awaiting):
    pending = Pending(yields=5)
    coro = awaiting(pending).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    error = ValueError("thrown")
    with pytest.raises(ValueError) as caught:
        coro.throw(error)
    assert caught.value is error
    assert pending.received[-1] == ("throw", (error,))
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_throw_answered_with_a_value_or_a_return(awaiting):
    class Answering(Pending):
        def throw(self, exc):
            if isinstance(exc, KeyError):
                return "answered"
            raise StopIteration("returned")

    coro = awaiting(Answering(yields=5)).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    assert coro.throw(KeyError("k")) == "answered"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    with pytest.raises(StopIteration) as stop:
        coro.throw(ValueError())
    assert stop.value.value == "returned"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_throw_without_a_throw_method_raises_at_the_await(awaiting):
    coro = awaiting(Bare()).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("at the await"))
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_throwing_generator_exit_closes_the_awaited_object_first(awaiting):
    pending = Pending(yields=5)
    coro = awaiting(pending).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    with pytest.raises(GeneratorExit):
        coro.throw(GeneratorExit())
    assert pending.received[-1] == ("close",)


def test_close_while_suspended(awaiting):
    pending = Pending(yields=5)
    coro = awaiting(pending).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    assert coro.close() is None
    assert pending.received[-1] == ("close",)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert coro.close() is None
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        coro.send(None)


# The two ways of closing a suspended coroutine from outside: both close the awaited object first.
CLOSINGS = {"close": lambda coro: coro.close(), "throw GeneratorExit": lambda coro: coro.throw(GeneratorExit())}


@pytest.mark.parametrize("closing", CLOSINGS.values(), ids=CLOSINGS)
def test_closing_raises_what_closing_the_awaited_object_raised_as_native(as_native, closing):
    def observe(start, awaited):
        coro = start(awaited)
        coro.send(None)
        return outcome(closing, coro), inspect.getcoroutinestate(coro)

    assert as_native(lambda: FailingClose(yields=5), observe) == (("raise", "OSError", "close failed"),
                                                                   inspect.CORO_CLOSED)


@pytest.mark.parametrize("closing", CLOSINGS.values(), ids=CLOSINGS)
def test_close_that_cannot_be_looked_up_is_reported_as_unraisable_as_native(as_native, unraisable, closing):
    class CloseUnreadable(Pending):
        @property
        def close(self):
            raise LookupError("close unreadable")


    def observe(start, inner):
        coro = start(inner)
        coro.send(None)
        ended = outcome(closing, coro)
        # The hook's message and object are each version's own (3.14 names the object in the message).
        seen = [(type(u.exc_value), str(u.exc_value), u.err_msg and u.err_msg.replace(repr(inner), "<inner>"),
                 "<inner>" if u.object is inner else u.object) for u in unraisable]
        unraisable.clear()
        return ended, seen

    _, seen = as_native(lambda: CloseUnreadable(yields=5), observe)
    assert [report[:2] for report in seen] == [(LookupError, "close unreadable")]


def test_close_before_start_calls_nothing_and_does_not_warn(install_patch, recwarn):
    recorder = Recorder()
    coro = install_patch(recorder).write_gatt_char(COMMAND_UUID, b"")
    assert coro.close() is None
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    del coro
    gc.collect()
    assert recorder.calls == []
    assert [w for w in recwarn if issubclass(w.category, RuntimeWarning)] == []


@pytest.mark.parametrize(
    "make_result, message",
    [
        pytest.param(lambda: 42, "object int can't be used in 'await' expression", id="int"),
        pytest.param(lambda: (x for x in ()), "object generator can't be used in 'await' expression", id="generator"),
        pytest.param(lambda: types.SimpleNamespace(),
                     "object types.SimpleNamespace can't be used in 'await' expression", id="SimpleNamespace"),
    ],
)
def test_unawaitable_result_fails_at_the_await_not_at_the_call(awaiting, make_result, message):
    coro = awaiting(make_result()).write_gatt_char(COMMAND_UUID, b"")
    with pytest.raises(TypeError) as caught:
        coro.send(None)
    assert str(caught.value) == message


@types.coroutine
def generator_based():
    yield "tick"


# What a wrong __await__ returns. The interpreter's texts differ by version: 3.15 names the
# awaitable's type and the result's, qualified.
WRONG_AWAIT_RESULTS = {
    "int": lambda self: 42,
    "object of a module's type": lambda self: types.SimpleNamespace(),
    "coroutine": lambda self: native_await(None),
    "generator-based coroutine": lambda self: generator_based(),
}


@pytest.mark.parametrize("iterator_of", WRONG_AWAIT_RESULTS.values(), ids=WRONG_AWAIT_RESULTS)
def test_await_returning_a_wrong_object_fails_as_for_native_await(awaiting, iterator_of):
    class Awaitable:
        __await__ = iterator_of

    with warnings.catch_warnings():
        # The coroutine that the second __await__ returns is dropped unawaited.
        warnings.simplefilter("ignore", RuntimeWarning)
        ours = outcome(lambda: awaiting(Awaitable()).write_gatt_char(COMMAND_UUID, b"").send(None))
        assert ours == outcome(lambda: native_await(Awaitable()).send(None))


# --- a second awaiter, against the interpreter's own coroutines ---------------------------------------


async def two_steps(log):
    """An unpatched write that takes two event-loop steps, recording which task runs each."""
    for step in range(2):
        log.append((step, asyncio.current_task().get_name()))
        await asyncio.sleep(0)
    return "written"


async def await_it(coro):
    return await coro


async def await_by_name(coro):
    iterator = coro.__await__()  # allowed in any state; only `await` refuses
    return type(iterator).__name__


SECOND_AWAITERS = {
    "await": await_it,
    "__await__": await_by_name,
    "gather": lambda coro: asyncio.gather(coro),
    "wait_for": lambda coro: asyncio.wait_for(coro, timeout=1),
}


def run_with_a_second_awaiter(make_write, second_awaiter):
    """A Task starts the write; then the main task tries to await it too. Returns what each saw."""
    log = []

    async def main():
        asyncio.current_task().set_name("main")
        coro = make_write(log)
        task = asyncio.get_running_loop().create_task(coro, name="writer")
        await asyncio.sleep(0)
        second = await outcome_of(second_awaiter(coro))
        return second, await outcome_of(task), log

    return asyncio.run(main())


async def outcome_of(awaitable):
    """What awaiting `awaitable` came to, in the form of outcome()."""
    try:
        return "value", await awaitable
    except Exception as exc:  # noqa: BLE001 - the outcome of any awaiter is compared
        return "raise", type(exc).__name__, str(exc)


@pytest.mark.parametrize("second_awaiter", SECOND_AWAITERS.values(), ids=SECOND_AWAITERS)
def test_a_second_awaiter_is_treated_as_for_native_coroutines(install_patch, second_awaiter):
    client = install_patch(lambda self, char_specifier, data, response=None: two_steps(data))
    ours = run_with_a_second_awaiter(lambda log: client.write_gatt_char(COMMAND_UUID, log), second_awaiter)
    native = run_with_a_second_awaiter(lambda log: native_await(two_steps(log)), second_awaiter)
    assert ours == native
    if second_awaiter is await_it:
        assert ours[0] == ("raise", "RuntimeError", "coroutine is being awaited already")
        assert ours[1:] == (("value", "written"), [(0, "writer"), (1, "writer")])


def test_an_unpatched_coroutine_that_is_being_awaited_elsewhere_is_refused(awaiting):
    log = []

    async def main():
        unpatched = two_steps(log)
        task = asyncio.get_running_loop().create_task(unpatched)
        await asyncio.sleep(0)
        ours = await outcome_of(awaiting(unpatched).write_gatt_char(COMMAND_UUID, b""))
        native = await outcome_of(native_await(unpatched))
        return ours, native, await task

    ours, native, written = asyncio.run(main())
    assert ours == native == ("raise", "RuntimeError", "coroutine is being awaited already")
    assert written == "written" and [step for step, _ in log] == [0, 1]


# --- lifecycle ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "operation",
    [
        pytest.param(lambda coro: coro.send(None), id="send"),
        pytest.param(lambda coro: coro.throw(ValueError()), id="throw"),
        pytest.param(lambda coro: coro.__await__().__next__(), id="wrapper next"),
        pytest.param(lambda coro: coro.__await__().send(None), id="wrapper send"),
        pytest.param(lambda coro: coro.__await__().throw(ValueError()), id="wrapper throw"),
    ],
)
def test_finished_coroutine_cannot_be_reused(awaiting, operation):
    coro = awaiting(Pending(yields=0)).write_gatt_char(COMMAND_UUID, b"")
    drive(coro)
    with pytest.raises(RuntimeError) as caught:
        operation(coro)
    assert str(caught.value) == "cannot reuse already awaited coroutine"
    assert coro.close() is None


def test_awaiting_twice(awaiting):
    coro = awaiting(Pending(yields=0)).write_gatt_char(COMMAND_UUID, b"")

    async def twice():
        await coro
        await coro

    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        asyncio.run(twice())


def test_non_none_first_send_ends_the_coroutine(install_patch):
    recorder = Recorder()
    coro = install_patch(recorder).write_gatt_char(COMMAND_UUID, b"")
    with pytest.raises(TypeError) as caught:
        coro.send("early")
    assert str(caught.value) == "can't send non-None value to a just-started coroutine"
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    assert recorder.calls == []


@pytest.mark.parametrize(
    "reenter",
    [
        pytest.param(lambda coro: coro.send(None), id="send"),
        pytest.param(lambda coro: coro.throw(KeyError()), id="throw"),
        pytest.param(lambda coro: coro.close(), id="close"),
        pytest.param(lambda coro: next(coro.__await__()), id="wrapper next"),
    ],
)
def test_resuming_from_inside_is_refused(awaiting, reenter):
    seen = {}

    class Reentrant(Pending):
        def __next__(self):
            seen["state"] = inspect.getcoroutinestate(coro)
            seen["cr_await"] = coro.cr_await
            reenter(coro)

    coro = awaiting(Reentrant()).write_gatt_char(COMMAND_UUID, b"")
    with pytest.raises(ValueError) as caught:
        coro.send(None)
    assert str(caught.value) == "coroutine already executing"
    assert seen == {"state": inspect.CORO_RUNNING, "cr_await": None}
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_states_and_frame(mod, awaiting):
    coro = awaiting(Pending(yields=1)).write_gatt_char(COMMAND_UUID, b"")
    code = coro.cr_code
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CREATED
    assert (coro.cr_running, coro.cr_suspended, coro.cr_await) == (False, False, None)
    frame = coro.cr_frame
    assert frame.f_code is code and frame.f_lineno == code.co_firstlineno
    assert frame.f_globals is vars(mod) and frame.f_locals == {}
    coro.send(None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_SUSPENDED
    assert (coro.cr_running, coro.cr_suspended) == (False, True)
    assert coro.cr_frame.f_code is code
    drive(coro)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
    assert (coro.cr_running, coro.cr_suspended, coro.cr_await, coro.cr_frame) == (False, False, None, None)
    assert coro.cr_code is code


def test_state_at_each_step_as_native(as_native):
    def flags(coro):
        return coro.cr_running, coro.cr_suspended, inspect.getcoroutinestate(coro), getattr(coro, "cr_state", None)

    class Watching(Pending):
        """Records the awaiting coroutine's flags at each step it is asked for."""

        def _step(self):
            self.seen.append(flags(self.coro))
            return super()._step()

    def observe(start, inner):
        inner.coro = coro = start(inner)
        inner.seen = steps = [flags(coro)]
        coro.send(None)
        steps.append(flags(coro))
        with pytest.raises(StopIteration):
            coro.send("value")
        steps.append(flags(coro))
        # cr_state, where the interpreter's coroutines have it, is inspect's constant itself, as theirs is.
        assert all(state is None or state is getattr(inspect, state) for *_, state in steps)
        return steps

    steps = as_native(lambda: Watching(yields=1), observe)
    # Created, running its first step, suspended, running again from the suspension, finished.
    assert [step[:3] for step in steps] == [
        (False, False, inspect.CORO_CREATED), (True, False, inspect.CORO_RUNNING),
        (False, True, inspect.CORO_SUSPENDED), (True, False, inspect.CORO_RUNNING), (False, False, inspect.CORO_CLOSED)]


def test_the_await_iterator_answers_for_its_coroutine(awaiting):
    """What `await` gets from a write stands between the awaiter and the write in any walk of
    cr_await, so it tells where the write is as the write itself does."""

    def view(obj):
        frame = obj.cr_frame
        return (inspect.getcoroutinestate(obj), getattr(obj, "cr_state", None), obj.cr_running, obj.cr_suspended,
                obj.cr_await, obj.cr_code, frame and (frame.f_code, frame.f_lineno))

    class Watching(Pending):
        def _step(self):
            seen.append((view(coro), view(iterator)))
            return super()._step()

    seen = []
    pending = Watching(yields=1)
    coro = awaiting(pending).write_gatt_char(COMMAND_UUID, b"")
    iterator = coro.__await__()
    seen.append((view(coro), view(iterator)))
    next(iterator)
    seen.append((view(coro), view(iterator)))
    with pytest.raises(StopIteration):
        iterator.send("value")
    seen.append((view(coro), view(iterator)))
    assert [ours for ours, _ in seen] == [answer for _, answer in seen]
    assert [ours[0] for ours, _ in seen] == [inspect.CORO_CREATED, inspect.CORO_RUNNING, inspect.CORO_SUSPENDED,
                                             inspect.CORO_RUNNING, inspect.CORO_CLOSED]
    assert seen[2][0][4] is pending

    # An awaiter's cr_await is that iterator, which inspect asks as it would ask a native coroutine.
    write = awaiting(pending).write_gatt_char(COMMAND_UUID, b"")
    awaiter = native_await(write)
    pending.yields = 1
    awaiter.send(None)
    assert type(awaiter.cr_await) is type(iterator)
    assert inspect.getcoroutinestate(awaiter.cr_await) == inspect.getcoroutinestate(write) == inspect.CORO_SUSPENDED
    assert awaiter.cr_await.cr_await is pending
    awaiter.close()


def test_code_object_is_safe_to_run(awaiting):
    code = awaiting(None).write_gatt_char.__code__
    stray = types.FunctionType(code, {})
    with pytest.raises(AssertionError) as caught:
        stray(None, None, None, None)
    frames = [tb.tb_frame for tb in (caught.value.__traceback__, caught.value.__traceback__.tb_next) if tb]
    assert [frame.f_locals for frame in frames if frame.f_code is code] == [
        {"self": None, "char_specifier": None, "data": None, "response": None}]


def test_origin_tracking_matches_native_coroutines(awaiting):
    client = awaiting(Pending(yields=0))
    previous = sys.get_coroutine_origin_tracking_depth()
    sys.set_coroutine_origin_tracking_depth(3)
    try:
        ours, reference = client.write_gatt_char(COMMAND_UUID, b""), native_await(None)
    finally:
        sys.set_coroutine_origin_tracking_depth(previous)
    assert ours.cr_origin == reference.cr_origin and len(ours.cr_origin) == 3
    untracked = client.write_gatt_char(COMMAND_UUID, b"")
    assert untracked.cr_origin is None
    ours.close(), reference.close(), untracked.close()


def the_type(coro):
    return type(coro)


def wrapper_type(coro):
    return type(coro.__await__())


@pytest.mark.parametrize(
    "of, name",
    [pytest.param(of, name, id=f"{kind}.{name}")
     for kind, of, names in (("coroutine", the_type, ("send", "throw", "close", "__await__")),
                             ("coroutine_wrapper", wrapper_type, ("send", "throw", "close", "__doc__")))
     for name in names],
)
def test_docstrings_are_those_of_native_coroutines(awaiting, of, name):
    ours, reference = awaiting(Pending()).write_gatt_char(COMMAND_UUID, b""), native_await(None)
    ours_doc, native_doc = (getattr(of(coro), name).__doc__ if name != "__doc__" else of(coro).__doc__
                            for coro in (ours, reference))
    ours.close(), reference.close()
    assert ours_doc == native_doc and native_doc


async def in_a_task(coro):
    task = asyncio.ensure_future(coro)
    await task
    return task


# The ways a coroutine ends while it is still referenced, as a done Task's coroutine is.
FINISHES = {
    "returned": drive,
    "in a task": lambda coro: asyncio.run(in_a_task(coro)),
    "failed": lambda coro: (coro.send(None), outcome(coro.throw, KeyError("in the awaited object"))),
    "closed": lambda coro: (coro.send(None), coro.close()),
}


@pytest.mark.parametrize("finish", FINISHES.values(), ids=FINISHES)
def test_a_finished_coroutine_holds_no_arguments_as_native(install_patch, finish):
    client = install_patch(lambda self, char_specifier, data, response=None: asyncio.sleep(0))

    async def native_write(self, char_specifier, data, response=None):
        return await asyncio.sleep(0)

    data, specifier = bytearray(b"payload"), COMMAND_UUID.upper()
    for write in (client.write_gatt_char, native_write.__get__(client)):
        before = [sys.getrefcount(obj) for obj in (client, data, specifier)]
        coro = write(specifier, data)
        finish(coro)
        assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED
        # What a failure's traceback holds of the native coroutine's frame is left to the collector.
        gc.collect()
        assert [sys.getrefcount(obj) for obj in (client, data, specifier)] == before


# --- throw() arguments, against the interpreter's own coroutines --------------------------------


class Answering(Pending):
    """Answers whatever throw() gets with a value, and records the arguments."""

    def throw(self, *args):
        self.received.append(("throw", args))
        return "answered"


class ThrowUnreadable(Pending):
    """An iterator whose throw() cannot be looked up."""

    @property
    def throw(self):
        raise LookupError("throw unreadable")


AWAITED_BY_THROW = {
    "iterator without throw": lambda: Bare(),
    "iterator with throw": lambda: Pending(),
    # Behind a native coroutine: the arguments must reach the innermost throw() unchanged.
    "native coroutine, then iterator": lambda: native_await(Pending()),
    "native coroutine, then answering iterator": lambda: native_await(Answering()),
    # The lookup fails: the error is raised and the coroutine stays suspended.
    "iterator whose throw cannot be looked up": lambda: ThrowUnreadable(),
}


# A traceback of this module's frame, for throw()'s third argument.
TRACEBACK = types.TracebackType(None, sys._getframe(), 0, sys._getframe().f_lineno)


def describe(args):
    return repr(args).replace(repr(TRACEBACK), "<traceback>")


@pytest.mark.parametrize(
    "args",
    [(), (1, 2, 3, 4), (42,), (ValueError("x"), 1), (ValueError, None, 42), (ValueError, "arg"),
     (ValueError, ("a", "b")), (KeyError, KeyError("k")), (LookupError, KeyError("k")), (StopIteration, 5),
     (ValueError, ValueError("x"), TRACEBACK)],
    ids=describe,
)
@pytest.mark.parametrize("awaited", AWAITED_BY_THROW.values(), ids=AWAITED_BY_THROW)
def test_throw_arguments_as_native(awaiting, args, awaited):
    inner_ours, inner_reference = awaited(), awaited()
    ours = awaiting(inner_ours).write_gatt_char(COMMAND_UUID, b"")
    reference = native_await(inner_reference)
    ours.send(None), reference.send(None)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        got, expected = outcome(lambda: ours.throw(*args)), outcome(lambda: reference.throw(*args))
    if args and args[0] is StopIteration and isinstance(inner_ours, Bare):
        # Not handled by the awaited object: the coroutine must not appear to return.
        assert got == ("raise", "RuntimeError", STOP_ITERATION)
    else:
        assert got == expected
    assert inspect.getcoroutinestate(ours) == inspect.getcoroutinestate(reference)
    innermost = [getattr(inner, "cr_await", None) or inner for inner in (inner_ours, inner_reference)]
    assert [getattr(inner, "received", None) for inner in innermost] == [getattr(innermost[1], "received", None)] * 2
    ours.close(), reference.close()


def traceback_entries(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next


@pytest.mark.parametrize("awaited", AWAITED_BY_THROW.values(), ids=AWAITED_BY_THROW)
def test_three_argument_throw_keeps_the_traceback_as_native(as_native, awaited):
    def observe(start, inner):
        coro = start(inner)
        coro.send(None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                coro.throw(ValueError, ValueError("x"), TRACEBACK)
            except ValueError as exc:
                return TRACEBACK in traceback_entries(exc.__traceback__)
            except LookupError:
                return "not thrown"
            finally:
                coro.close()
        return "answered"

    kept = as_native(awaited, observe)
    if awaited is AWAITED_BY_THROW["iterator without throw"]:
        # Raised where the coroutine awaits: the traceback given goes on below the caller's.
        assert kept is True


THROW_DEPRECATED = "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead."


@pytest.mark.skipif(sys.version_info < (3, 12), reason="deprecated from 3.12 on")
@pytest.mark.parametrize(
    "awaited",
    [lambda awaiting: Bare(), lambda awaiting: native_await(Pending(yields=5)),
     lambda awaiting: awaiting(Pending(yields=5)).write_gatt_char(COMMAND_UUID, b"")],
    ids=["iterator", "coroutine", "another patched write"],
)
@pytest.mark.parametrize("nargs", [2, 3])
# GeneratorExit closes what is awaited instead of throwing into it, so nothing below reports it.
@pytest.mark.parametrize("thrown", [ValueError, GeneratorExit])
def test_two_and_three_argument_throw_are_deprecated_once(awaiting, awaited, nargs, thrown):
    coro = awaiting(awaited(awaiting)).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(thrown):
            coro.throw(*(thrown, thrown("v"), None)[:nargs])
    reports = [(w.category, str(w.message), w.filename) for w in caught]
    assert reports == [(DeprecationWarning, THROW_DEPRECATED, __file__)]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="deprecated from 3.12 on")
@pytest.mark.parametrize("awaited", [Bare, lambda: native_await(Pending(yields=5))], ids=["iterator", "coroutine"])
def test_deprecated_throw_refused_by_an_error_filter_changes_nothing(as_native, awaited):
    def observe(start, inner):
        coro = start(inner)
        coro.send(None)
        with warnings.catch_warnings():
            warnings.simplefilter("error", DeprecationWarning)
            thrown = outcome(coro.throw, ValueError, ValueError("v"))
        state = inspect.getcoroutinestate(coro)
        coro.close()
        return thrown, state

    assert as_native(awaited, observe) == (("raise", "DeprecationWarning", THROW_DEPRECATED), inspect.CORO_SUSPENDED)


# Arguments throw() cannot raise, beside one it can.
THROWN = {
    "not an exception": (42,),
    "not a traceback": (ValueError, None, 42),
    "instance with a value": (ValueError("x"), 1),
    "an exception": (ValueError("x"),),
}


@pytest.mark.parametrize("via", [lambda coro: coro, lambda coro: coro.__await__()], ids=["coroutine", "__await__"])
@pytest.mark.parametrize("args", THROWN.values(), ids=THROWN)
@pytest.mark.parametrize("state", ["created", "running", "finished"])
def test_throw_into_a_coroutine_not_suspended_as_native(as_native, state, args, via):
    # Into a running or finished coroutine, whether the refusal or the check of the arguments comes
    # first is each version's own.
    def throw_into(coro):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return outcome(via(coro).throw, *args), inspect.getcoroutinestate(coro)

    class ThrowsIntoItsAwaiter(Pending):
        def __next__(self):
            if state == "running":
                self.thrown = throw_into(self.awaiter)
            return super().__next__()

    def observe(start, inner):
        inner.awaiter = coro = start(inner)
        if state == "created":
            thrown = throw_into(coro)
        else:
            assert drive(coro) == "done"
            thrown = throw_into(coro) if state == "finished" else inner.thrown
        coro.close()
        return thrown

    as_native(lambda: ThrowsIntoItsAwaiter(yields=0), observe)


class RaisesTheDeprecation(Pending):
    """Answers throw() with a DeprecationWarning of the text the deprecated signature reports."""

    def throw(self, *args):
        raise DeprecationWarning(THROW_DEPRECATED)


@pytest.mark.skipif(sys.version_info < (3, 12), reason="deprecated from 3.12 on")
def test_the_deprecation_raised_from_inside_the_awaited_coroutine_ends_the_write_as_native(as_native):
    # Not the report of a throw() refused before it did anything: it left the awaited coroutine's
    # frame and finished it, and so ends the write.
    def observe(start, inner):
        coro = start(inner)
        coro.send(None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            return outcome(coro.throw, ValueError, ValueError("v")), inspect.getcoroutinestate(coro)

    assert as_native(lambda: native_await(RaisesTheDeprecation()), observe) == (
        ("raise", "DeprecationWarning", THROW_DEPRECATED), inspect.CORO_CLOSED)


class UnsetStopIteration(StopIteration):
    """A StopIteration whose value is never set: its __init__ does not pass the arguments on."""

    def __init__(self, *args):
        pass


def test_throw_answered_by_a_stop_iteration_without_a_value_returns_none(awaiting):
    # The interpreter's own coroutines crash here (3.11 to 3.13 read the missing value); the write
    # takes it as a return without a value.
    class Stops(Pending):
        def throw(self, *args):
            raise UnsetStopIteration

    coro = awaiting(Stops(yields=5)).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    assert outcome(coro.throw, ValueError()) == ("return", None)
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


def test_throw_into_a_created_coroutine(install_patch):
    recorder = Recorder()
    coro = install_patch(recorder).write_gatt_char(COMMAND_UUID, b"")
    with pytest.raises(KeyError):
        coro.throw(KeyError("early"))
    assert recorder.calls == [] and inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


# --- StopIteration never ends a write as a return ---------------------------------------------------


def stop_iteration_sources():
    def raising(*args, **kwargs):
        raise StopIteration("inner")

    class Targets:
        __contains__ = raising

    return {
        "char_uuid": ({"_char_uuid": raising}, None, None),
        "membership": ({}, Targets(), None),
        "orig_write call": ({}, None, raising),
    }


@pytest.mark.parametrize("source", sorted(stop_iteration_sources()))
def test_stop_iteration_becomes_runtime_error(mod, install_patch, restore_namespace, source):
    namespace, targets, orig_write = stop_iteration_sources()[source]
    restore_namespace.update(namespace)
    client = install_patch(orig_write or Recorder(), targets if targets is not None else mod.DEFAULT_CMD_CHAR_UUIDS)
    with pytest.raises(RuntimeError) as caught:
        drive(client.write_gatt_char(COMMAND_UUID, b""))
    assert str(caught.value) == STOP_ITERATION
    assert type(caught.value.__cause__) is StopIteration and caught.value.__cause__.value == "inner"


@pytest.mark.parametrize("started", [False, True])
def test_thrown_stop_iteration_becomes_runtime_error(awaiting, started):
    coro = awaiting(Bare()).write_gatt_char(COMMAND_UUID, b"")
    if started:
        coro.send(None)
    thrown = StopIteration("thrown")
    with pytest.raises(RuntimeError) as caught:
        coro.throw(thrown)
    assert str(caught.value) == STOP_ITERATION and caught.value.__cause__ is thrown


# --- never awaited -------------------------------------------------------------------------------------


def test_never_awaited_warns_and_never_writes(install_patch):
    recorder = Recorder()
    client = install_patch(recorder)
    with pytest.warns(RuntimeWarning) as caught:
        client.write_gatt_char(COMMAND_UUID, b"")
        gc.collect()
    assert [str(w.message) for w in caught] == [NEVER_AWAITED]
    assert recorder.calls == []


def test_never_awaited_but_kept_by_a_recording_filter_can_still_write_as_native(mod, install_patch):
    ours, native = Recorder(), Recorder()
    client = install_patch(ours)
    writes = {ours: type(client).write_gatt_char, native: patched_write_for(mod.DEFAULT_CMD_CHAR_UUIDS, native)}
    seen = []
    for recorder, write in writes.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            write(client, COMMAND_UUID, b"data")
            gc.collect()
        (warning,) = [w for w in caught if issubclass(w.category, RuntimeWarning)]
        coro = warning.source  # the coroutine, kept by the warning
        seen.append((str(warning.message), inspect.getcoroutinestate(coro), outcome(drive, coro),
                     [kwargs for _, kwargs in recorder.calls]))
    assert seen[0] == seen[1]
    assert seen[0] == (NEVER_AWAITED, inspect.CORO_CREATED, ("value", "written"), [{"response": False}])


def test_never_awaited_under_an_error_filter_is_reported_as_unraisable(awaiting, unraisable):
    client = awaiting(Pending())
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        client.write_gatt_char(COMMAND_UUID, b"")
    (report,) = unraisable
    assert type(report.exc_value) is RuntimeWarning and str(report.exc_value) == NEVER_AWAITED


@pytest.mark.parametrize("started", [True, False], ids=["awaited object's close fails", "never awaited, as an error"])
def test_what_finalisation_cannot_raise_is_reported_as_native(as_native, unraisable, started):

    def observe(start, inner):
        coro = start(inner)
        if started:
            coro.send(None)
        identity, text, qualname = id(coro), repr(coro), coro.__qualname__
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            del coro  # finalised at once: nothing else holds it
        # The hook's message and object are each version's own (3.14 names the coroutine in the message).
        seen = [(type(u.exc_value), str(u.exc_value).replace(qualname, "<qualname>"),
                 u.err_msg and u.err_msg.replace(text, "<coroutine>"),
                 "<coroutine>" if id(u.object) == identity else u.object) for u in unraisable]
        unraisable.clear()
        return seen

    seen = as_native(lambda: FailingClose(yields=5), observe)
    assert [report[:2] for report in seen] == [
        (OSError, "close failed") if started else (RuntimeWarning, "coroutine '<qualname>' was never awaited")]


def test_never_awaited_without_the_warnings_hook(awaiting, monkeypatch, unraisable):
    client = awaiting(Pending())
    monkeypatch.delattr("warnings._warn_unawaited_coroutine")
    with pytest.warns(RuntimeWarning) as caught:
        client.write_gatt_char(COMMAND_UUID, b"")
    assert [str(w.message) for w in caught] == [NEVER_AWAITED] and unraisable == []


NEVER_AWAITED_WITH_ORIGIN = PATCHED_BLEAK_SOURCE + textwrap.dedent("""
    import functools
    async def patched_write():
        pass
    make = {make}
    def create():
        return make()
    sys.set_coroutine_origin_tracking_depth(2)
    if {forget_warnings}:
        del sys.modules["warnings"]  # the hook's module is imported afresh
    create()
""")


@pytest.mark.parametrize("forget_warnings", [False, True], ids=["warnings imported", "warnings forgotten"])
def test_never_awaited_warning_shows_the_origin_as_native(forget_warnings):
    ours, native = (
        run_python(NEVER_AWAITED_WITH_ORIGIN.format(make=make, forget_warnings=forget_warnings)).stderr
        for make in ("functools.partial(BleakClient().write_gatt_char, 'x', b'')", "patched_write"))
    assert "Coroutine created at (most recent call last)" in ours
    assert ours == native.replace("'patched_write'", "'apply.<locals>.patched_write'")


@pytest.mark.parametrize("sent_to", [lambda coro: coro, lambda coro: coro.__await__()], ids=["coroutine", "__await__"])
def test_am_send_leaves_no_result_after_an_error(awaiting, sent_to):
    ctypes = pytest.importorskip("ctypes")
    send = ctypes.pythonapi.PyIter_Send
    send.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_void_p)]
    coro = awaiting(Pending(yields=0)).write_gatt_char(COMMAND_UUID, b"")
    drive(coro)
    result = ctypes.c_void_p(0xDEADBEEF)
    # ctypes raises the error that the call left set.
    with pytest.raises(RuntimeError, match="^cannot reuse already awaited coroutine$"):
        send(sent_to(coro), None, ctypes.byref(result))
    assert result.value is None


@pytest.mark.parametrize("started", [False, True], ids=["created", "suspended"])
def test_freed_while_an_exception_propagates_the_exception_goes_on_as_native(awaiting, started):
    client = awaiting(Pending(yields=5))

    def made(coro):
        if started:
            coro.send(None)
        return coro

    seen = []
    for write in (lambda: client.write_gatt_char(COMMAND_UUID, b""), lambda: native_await(Pending(yields=5))):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a created coroutine was never awaited
            with pytest.raises(ZeroDivisionError) as caught:
                # The coroutine is freed, and finalised, while the ZeroDivisionError unwinds.
                (made(write()), 1 / 0)
        seen.append([entry.name for entry in traceback.extract_tb(caught.value.__traceback__)])
    assert seen[0] == seen[1] == [sys._getframe().f_code.co_name]


class Sentinel:
    """Held by the unpatched coroutine's frame: records, when it is freed, how the coroutine that
    awaited that one looks."""

    def __init__(self, seen):
        self.seen, self.awaiter = seen, None

    def __del__(self):
        coro = self.awaiter()
        self.seen.append((coro.cr_running, outcome(coro.send, None)))


async def holding(sentinel):
    await Bare()  # no throw(): a throw() with arguments that cannot be raised is refused before it


# The ways a suspended coroutine ends that free the unpatched coroutine it awaits at once.
ENDINGS = {
    "throw refused below": lambda coro: coro.throw(ValueError, ValueError("in"), 42),
    "close": lambda coro: coro.close(),
    "throw GeneratorExit": lambda coro: coro.throw(GeneratorExit()),
}
# 3.11's own coroutine has already stopped running when it frees what it awaits after a refused
# throw(); the module does as 3.12 and later do.
ENDINGS_3_11 = {"throw refused below": pytest.mark.skipif(sys.version_info < (3, 12), reason="3.11 differs")}


@pytest.mark.parametrize("end", [pytest.param(end, id=name, marks=ENDINGS_3_11.get(name, ()))
                                 for name, end in ENDINGS.items()])
def test_the_awaited_coroutine_is_freed_while_the_coroutine_still_runs_as_native(mod, install_patch, end):
    # A native coroutine's frame drops what it awaits while unwinding, still executing: code run
    # by that release finds the coroutine running, and cannot resume it.
    seen = {"ours": [], "native": []}
    for name in seen:
        box = [Sentinel(seen[name])]
        sentinel = box[0]

        def unpatched(self, char_specifier, data, response=None):
            return holding(box.pop())  # the sentinel is then held by that coroutine's frame only

        if name == "ours":
            client = install_patch(unpatched)
            write = type(client).write_gatt_char
        else:
            write = patched_write_for(mod.DEFAULT_CMD_CHAR_UUIDS, unpatched)
        coro = write(client, COMMAND_UUID, b"")
        coro.send(None)
        sentinel.awaiter = weakref.ref(coro)
        del sentinel
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            outcome(end, coro)
        del coro
    assert seen["ours"] == seen["native"] == [(True, ("raise", "ValueError", "coroutine already executing"))]


class Released:
    """Records, when freed, how the coroutine that `box` refers to looks and what resuming it gives."""

    def __init__(self, name, seen, box):
        self.name, self.seen, self.box = name, seen, box

    def __del__(self):
        coro = self.box[0]()
        self.seen.append((self.name, coro.cr_running, coro.cr_frame is None, outcome(coro.send, None)))


class ReleasedIterator(Released, OwnIterator):
    """A plain iterator: yields once, then returns."""

    yielded = False

    def __next__(self):
        if self.yielded:
            raise StopIteration("written")
        self.yielded = True
        return "tick"


class FailsFromC(dict):
    """A plain iterator that yields once and then fails inside C, so that no frame of it, kept by the
    traceback, holds it."""

    __next__ = dict.popitem

    def __init__(self, name, seen, box):
        super().__init__(tick=None)
        self.released = Released(name, seen, box)

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __del__(self):
        self.released.__del__()
        self.released.__del__ = lambda: None


# Every way a suspended write ends: (what the unpatched method returns, how it is ended).
WRITE_ENDINGS = {
    "return": (ReleasedIterator, lambda coro: coro.send(None)),
    "exception": (FailsFromC, lambda coro: coro.send(None)),
    "close": (ReleasedIterator, lambda coro: coro.close()),
    "throw into an iterator without throw": (ReleasedIterator, lambda coro: coro.throw(KeyError("thrown"))),
    "throw GeneratorExit": (ReleasedIterator, lambda coro: coro.throw(GeneratorExit)),
}


@pytest.mark.parametrize("awaited, end", WRITE_ENDINGS.values(), ids=WRITE_ENDINGS)
def test_what_a_write_releases_as_it_ends_and_what_that_sees_as_native(install_patch, awaited, end):
    # The awaited object goes first, while the coroutine still runs and has its frame; then the
    # arguments, in order, once it has finished; resumptions from their __del__ fail accordingly.
    seen = {"ours": [], "native": []}
    for name, log in seen.items():
        box = []

        def unpatched(self, char_specifier, data, response=None, log=log, box=box):
            return awaited("awaited", log, box)

        if name == "ours":
            client = install_patch(unpatched, None)
            write = type(client).write_gatt_char
        else:
            write = patched_write_for(None, unpatched)
        coro = write(client, Released("char_specifier", log, box), Released("data", log, box))
        box.append(weakref.ref(coro))
        coro.send(None)
        log.append(("ended", outcome(end, coro)))
        # What a traceback keeps of the native coroutine's frame goes with it.
        gc.collect()
        del coro
    assert seen["ours"] == seen["native"]
    running = ("raise", "ValueError", "coroutine already executing")
    finished = ("raise", "RuntimeError", ALREADY_AWAITED)
    assert seen["ours"][0] == ("awaited", True, False, running)
    arguments = [entry[1:] for entry in seen["ours"] if entry[0] in ("char_specifier", "data")]
    assert arguments == [(False, True, finished)] * 2


# The states a write can be freed in.
FREED_WHEN = {
    "created": lambda coro: None,
    "suspended": lambda coro: coro.send(None),
    "finished": lambda coro: (coro.send(None), outcome(coro.send, None)),
}


@pytest.mark.parametrize("freed_when", FREED_WHEN.values(), ids=FREED_WHEN)
def test_weak_references_to_a_freed_write_are_dead_and_called_back(awaiting, freed_when):
    client = awaiting(Pending(yields=1))
    called_back = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        coro = client.write_gatt_char(COMMAND_UUID, b"")
        freed_when(coro)
        reference = weakref.ref(coro, called_back.append)
        del coro
    # The next write may take the freed memory: the reference must not find it there.
    later = client.write_gatt_char(COMMAND_UUID, b"")
    assert (reference(), called_back) == (None, [reference])
    later.close()


def test_suspended_coroutine_is_closed_when_destroyed(awaiting):
    pending = Pending(yields=5)
    coro = awaiting(pending).write_gatt_char(COMMAND_UUID, b"")
    coro.send(None)
    del coro
    assert pending.received[-1] == ("close",)


def test_cycles_through_coroutines_and_functions_are_collected(mod, fake_bleak):
    client = fake_bleak.BleakClient()
    mod.apply()
    box = []
    coro = client.write_gatt_char(COMMAND_UUID, box)
    box.append(coro)
    coro_ref = weakref.ref(coro)
    patched = fake_bleak.BleakClient.write_gatt_char
    patched.__dict__["self"] = patched
    function_ref = weakref.ref(patched)
    mod.reset()
    del coro, box, patched
    with pytest.warns(RuntimeWarning, match=NEVER_AWAITED) as caught:
        gc.collect()
    collect_after_the_warning_record(caught)
    assert coro_ref() is None and function_ref() is None


# --- asyncio cancellation and references ---------------------------------------------------------------


def test_cancellation_reaches_the_awaited_object(install_patch):
    seen = []

    async def unpatched(self, char_specifier, data, response=None):
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    client = install_patch(unpatched)

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(client.write_gatt_char(COMMAND_UUID, b""), timeout=0.01)
        task = asyncio.create_task(client.write_gatt_char(COMMAND_UUID, b""))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert seen == ["cancelled", "cancelled"]


async def send_command(client):
    await client.write_gatt_char(COMMAND_UUID, b"")


async def unpatched_waiting(self, char_specifier, data, response=None):
    await self.acknowledged


def call_graph_of_a_pending_write(client_class):
    """The call graph of a Task whose write waits for its acknowledgement, as captured and as
    formatted, and the state of what the Task's coroutine awaits."""

    async def main():
        client = client_class()
        client.acknowledged = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(send_command(client), name="sender")
        await asyncio.sleep(0)
        frames = [entry.frame.f_code for entry in asyncio.capture_call_graph(task).call_stack]
        text = asyncio.format_call_graph(task).replace(f"{id(task):#x}", "<id>")
        awaited = inspect.getcoroutinestate(task.get_coro().cr_await)
        client.acknowledged.set_result(None)
        await task
        return frames, text.splitlines(), awaited

    return asyncio.run(main())


@pytest.mark.skipif(not hasattr(asyncio, "capture_call_graph"), reason="asyncio has call graphs from 3.14 on")
def test_call_graph_walks_through_the_write_as_for_a_python_patch(mod, install_patch):
    client_class = type(install_patch(unpatched_waiting))
    python_patched = make_client_class(patched_write_for(mod.DEFAULT_CMD_CHAR_UUIDS, unpatched_waiting))
    (ours, our_text, our_state), (theirs, their_text, their_state) = (
        call_graph_of_a_pending_write(cls) for cls in (client_class, python_patched))
    # Innermost first: the unpatched method, the replacement, the caller.
    assert [code.co_name for code in ours] == [code.co_name for code in theirs] == [
        "unpatched_waiting", "patched_write", "send_command"]
    assert ours[0] is theirs[0] is unpatched_waiting.__code__
    assert ours[1] is client_class.write_gatt_char.__code__
    assert our_state == their_state == inspect.CORO_SUSPENDED
    # The formatted graphs differ only in the replacement's line: its file, line and qualified name
    # are its code object's, and its frame, made apart from the coroutine, is not tagged async.
    assert len(our_text) == len(their_text)
    differing = [(ours, theirs) for ours, theirs in zip(our_text, their_text) if ours != theirs]
    assert differing == [(our_text[3], their_text[3])]
    assert our_text[3].endswith(" in apply.<locals>.patched_write()")
    assert their_text[3].endswith(" in async patched_write_for.<locals>.patched_write()")


@pytest.mark.parametrize("path", WRITE_PATHS, ids=lambda f: f.__name__)
def test_references_are_back_after_every_path(patched_writes, path):
    writes = patched_writes(lambda: asyncio.sleep(0))
    assert_leaves_nothing(lambda n: path(writes, n), writes.watched())
