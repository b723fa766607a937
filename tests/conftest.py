import asyncio
import os
import subprocess
import sys
import textwrap
import uuid
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[1]
MODULE_NAME = "sensor.bleak_no_ack_patch"


@pytest.fixture(scope="session")
def mod():
    import sensor.bleak_no_ack_patch

    return sensor.bleak_no_ack_patch


def run_python(code, *options, check=True):
    """Runs `code` in a fresh interpreter of the same installation and returns the finished process."""
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=REPO_ROOT / "tests",
    )
    if check and result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


class Recorder:
    """Stands in for bleak's method: records every call and returns an awaitable result."""

    def __init__(self, result="written"):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))

        async def unpatched():
            return self.result

        return unpatched()


class RaisingUuid:
    """A characteristic whose uuid cannot be read."""

    def __init__(self, exc_type):
        self.exc_type = exc_type

    @property
    def uuid(self):
        raise self.exc_type("uuid unavailable")


class LowerRaises(str):
    """Text whose own lower() fails."""

    def lower(self):
        raise ValueError("lower failed")


def make_client_class(write=None, metaclass=type):
    """A fresh stand-in for BleakClient; the patch markers live on the class itself."""

    async def write_gatt_char(self, char_specifier, data, response=None):
        return "written"

    return metaclass("BleakClient", (), {"write_gatt_char": write or write_gatt_char})


@pytest.fixture
def fake_bleak(monkeypatch):
    """A `bleak` module holding a fresh stand-in BleakClient."""
    import types

    module = types.ModuleType("bleak")
    module.BleakClient = make_client_class()
    monkeypatch.setitem(sys.modules, "bleak", module)
    return module


@pytest.fixture
def restore_namespace(mod):
    """Lets a test rebind module globals; the namespace is restored afterwards."""
    saved = dict(vars(mod))
    yield vars(mod)
    vars(mod).clear()
    vars(mod).update(saved)


def drive(coro):
    """Runs a coroutine without an event loop, sending None at each suspension; returns its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


# The simulated peripheral lives with the demo, which uses it too.
sys.path.insert(0, str(REPO_ROOT / "examples"))


# --- bleak's own BlueZ backend on a simulated BlueZ -------------------------------------------------

# How a caller may name a characteristic; the module matches the first three and leaves the others
# to bleak's own choice.
CHARACTERISTIC_SPECIFIERS = {
    "lower-case string": lambda client, char_uuid: char_uuid,
    "upper-case string": lambda client, char_uuid: char_uuid.upper(),
    "characteristic": lambda client, char_uuid: client.services.get_characteristic(char_uuid),
    "uuid.UUID": lambda client, char_uuid: uuid.UUID(char_uuid),
    "handle": lambda client, char_uuid: client.services.get_characteristic(char_uuid).handle,
}
MATCHED_SPECIFIERS = {"lower-case string", "upper-case string", "characteristic"}


@pytest.fixture
def bleak_unpatched(mod):
    """bleak's own write_gatt_char before the test, and again after it whatever the test did."""
    bleak = pytest.importorskip("bleak")
    mod.reset()
    orig_write = bleak.BleakClient.write_gatt_char
    yield orig_write
    mod.reset()
    assert bleak.BleakClient.write_gatt_char is orig_write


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
    from bleak.backends import BleakBackend

    for name, value in bluez_environment(private_system_bus).items():
        monkeypatch.setenv(name, value)

    def run(scenario, *, ack_delay=0.0):
        async def main():
            async with SimulatedBlueZ(private_system_bus, ack_delay=ack_delay) as bluez:
                async with BleakClient(PERIPHERAL_ADDRESS) as client:
                    assert client.backend_id is BleakBackend.BLUEZ_DBUS
                    await scenario(client, bluez)
            return bluez

        return asyncio.run(main())

    return run
