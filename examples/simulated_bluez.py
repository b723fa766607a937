"""A simulated BlueZ for bleak's own Linux backend: ``org.bluez`` on a private D-Bus daemon.

bleak's BlueZ backend, chosen automatically on Linux and unmodified, talks to this service as it
would to bluetoothd: it scans, connects, discovers the services, writes, reads and receives
notifications over D-Bus. The service runs in the caller's event loop, written with dbus-fast's
service interfaces, and holds one adapter with one peripheral: the two default command
characteristics and a data characteristic, the same UUIDs as ``simulated_peripheral``::

    with private_bus(service=BLUEZ_SERVICE) as bus:
        os.environ.update(bluez_environment(bus))
        ...
        async with SimulatedBlueZ(bus, ack_delay=0.030) as bluez:
            async with BleakClient(PERIPHERAL_ADDRESS) as client:
                await client.write_gatt_char(COMMAND_CHAR_UUID, b"\\x01")
        assert bluez.writes[0].type == "request"

Modelled, as BlueZ does it, where bleak depends on it: the object paths (bleak finds a
characteristic's device by cutting ``/serviceXXXX/charXXXX`` off its path, and its handle from
the last four hex digits); ``GetManagedObjects`` and the ObjectManager and PropertiesChanged
signals, bleak's only view of BlueZ (it never reads properties one by one); advertisements
while discovering, as RSSI changes; ``WriteValue``'s ``type`` option, where a "request" is
answered only after the acknowledgement delay and a "command" at once, without a look at the
characteristic's flags (a peripheral may then drop it) and refused with
``org.bluez.Error.Failed`` when longer than MTU - 3; ``org.bluez.Error.InProgress`` for any
write to a characteristic while a request on it waits; notifications and reads as changes of
the ``Value`` property; ``bluetoothctl --version``, which bleak runs once per process.

The order of replies and signals, which bleak depends on (bleak 2.x closes its connection for a
device as soon as it sees ``Connected`` turn False), was checked against BlueZ's source:

- connection (``src/device.c``): ``device_add_connection()`` emits ``Connected`` True and
  ``att_connect_cb()`` answers ``Connect`` once the ATT channel is up; gdbus's
  ``g_dbus_send_message()`` (``gdbus/object.c``) flushes pending signals before any message,
  so ``Connected`` comes first. Service resolution ends later, in ``gatt_client_ready_cb()``:
  ``btd_gatt_client_ready()`` (``src/gatt-client.c``) exports the GATT objects
  (``InterfacesAdded``), then ``device_svc_resolved()`` sets ``ServicesResolved`` True, both
  after the ``Connect`` reply;
- the GATT objects stay exported after a disconnection (``btd_gatt_client_disconnected()``
  only ends the notification sessions), so a later connection adds no objects and only sets
  ``ServicesResolved`` again after its reply;
- disconnection (``src/device.c``): ``dev_disconnect()`` leaves the call unanswered
  (``device_request_disconnect()`` keeps it); once the link is down
  ``device_remove_connection()`` sets ``ServicesResolved`` False, answers every pending
  ``Disconnect`` (``g_dbus_send_reply()``), and only then emits ``Connected`` False.

The write model in the paragraph above was read from ``src/gatt-client.c`` when the simulator
was first written and has not been checked again since.

Left out: pairing, agents, descriptors, ``AcquireWrite``/``AcquireNotify``, long and reliable
writes, the peripheral's checks of read and write permissions, discovery filters (accepted,
not applied), more than one client per notification session, and link loss.

dbus-fast 5.2 drops a connection when a send meets a full socket buffer: bursts of 500 or more
notifications from the service, or a thousand or more writes started at once with ``gather``,
have triggered it. Keep bursts well below that.
"""

import asyncio
import importlib.util
import itertools
import os
import stat
from dataclasses import dataclass
from types import TracebackType
from typing import TYPE_CHECKING, Annotated

