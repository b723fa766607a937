"""apply() installs the patch markers on BleakClient and reset() takes them off."""

import asyncio
import asyncio.coroutines
import builtins
import contextlib
import functools
import inspect
import logging
import sys
import types

import pytest

from conftest import MODULE_NAME, NONE_IS_MORTAL, assert_leaves_nothing, make_client_class, readable_id
from reference import asyncio_iscoroutinefunction

SKIP_FORMAT = "bleak not available, skip no-ack patch: %s"
APPLIED_FORMAT = "Applied bleak write-without-response patch (targets: %s)"


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=MODULE_NAME)
    return lambda: [r for r in caplog.records if r.name == MODULE_NAME]


class Watched(type):
    """A metaclass that records attribute changes on the class and fails those it is told to."""

    log = []
    failing = {}

    def __setattr__(cls, name, value):
        if Watched.failing.get(("set", name)):
            raise Watched.failing[("set", name)]
        Watched.log.append(("set", name))
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        if Watched.failing.get(("del", name)):
            raise Watched.failing[("del", name)]
        Watched.log.append(("del", name))
        super().__delattr__(name)


@pytest.fixture
def watched(fake_bleak):
    Watched.log = []
    Watched.failing = {}
    fake_bleak.BleakClient = make_client_class(metaclass=Watched)
    return fake_bleak.BleakClient


def markers(cls):
    return {name: cls.__dict__.get(name, "<absent>") for name in ("_orig_write_gatt_char", "_no_ack_patched")}


# --- apply ---------------------------------------------------------------------------------------


def test_apply_installs_in_order_and_logs(mod, watched, records):
    orig_write = watched.write_gatt_char
    assert mod.apply() is None
    assert Watched.log == [("set", "write_gatt_char"), ("set", "_orig_write_gatt_char"), ("set", "_no_ack_patched")]
    assert watched._orig_write_gatt_char is orig_write and watched._no_ack_patched is True
    (record,) = records()
    assert (record.levelno, record.msg) == (logging.DEBUG, APPLIED_FORMAT)
    assert record.args == (mod.DEFAULT_CMD_CHAR_UUIDS,) and record.args[0] is mod.DEFAULT_CMD_CHAR_UUIDS


def test_replacement_is_wrapped_like_the_unpatched_method(mod, fake_bleak):
    cls = fake_bleak.BleakClient
    orig_write = cls.write_gatt_char
    orig_write.custom = "carried over"
    targets = {"a"}
    mod.apply(targets)
    patched = cls.write_gatt_char
    assert patched.__wrapped__ is orig_write is cls._orig_write_gatt_char
    assert (patched.__name__, patched.__qualname__, patched.__module__, patched.__doc__) == (
        orig_write.__name__, orig_write.__qualname__, orig_write.__module__, orig_write.__doc__)
    assert patched.custom == "carried over"
    assert [cell.cell_contents for cell in patched.__closure__] == [targets, orig_write]
    assert patched.__closure__[0].cell_contents is targets
    assert patched.__defaults__ == (None,) and patched.__kwdefaults__ is None
    assert patched.__globals__ is vars(mod)
    assert patched._is_coroutine is asyncio.coroutines._is_coroutine
    assert inspect.iscoroutinefunction(patched) and asyncio_iscoroutinefunction(patched)
    instance = cls()
    assert inspect.iscoroutinefunction(instance.write_gatt_char)
    assert asyncio_iscoroutinefunction(instance.write_gatt_char)
    code = patched.__code__
    assert (code.co_name, code.co_qualname, code.co_filename) == (
        "patched_write", "apply.<locals>.patched_write", "sensor/bleak_no_ack_patch")
    assert code.co_varnames == ("self", "char_specifier", "data", "response") and code.co_argcount == 4
    assert code.co_flags == 0x83
    assert str(inspect.signature(patched)) == str(inspect.signature(orig_write))


def test_replacement_before_wraps(mod, fake_bleak, restore_namespace):
    seen = []
    restore_namespace["wraps"] = lambda wrapped: (lambda fn: seen.append(fn) or fn)
    mod.apply()
    (fn,) = seen
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (
        "patched_write", "apply.<locals>.patched_write", MODULE_NAME, None)
    assert str(inspect.signature(fn)) == "(self, char_specifier, data, response=None)"
    assert fake_bleak.BleakClient.write_gatt_char is fn


