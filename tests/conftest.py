import asyncio
import gc
import importlib.metadata
import importlib.util
import os
import subprocess
import sys
import textwrap
import uuid
import warnings
from dataclasses import dataclass
from pathlib import Path

import pytest

# The doubles are imported from here by the tests too.
from doubles import LowerRaises, RaisingUuid, Recorder, Untruthy, make_client_class  # noqa: F401
from reference import COMMAND_UUID, OTHER_UUID, drive

REPO_ROOT = Path(__file__).resolve().parents[1]
MODULE_NAME = "sensor.bleak_no_ack_patch"


@pytest.fixture(scope="session")
def mod():
    import sensor.bleak_no_ack_patch

    return sensor.bleak_no_ack_patch


def run_python(code, *options, check=True, env=None):
    """Runs `code` in a fresh interpreter of the same installation, with `env` added to the
    environment, and returns the finished process."""
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=REPO_ROOT / "tests",
        env=None if env is None else {**os.environ, **env},
    )
    if check and result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


# Source for a fresh interpreter: a stand-in bleak whose write_gatt_char is an `async def`, and the
# module imported as bleak_no_ack_patch, with the patch applied.
PATCHED_BLEAK_SOURCE = """
import sys, types
class BleakClient:
    async def write_gatt_char(self, char_specifier, data, response=None):
        pass
sys.modules["bleak"] = types.SimpleNamespace(BleakClient=BleakClient)
from sensor import bleak_no_ack_patch
bleak_no_ack_patch.apply()
"""


def readable_id(value):
    """A test id for a parameter value: a class by its name, an object by its repr where it has one
    of its own, else by its type's name."""
    if isinstance(value, type):
        return value.__name__
    return repr(value) if type(value).__repr__ is not object.__repr__ else type(value).__name__


@pytest.fixture
def fake_bleak(monkeypatch):
    """A `bleak` module holding a fresh stand-in BleakClient."""
    import types

    module = types.ModuleType("bleak")
    module.BleakClient = make_client_class()
    monkeypatch.setitem(sys.modules, "bleak", module)
    return module


@pytest.fixture
def install_patch(mod, fake_bleak):
    """Installs the patch with `targets` over a fresh stand-in BleakClient whose write_gatt_char is
    `write` (an `async def` returning "written" by default); returns a client of the patched class.
    The patch is reset after the test, while the stand-in bleak is still in place."""

    def install(write=None, targets=mod.DEFAULT_CMD_CHAR_UUIDS):
        fake_bleak.BleakClient = make_client_class(write)
        mod.apply(targets)
        return fake_bleak.BleakClient()

    yield install
    mod.reset()


@pytest.fixture
def unraisable(monkeypatch):
    """What sys.unraisablehook is given during the test, in order."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    return reported


@pytest.fixture
def restore_namespace(mod):
    """Lets a test rebind module globals; the namespace is restored afterwards."""
    saved = dict(vars(mod))
    yield vars(mod)
    vars(mod).clear()
    vars(mod).update(saved)


async def native_await(awaitable):
    """The interpreter's own coroutine, as the reference."""
    return await awaitable


# --- leak checks --------------------------------------------------------------------------------------


# Before 3.12 None is not immortal, so a reference to it taken or dropped too many shows in its count.
NONE_IS_MORTAL = sys.version_info < (3, 12)


def fill_the_type_attribute_cache():
    """Puts a name in every slot of 3.11's type-attribute cache.

    Each of its 4096 slots starts out holding a reference to None and gives it back when first
    filled; a slot is chosen by a type's version tag and the name, so a class modified between
    lookups fills a new slot at each of them. Left to a test, that would show in None's count,
    for the module as for a pure-Python patch.
    """
    cls = type("Filler", (), {})
    for _ in range(4096):
        cls.attribute = None  # a new version tag at the next lookup
        cls.attribute  # noqa: B018 - the lookup fills a slot


