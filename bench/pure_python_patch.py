"""Hand-written pure-Python no-ACK patch: the baseline the native module is measured against.

Same algorithm as ``sensor.bleak_no_ack_patch``, but it patches whatever class it is given,
so the benchmark can aim it at a stand-in client instead of ``bleak.BleakClient``.
"""

from __future__ import annotations

import functools
import logging
from collections.abc import Container

logger = logging.getLogger(__name__)

DEFAULT_CMD_CHAR_UUIDS: set[str] = {"f000ffe1-0451-4000-b000-000000000000", "00000002-0000-1000-8000-00805f9b34fb"}


def _char_uuid(specifier: object) -> str:
    if isinstance(specifier, str):
        return specifier.lower()
    try:
        return str(specifier.uuid).lower()  # type: ignore[attr-defined]
    except Exception:  # noqa: BLE001 - as the module does: any error normalises to ""
        return ""


def apply(client_class: type, cmd_char_uuids: Container[str] | None = DEFAULT_CMD_CHAR_UUIDS) -> None:
    """Make writes to ``cmd_char_uuids`` (every write if None) go without response."""
    if getattr(client_class, "_no_ack_patched", False):
        return
    orig_write = client_class.write_gatt_char  # type: ignore[attr-defined]

    @functools.wraps(orig_write)
    async def patched_write(self: object, char_specifier: object, data: object, response: bool | None = None) -> object:
        if cmd_char_uuids is None or _char_uuid(char_specifier) in cmd_char_uuids:
            response = False
        return await orig_write(self, char_specifier, data, response=response)

    client_class.write_gatt_char = patched_write  # type: ignore[attr-defined]
    client_class._orig_write_gatt_char = orig_write  # type: ignore[attr-defined]
    client_class._no_ack_patched = True  # type: ignore[attr-defined]
    logger.debug("%s.write_gatt_char patched for no-ACK writes", client_class.__name__)


def reset(client_class: type) -> None:
    """Undo ``apply``."""
    client_class.write_gatt_char = client_class._orig_write_gatt_char  # type: ignore[attr-defined]
    del client_class._orig_write_gatt_char  # type: ignore[attr-defined]
    client_class._no_ack_patched = False  # type: ignore[attr-defined]
