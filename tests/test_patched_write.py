"""The replacement write: binding, the decision, and what reaches the unpatched method."""

import asyncio
import collections.abc
import inspect
import sys

import pytest

from conftest import (
    COMMAND_UUID,
    MODULE_NAME,
    OTHER_UUID,
    PATCHED_BLEAK_SOURCE,
    Recorder,
    Untruthy,
    assert_leaves_nothing,
    drive,
    readable_id,
    run_python,
)
from reference import asyncio_iscoroutinefunction, patched_write_for, positional_count_message


@pytest.fixture
def recorder():
    return Recorder()


@pytest.fixture
def patched(mod, install_patch, recorder):
    """Installs the patch over the recorder with the given targets; returns a client."""
    return lambda targets=mod.DEFAULT_CMD_CHAR_UUIDS: install_patch(recorder, targets)


class Characteristic:
    def __init__(self, uuid):
        self.uuid = uuid

    def __repr__(self):
        return f"Characteristic({self.uuid!r})"


class LowersTo(str):
    """A str subclass whose own lower() decides, whatever its text."""

    def __new__(cls, text, lowered):
        self = super().__new__(cls, text)
        self.lowered = lowered
        return self

    def lower(self):
        return self.lowered


# --- binding ---------------------------------------------------------------------------------------


def count(bound, n, given):
    return positional_count_message("patched_write", bound, n, given)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, count("at least", 3, 1)),
        (("spec",), {}, count("at least", 3, 2)),
        (("spec", b"", None, "extra"), {}, count("at most", 4, 5)),
        (("spec", b"", None, "extra"), {"bogus": 1}, count("at most", 4, 5)),
        (("spec", b""), {"data": b""}, "patched_write() got multiple values for keyword argument 'data'"),
        (("spec", b""), {"self": 1}, "patched_write() got multiple values for keyword argument 'self'"),
        (("spec",), {"bogus": 1, "data": b""}, "patched_write() got an unexpected keyword argument 'bogus'"),
        ((), {"data": b""}, count("at least", 3, 1)),
        ((), {"data": b"", "response": True}, count("at least", 3, 1)),
    ],
    ids=readable_id,
)
def test_binding_errors_through_an_instance(patched, recorder, args, kwargs, message):
    client = patched()
    with pytest.raises(TypeError) as caught:
        client.write_gatt_char(*args, **kwargs)
    assert str(caught.value) == message
    assert recorder.calls == []


def test_binding_errors_through_the_class(patched):
    client_class = type(patched())
    with pytest.raises(TypeError) as caught:
        client_class.write_gatt_char(1, 2, 3, 4, 5)
    assert str(caught.value) == count("at most", 4, 5)
    with pytest.raises(TypeError) as caught:
        client_class.write_gatt_char(char_specifier="x", data=b"")
    assert str(caught.value) == count("at least", 3, 0)


def test_keyword_name_not_a_string(patched):
    _testcapi = pytest.importorskip("_testcapi")
    client = patched()
    with pytest.raises(TypeError) as caught:
        _testcapi.pyobject_vectorcall(client.write_gatt_char, ("spec", b"", True), (0,))
    assert str(caught.value) == "patched_write() keywords must be strings"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("spec", b"data"), {}),
        (("spec", b"data", True), {}),
        (("spec",), {"data": b"data", "response": True}),
        ((), {"response": True, "data": b"data", "char_specifier": "spec"}),
    ],
    ids=readable_id,
)
def test_accepted_call_shapes(patched, recorder, args, kwargs):
    client = patched(set())
    assert drive(client.write_gatt_char(*args, **kwargs)) == "written"
    ((sent_args, sent_kwargs),) = recorder.calls
    assert sent_args == (client, "spec", b"data")
    assert sent_kwargs == {"response": kwargs.get("response", args[2] if len(args) > 2 else None)}


async def response_fourth(self, char_specifier, data, response=None):
    return {"response": response}


