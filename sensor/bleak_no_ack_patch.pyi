"""强制 bleak 对指定特征使用 write-without-response（no ACK）的补丁。

某些 Windows 主机上 write-with-response 会因为系统 ACK 等待导致命令超时，
把命令特征强制改成无响应写入可以显著提升命令通道的实时性。

默认只作用于 SDK 已知的两个 CMD 特征 UUID；传 `None` 则全局生效，空列表表示不匹配任何特征。
"""

import logging as logging
from collections.abc import Container
from functools import wraps as wraps

logger: logging.Logger
DEFAULT_CMD_CHAR_UUIDS: set[str]

def _char_uuid(char_specifier: object) -> str:
    """尽量把 char_specifier 转成小写 UUID 字符串。"""

def apply(cmd_char_uuids: Container[str] | None = ...) -> None:
    """给 BleakClient.write_gatt_char 打补丁，强制指定特征使用 response=False。

    Args:
        cmd_char_uuids: 需要强制 no-ack 的特征 UUID 集合。传 None 表示所有写入都强制 no-ack。
    """

def reset() -> None:
    """移除补丁（主要用于测试）。"""