@pytest.mark.parametrize("targets, shown", [(None, "all chars"), (set(), set()), ([], [])], ids=readable_id)
def test_logged_targets(mod, fake_bleak, records, targets, shown):
    mod.apply(targets)
    (record,) = records()
    assert record.msg == APPLIED_FORMAT and record.args == (shown,)
    assert record.getMessage() == APPLIED_FORMAT % (shown,)


@pytest.mark.parametrize("flag", [True, 1, "yes"])
def test_apply_when_patched_changes_nothing(mod, watched, records, flag):
    watched._no_ack_patched = flag
    Watched.log.clear()
    assert mod.apply(None) is None
    assert Watched.log == [] and records() == []


@pytest.mark.parametrize("flag", [False, 0, None, ""])
def test_false_flag_counts_as_unpatched(mod, fake_bleak, flag):
    fake_bleak.BleakClient._no_ack_patched = flag
    mod.apply()
    assert fake_bleak.BleakClient._no_ack_patched is True


def test_second_apply_keeps_the_first_targets(mod, fake_bleak):
    first = {"first"}
    mod.apply(first)
    patched = fake_bleak.BleakClient.write_gatt_char
    mod.apply({"second"})
    assert fake_bleak.BleakClient.write_gatt_char is patched
    assert patched.__closure__[0].cell_contents is first


def test_apply_wraps_whatever_the_class_holds(mod, fake_bleak):
    def other(self, char_specifier, data, response=None):
        return asyncio.sleep(0)

    fake_bleak.BleakClient.write_gatt_char = other
    mod.apply()
    assert fake_bleak.BleakClient._orig_write_gatt_char is other
    assert fake_bleak.BleakClient.write_gatt_char.__wrapped__ is other


@pytest.mark.parametrize(
    "bleak_module, exc_type, text",
    [
        (None, ModuleNotFoundError, "import of bleak halted; None in sys.modules"),
        (types.ModuleType("bleak"), ImportError, "cannot import name BleakClient"),
    ],
)
def test_apply_without_bleak_logs_and_returns(mod, monkeypatch, records, bleak_module, exc_type, text):
    monkeypatch.setitem(sys.modules, "bleak", bleak_module)
    assert mod.apply() is None
    (record,) = records()
    assert (record.levelno, record.msg) == (logging.DEBUG, SKIP_FORMAT)
    (exc,) = record.args
    assert type(exc) is exc_type and str(exc) == text


def test_submodule_named_bleak_client_is_imported(mod, monkeypatch):
    package = types.ModuleType("bleak")
    package.__path__ = []
    submodule = types.ModuleType("bleak.BleakClient")
    submodule.write_gatt_char = make_client_class().write_gatt_char
    monkeypatch.setitem(sys.modules, "bleak", package)
    monkeypatch.setitem(sys.modules, "bleak.BleakClient", submodule)
    mod.apply()
    assert submodule._no_ack_patched is True


class BleakRaising(types.ModuleType):
    """A bleak module that lacks BleakClient and records each read of an attribute it lacks: while
    armed, `exc` is raised for the names in `raising` (or for every one, without them), AttributeError
    else. Disarmed, as when pytest reports a failure and reads the module, it raises AttributeError."""

    def __init__(self, exc, raising=None):
        super().__init__("bleak")
        self.exc, self.raising, self.reads, self.is_armed = exc, raising, [], False
        if raising and "__name__" in raising:
            del self.__name__

    @contextlib.contextmanager
    def armed(self):
        self.is_armed = True
        try:
            yield
        finally:
            self.is_armed = False

    def __getattr__(self, name):
        if not self.is_armed:
            raise AttributeError(name)
        self.reads.append(name)
        if self.raising is None or name in self.raising:
            raise self.exc
        raise AttributeError(name)


# Where the interrupt comes from: the import machinery's look at __path__, the from-import's read of
# BleakClient, or its read of __name__ to find a submodule once BleakClient is missing.
@pytest.mark.parametrize(
    "raising, raised_at",
    [(None, "__path__"), ({"BleakClient"}, "BleakClient"), ({"__name__"}, "__name__")],
    ids=["every read", "BleakClient", "__name__"],
)
def test_apply_and_reset_pass_on_what_is_not_an_exception(mod, monkeypatch, records, raising, raised_at):
    bleak = BleakRaising(KeyboardInterrupt(), raising)
    monkeypatch.setitem(sys.modules, "bleak", bleak)
    for operation in (mod.apply, mod.reset):
        with bleak.armed(), pytest.raises(KeyboardInterrupt):
            operation()
        assert bleak.reads[-1] == raised_at
    assert records() == []