async def response_positional_only(self, char_specifier, data, response=None, /, **kwargs):
    return {"response": response, "kwargs": kwargs}


async def response_keyword_only(self, char_specifier, data, *, response=None):
    return {"response": response}


async def other_name_fourth(self, char_specifier, data, flag=None, **kwargs):
    return {"flag": flag, "kwargs": kwargs}


async def varargs(*args, **kwargs):
    return {"args": args[1:], "kwargs": kwargs}


@pytest.mark.parametrize(
    "unpatched", [response_fourth, response_positional_only, response_keyword_only, other_name_fourth, varargs],
    ids=lambda fn: fn.__name__)
@pytest.mark.parametrize("specifier", [COMMAND_UUID, OTHER_UUID], ids=["forced", "passed on"])
def test_response_reaches_any_unpatched_signature_as_the_keyword_would(install_patch, unpatched, specifier):
    targets = {COMMAND_UUID}
    client = install_patch(unpatched, targets)
    reference = patched_write_for(targets, unpatched)
    for response in (None, True):
        ours = drive(client.write_gatt_char(specifier, b"", response))
        assert ours == drive(reference(client, specifier, b"", response))


def test_messages_name_patched_write_whatever_the_name(patched):
    client = patched()
    type(client).write_gatt_char.__name__ = "renamed"
    with pytest.raises(TypeError, match=r"^patched_write\(\) takes at least 3"):
        client.write_gatt_char("x")


def test_the_call_only_binds(patched, recorder, restore_namespace):
    client = patched()
    restore_namespace["_char_uuid"] = lambda specifier: pytest.fail("called at the call")
    coro = client.write_gatt_char(COMMAND_UUID, b"")
    assert recorder.calls == []
    coro.close()
    assert recorder.calls == []


# --- the decision ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "targets, specifier, response, sent",
    [
        ("default", COMMAND_UUID, True, False),
        ("default", COMMAND_UUID.upper(), None, False),
        ("default", Characteristic(COMMAND_UUID), "anything", False),
        ("default", OTHER_UUID, True, True),
        ("default", OTHER_UUID, None, None),
        ("default", 0x2A, True, True),
        (None, OTHER_UUID, True, False),
        (None, object(), None, False),
        (set(), COMMAND_UUID, True, True),
        ([], COMMAND_UUID, None, None),
        ({COMMAND_UUID.upper()}, COMMAND_UUID.upper(), True, True),
        ([OTHER_UUID], OTHER_UUID, 1, False),
        ({OTHER_UUID: "a mapping"}, OTHER_UUID.upper(), True, False),
        ("a string holding " + OTHER_UUID, OTHER_UUID, True, False),
        ("default", LowersTo("not a uuid", COMMAND_UUID), True, False),
        ("default", LowersTo(COMMAND_UUID, OTHER_UUID), True, True),
        (frozenset({COMMAND_UUID}), COMMAND_UUID, True, False),
        ("default", Characteristic(LowersTo(COMMAND_UUID.upper(), "ignored")), True, False),
        ("default", Characteristic(COMMAND_UUID.encode()), True, True),
        ("default", "F000FFE1-0451-4000-B000-00000000000\u0130", True, True),
    ],
    ids=readable_id,
)
def test_decision(mod, patched, recorder, targets, specifier, response, sent):
    client = patched(mod.DEFAULT_CMD_CHAR_UUIDS if targets == "default" else targets)
    drive(client.write_gatt_char(specifier, b"data", response))
    assert recorder.calls == [((client, specifier, b"data"), {"response": sent})]


# The characters around the ASCII letter ranges, where a test for upper case made over eight bytes at a
# time can be off by one, and a Latin-1 capital, which is no ASCII.
EDGE_CHARACTERS = "@AMZ[`amz{\xc9"