from dbus_fast import BusType, DBusError, NameFlag, RequestNameReply
from dbus_fast.aio import MessageBus
from dbus_fast.constants import PropertyAccess
from dbus_fast.service import ServiceInterface, dbus_method, dbus_property

from private_dbus import PrivateBus
from simulated_peripheral import (
    COMMAND_CHAR_UUID,
    DATA_CHAR_UUID,
    SERVICE_UUID,
    SHORT_COMMAND_CHAR_UUID,
    SIMULATED_ADDRESS,
)

BLUEZ_SERVICE = "org.bluez"
# bluetoothctl's version as bleak reads it; bleak refuses anything below 5.55.
BLUEZ_VERSION = "5.66"
ADAPTER_PATH = "/org/bluez/hci0"
ADAPTER_ADDRESS = "00:00:00:00:5E:00"
PERIPHERAL_ADDRESS = SIMULATED_ADDRESS
PERIPHERAL_NAME = "Simulated peripheral"
DEVICE_PATH = f"{ADAPTER_PATH}/dev_{PERIPHERAL_ADDRESS.replace(':', '_')}"
SERVICE_HANDLE = 0x0010
MTU = 247
# The ATT write-command header takes 3 bytes of the MTU.
MAX_COMMAND_LENGTH = MTU - 3
# How often the peripheral's advertisements reach a discovering adapter.
ADVERTISING_INTERVAL = 0.002
# BlueZ reports an RSSI change only from 8 dBm on, so the advertisements alternate.
ADVERTISED_RSSI = (-50, -60)
START_TIMEOUT = 5.0

ERROR_FAILED = "org.bluez.Error.Failed"
ERROR_IN_PROGRESS = "org.bluez.Error.InProgress"
ERROR_NOT_SUPPORTED = "org.bluez.Error.NotSupported"

# dbus-fast reads each D-Bus signature from an annotation: from 4.0 on a typing.Annotated type,
# before that (bleak 0.22 needs dbus-fast 1 or 2) the signature text itself.
if TYPE_CHECKING or importlib.util.find_spec("dbus_fast.annotations") is not None:
    from dbus_fast.annotations import (
        DBusBool,
        DBusBytes,
        DBusDict,
        DBusInt16,
        DBusObjectPath,
        DBusSignature,
        DBusStr,
        DBusUInt16,
    )

    DBusStrings = Annotated[list[str], DBusSignature("as")]
else:
    DBusBool = "b"
    DBusBytes = "ay"
    DBusDict = "a{sv}"
    DBusInt16 = "n"
    DBusObjectPath = "o"
    DBusStr = "s"
    DBusUInt16 = "q"
    DBusStrings = "as"


@dataclass(frozen=True)
class CharacteristicEntry:
    """One characteristic of the simulated peripheral: its UUID, declaration handle and flags."""

    uuid: str
    handle: int
    flags: tuple[str, ...]


GATT_TABLE = (
    CharacteristicEntry(COMMAND_CHAR_UUID, 0x0011, ("write", "write-without-response")),
    CharacteristicEntry(SHORT_COMMAND_CHAR_UUID, 0x0013, ("write",)),
    CharacteristicEntry(DATA_CHAR_UUID, 0x0015, ("read", "write", "notify")),
)


@dataclass(frozen=True)
class GattWrite:
    """One ``WriteValue`` as the peripheral received it."""

    uuid: str
    data: bytes
    # WriteValue's type option: "request" (write with response) or "command" (without).
    type: str
    # The peripheral ignored it: a command to a characteristic without write-without-response.
    dropped: bool


class SimulatorStartError(RuntimeError):
    """The service could not take its name on the bus; the message carries the daemon's log."""


