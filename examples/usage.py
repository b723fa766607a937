"""How an application uses the patch: install it once at start-up, then use bleak as usual.

Runs against the simulated peripheral, so it needs no hardware:
``python examples/usage.py``.
"""

import asyncio

from bleak import BleakClient

from sensor import bleak_no_ack_patch
from simulated_peripheral import COMMAND_CHAR_UUID, DATA_CHAR_UUID, WriteRecord, simulated_client


def install_patch(*extra_command_uuids: str) -> None:
    """Force the default command characteristics, and some of our own, to write without response."""
    # Targets are compared with lower-case, full 128-bit UUID text.
    targets = bleak_no_ack_patch.DEFAULT_CMD_CHAR_UUIDS | {uuid.lower() for uuid in extra_command_uuids}
    bleak_no_ack_patch.apply(targets)


async def send_commands(client: BleakClient) -> None:
    await client.write_gatt_char(COMMAND_CHAR_UUID, b"\x01")  # forced: no acknowledgement awaited
    await client.write_gatt_char(DATA_CHAR_UUID, b"\x02")  # not targeted: bleak's own choice


async def main() -> list[WriteRecord]:
    writes: list[WriteRecord] = []
    async with simulated_client(writes) as client:
        await send_commands(client)
    return writes


if __name__ == "__main__":
    install_patch()
    try:
        for write in asyncio.run(main()):
            print(f"{write.uuid}: response={write.response}")
    finally:
        bleak_no_ack_patch.reset()
