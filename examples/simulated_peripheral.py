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
"""

import asyncio
import time
from dataclasses import dataclass
from typing import Any, NoReturn

from bleak import BleakClient
from bleak.args import SizedBuffer
from bleak.assigned_numbers import CharacteristicPropertyName
from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.client import BaseBleakClient, NotifyCallback
from bleak.backends.descriptor import BleakGATTDescriptor
from bleak.backends.device import BLEDevice
from bleak.backends.service import BleakGATTService, BleakGATTServiceCollection
from bleak.exc import BleakError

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

    async def connect(self, pair: bool, **kwargs: Any) -> None:
        """Connect at once and publish the GATT table as ``self.services``."""
        self.services = _build_gatt_table()
        self._connected = True

    async def disconnect(self) -> None:
        """Drop the connection and the discovered services."""
        self.services = None
        self._connected = False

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
    service = BleakGATTService(None, 1, SERVICE_UUID)
    services.add_service(service)
    for handle, uuid in enumerate(CHAR_UUIDS, start=service.handle + 1):
        characteristic = BleakGATTCharacteristic(
            None,
            handle,
            uuid,
            list(WRITE_PROPERTIES),
            _max_write_without_response_size,
            service,
        )
        services.add_characteristic(characteristic)
    return services


def _max_write_without_response_size() -> int:
    """The largest payload of one write without response."""
    return MAX_WRITE_WITHOUT_RESPONSE_SIZE


def _not_simulated(operation: str) -> NoReturn:
    """Fail the way a backend without the feature would."""
    raise BleakError(f"{operation} is not simulated")