@pytest.mark.parametrize("length", range(1, 18))
def test_a_write_is_forced_exactly_when_the_lowered_specifier_is_a_target(patched, recorder, length):
    targets = set()
    client = patched(targets)
    missed = []
    for position in range(length):
        for character in EDGE_CHARACTERS:
            specifier = "0" * position + character + "0" * (length - position - 1)
            targets.clear()
            targets.add(specifier.lower())
            recorder.calls.clear()
            drive(client.write_gatt_char(specifier, b""))
            if recorder.calls[0][1]["response"] is not False:
                missed.append(specifier)
    assert missed == []


def test_all_targets_never_call_char_uuid(patched, recorder, restore_namespace):
    client = patched(None)
    del restore_namespace["_char_uuid"]
    drive(client.write_gatt_char(object(), b""))
    assert recorder.calls[0][1] == {"response": False}


def test_targets_and_char_uuid_are_read_at_each_write(patched, recorder, restore_namespace):
    targets = set()
    client = patched(targets)
    early = client.write_gatt_char("Early", b"")
    targets.add("early")
    drive(early)
    restore_namespace["_char_uuid"] = lambda specifier: "renamed"
    targets.add("renamed")
    drive(client.write_gatt_char("anything", b""))
    del restore_namespace["_char_uuid"]
    with pytest.raises(NameError, match="^name '_char_uuid' is not defined$"):
        drive(client.write_gatt_char("anything", b""))
    assert [kwargs["response"] for _, kwargs in recorder.calls] == [False, False]


def test_a_rebound_char_uuid_is_freed_at_once_as_the_namespace_lets_it_go(patched, restore_namespace):
    client = patched()

    def replaced(specifier):
        return ""

    alone = sys.getrefcount(replaced)
    restore_namespace["_char_uuid"] = replaced
    drive(client.write_gatt_char("x", b""))
    # What a write remembered of the namespace holds it no longer once the name is rebound.
    restore_namespace["_char_uuid"] = str.lower
    assert sys.getrefcount(replaced) == alone


def test_char_uuid_found_in_the_builtins_is_read_there_at_each_write(patched, recorder, restore_namespace,
                                                                     monkeypatch):
    client = patched({"from builtins"})
    del restore_namespace["_char_uuid"]
    monkeypatch.setattr("builtins._char_uuid", lambda specifier: "from builtins", raising=False)
    drive(client.write_gatt_char("x", b""))
    # Nothing watches the builtins: a rebinding there takes effect at the next write too.
    monkeypatch.setattr("builtins._char_uuid", lambda specifier: "rebound")
    drive(client.write_gatt_char("x", b""))
    assert [kwargs for _, kwargs in recorder.calls] == [{"response": False}, {"response": None}]


class ClashesWith:
    """A key that a lookup of `name` compares with, and whose == raises."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise LookupError(f"compared with {other!r}")


def write(mod, client):
    drive(client.write_gatt_char("x", b""))


def apply_again(mod, client):
    mod.reset()
    mod.apply()


@pytest.mark.parametrize(
    "name, operation",
    [("_char_uuid", write), ("wraps", apply_again), ("logger", apply_again)],
    ids=["_char_uuid at a write", "wraps in apply", "logger in apply"],
)
def test_an_error_searching_the_namespace_is_raised_before_the_builtins(mod, patched, recorder, restore_namespace,
                                                                       monkeypatch, name, operation):
    client = patched()
    monkeypatch.setattr(f"builtins.{name}", lambda *args: pytest.fail("the builtins were searched"), raising=False)
    del restore_namespace[name]
    restore_namespace[ClashesWith(name)] = None
    with pytest.raises(LookupError, match=f"compared with '{name}'"):
        operation(mod, client)
    assert recorder.calls == []


# The namespace stops being watched behind the module's back, then _char_uuid is rebound and the old
# function freed. The next write may still call the old function, a stale answer, but never freed
# memory: the debug allocator overwrites what is freed, so a call through it crashes.
NAMESPACE_UNWATCHED = """
import _testcapi, gc
def dict_watchers():
    found = set()
    for watcher in range(8):
        try:
            _testcapi.unwatch_dict(watcher, dict())
            found.add(watcher)
        except ValueError:
            pass
    return found
