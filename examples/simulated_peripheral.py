"""A simulated BLE peripheral that plugs into ``bleak`` as a client backend.

No radio, BlueZ or D-Bus is involved: ``BleakClient(..., backend=SimulatedPeripheral)``
talks to an in-process GATT table. A write with response waits ``ack_delay``
seconds for a simulated acknowledgement; a write without response returns at
once. Every write that reaches the backend is appended to a caller-owned list,
so a test can check which ``response`` flag bleak (or a patch of it) chose::

    writes: list[WriteRecord] = []
    async with simulated_client(writes, ack_delay=0.0) as client:
        await client.write_gatt_char(COMMAND_CHAR_UUID, b"\\x01")
    assert writes[0].response is True

It runs on every bleak from 0.22 on: where bleak's GATT classes are abstract (before 1.0, when
each backend brought its own), the peripheral brings small concrete ones.
"""

from __future__ import annotations

import asyncio
import inspect
import time
from uuid import UUID
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NoReturn

from bleak import BleakClient
from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.client import BaseBleakClient, NotifyCallback
from bleak.backends.descriptor import BleakGATTDescriptor
from bleak.backends.device import BLEDevice
from bleak.backends.service import BleakGATTService, BleakGATTServiceCollection
from bleak.exc import BleakError

if TYPE_CHECKING:
    # Names for annotations only: bleak.args came with 2.0, assigned_numbers' names with 1.0.
    from bleak.args import SizedBuffer
    from bleak.assigned_numbers import CharacteristicPropertyName

SIMULATED_ADDRESS = "00:00:00:00:5E:50"
SERVICE_UUID = "f000ffe0-0451-4000-b000-000000000000"
COMMAND_CHAR_UUID = "f000ffe1-0451-4000-b000-000000000000"
SHORT_COMMAND_CHAR_UUID = "00000002-0000-1000-8000-00805f9b34fb"
DATA_CHAR_UUID = "f000ffe2-0451-4000-b000-000000000000"
CHAR_UUIDS = (COMMAND_CHAR_UUID, SHORT_COMMAND_CHAR_UUID, DATA_CHAR_UUID)

DEFAULT_ACK_DELAY = 0.030
MTU_SIZE = 247
# The ATT write-command header takes 3 bytes of the MTU.
MAX_WRITE_WITHOUT_RESPONSE_SIZE = MTU_SIZE - 3
WRITE_PROPERTIES: tuple[CharacteristicPropertyName, ...] = ("write", "write-without-response")


@dataclass(frozen=True)
class WriteRecord:
    """One write as the peripheral received it."""

    uuid: str
    handle: int
    data: bytes
    response: bool
    # time.perf_counter() when the write reached the peripheral.
    started: float
    # Seconds until the write completed, simulated acknowledgement included.
    duration: float


class SimulatedPeripheral(BaseBleakClient):
    """A ``bleak`` client backend backed by an in-process GATT table.

    ``write_log`` and ``ack_delay`` are keyword arguments that ``BleakClient``
    passes through unchanged; all other keyword arguments go to bleak's base.
    """

    def __init__(
        self,
        address_or_ble_device: BLEDevice | str,
        *,
        write_log: list[WriteRecord],
        ack_delay: float = DEFAULT_ACK_DELAY,
        **kwargs: Any,
    ) -> None:
        super().__init__(address_or_ble_device, **kwargs)
        self.write_log = write_log
        self.ack_delay = ack_delay
        self._connected = False

    @property
    def name(self) -> str:
        """A fixed device name."""
        return "Simulated peripheral"

    @property
    def mtu_size(self) -> int:
        """The simulated negotiated MTU."""
        return MTU_SIZE

    @property
    def is_connected(self) -> bool:
        """Whether ``connect()`` has run without a ``disconnect()`` since."""
        return self._connected

    # bleak before 1.0 passes no pair argument.
    async def connect(self, pair: bool = False, **kwargs: Any) -> None:
        """Connect at once and publish the GATT table as ``self.services``."""
        self.services = _build_gatt_table()
        self._connected = True

    async def disconnect(self) -> None:
        """Drop the connection and the discovered services."""
        self.services = None
        self._connected = False

    async def get_services(self, **kwargs: Any) -> BleakGATTServiceCollection:
        """The GATT table of the connection; bleak before 1.0 asks backends for it."""
        if self.services is None:
            raise BleakError("Simulated peripheral is not connected")
        return self.services

    async def pair(self, *args: Any, **kwargs: Any) -> None:
        """Nothing to pair with: succeeds at once."""

    async def unpair(self) -> None:
        """Nothing to unpair: succeeds at once."""

    async def write_gatt_char(
        self, characteristic: BleakGATTCharacteristic, data: SizedBuffer, response: bool
    ) -> None:
        """Record the write; with ``response`` wait for the simulated ACK first."""
        if not self._connected:
            raise BleakError("Simulated peripheral is not connected")
        started = time.perf_counter()
        if response:
            await asyncio.sleep(self.ack_delay)
        self.write_log.append(
            WriteRecord(
                uuid=characteristic.uuid,
                handle=characteristic.handle,
                data=bytes(data),
                response=response,
                started=started,
                duration=time.perf_counter() - started,
            )
        )

    async def read_gatt_char(
        self,
        characteristic: BleakGATTCharacteristic,
        *,
        use_cached: bool = False,
        **kwargs: Any,
    ) -> bytearray:
        """Not simulated: the characteristics are write-only."""
        _not_simulated("read_gatt_char")

    async def read_gatt_descriptor(
        self,
        descriptor: BleakGATTDescriptor,
        *,
        use_cached: bool = False,
        **kwargs: Any,
    ) -> bytearray:
        """Not simulated: the GATT table has no descriptors."""
        _not_simulated("read_gatt_descriptor")

    async def write_gatt_descriptor(
        self, descriptor: BleakGATTDescriptor, data: SizedBuffer
    ) -> None:
        """Not simulated: the GATT table has no descriptors."""
        _not_simulated("write_gatt_descriptor")

    async def start_notify(
        self,
        characteristic: BleakGATTCharacteristic,
        callback: NotifyCallback,
        **kwargs: Any,
    ) -> None:
        """Not simulated: no characteristic notifies."""
        _not_simulated("start_notify")

    async def stop_notify(self, characteristic: BleakGATTCharacteristic) -> None:
        """Not simulated: no characteristic notifies."""
        _not_simulated("stop_notify")