def assert_leaves_nothing(run, watched, *, times=3, warm_up=1, max_new_blocks=None):
    """Asserts that `run(n)`, which does its work n times, gives back every reference it takes.

    `run(warm_up)` comes first, so that caches and free lists filled on first use stay out of the
    count; after `run(times)` each object in `watched`, and None where it is mortal, has the
    reference count it had before, and, where `max_new_blocks` is given, the interpreter holds fewer
    than that many more memory blocks (a leak of one object per run would show as `times` blocks).
    """
    if NONE_IS_MORTAL:
        watched = [*watched, None]
        fill_the_type_attribute_cache()
    run(warm_up)
    gc.collect()
    references = [sys.getrefcount(obj) for obj in watched]
    blocks = sys.getallocatedblocks()
    run(times)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == references
    if max_new_blocks is not None:
        assert sys.getallocatedblocks() - blocks < max_new_blocks


def collect_after_the_warning_record(caught):
    """Drops the warnings `pytest.warns` recorded while a collection finalised a cycle, and collects
    again.

    A never-awaited warning's record holds the coroutine as its source, resurrecting it. Up to 3.14
    the collector cleared weak references to the cycle all the same; from 3.15 on they last while
    the record holds it, for an `async def` coroutine as for the module's, and the cycle goes at
    the next collection once the record has.
    """
    caught.clear()
    gc.collect()


# --- the paths a write can take -----------------------------------------------------------------------


class SuspendsOnce:
    """An awaitable that suspends once, then returns, or raises OSError where `fail` says so; a fresh
    iterator per await."""

    def __init__(self, fail=False):
        self.fail = fail

    def __await__(self):
        yield "tick"
        if self.fail:
            raise OSError("awaited object failed")
        return "written"


class UnpatchedWrite:
    """Stands in for bleak's method on the write paths: returns a new `awaitable()`, or, once `fail`
    is set, an awaitable that fails after its suspension."""

    def __init__(self, awaitable):
        self.awaitable = awaitable
        self.fail = False

    def __call__(self, client, char_specifier, data, response=None):
        return SuspendsOnce(fail=True) if self.fail else self.awaitable()


@dataclass
class PatchedWrites:
    """A client of a patched class whose targets hold the command characteristic, with what a write
    is given; `namespace` is the module's, restored after the test."""

    client: object
    specifier: str
    data: bytearray
    targets: set
    unpatched: UnpatchedWrite
    namespace: dict

    def watched(self):
        """What a write takes references to, the module's coroutine types included."""
        coro = self.client.write_gatt_char(self.specifier, self.data)
        module_types = [type(coro), type(coro.__await__())]
        coro.close()
        return [self.client, self.data, self.specifier, self.targets, self.unpatched, *module_types]


@pytest.fixture
def patched_writes(install_patch, restore_namespace):
    """Installs the patch over an UnpatchedWrite of the given awaitable; returns the PatchedWrites."""

    def install(awaitable):
        unpatched, targets = UnpatchedWrite(awaitable), {COMMAND_UUID}
        client = install_patch(unpatched, targets)
        # Upper-case: the specifier is lower-cased on the way to the targets.
        return PatchedWrites(client, COMMAND_UUID.upper(), bytearray(b"payload"), targets, unpatched,
                             restore_namespace)

    return install


# Each path makes `n` writes and ends each of them its own way.


def forced(writes, n):
    for _ in range(n):
        drive(writes.client.write_gatt_char(writes.specifier, writes.data, True))


def passed_on(writes, n):
    for _ in range(n):
        drive(writes.client.write_gatt_char(OTHER_UUID, writes.data, True))


def awaited_by_a_coroutine(writes, n):
    # An `await` drives the write through its __await__ iterator.
    for _ in range(n):
        drive(native_await(writes.client.write_gatt_char(writes.specifier, writes.data)))


def thrown_into(writes, n):
    for _ in range(n):
        coro = writes.client.write_gatt_char(writes.specifier, writes.data)
        coro.send(None)
        with pytest.raises(KeyError):
            coro.throw(KeyError("in the awaited object"))


def awaited_object_fails(writes, n):
    writes.unpatched.fail = True
    for _ in range(n):
        with pytest.raises(OSError):
            drive(writes.client.write_gatt_char(writes.specifier, writes.data))


