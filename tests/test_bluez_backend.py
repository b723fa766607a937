"""The patch seen from where a Linux user's write goes: bleak's own BlueZ backend, chosen by bleak,
sends WriteValue over D-Bus to a simulated BlueZ, which records the `type` option of each write."""

import pytest

bleak = pytest.importorskip("bleak")
pytest.importorskip("dbus_fast")  # bleak's Linux dependency

from conftest import CHARACTERISTIC_SPECIFIERS, MATCHED_SPECIFIERS  # noqa: E402
from simulated_bluez import (  # noqa: E402
    COMMAND_CHAR_UUID,
    DATA_CHAR_UUID,
    MAX_COMMAND_LENGTH,
    SHORT_COMMAND_CHAR_UUID,
)

CHAR_UUIDS = (COMMAND_CHAR_UUID, SHORT_COMMAND_CHAR_UUID, DATA_CHAR_UUID)

# How a caller may choose the kind of write, and what bleak then asks BlueZ for: every
# characteristic here has the "write" property, so bleak's default is a request.
RESPONSE_CHOICES = {
    "omitted": ((), {}, "request"),
    "response=None": ((), {"response": None}, "request"),
    "response=True": ((), {"response": True}, "request"),
    "response=False": ((), {"response": False}, "command"),
    "positional True": ((True,), {}, "request"),
    "positional False": ((False,), {}, "command"),
}


def wire(bluez):
    """What reached the peripheral: (characteristic, data, type) per write, in order."""
    return [(write.uuid, write.data, write.type) for write in bluez.writes]


@pytest.mark.parametrize("choice", sorted(RESPONSE_CHOICES))
@pytest.mark.parametrize("form", sorted(CHARACTERISTIC_SPECIFIERS))
def test_write_types_on_the_wire_unpatched_patched_and_reset(mod, bleak_unpatched, run_on_bluez, form, choice):
    args, kwargs, bleaks_type = RESPONSE_CHOICES[choice]
    specify = CHARACTERISTIC_SPECIFIERS[form]

    async def write_each(client, phase):
        for index, char_uuid in enumerate(CHAR_UUIDS):
            data = bytes((phase, index))
            assert await client.write_gatt_char(specify(client, char_uuid), data, *args, **kwargs) is None

    async def scenario(client, bluez):
        await write_each(client, 0)
        mod.apply()
        await write_each(client, 1)
        mod.reset()
        await write_each(client, 2)

    bluez = run_on_bluez(scenario)
    forced = "command" if form in MATCHED_SPECIFIERS else bleaks_type
    assert wire(bluez) == [
        (COMMAND_CHAR_UUID, b"\x00\x00", bleaks_type),
        (SHORT_COMMAND_CHAR_UUID, b"\x00\x01", bleaks_type),
        (DATA_CHAR_UUID, b"\x00\x02", bleaks_type),
        (COMMAND_CHAR_UUID, b"\x01\x00", forced),
        (SHORT_COMMAND_CHAR_UUID, b"\x01\x01", forced),
        (DATA_CHAR_UUID, b"\x01\x02", bleaks_type),
        (COMMAND_CHAR_UUID, b"\x02\x00", bleaks_type),
        (SHORT_COMMAND_CHAR_UUID, b"\x02\x01", bleaks_type),
        (DATA_CHAR_UUID, b"\x02\x02", bleaks_type),
    ]


@pytest.mark.parametrize("form", ["uuid.UUID", "handle"])
def test_apply_none_forces_even_writes_it_cannot_match(mod, bleak_unpatched, run_on_bluez, form):
    async def scenario(client, bluez):
        mod.apply(None)
        for char_uuid in CHAR_UUIDS:
            await client.write_gatt_char(CHARACTERISTIC_SPECIFIERS[form](client, char_uuid), b"\x01", response=True)

    bluez = run_on_bluez(scenario)
    assert wire(bluez) == [(char_uuid, b"\x01", "command") for char_uuid in CHAR_UUIDS]


@pytest.mark.parametrize(
    "targets, char_uuid",
    [
        pytest.param("default", SHORT_COMMAND_CHAR_UUID, id="default target, write only"),
        pytest.param(None, DATA_CHAR_UUID, id="all, read write notify"),
    ],
)
def test_forced_write_without_write_without_response_succeeds_and_is_lost(
    mod, bleak_unpatched, run_on_bluez, targets, char_uuid
):
    # BlueZ sends a command without looking at the flags and reports success; a peripheral that
    # honours its flags drops the write.
    async def scenario(client, bluez):
        assert "write-without-response" not in client.services.get_characteristic(char_uuid).properties
        await client.write_gatt_char(char_uuid, b"before")
        if targets == "default":
            mod.apply()
        else:
            mod.apply(targets)
        assert await client.write_gatt_char(char_uuid, b"after") is None

    bluez = run_on_bluez(scenario)
    assert [(write.type, write.dropped) for write in bluez.writes] == [("request", False), ("command", True)]
    assert bluez.value(char_uuid) == b"before"


def test_forced_write_must_fit_max_write_without_response_size(mod, bleak_unpatched, run_on_bluez):
    async def scenario(client, bluez):
        limit = client.services.get_characteristic(COMMAND_CHAR_UUID).max_write_without_response_size
        assert limit == MAX_COMMAND_LENGTH
        await client.write_gatt_char(COMMAND_CHAR_UUID, bytes(limit + 1))
        mod.apply()
        await client.write_gatt_char(COMMAND_CHAR_UUID, bytes(limit))
        with pytest.raises(bleak.exc.BleakDBusError) as raised:
            await client.write_gatt_char(COMMAND_CHAR_UUID, bytes(limit + 1))
        assert raised.value.dbus_error == "org.bluez.Error.Failed"
        assert raised.value.dbus_error_details == "Failed to initiate write"

    bluez = run_on_bluez(scenario)
    assert [(len(write.data), write.type) for write in bluez.writes] == [
        (MAX_COMMAND_LENGTH + 1, "request"),
        (MAX_COMMAND_LENGTH, "command"),
    ]
