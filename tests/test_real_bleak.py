"""End to end with the real bleak: BleakClient objects on a simulated peripheral (no hardware)."""

import asyncio
import inspect

import pytest

bleak = pytest.importorskip("bleak")

from conftest import CHARACTERISTIC_SPECIFIERS, MATCHED_SPECIFIERS  # noqa: E402
from simulated_peripheral import (  # noqa: E402
    COMMAND_CHAR_UUID,
    DATA_CHAR_UUID,
    SHORT_COMMAND_CHAR_UUID,
    simulated_client,
)


def write_all(form, response):
    """Writes each characteristic once through a real client; returns {uuid: response seen}."""
    writes = []

    async def main():
        async with simulated_client(writes, ack_delay=0) as client:
            for char_uuid in (COMMAND_CHAR_UUID, SHORT_COMMAND_CHAR_UUID, DATA_CHAR_UUID):
                specifier = CHARACTERISTIC_SPECIFIERS[form](client, char_uuid)
                args = () if response == "default" else (response,)
                assert await client.write_gatt_char(specifier, b"\x01", *args) is None

    asyncio.run(main())
    return {w.uuid: w.response for w in writes}


def bleak_choice(response):
    # bleak writes with response whenever the characteristic allows it, unless told otherwise.
    return True if response in ("default", None) else response


@pytest.mark.parametrize("response", ["default", None, True, False])
@pytest.mark.parametrize("form", sorted(CHARACTERISTIC_SPECIFIERS))
def test_targeted_writes_reach_the_peripheral_without_response(mod, bleak_unpatched, form, response):
    choice = bleak_choice(response)
    everything_bleaks_way = {COMMAND_CHAR_UUID: choice, SHORT_COMMAND_CHAR_UUID: choice, DATA_CHAR_UUID: choice}
    assert write_all(form, response) == everything_bleaks_way

    mod.apply()
    forced = False if form in MATCHED_SPECIFIERS else choice
    assert write_all(form, response) == {
        COMMAND_CHAR_UUID: forced, SHORT_COMMAND_CHAR_UUID: forced, DATA_CHAR_UUID: choice}

    mod.reset()
    assert write_all(form, response) == everything_bleaks_way


def test_all_chars_and_custom_targets(mod, bleak_unpatched):
    mod.apply(None)
    assert set(write_all("handle", "default").values()) == {False}
    mod.reset()
    targets = set()
    mod.apply(targets)
    assert set(write_all("lower-case string", True).values()) == {True}
    targets.add(DATA_CHAR_UUID)
    assert write_all("lower-case string", True)[DATA_CHAR_UUID] is False


def test_patched_bleak_method_looks_like_bleaks(mod, bleak_unpatched):
    mod.apply()
    patched = bleak.BleakClient.write_gatt_char
    assert patched.__wrapped__ is bleak_unpatched is bleak.BleakClient._orig_write_gatt_char
    assert patched.__name__ == bleak_unpatched.__name__ and patched.__doc__ == bleak_unpatched.__doc__
    assert inspect.signature(patched) == inspect.signature(bleak_unpatched)
    assert inspect.iscoroutinefunction(patched)


def test_bleak_errors_reach_the_caller(mod, bleak_unpatched):
    mod.apply()
    writes = []

    async def main():
        client = simulated_client(writes, ack_delay=0)
        coro = client.write_gatt_char(COMMAND_CHAR_UUID, b"")  # nothing raised before the await
        with pytest.raises(bleak.exc.BleakError):
            await coro

    asyncio.run(main())
    assert writes == []


def test_mock_autospec_of_the_unpatched_method_records_calls_as_before(mod, bleak_unpatched):
    # mock's autospec takes only Python functions for methods; the README's recipe gives it the
    # unpatched method, which carries the same signature.
    from unittest import mock

    mod.apply()
    client = bleak.BleakClient("AA:BB:CC:DD:EE:FF")
    with mock.patch.object(bleak.BleakClient, "write_gatt_char",
                           autospec=bleak.BleakClient._orig_write_gatt_char) as write:
        asyncio.run(client.write_gatt_char(COMMAND_CHAR_UUID, b"\x01"))
        write.assert_awaited_once_with(client, COMMAND_CHAR_UUID, b"\x01")
