"""What ``sensor.bleak_no_ack_patch`` is for, shown on bleak's own Linux backend.

The same burst of writes goes through a real ``BleakClient`` twice: once with bleak as it is,
where the default ``response=None`` means "with response" for these characteristics and every
write waits for an acknowledgement, and once after ``apply()``, where the command
characteristics are written without response. On Linux with ``dbus-daemon`` (Debian package
``dbus-daemon``), bleak picks its BlueZ backend by itself and talks over a private D-Bus daemon
to a simulated BlueZ, which reports each write's ``type``: "request" (with response) or
"command" (without). Elsewhere the demo says so in one line and runs on the in-process backend
of ``simulated_peripheral``. Run it as ``python examples/demo.py [--burst N] [--ack-delay MS]``.
"""

import argparse
import asyncio
import contextlib
import itertools
import math
import os
import platform
import time
from collections.abc import AsyncIterator, Callable, Iterator, Mapping, Sequence
from contextlib import AbstractAsyncContextManager
from dataclasses import dataclass

from bleak import BleakClient

from private_dbus import PrivateBus, daemon_available, missing_daemon_reason, private_bus
from sensor import bleak_no_ack_patch
from simulated_bluez import BLUEZ_SERVICE, PERIPHERAL_ADDRESS, SimulatedBlueZ, bluez_environment
from simulated_peripheral import CHAR_UUIDS, DEFAULT_ACK_DELAY, WriteRecord, simulated_client

DEFAULT_BURST = 30

DROPPED_ON_BLUEZ = (
    "dropped: writes without response that the peripheral ignored, because the characteristic lacks the\n"
    "write-without-response property (here 00000002-..., which has only write); BlueZ reported each as a success."
)
DROPPED_IN_PROCESS = (
    "dropped: always 0 here: the in-process peripheral gives every characteristic both write properties,\n"
    "so it takes every write without response; on BlueZ the write-only 00000002-... drops them."
)

# What the peripheral saw of each write, in order: its type and whether it dropped it.
Received = Callable[[], list[tuple[str, bool]]]
Connect = Callable[[], AbstractAsyncContextManager[tuple[BleakClient, Received]]]


@dataclass(frozen=True)
class Write:
    """One write of a burst: what the peripheral saw, and how long the caller awaited it."""

    uuid: str
    # "request" (with response) or "command" (without response).
    type: str
    dropped: bool
    seconds: float


@dataclass(frozen=True)
class BurstResult:
    """The writes one run delivered and the wall-clock time of the whole burst."""

    label: str
    writes: list[Write]
    elapsed: float


@contextlib.asynccontextmanager
async def bluez_peripheral(bus: PrivateBus, ack_delay: float) -> AsyncIterator[tuple[BleakClient, Received]]:
    """A client on bleak's BlueZ backend, connected by address to a new simulated BlueZ."""
    async with SimulatedBlueZ(bus, ack_delay=ack_delay) as bluez:
        async with BleakClient(PERIPHERAL_ADDRESS) as client:
            yield client, lambda: [(write.type, write.dropped) for write in bluez.writes]


@contextlib.asynccontextmanager
async def in_process_peripheral(ack_delay: float) -> AsyncIterator[tuple[BleakClient, Received]]:
    """A client on the in-process simulated peripheral, which sees ``response`` itself."""
    log: list[WriteRecord] = []
    async with simulated_client(log, ack_delay=ack_delay) as client:
        yield client, lambda: [("request" if write.response else "command", False) for write in log]


async def send_burst(label: str, burst: int, connect: Connect) -> BurstResult:
    """Connect to a new simulated peripheral and send ``burst`` writes in turn."""
    timings: list[tuple[str, float]] = []
    async with connect() as (client, received):
        started = time.perf_counter()
        for index, uuid in zip(range(burst), itertools.cycle(CHAR_UUIDS)):
            before = time.perf_counter()
            # Leave response to bleak's default, as most callers do.
            await client.write_gatt_char(uuid, bytes((0x01, index % 256)))
            timings.append((uuid, time.perf_counter() - before))
        elapsed = time.perf_counter() - started
        seen = received()
    writes = [
        Write(uuid, write_type, dropped, seconds)
        for (uuid, seconds), (write_type, dropped) in zip(timings, seen, strict=True)
    ]
    return BurstResult(label, writes, elapsed)


async def compare(burst: int, connect: Connect) -> list[BurstResult]:
    """Run the burst unpatched, then patched; leave bleak unpatched afterwards."""
    unpatched = await send_burst("unpatched", burst, connect)
    bleak_no_ack_patch.apply()
    try:
        patched = await send_burst("patched", burst, connect)
    finally:
        bleak_no_ack_patch.reset()
    return [unpatched, patched]


