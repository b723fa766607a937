"""Make bleak write chosen GATT characteristics without response (no ACK)."""

import logging as logging
from collections.abc import Container
from functools import wraps as wraps

logger: logging.Logger
DEFAULT_CMD_CHAR_UUIDS: set[str]

def _char_uuid(char_specifier: object) -> str: ...
def apply(cmd_char_uuids: Container[str] | None = ...) -> None: ...
def reset() -> None: ...