def test_a_failed_import_of_bleak_is_given_back(mod, monkeypatch, restore_namespace):
    failure = ModuleNotFoundError("No module named 'bleak'")
    real_import = __import__

    def failing_import(name, *args, **kwargs):
        if name == "bleak":
            raise failure.with_traceback(None)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr("builtins.__import__", failing_import)
    # Logged records would hold the failure; the handling of it is what is checked here.
    restore_namespace["logger"] = types.SimpleNamespace(debug=lambda *args: None)

    def apply_and_reset(n):
        for _ in range(n):
            assert mod.apply() is None and mod.reset() is None

    # A traceback kept per call would show as a thousand blocks and more.
    assert_leaves_nothing(apply_and_reset, [failure], times=1000, max_new_blocks=500)


def test_import_goes_through_builtins_import(mod, monkeypatch, records):
    real_import = __import__
    seen = []

    def spying_import(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, fromlist, level, globals is vars(mod)))
        if name == "bleak":
            raise ModuleNotFoundError("No module named 'bleak'")
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr("builtins.__import__", spying_import)
    assert mod.apply() is None and mod.reset() is None
    assert seen == [("bleak", ("BleakClient",), 0, True)] * 2
    assert str(records()[0].args[0]) == "No module named 'bleak'"


class ImportGivingUpItsPlace:
    """An __import__ that puts the real one back in the builtins as it starts, and notes how many
    references to itself are left while it runs."""

    def __init__(self, real_import):
        self.real_import = real_import
        self.references = None

    def __call__(self, *args):
        builtins.__import__ = self.real_import
        self.references = sys.getrefcount(self)
        return self.real_import(*args)


def test_builtins_import_is_held_for_the_length_of_its_call_as_by_an_import_statement(mod, fake_bleak, monkeypatch):
    def python_import():
        from bleak import BleakClient  # noqa: F401

    held = {}
    for name, run in (("module", mod.apply), ("reset", mod.reset), ("python", python_import)):
        importer = ImportGivingUpItsPlace(builtins.__import__)
        monkeypatch.setattr(builtins, "__import__", importer)
        run()
        held[name] = importer.references
    assert held["module"] == held["reset"] == held["python"]


def test_failing_skip_log_chains_the_import_failure(mod, monkeypatch, restore_namespace):
    monkeypatch.setitem(sys.modules, "bleak", None)
    del restore_namespace["logger"]
    with pytest.raises(NameError) as caught:
        mod.apply()
    assert str(caught.value) == "name 'logger' is not defined"
    assert isinstance(caught.value.__context__, ModuleNotFoundError)
    assert sys.exc_info() == (None, None, None)


def test_skip_leaves_a_generators_exception_state_as_python_code_would(mod, monkeypatch):
    monkeypatch.setitem(sys.modules, "bleak", None)

    def python_handler():
        try:
            import bleak  # noqa: F401
        except Exception:  # noqa: BLE001 - the skip the module does, written in Python
            pass

    def generator(call):
        call()
        yield sys.exc_info()[1]
        yield sys.exc_info()[1]

    seen = {}
    for name, call in (("module", mod.apply), ("python", python_handler)):
        steps = generator(call)
        try:
            raise KeyError("outer")
        except KeyError:
            inside = next(steps)
        seen[name] = (repr(inside), next(steps))
    assert seen["module"] == seen["python"] == ("KeyError('outer')", None)


def test_targets_cell_emptied_during_installation(mod, fake_bleak):
    class Emptying(type):
        def __setattr__(cls, name, value):
            super().__setattr__(name, value)
            if name == "write_gatt_char":
                del value.__closure__[0].cell_contents

    fake_bleak.BleakClient = make_client_class(metaclass=Emptying)
    with pytest.raises(UnboundLocalError, match="cannot access local variable 'cmd_char_uuids'"):
        mod.apply(set())
    assert fake_bleak.BleakClient._no_ack_patched is True