def format_report(results: Sequence[BurstResult]) -> str:
    """A table per run and characteristic, then the speed-up of the whole burst."""
    header = ("run", "role", "characteristic", "writes", "type", "dropped", "mean ms", "total ms")
    rows = [header]
    for result in results:
        for uuid in CHAR_UUIDS:
            writes = [write for write in result.writes if write.uuid == uuid]
            total = sum(write.seconds for write in writes)
            mean = total / len(writes) if writes else 0.0
            rows.append(
                (
                    result.label,
                    "command" if uuid in bleak_no_ack_patch.DEFAULT_CMD_CHAR_UUIDS else "data",
                    uuid,
                    str(len(writes)),
                    "/".join(sorted({write.type for write in writes})) or "-",
                    str(sum(write.dropped for write in writes)),
                    f"{mean * 1000:.3f}",
                    f"{total * 1000:.3f}",
                )
            )
    widths = [max(len(row[column]) for row in rows) for column in range(len(header))]
    # Text columns flush left, numbers flush right.
    lines = [
        "  ".join(
            cell.ljust(width) if column in (0, 1, 2, 4) else cell.rjust(width)
            for column, (cell, width) in enumerate(zip(row, widths))
        )
        for row in rows
    ]
    unpatched, patched = results
    lines.append("")
    lines.append(
        f"whole burst: {unpatched.label} {unpatched.elapsed * 1000:.1f} ms, "
        f"{patched.label} {patched.elapsed * 1000:.1f} ms, "
        f"speed-up {unpatched.elapsed / patched.elapsed:.2f}x"
    )
    return "\n".join(lines)


def bluez_unavailable_reason() -> str | None:
    """Why bleak's BlueZ backend cannot run here on a simulated BlueZ, or None when it can."""
    if platform.system() != "Linux":
        return f"bleak uses its BlueZ backend on Linux only, not on {platform.system()}"
    if not daemon_available():
        return missing_daemon_reason()
    return None


@contextlib.contextmanager
def environment(variables: Mapping[str, str]) -> Iterator[None]:
    """``os.environ`` with ``variables`` set for the block, and as it was afterwards."""
    saved = {name: os.environ.get(name) for name in variables}
    os.environ.update(variables)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def positive_int(text: str) -> int:
    """argparse type: an integer of at least 1."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, got {value}")
    return value


def non_negative_float(text: str) -> float:
    """argparse type: a finite float of at least 0."""
    value = float(text)
    if not (math.isfinite(value) and value >= 0):
        raise argparse.ArgumentTypeError(f"must be a finite number of 0 or more, got {text}")
    return value


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    """The command line options."""
    parser = argparse.ArgumentParser(
        description=(
            "Send the same burst of GATT writes to a simulated BLE peripheral "
            "with bleak unpatched and with sensor.bleak_no_ack_patch applied, "
            "and compare the time they take."
        )
    )
    parser.add_argument(
        "--burst",
        type=positive_int,
        default=DEFAULT_BURST,
        metavar="N",
        help=f"writes per run, spread over the characteristics in turn (default {DEFAULT_BURST})",
    )
    parser.add_argument(
        "--ack-delay",
        type=non_negative_float,
        default=DEFAULT_ACK_DELAY * 1000,
        metavar="MS",
        help=(
            "simulated acknowledgement delay of a write with response, in milliseconds "
            f"(default {DEFAULT_ACK_DELAY * 1000:g})"
        ),
    )
    return parser.parse_args(argv)


def main() -> None:
    """Run the comparison and print the report."""
    args = parse_args()
    burst: int = args.burst
    ack_delay_ms: float = args.ack_delay
    ack_delay = ack_delay_ms / 1000
    setting = (
        f"acknowledgement delay {ack_delay_ms:g} ms, "
        f"writes per run: {burst} (bleak's default response, characteristics in turn)"
    )
    unavailable = bluez_unavailable_reason()
    if unavailable is None:
        with private_bus(service=BLUEZ_SERVICE) as bus, environment(bluez_environment(bus)):
            print(f"bleak's BlueZ backend on a simulated BlueZ over a private D-Bus daemon: {setting}")
            print()
            results = asyncio.run(compare(burst, lambda: bluez_peripheral(bus, ack_delay)))
        dropped_note = DROPPED_ON_BLUEZ
    else:
        print(f"Notice: {unavailable}, so this runs on the in-process backend instead of bleak's BlueZ backend.")
        print(f"Simulated peripheral, in-process backend: {setting}")
        print()
        results = asyncio.run(compare(burst, lambda: in_process_peripheral(ack_delay)))
        dropped_note = DROPPED_IN_PROCESS
    print(format_report(results))
    print()
    print(dropped_note)


if __name__ == "__main__":
    main()