def char_uuid_fails(writes, n):
    def broken(char_specifier):
        raise LookupError(char_specifier)

    writes.namespace["_char_uuid"] = broken
    for _ in range(n):
        with pytest.raises(LookupError):
            drive(writes.client.write_gatt_char(writes.specifier, writes.data))


def closed_while_suspended(writes, n):
    for _ in range(n):
        coro = writes.client.write_gatt_char(writes.specifier, writes.data)
        coro.send(None)
        coro.close()


def never_awaited(writes, n):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(n):
            writes.client.write_gatt_char(writes.specifier, writes.data)


def cancelled(writes, n):
    async def main():
        # In batches: a thousand tasks in flight at a time, not a hundred thousand.
        for start in range(0, n, 1000):
            tasks = [asyncio.ensure_future(writes.client.write_gatt_char(writes.specifier, writes.data))
                     for _ in range(min(1000, n - start))]
            await asyncio.sleep(0)
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

    asyncio.run(main())


WRITE_PATHS = [forced, passed_on, awaited_by_a_coroutine, thrown_into, awaited_object_fails, char_uuid_fails,
               closed_while_suspended, never_awaited, cancelled]


# --- other interpreters in the process ---------------------------------------------------------------

# Running code in an interpreter with a GIL of its own: the API differs by CPython version. The
# private modules used here ship with a CPython build but not with every installation of one
# (Windows distributions may leave them out), so each use says why it is unavailable.
if sys.version_info >= (3, 13):
    _ISOLATED_MODULE = "_interpreters"
    _RUN_ISOLATED = "import _interpreters as i; i.exec(i.create(), {code!r})"
else:
    _ISOLATED_MODULE = "_xxsubinterpreters"
    _RUN_ISOLATED = "import _xxsubinterpreters as i; i.run_string(i.create(isolated=True), {code!r})"


def _missing(module):
    return importlib.util.find_spec(module) is None


if sys.version_info < (3, 12):
    ISOLATED_UNAVAILABLE = "no per-interpreter GIL before 3.12"
elif _missing(_ISOLATED_MODULE):
    ISOLATED_UNAVAILABLE = f"this CPython installation has no {_ISOLATED_MODULE}"
else:
    ISOLATED_UNAVAILABLE = None

SHARED_GIL_UNAVAILABLE = "this CPython installation has no _testcapi" if _missing("_testcapi") else None


def run_isolated_source(code):
    """Python source that runs `code` in an interpreter with its own GIL."""
    return _RUN_ISOLATED.format(code=code)


# --- the fuzz targets, replayed and explored by the suite -----------------------------------------

FUZZ = REPO_ROOT / "fuzz"
# The calls target makes vectorcalls with keyword names that only C code can pass.
FUZZ_TARGETS = [
    pytest.param("calls", marks=pytest.mark.skipif(_missing("_testcapi"), reason="this CPython has no _testcapi")),
    "specifiers",
    "coroutines",
    "attributes",
]


def fuzz_target(name):
    """The fuzz target fuzz_<name>; the test skips where no fuzz/ stands beside tests/."""
    if not (FUZZ / "harness.py").is_file():
        pytest.skip("no fuzz/ beside tests/: the fuzz targets run from a source tree")
    if str(FUZZ) not in sys.path:
        sys.path.insert(0, str(FUZZ))
    return importlib.import_module(f"fuzz_{name}")


@pytest.fixture
def bleak_entry_restored():
    """The fuzz targets install stand-ins for bleak and put back only what they found there: whatever
    sys.modules held for bleak before the test, or nothing, is put back afterwards."""
    missing = object()
    saved = sys.modules.pop("bleak", missing)
    yield
    if saved is missing:
        sys.modules.pop("bleak", None)
    else:
        sys.modules["bleak"] = saved


def run_fuzz_input(target, data, name=""):
    """Runs one input of a fuzz target: it must agree with the reference or differ as documented or
    pending; any other difference fails the test with the input and its recipe."""
    import harness

    recipe = target.decode(data)
    try:
        target.run(recipe)
    except harness.StopComparing:
        pass
    except harness.Divergence as error:
        pytest.fail(f"{name}{harness.report(data, recipe, error)}")


