"""What ``sensor.bleak_no_ack_patch`` is for, shown on a simulated peripheral.

The same burst of writes goes through a real ``BleakClient`` twice: once with
bleak as it is, where the default ``response=None`` means "with response" for
these characteristics and every write waits for an acknowledgement, and once
after ``apply()``, where the command characteristics are written without
response. Run it as ``python examples/demo.py [--burst N] [--ack-delay MS]``.
"""

import argparse
import asyncio
import itertools
import math
import time
from collections.abc import Sequence
from dataclasses import dataclass

from sensor import bleak_no_ack_patch
from simulated_peripheral import CHAR_UUIDS, DEFAULT_ACK_DELAY, WriteRecord, simulated_client

DEFAULT_BURST = 30


@dataclass(frozen=True)
class BurstResult:
    """The writes one run delivered and the wall-clock time of the whole burst."""

    label: str
    writes: list[WriteRecord]
    elapsed: float


async def send_burst(label: str, burst: int, ack_delay: float) -> BurstResult:
    """Connect to a new simulated peripheral and send ``burst`` writes in turn."""
    writes: list[WriteRecord] = []
    async with simulated_client(writes, ack_delay=ack_delay) as client:
        started = time.perf_counter()
        for index, uuid in zip(range(burst), itertools.cycle(CHAR_UUIDS)):
            # Leave response to bleak's default, as most callers do.
            await client.write_gatt_char(uuid, bytes((0x01, index % 256)))
        elapsed = time.perf_counter() - started
    return BurstResult(label, writes, elapsed)


async def compare(burst: int, ack_delay: float) -> list[BurstResult]:
    """Run the burst unpatched, then patched; leave bleak unpatched afterwards."""
    unpatched = await send_burst("unpatched", burst, ack_delay)
    bleak_no_ack_patch.apply()
    try:
        patched = await send_burst("patched", burst, ack_delay)
    finally:
        bleak_no_ack_patch.reset()
    return [unpatched, patched]


def format_report(results: Sequence[BurstResult]) -> str:
    """A table per run and characteristic, then the speed-up of the whole burst."""
    header = ("run", "role", "characteristic", "writes", "response", "mean ms", "total ms")
    rows = [header]
    for result in results:
        for uuid in CHAR_UUIDS:
            writes = [write for write in result.writes if write.uuid == uuid]
            total = sum(write.duration for write in writes)
            mean = total / len(writes) if writes else 0.0
            rows.append(
                (
                    result.label,
                    "command" if uuid in bleak_no_ack_patch.DEFAULT_CMD_CHAR_UUIDS else "data",
                    uuid,
                    str(len(writes)),
                    "/".join(sorted({str(write.response) for write in writes})) or "-",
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
    print(
        f"Simulated peripheral: acknowledgement delay {ack_delay_ms:g} ms, "
        f"writes per run: {burst} (bleak's default response, characteristics in turn)"
    )
    print()
    print(format_report(asyncio.run(compare(burst, ack_delay_ms / 1000))))


if __name__ == "__main__":
    main()