def bluez_environment(bus: PrivateBus) -> dict[str, str]:
    """The variables that point bleak at the simulated BlueZ: the bus, and a ``bluetoothctl``."""
    bin_dir = bus.directory / "bin"
    bin_dir.mkdir(exist_ok=True)
    bluetoothctl = bin_dir / "bluetoothctl"
    bluetoothctl.write_text(
        "#!/bin/sh\n"
        '[ "$1" = --version ] || { echo "simulated bluetoothctl: only --version" >&2; exit 2; }\n'
        f"echo 'bluetoothctl: {BLUEZ_VERSION}'\n"
    )
    bluetoothctl.chmod(bluetoothctl.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return {
        "DBUS_SYSTEM_BUS_ADDRESS": bus.address,
        "PATH": f"{bin_dir}{os.pathsep}{os.environ.get('PATH', os.defpath)}",
    }


class SimulatedBlueZ:
    """``org.bluez`` with one adapter and one peripheral, for the ``async with`` block.

    ``writes`` lists every ``WriteValue`` the peripheral received, in order;
    ``in_progress_replies`` counts the writes refused because a request was pending.
    """

    def __init__(
        self, bus: PrivateBus, *, ack_delay: float = 0.0, start_timeout: float = START_TIMEOUT
    ) -> None:
        self.bus = bus
        self.ack_delay = ack_delay
        self.start_timeout = start_timeout
        self.writes: list[GattWrite] = []
        self.in_progress_replies = 0
        self._connection: MessageBus | None = None
        self._adapter = _Adapter(self)
        self._device = _Device(self)
        self._service = _Service()
        self._characteristics = {entry.uuid: _Characteristic(self, entry) for entry in GATT_TABLE}
        self._advertising: asyncio.Task[None] | None = None
        self._gatt_exported = False

    async def __aenter__(self) -> "SimulatedBlueZ":
        connection = MessageBus(bus_address=self.bus.address, bus_type=BusType.SYSTEM)
        try:
            async with asyncio.timeout(self.start_timeout):
                await connection.connect()
                connection.export(ADAPTER_PATH, self._adapter)
                connection.export(DEVICE_PATH, self._device)
                reply = await connection.request_name(BLUEZ_SERVICE, NameFlag.DO_NOT_QUEUE)
        except TimeoutError:
            connection.disconnect()
            raise SimulatorStartError(
                f"{BLUEZ_SERVICE} did not start within {self.start_timeout:g} s; "
                f"the daemon's log:\n{self.bus.log()}"
            ) from None
        except BaseException:
            connection.disconnect()
            raise
        if reply is not RequestNameReply.PRIMARY_OWNER:
            connection.disconnect()
            raise SimulatorStartError(
                f"{BLUEZ_SERVICE} could not be owned ({reply.name}): is another simulator running? "
                f"The daemon's log:\n{self.bus.log()}"
            )
        self._connection = connection
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.stop_advertising()
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.disconnect()
            # Waits until the socket is closed; dbus-fast leaves this method unannotated.
            await connection.wait_for_disconnect()  # type: ignore[no-untyped-call]

    def value(self, uuid: str) -> bytes:
        """The value the peripheral holds for a characteristic: the last write it accepted."""
        return self._characteristics[uuid].stored

    def notify(self, uuid: str, data: bytes) -> bool:
        """Send a notification from the peripheral; False when nobody has subscribed."""
        characteristic = self._characteristics[uuid]
        if not characteristic.notifying:
            return False
        characteristic.update_cached_value(data)
        return True

    def start_advertising(self) -> None:
        """Let the peripheral's advertisements reach the adapter, until ``stop_advertising``."""
        if self._advertising is None:
            self._advertising = asyncio.get_running_loop().create_task(self._advertise())

    def stop_advertising(self) -> None:
        if self._advertising is not None:
            self._advertising.cancel()
            self._advertising = None

    async def _advertise(self) -> None:
        for rssi in itertools.cycle(ADVERTISED_RSSI):
            await asyncio.sleep(ADVERTISING_INTERVAL)
            self._device.set_rssi(rssi)

    def export_services(self) -> None:
        """Export the GATT objects after the first service discovery; BlueZ's default cache
        (``Cache = always``) keeps them from then on, connected or not."""
        # Connect, the only caller, arrives over this connection.
        assert self._connection is not None
        if self._gatt_exported:
            return
        self._connection.export(self._service.path, self._service)
        for characteristic in self._characteristics.values():
            self._connection.export(characteristic.path, characteristic)
        self._gatt_exported = True

    def end_notification_sessions(self) -> None:
        """On disconnect: bleak closes the D-Bus connection that held the sessions."""
        for characteristic in self._characteristics.values():
            characteristic.notifying = False


class _Adapter(ServiceInterface):
    """``org.bluez.Adapter1`` of ``hci0``: powered, LE central."""

    def __init__(self, bluez: SimulatedBlueZ) -> None:
        super().__init__("org.bluez.Adapter1")
        self._bluez = bluez
        self._discovering = False

    @dbus_property(PropertyAccess.READ)
    def Address(self) -> DBusStr:
        return ADAPTER_ADDRESS

    @dbus_property(PropertyAccess.READ)
    def Powered(self) -> DBusBool:
        return True

    @dbus_property(PropertyAccess.READ)
    def Roles(self) -> DBusStrings:
        return ["central", "peripheral"]

    @dbus_property(PropertyAccess.READ)
    def Discovering(self) -> DBusBool:
        return self._discovering

    @dbus_method()
    def SetDiscoveryFilter(self, properties: DBusDict) -> None:
        """Accepted and not applied: there is only one peripheral to find."""

    @dbus_method()
    def StartDiscovery(self) -> None:
        self._set_discovering(True)
        self._bluez.start_advertising()

    @dbus_method()
    def StopDiscovery(self) -> None:
        self._bluez.stop_advertising()
        self._set_discovering(False)

    def _set_discovering(self, discovering: bool) -> None:
        if discovering != self._discovering:
            self._discovering = discovering
            self.emit_properties_changed({"Discovering": discovering})


class _Device(ServiceInterface):
    """``org.bluez.Device1`` of the peripheral, known to BlueZ and not connected at first."""

    def __init__(self, bluez: SimulatedBlueZ) -> None:
        super().__init__("org.bluez.Device1")
        self._bluez = bluez
        self._connected = False
        self._services_resolved = False
        # Between Disconnect and the end of the link.
        self._disconnecting = False
        self._rssi = ADVERTISED_RSSI[0]

    @dbus_property(PropertyAccess.READ)
    def Address(self) -> DBusStr:
        return PERIPHERAL_ADDRESS

    @dbus_property(PropertyAccess.READ)
    def Name(self) -> DBusStr:
        return PERIPHERAL_NAME

    @dbus_property(PropertyAccess.READ)
    def Alias(self) -> DBusStr:
        return PERIPHERAL_NAME

    @dbus_property(PropertyAccess.READ)
    def Adapter(self) -> DBusObjectPath:
        return ADAPTER_PATH

    @dbus_property(PropertyAccess.READ)
    def UUIDs(self) -> DBusStrings:
        return [SERVICE_UUID]

    @dbus_property(PropertyAccess.READ)
    def RSSI(self) -> DBusInt16:
        return self._rssi

    @dbus_property(PropertyAccess.READ)
    def Connected(self) -> DBusBool:
        return self._connected

    @dbus_property(PropertyAccess.READ)
    def ServicesResolved(self) -> DBusBool:
        return self._services_resolved

    @dbus_method()
    def Connect(self) -> None:
        if self._connected:
            return
        self._connected = True
        self.emit_properties_changed({"Connected": True})
        # The reply goes out when this method returns; the services are resolved after it.
        asyncio.get_running_loop().call_soon(self._resolve_services)

    @dbus_method()
    def Disconnect(self) -> None:
        if not self._connected or self._disconnecting:
            return
        self._disconnecting = True
        if self._services_resolved:
            self._services_resolved = False
            self.emit_properties_changed({"ServicesResolved": False})
        self._bluez.end_notification_sessions()
        # Connected turns False only after the reply, which goes out when this method returns.
        asyncio.get_running_loop().call_soon(self._end_connection)

    def _resolve_services(self) -> None:
        if self._disconnecting:
            return
        self._bluez.export_services()
        self._services_resolved = True
        self.emit_properties_changed({"ServicesResolved": True})

    def _end_connection(self) -> None:
        self._disconnecting = False
        self._connected = False
        self.emit_properties_changed({"Connected": False})

    def set_rssi(self, rssi: int) -> None:
        self._rssi = rssi
        self.emit_properties_changed({"RSSI": rssi})


class _Service(ServiceInterface):
    """``org.bluez.GattService1``: the primary service that holds the characteristics."""

    path = f"{DEVICE_PATH}/service{SERVICE_HANDLE:04x}"

    def __init__(self) -> None:
        super().__init__("org.bluez.GattService1")

    @dbus_property(PropertyAccess.READ)
    def UUID(self) -> DBusStr:
        return SERVICE_UUID

    @dbus_property(PropertyAccess.READ)
    def Device(self) -> DBusObjectPath:
        return DEVICE_PATH

    @dbus_property(PropertyAccess.READ)
    def Primary(self) -> DBusBool:
        return True


class _Characteristic(ServiceInterface):
    """``org.bluez.GattCharacteristic1``, with the peripheral's side of each operation."""

    def __init__(self, bluez: SimulatedBlueZ, entry: CharacteristicEntry) -> None:
        super().__init__("org.bluez.GattCharacteristic1")
        self._bluez = bluez
        self.entry = entry
        self.path = f"{_Service.path}/char{entry.handle:04x}"
        # What the peripheral holds, and BlueZ's copy of the last value read or notified.
        self.stored = b""
        self._cached = b""
        self._request_pending = False
        self.notifying = False

    @dbus_property(PropertyAccess.READ)
    def UUID(self) -> DBusStr:
        return self.entry.uuid

    @dbus_property(PropertyAccess.READ)
    def Service(self) -> DBusObjectPath:
        return _Service.path

    @dbus_property(PropertyAccess.READ)
    def Flags(self) -> DBusStrings:
        return list(self.entry.flags)

    @dbus_property(PropertyAccess.READ)
    def MTU(self) -> DBusUInt16:
        return MTU

    @dbus_property(PropertyAccess.READ)
    def Value(self) -> DBusBytes:
        return self._cached

    @dbus_method()
    def ReadValue(self, options: DBusDict) -> DBusBytes:
        # BlueZ stores what it read and announces it, as it does a notification.
        self.update_cached_value(self.stored)
        return self.stored

    @dbus_method()
    async def WriteValue(self, value: DBusBytes, options: DBusDict) -> None:
        if self._request_pending:
            self._bluez.in_progress_replies += 1
            raise DBusError(ERROR_IN_PROGRESS, "In Progress")
        # bleak always says which kind of write it wants.
        type_option = options.get("type")
        write_type = None if type_option is None else type_option.value
        if write_type == "request":
            self._receive(GattWrite(self.entry.uuid, value, write_type, dropped=False))
            self._request_pending = True
            try:
                await asyncio.sleep(self._bluez.ack_delay)
            finally:
                self._request_pending = False
        elif write_type == "command":
            if len(value) > MAX_COMMAND_LENGTH:
                raise DBusError(ERROR_FAILED, "Failed to initiate write")
            dropped = "write-without-response" not in self.entry.flags
            self._receive(GattWrite(self.entry.uuid, value, write_type, dropped))
        else:
            raise DBusError(ERROR_NOT_SUPPORTED, f"Write type not simulated: {write_type!r}")

    @dbus_method()
    def StartNotify(self) -> None:
        self.notifying = True

    @dbus_method()
    def StopNotify(self) -> None:
        self.notifying = False

    def update_cached_value(self, value: bytes) -> None:
        self._cached = value
        self.emit_properties_changed({"Value": value})

    def _receive(self, write: GattWrite) -> None:
        self._bluez.writes.append(write)
        if not write.dropped:
            self.stored = write.data