# The simulated peripheral lives with the demo, which uses it too.
sys.path.insert(0, str(REPO_ROOT / "examples"))


# --- the real bleak, on the simulated peripheral or on a simulated BlueZ ------------------------------

# How a caller may name a characteristic of a connected client; the module matches the first three
# and leaves the others to bleak's own choice.
CHARACTERISTIC_SPECIFIERS = {
    "lower-case string": lambda client, char_uuid: char_uuid,
    "upper-case string": lambda client, char_uuid: char_uuid.upper(),
    "characteristic": lambda client, char_uuid: client.services.get_characteristic(char_uuid),
    "uuid.UUID": lambda client, char_uuid: uuid.UUID(char_uuid),
    "handle": lambda client, char_uuid: client.services.get_characteristic(char_uuid).handle,
}
MATCHED_SPECIFIERS = {"lower-case string", "upper-case string", "characteristic"}


def installed_bleak():
    """The installed bleak, imported; the test is skipped only where bleak is not installed. A
    stand-in or a blocked entry that an earlier test left in sys.modules fails the test instead."""
    try:
        importlib.metadata.distribution("bleak")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("bleak is not installed")
    import bleak

    assert getattr(bleak, "__file__", None), f"sys.modules holds a stand-in for bleak: {bleak!r}"
    return bleak


@pytest.fixture
def bleak_unpatched(mod):
    """bleak's own write_gatt_char before the test, and again after it whatever the test did."""
    bleak = installed_bleak()
    mod.reset()
    orig_write = bleak.BleakClient.write_gatt_char
    yield orig_write
    mod.reset()
    assert bleak.BleakClient.write_gatt_char is orig_write


# --- bleak's own BlueZ backend on a simulated BlueZ -------------------------------------------------


@pytest.fixture(scope="session")
def dbus_daemon():
    """Skips the test where dbus-daemon is missing, naming the package that brings it."""
    import private_dbus

    if not private_dbus.daemon_available():
        # CI installs the daemon, so there a missing one is a failure, not a reason to skip.
        if os.environ.get("CI"):
            pytest.fail(private_dbus.missing_daemon_reason())
        pytest.skip(private_dbus.missing_daemon_reason())


@pytest.fixture(scope="session")
def private_system_bus(dbus_daemon, tmp_path_factory):
    """A private dbus-daemon with a system-bus policy, for the whole session."""
    from private_dbus import private_bus
    from simulated_bluez import BLUEZ_SERVICE

    # Under pytest's temporary directory, which pytest prunes, in case a killed run leaves it.
    with private_bus(service=BLUEZ_SERVICE, parent=tmp_path_factory.getbasetemp()) as bus:
        yield bus


@pytest.fixture
def run_on_bluez(private_system_bus, monkeypatch):
    """Runs `await scenario(client, bluez)` in a new event loop, where `client` is a BleakClient
    connected through bleak's BlueZ backend, chosen by bleak itself, to `bluez`, a new simulated
    BlueZ with the given acknowledgement delay; returns `bluez`. DBUS_SYSTEM_BUS_ADDRESS and PATH
    lead bleak to the private bus and the simulator's bluetoothctl for this test only."""
    from simulated_bluez import PERIPHERAL_ADDRESS, SimulatedBlueZ, bluez_environment

    from bleak import BleakClient
    from bleak.backends.bluezdbus.client import BleakClientBlueZDBus

    for name, value in bluez_environment(private_system_bus).items():
        monkeypatch.setenv(name, value)

    def run(scenario, *, ack_delay=0.0):
        async def main():
            async with SimulatedBlueZ(private_system_bus, ack_delay=ack_delay) as bluez:
                async with BleakClient(PERIPHERAL_ADDRESS) as client:
                    # bleak before 2.0 has no backend_id; its backend object says the same.
                    assert isinstance(client._backend, BleakClientBlueZDBus)
                    await scenario(client, bluez)
            return bluez

        return asyncio.run(main())

    return run