def simulated_client(
    write_log: list[WriteRecord], *, ack_delay: float = DEFAULT_ACK_DELAY
) -> BleakClient:
    """A real ``BleakClient`` on a new simulated peripheral, not yet connected.

    Use it as ``async with simulated_client(log) as client:``; every write
    the peripheral receives is appended to ``write_log``.
    """
    return BleakClient(
        SIMULATED_ADDRESS,
        backend=SimulatedPeripheral,
        write_log=write_log,
        ack_delay=ack_delay,
    )


def _build_gatt_table() -> BleakGATTServiceCollection:
    """One service holding the three writable characteristics."""
    services = BleakGATTServiceCollection()
    service = _new_service(1, SERVICE_UUID)
    services.add_service(service)
    for handle, uuid in enumerate(CHAR_UUIDS, start=service.handle + 1):
        services.add_characteristic(_new_characteristic(handle, uuid, service))
    return services


def _new_service(handle: int, uuid: str) -> BleakGATTService:
    if inspect.isabstract(BleakGATTService):
        return _AbstractModelService(handle, uuid)
    return BleakGATTService(None, handle, uuid)


def _new_characteristic(handle: int, uuid: str, service: BleakGATTService) -> BleakGATTCharacteristic:
    properties: list[CharacteristicPropertyName] = list(WRITE_PROPERTIES)
    if inspect.isabstract(BleakGATTCharacteristic):
        return _AbstractModelCharacteristic(handle, uuid, properties, service)
    return BleakGATTCharacteristic(None, handle, uuid, properties, _max_write_without_response_size, service)


class _AbstractModelService(BleakGATTService):
    """A service for bleak before 1.0, whose ``BleakGATTService`` leaves its members abstract."""

    def __init__(self, handle: int, uuid: str) -> None:
        self.obj = None
        self._handle = handle
        self._uuid = uuid
        self._members: list[BleakGATTCharacteristic] = []

    @property
    def handle(self) -> int:
        return self._handle

    @property
    def uuid(self) -> str:
        return self._uuid

    @property
    def characteristics(self) -> list[BleakGATTCharacteristic]:
        return self._members

    def add_characteristic(self, characteristic: BleakGATTCharacteristic) -> None:
        self._members.append(characteristic)


class _AbstractModelCharacteristic(BleakGATTCharacteristic):
    """A characteristic for bleak before 1.0, whose ``BleakGATTCharacteristic`` leaves its members
    abstract; it has no descriptors."""

    def __init__(
        self,
        handle: int,
        uuid: str,
        properties: list[CharacteristicPropertyName],
        service: BleakGATTService,
    ) -> None:
        self.obj = None
        self._handle = handle
        self._uuid = uuid
        self._properties = properties
        self._max_write_without_response_size = _max_write_without_response_size
        self._service = service

    @property
    def service_uuid(self) -> str:
        return self._service.uuid

    @property
    def service_handle(self) -> int:
        return self._service.handle

    @property
    def handle(self) -> int:
        return self._handle

    @property
    def uuid(self) -> str:
        return self._uuid

    @property
    def properties(self) -> list[CharacteristicPropertyName]:
        return self._properties

    @property
    def descriptors(self) -> list[BleakGATTDescriptor]:
        return []

    def get_descriptor(self, specifier: int | str | UUID) -> BleakGATTDescriptor | None:
        return None

    def add_descriptor(self, descriptor: BleakGATTDescriptor) -> None:
        _not_simulated("add_descriptor")


def _max_write_without_response_size() -> int:
    """The largest payload of one write without response."""
    return MAX_WRITE_WITHOUT_RESPONSE_SIZE


def _not_simulated(operation: str) -> NoReturn:
    """Fail the way a backend without the feature would."""
    raise BleakError(f"{operation} is not simulated")