# The interpreter may hold watchers of its own; the module's is the one its import adds.
before = dict_watchers()
""" + PATCHED_BLEAK_SOURCE + """
(watcher,) = dict_watchers() - before
seen = []
def first(specifier):
    seen.append("first")
def second(specifier):
    seen.append("second")
namespace = vars(bleak_no_ack_patch)
namespace["_char_uuid"] = first
client = BleakClient()
def write():
    try:
        client.write_gatt_char("x", b"").send(None)
    except StopIteration:
        pass
write()
_testcapi.{stop}
namespace["_char_uuid"] = second
del first
gc.collect()
write()
print(seen)
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="dict watchers came with 3.12")
@pytest.mark.parametrize("stop", ["unwatch_dict(watcher, namespace)", "clear_dict_watcher(watcher)"],
                         ids=["namespace unwatched", "watcher cleared"])
def test_a_change_the_watcher_misses_never_calls_freed_memory(stop):
    pytest.importorskip("_testcapi")
    result = run_python(NAMESPACE_UNWATCHED.format(stop=stop), env={"PYTHONMALLOC": "debug"})
    assert result.stdout.split("\n")[0] in ("['first', 'first']", "['first', 'second']")


class Hostile:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        return f"Hostile({self.exc!r})"

    def __contains__(self, item):
        raise self.exc


class ContainsUntruthy:
    def __contains__(self, item):
        return Untruthy()


@pytest.mark.parametrize(
    "targets, exc_type",
    [(Hostile(KeyError("x")), KeyError), (Hostile(KeyboardInterrupt()), KeyboardInterrupt),
     (ContainsUntruthy(), ZeroDivisionError), (42, TypeError)],
    ids=readable_id,
)
def test_failing_decision_fails_the_write_at_the_await(patched, recorder, targets, exc_type):
    client = patched(targets)
    coro = client.write_gatt_char(COMMAND_UUID, b"")
    with pytest.raises(exc_type):
        drive(coro)
    assert recorder.calls == []
    assert inspect.getcoroutinestate(coro) == inspect.CORO_CLOSED


class InterruptingCharacteristic:
    @property
    def uuid(self):
        raise KeyboardInterrupt


def test_failing_char_uuid_fails_the_write(patched, recorder, restore_namespace):
    client = patched()
    with pytest.raises(KeyboardInterrupt):
        drive(client.write_gatt_char(InterruptingCharacteristic(), b""))

    def broken(specifier):
        raise LookupError("normalise")

    restore_namespace["_char_uuid"] = broken
    with pytest.raises(LookupError, match="normalise"):
        drive(client.write_gatt_char(COMMAND_UUID, b""))
    assert recorder.calls == []


def test_emptied_closure_cells_raise_name_error(patched):
    client = patched()
    client_class = type(client)
    targets_cell, orig_write_cell = client_class.write_gatt_char.__closure__
    del orig_write_cell.cell_contents
    with pytest.raises(NameError) as caught:
        drive(client.write_gatt_char(COMMAND_UUID, b""))
    assert str(caught.value) == "free variable 'orig_write' referenced before assignment in enclosing scope"
    del targets_cell.cell_contents
    with pytest.raises(NameError) as caught:
        drive(client.write_gatt_char(COMMAND_UUID, b""))
    assert str(caught.value) == "free variable 'cmd_char_uuids' referenced before assignment in enclosing scope"


# --- a coroutine function, and its coroutines -------------------------------------------------------


