"""The simulated BlueZ and its private bus, where the BlueZ-backend tests and the demo rely on them:
the daemon's life and its failures, and the BlueZ behaviours that decide what a write costs."""

import asyncio
import contextlib
import gc
import importlib.metadata
import re
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import REPO_ROOT
from private_dbus import BusStartError, PrivateBus, private_bus

pytest.importorskip("bleak")
pytest.importorskip("dbus_fast")  # bleak's Linux dependency
from dbus_fast import BusType, Message, MessageType
from dbus_fast.aio import MessageBus
from simulated_bluez import (
    BLUEZ_SERVICE,
    COMMAND_CHAR_UUID,
    DATA_CHAR_UUID,
    DEVICE_PATH,
    GATT_TABLE,
    PERIPHERAL_ADDRESS,
    SERVICE_HANDLE,
    SHORT_COMMAND_CHAR_UUID,
    SimulatedBlueZ,
    SimulatorStartError,
)


def running(pid):
    """Whether the process exists and has not exited (a zombie has)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"


# --- the private bus ---------------------------------------------------------------------------------

ENDINGS = {"returns": None, "raises": RuntimeError, "interrupted": KeyboardInterrupt}


@pytest.mark.parametrize("ending", sorted(ENDINGS))
def test_bus_is_stopped_and_removed_however_the_block_ends(dbus_daemon, ending):
    exc_type = ENDINGS[ending]
    with pytest.raises(exc_type) if exc_type else contextlib.nullcontext():
        with private_bus(service=BLUEZ_SERVICE) as bus:
            assert running(bus.pid)
            assert (bus.directory / "system_bus_socket").is_socket()
            if exc_type:
                raise exc_type("test ends here")
    assert not running(bus.pid)
    assert not bus.directory.exists()


CHILD_THAT_HOLDS_A_BUS = """
import sys, time
from pathlib import Path
sys.path.insert(0, sys.argv[1])
from private_dbus import private_bus
with private_bus(service="org.bluez", parent=Path(sys.argv[2])) as bus:
    print(bus.pid, flush=True)
    time.sleep(60)