def test_globals_are_looked_up_at_each_call(mod, fake_bleak, restore_namespace, monkeypatch):
    calls = []
    restore_namespace["wraps"] = lambda wrapped: (calls.append("namespace") or functools.wraps(wrapped))
    mod.apply()
    mod.reset()
    # Not in the namespace: the builtins are next.
    del restore_namespace["wraps"]
    monkeypatch.setattr("builtins.wraps", lambda wrapped: (calls.append("builtins") or functools.wraps(wrapped)),
                        raising=False)
    mod.apply()
    mod.reset()
    assert calls == ["namespace", "builtins"]
    monkeypatch.delattr("builtins.wraps")
    with pytest.raises(NameError, match="^name 'wraps' is not defined$") as caught:
        mod.apply()
    assert caught.value.name == "wraps"


# --- the failure table of apply: nothing is undone -----------------------------------------------


class Boom(Exception):
    pass


def test_guard_failures_leave_the_class_alone(mod, watched):
    class Flag:
        def __bool__(self):
            raise Boom("truth")

    type.__setattr__(watched, "_no_ack_patched", Flag())
    with pytest.raises(Boom, match="truth"):
        mod.apply()
    assert "_orig_write_gatt_char" not in watched.__dict__


def test_missing_write_gatt_char(mod, fake_bleak):
    del fake_bleak.BleakClient.write_gatt_char
    with pytest.raises(AttributeError):
        mod.apply()
    assert markers(fake_bleak.BleakClient) == {"_orig_write_gatt_char": "<absent>", "_no_ack_patched": "<absent>"}


def test_decorator_failure_leaves_the_class_alone(mod, fake_bleak, restore_namespace):
    def wraps(wrapped):
        def decorate(fn):
            raise Boom("decorator")

        return decorate

    restore_namespace["wraps"] = wraps
    orig_write = fake_bleak.BleakClient.write_gatt_char
    with pytest.raises(Boom):
        mod.apply()
    assert fake_bleak.BleakClient.write_gatt_char is orig_write


@pytest.mark.parametrize(
    "failing, orig_set, flag_set",
    [("write_gatt_char", False, False), ("_orig_write_gatt_char", False, False), ("_no_ack_patched", True, False)],
)
def test_installation_stops_at_the_failing_assignment(mod, watched, failing, orig_set, flag_set):
    orig_write = watched.write_gatt_char
    Watched.failing[("set", failing)] = Boom(failing)
    with pytest.raises(Boom, match=failing):
        mod.apply()
    assert (watched.write_gatt_char is orig_write) == (failing == "write_gatt_char")
    assert ("_orig_write_gatt_char" in watched.__dict__) == orig_set
    assert ("_no_ack_patched" in watched.__dict__) == flag_set


def test_failing_final_log_leaves_the_class_patched(mod, fake_bleak, restore_namespace):
    class Logger:
        def debug(self, *args):
            raise Boom("log")

    restore_namespace["logger"] = Logger()
    with pytest.raises(Boom):
        mod.apply()
    assert fake_bleak.BleakClient._no_ack_patched is True
    assert mod.apply() is None


# --- reset ---------------------------------------------------------------------------------------


def test_reset_restores_the_saved_method(mod, watched, records):
    orig_write = watched.write_gatt_char
    mod.apply()
    Watched.log.clear()
    assert mod.reset() is None
    assert Watched.log == [("set", "write_gatt_char"), ("del", "_orig_write_gatt_char"), ("set", "_no_ack_patched")]
    assert watched.__dict__["write_gatt_char"] is orig_write
    assert markers(watched) == {"_orig_write_gatt_char": "<absent>", "_no_ack_patched": False}
    assert len(records()) == 1
    Watched.log.clear()
    assert mod.reset() is None and Watched.log == []


def test_reset_before_apply_creates_nothing(mod, watched):
    assert mod.reset() is None
    assert Watched.log == []
    assert markers(watched) == {"_orig_write_gatt_char": "<absent>", "_no_ack_patched": "<absent>"}


def test_apply_reset_apply_wraps_the_restored_method(mod, fake_bleak):
    cls = fake_bleak.BleakClient
    orig_write = cls.write_gatt_char
    mod.apply({"first"})
    mod.reset()
    second = {"second"}
    mod.apply(second)
    assert cls._orig_write_gatt_char is orig_write and cls.write_gatt_char.__wrapped__ is orig_write
    assert cls.write_gatt_char.__closure__[0].cell_contents is second
    mod.reset()
    assert cls.write_gatt_char is orig_write


def test_reset_overwrites_whatever_replaced_the_patch(mod, fake_bleak):
    cls = fake_bleak.BleakClient
    orig_write = cls.write_gatt_char
    mod.apply()
    cls.write_gatt_char = lambda *args: None
    mod.reset()
    assert cls.write_gatt_char is orig_write