def test_recognised_as_a_coroutine_function_and_coroutine(patched):
    client = patched()
    client_class = type(client)
    for fn in (client_class.write_gatt_char, client.write_gatt_char):
        assert inspect.iscoroutinefunction(fn) and asyncio_iscoroutinefunction(fn)
    coro = client.write_gatt_char(COMMAND_UUID, b"")
    assert isinstance(coro, collections.abc.Coroutine) and isinstance(coro, collections.abc.Awaitable)
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    assert not isinstance(coro, collections.abc.Iterator)
    assert (coro.__name__, coro.__qualname__, coro.__module__) == (
        "patched_write", "apply.<locals>.patched_write", MODULE_NAME)
    assert repr(coro) == f"<coroutine object apply.<locals>.patched_write at {id(coro):#x}>"
    assert coro.cr_code is client_class.write_gatt_char.__code__
    coro.close()


def test_coroutine_names_are_fixed_at_the_call_and_writable(patched):
    client = patched()
    client_class = type(client)
    client_class.write_gatt_char.__qualname__ = "Other.name"
    coro = client.write_gatt_char(COMMAND_UUID, b"")
    assert coro.__qualname__ == "apply.<locals>.patched_write"
    coro.__name__, coro.__qualname__ = "n", "q"
    assert (coro.__name__, coro.__qualname__) == ("n", "q")
    with pytest.raises(TypeError, match="__qualname__ must be set to a string object"):
        coro.__qualname__ = 1
    coro.close()


def test_result_of_the_unpatched_method_is_the_result(patched, recorder):
    client = patched()
    for result in (None, 0, (1, 2), StopIteration("inside")):
        recorder.result = result
        assert drive(client.write_gatt_char(COMMAND_UUID, b"")) is result


def test_asyncio_runs_and_awaits_it(patched, recorder):
    client = patched()

    async def main():
        awaited = await client.write_gatt_char(COMMAND_UUID, b"1")
        task = asyncio.create_task(client.write_gatt_char(OTHER_UUID, b"2", True))
        gathered = await asyncio.gather(client.write_gatt_char(COMMAND_UUID, b"3"), task)
        waited = await asyncio.wait_for(client.write_gatt_char(OTHER_UUID, b"4"), timeout=5)
        return awaited, gathered, waited, repr(task)

    awaited, gathered, waited, task_repr = asyncio.run(main())
    assert awaited == waited == "written" and gathered == ["written", "written"]
    assert "coro=<apply.<locals>.patched_write() done, defined at sensor/bleak_no_ack_patch:" in task_repr
    assert [(args[1:], kwargs["response"]) for args, kwargs in recorder.calls] == [
        ((COMMAND_UUID, b"1"), False), ((OTHER_UUID, b"2"), True), ((COMMAND_UUID, b"3"), False),
        ((OTHER_UUID, b"4"), None)]


def test_many_writes_in_flight_each_take_their_own_decision(install_patch):
    seen = []

    async def unpatched(self, char_specifier, data, response=None):
        await asyncio.sleep(0.01 * (3 - data))
        seen.append((char_specifier, data, response))
        return data

    client = install_patch(unpatched)
    clients = [client, type(client)()]

    async def main():
        return await asyncio.gather(*(
            client.write_gatt_char(uuid, n) for n, (client, uuid) in enumerate(
                [(clients[0], COMMAND_UUID), (clients[1], OTHER_UUID), (clients[0], OTHER_UUID)])))

    assert asyncio.run(main()) == [0, 1, 2]
    assert sorted(seen, key=lambda s: s[1]) == [(COMMAND_UUID, 0, False), (OTHER_UUID, 1, None), (OTHER_UUID, 2, None)]


def test_references_are_released_after_each_write(install_patch):
    orig_write, targets = Recorder(), {COMMAND_UUID}
    client = install_patch(orig_write, targets)
    data, specifier = bytearray(b"payload"), Characteristic(COMMAND_UUID)

    def write_each_way(n):
        for _ in range(n):
            for response in (None, True):
                drive(client.write_gatt_char(specifier, data, response))
                drive(client.write_gatt_char(OTHER_UUID, data, response))
        orig_write.calls.clear()

    assert_leaves_nothing(write_each_way, [client, data, specifier, targets, orig_write], times=1)