"""


def test_daemon_exits_when_the_process_that_started_it_is_killed(dbus_daemon, tmp_path):
    child = subprocess.Popen(
        [sys.executable, "-S", "-c", CHILD_THAT_HOLDS_A_BUS, str(REPO_ROOT / "examples"), str(tmp_path)],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        daemon_pid = int(child.stdout.readline())
        assert running(daemon_pid)
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    # The parent-death signal is asynchronous: allow the daemon a moment to act on it.
    deadline = time.monotonic() + 5
    while running(daemon_pid) and time.monotonic() < deadline:
        time.sleep(0.001)
    assert not running(daemon_pid)


# Long enough for the fake's shell to have written its line to the log even on a loaded machine
# (a sanitizer build beside it): the report must carry the log.
FAKE_DAEMON_TIMEOUT = 0.5
FAKE_DAEMONS = {
    "exits": ("echo 'fake daemon: cannot listen' >&2; exit 3", r"exited with status 3 before it listened"),
    "hangs": ("echo fake daemon $$ waiting >&2; exec sleep 30", rf"did not listen within {FAKE_DAEMON_TIMEOUT:g} s"),
}


@pytest.mark.parametrize("behaviour", sorted(FAKE_DAEMONS))
def test_failed_start_reports_the_daemons_log_and_leaves_nothing(tmp_path, behaviour):
    script, expected = FAKE_DAEMONS[behaviour]
    with pytest.raises(BusStartError, match=expected) as raised:
        fake = ("sh", "-c", script, "fake")
        with private_bus(service=BLUEZ_SERVICE, parent=tmp_path, daemon=fake, timeout=FAKE_DAEMON_TIMEOUT):
            pytest.fail("a fake daemon never listens")
    assert "fake daemon" in str(raised.value)
    assert list(tmp_path.iterdir()) == []
    if pid := re.search(r"fake daemon (\d+) waiting", str(raised.value)):
        assert not running(int(pid[1]))


# --- the simulated service ---------------------------------------------------------------------------


def test_second_simulator_on_the_same_bus_is_refused(private_system_bus):
    async def main():
        async with SimulatedBlueZ(private_system_bus):
            with pytest.raises(SimulatorStartError, match=rf"{BLUEZ_SERVICE} could not be owned \(EXISTS\)"):
                async with SimulatedBlueZ(private_system_bus):
                    pytest.fail("a second owner started")

    asyncio.run(main())


# dbus-fast before 5.0 opens the socket in MessageBus() and leaves it open when connect() is given
# up during authentication; from 5.0 connect() opens it and closes it again. A fault of that
# dependency (bleak 0.22 needs dbus-fast 2), not of the simulator.
DBUS_FAST_LEAVES_ABANDONED_SOCKET = int(importlib.metadata.version("dbus-fast").split(".")[0]) < 5
leaves_abandoned_socket = pytest.mark.filterwarnings(
    "ignore:unclosed <socket.socket:ResourceWarning" if DBUS_FAST_LEAVES_ABANDONED_SOCKET else "error"
)


@leaves_abandoned_socket
def test_simulator_that_gets_no_answer_fails_in_bounded_time_with_the_log(tmp_path):
    # A socket that never completes the handshake, as a hung daemon would.
    listener = socket.socket(socket.AF_UNIX)
    listener.bind(str(tmp_path / "socket"))
    listener.listen()
    (tmp_path / "daemon.log").write_text("the daemon's last words\n")
    silent = PrivateBus(tmp_path, f"unix:path={tmp_path / 'socket'}", pid=0)

    async def main():
        async with SimulatedBlueZ(silent, start_timeout=0.02):
            pytest.fail("started without an answer")

    try:
        with pytest.raises(SimulatorStartError, match=r"did not start within 0.02 s(.|\n)*the daemon's last words"):
            asyncio.run(main())
    finally:
        listener.close()
    # Any socket the abandoned connection left open is reported here, not in a later test.
    gc.collect()


def test_request_is_answered_after_the_acknowledgement_a_command_at_once(run_on_bluez):
    async def scenario(client, bluez):
        request = asyncio.ensure_future(client.write_gatt_char(COMMAND_CHAR_UUID, b"\x01", response=True))
        await asyncio.sleep(0)  # the request is on the bus before the command
        await client.write_gatt_char(SHORT_COMMAND_CHAR_UUID, b"\x02", response=False)
        assert not request.done()
        await request

    bluez = run_on_bluez(scenario, ack_delay=0.02)
    assert [(write.uuid, write.type) for write in bluez.writes] == [
        (COMMAND_CHAR_UUID, "request"),
        (SHORT_COMMAND_CHAR_UUID, "command"),
    ]
    assert bluez.in_progress_replies == 0


@pytest.mark.parametrize("second", ["request", "command"])
def test_write_during_a_pending_request_gets_in_progress_and_bleak_retries(run_on_bluez, second):
    async def scenario(client, bluez):
        first = asyncio.ensure_future(client.write_gatt_char(COMMAND_CHAR_UUID, b"\x01", response=True))
        await asyncio.sleep(0)
        await client.write_gatt_char(COMMAND_CHAR_UUID, b"\x02", response=second == "request")
        await first

    bluez = run_on_bluez(scenario, ack_delay=0.005)
    assert [(write.data, write.type) for write in bluez.writes] == [(b"\x01", "request"), (b"\x02", second)]
    assert bluez.in_progress_replies >= 1


def test_notifications_and_reads_arrive_as_value_changes(run_on_bluez):
    async def scenario(client, bluez):
        received = asyncio.Queue()
        await client.start_notify(DATA_CHAR_UUID, lambda sender, data: received.put_nowait(bytes(data)))
        assert bluez.notify(DATA_CHAR_UUID, b"notified")
        await client.write_gatt_char(DATA_CHAR_UUID, b"written")
        assert await client.read_gatt_char(DATA_CHAR_UUID) == b"written"
        # BlueZ announces a value it read as it does a notification.
        assert [await asyncio.wait_for(received.get(), 5) for _ in range(2)] == [b"notified", b"written"]
        await client.stop_notify(DATA_CHAR_UUID)
        assert not bluez.notify(DATA_CHAR_UUID, b"unheard")

    run_on_bluez(scenario)


# --- the order of replies and signals, as BlueZ's src/device.c has it ---------------------------------

SERVICE_PATH = f"{DEVICE_PATH}/service{SERVICE_HANDLE:04x}"
GATT_OBJECTS_ADDED = [
    f"InterfacesAdded {SERVICE_PATH}",
    *(f"InterfacesAdded {SERVICE_PATH}/char{entry.handle:04x}" for entry in GATT_TABLE),
]


class Listener:
    """A plain D-Bus client of the simulated BlueZ that records, in arrival order, the replies to its
    own calls and BlueZ's signals, as one line each."""

    def __init__(self, bus):
        self.bus = bus
        self.seen = []
        self._calls = {}
        self._changed = asyncio.Event()

    async def __aenter__(self):
        self.connection = await MessageBus(bus_address=self.bus.address, bus_type=BusType.SYSTEM).connect()
        self.connection.add_message_handler(self._record)
        await self.connection.call(Message(
            destination="org.freedesktop.DBus", path="/org/freedesktop/DBus", interface="org.freedesktop.DBus",
            member="AddMatch", signature="s", body=[f"type='signal',sender='{BLUEZ_SERVICE}'"]))
        return self

    async def __aexit__(self, *exc_info):
        self.connection.disconnect()
        await self.connection.wait_for_disconnect()

    def _record(self, message):
        if message.message_type is MessageType.METHOD_RETURN and message.reply_serial in self._calls:
            self.seen.append(f"{self._calls.pop(message.reply_serial)} reply")
        elif message.member == "PropertiesChanged" and message.body[0] == "org.bluez.Device1":
            self.seen.extend(f"{name}={variant.value}" for name, variant in message.body[1].items())
        elif message.member == "InterfacesAdded":
            self.seen.append(f"InterfacesAdded {message.body[0]}")
        self._changed.set()

    async def call_device(self, method, until):
        """Calls the device's `method`, then waits for the line `until`; returns the lines seen meanwhile."""
        del self.seen[:]
        serial = self.connection.next_serial()
        self._calls[serial] = method
        self.connection.send(Message(destination=BLUEZ_SERVICE, path=DEVICE_PATH, interface="org.bluez.Device1",
                                     member=method, serial=serial))
        async with asyncio.timeout(5):
            while until not in self.seen:
                self._changed.clear()
                await self._changed.wait()
        return list(self.seen)