@pytest.mark.parametrize("flag, acts", [(1, True), ("yes", True), (0, False), ("", False), (None, False)])
def test_reset_truth_of_the_flag(mod, fake_bleak, flag, acts):
    cls = fake_bleak.BleakClient
    saved = cls._orig_write_gatt_char = object()
    cls._no_ack_patched = flag
    mod.reset()
    assert (cls.__dict__["write_gatt_char"] is saved) == acts
    assert ("_orig_write_gatt_char" in cls.__dict__) != acts
    assert cls._no_ack_patched == (False if acts else flag)


@pytest.mark.parametrize("saved, restores", [(None, False), (0, True), ("", True)])
def test_reset_identity_test_on_the_saved_method(mod, fake_bleak, saved, restores):
    cls = fake_bleak.BleakClient
    orig_write = cls.write_gatt_char
    cls._orig_write_gatt_char = saved
    cls._no_ack_patched = True
    mod.reset()
    assert cls._no_ack_patched is False
    if restores:
        assert cls.write_gatt_char is saved and "_orig_write_gatt_char" not in cls.__dict__
    else:
        assert cls.write_gatt_char is orig_write and cls._orig_write_gatt_char is None


def test_reset_reads_inherited_markers_but_changes_only_the_class_itself(mod, fake_bleak):
    base = fake_bleak.BleakClient
    base._no_ack_patched = True
    base._orig_write_gatt_char = saved = object()
    fake_bleak.BleakClient = type("BleakClient", (base,), {})
    # The saved method is assigned on the class; deleting it there fails, as `del` would.
    with pytest.raises(AttributeError):
        mod.reset()
    assert fake_bleak.BleakClient.__dict__["write_gatt_char"] is saved
    assert "_no_ack_patched" not in fake_bleak.BleakClient.__dict__


def test_reset_without_bleak_returns_quietly(mod, monkeypatch, records):
    monkeypatch.setitem(sys.modules, "bleak", None)
    assert mod.reset() is None
    assert records() == []


@pytest.mark.parametrize(
    "failing, restored, orig_present, flag",
    [
        (("set", "write_gatt_char"), False, True, True),
        (("del", "_orig_write_gatt_char"), True, True, True),
        (("set", "_no_ack_patched"), True, False, True),
    ],
    ids=readable_id,
)
def test_reset_stops_at_the_failing_step(mod, watched, failing, restored, orig_present, flag):
    orig_write = watched.write_gatt_char
    mod.apply()
    patched = watched.write_gatt_char
    Watched.failing[failing] = Boom(failing[1])
    with pytest.raises(Boom):
        mod.reset()
    assert watched.write_gatt_char is (orig_write if restored else patched)
    assert ("_orig_write_gatt_char" in watched.__dict__) == orig_present
    assert watched._no_ack_patched is flag


def reset_unpatched(mod, bleak):
    mod.reset()


def reset_patched(mod, bleak):
    mod.apply()
    mod.reset()


def reset_without_bleak(mod, bleak):
    sys.modules["bleak"] = None
    try:
        mod.reset()
    finally:
        sys.modules["bleak"] = bleak


def apply_when_patched(mod, bleak):
    bleak.BleakClient._no_ack_patched = True
    try:
        mod.apply()
    finally:
        del bleak.BleakClient._no_ack_patched


@pytest.mark.skipif(not NONE_IS_MORTAL, reason="None is immortal from 3.12 on: no count to keep")
@pytest.mark.parametrize("ending", [reset_unpatched, reset_patched, reset_without_bleak, apply_when_patched],
                         ids=lambda f: f.__name__)
def test_each_none_returned_is_a_reference_of_its_own(mod, fake_bleak, restore_namespace, ending):
    # Nothing logged: records would hold arguments of their own.
    restore_namespace["logger"] = types.SimpleNamespace(debug=lambda *args: None)

    def run(n):
        for _ in range(n):
            ending(mod, fake_bleak)

    # assert_leaves_nothing watches None where it is mortal.
    assert_leaves_nothing(run, [], times=1000)


def test_reset_guard_read_failure(mod, fake_bleak):
    class Meta(type):
        @property
        def _no_ack_patched(cls):
            raise Boom("guard")

    fake_bleak.BleakClient = make_client_class(metaclass=Meta)
    with pytest.raises(Boom):
        mod.reset()
    with pytest.raises(Boom):
        mod.apply()