def test_replies_and_signals_come_in_bluezs_order(private_system_bus):
    # Connect: the link comes up (Connected) and the call is answered; the services are resolved
    # later, their objects exported at the first connection only. Disconnect: ServicesResolved
    # turns False, the call is answered, and only then does Connected turn False.
    async def main():
        async with SimulatedBlueZ(private_system_bus), Listener(private_system_bus) as listener:
            return [
                await listener.call_device("Connect", until="ServicesResolved=True"),
                await listener.call_device("Disconnect", until="Connected=False"),
                await listener.call_device("Connect", until="ServicesResolved=True"),
                await listener.call_device("Disconnect", until="Connected=False"),
            ]

    first_connect, disconnect, second_connect, second_disconnect = asyncio.run(main())
    assert first_connect == ["Connected=True", "Connect reply", *GATT_OBJECTS_ADDED, "ServicesResolved=True"]
    assert disconnect == second_disconnect == ["ServicesResolved=False", "Disconnect reply", "Connected=False"]
    assert second_connect == ["Connected=True", "Connect reply", "ServicesResolved=True"]


# Each event loop has a bleak manager, and its D-Bus connection, of its own.
CYCLE_LOOPS = 10
CYCLES_PER_LOOP = 3


def test_bleak_connects_and_disconnects_again_and_again(private_system_bus, monkeypatch):
    # bleak 2.x closes its connection for the device as soon as its manager, over another D-Bus
    # connection, sees Connected=False: had that signal come before the Disconnect reply,
    # disconnect() would often have failed with EOFError.
    from bleak import BleakClient

    from simulated_bluez import bluez_environment

    for name, value in bluez_environment(private_system_bus).items():
        monkeypatch.setenv(name, value)

    async def main():
        async with SimulatedBlueZ(private_system_bus) as bluez:
            client = BleakClient(PERIPHERAL_ADDRESS)
            for cycle in range(CYCLES_PER_LOOP):
                await client.connect()
                # After the first connection the services come from BlueZ's cache, resolved after
                # the Connect reply.
                await client.write_gatt_char(COMMAND_CHAR_UUID, bytes((cycle,)), response=True)
                await client.disconnect()
                assert not client.is_connected
        return [write.data for write in bluez.writes]

    for _ in range(CYCLE_LOOPS):
        assert asyncio.run(main()) == [bytes((cycle,)) for cycle in range(CYCLES_PER_LOOP)]
