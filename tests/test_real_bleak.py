"""End to end with the real bleak: BleakClient objects on a simulated peripheral (no hardware)."""

import asyncio
import inspect
import uuid

import pytest

bleak = pytest.importorskip("bleak")

from simulated_peripheral import COMMAND_CHAR_UUID, DATA_CHAR_UUID, SHORT_COMMAND_CHAR_UUID, simulated_client

SPECIFIER_FORMS = {
    "lower-case string": lambda client, char_uuid: char_uuid,
    "upper-case string": lambda client, char_uuid: char_uuid.upper(),
    "characteristic": lambda client, char_uuid: client.services.get_characteristic(char_uuid),
    "uuid.UUID": lambda client, char_uuid: uuid.UUID(char_uuid),
    "handle": lambda client, char_uuid: client.services.get_characteristic(char_uuid).handle,
}
MATCHED_FORMS = {"lower-case string", "upper-case string", "characteristic"}


@pytest.fixture
def unpatched(mod):
    mod.reset()
    orig_write = bleak.BleakClient.write_gatt_char
    yield orig_write
    mod.reset()
    assert bleak.BleakClient.write_gatt_char is orig_write


def write_all(form, response):
    """Writes each characteristic once through a real client; returns {uuid: response seen}."""
    writes = []

    async def main():
        async with simulated_client(writes, ack_delay=0) as client:
            for char_uuid in (COMMAND_CHAR_UUID, SHORT_COMMAND_CHAR_UUID, DATA_CHAR_UUID):
                specifier = SPECIFIER_FORMS[form](client, char_uuid)
                args = () if response == "default" else (response,)
                assert await client.write_gatt_char(specifier, b"\x01", *args) is None

    asyncio.run(main())
    return {w.uuid: w.response for w in writes}


def bleak_choice(response):
    # bleak writes with response whenever the characteristic allows it, unless told otherwise.
    return True if response in ("default", None) else response


@pytest.mark.parametrize("response", ["default", None, True, False])
@pytest.mark.parametrize("form", sorted(SPECIFIER_FORMS))
def test_targeted_writes_reach_the_peripheral_without_response(mod, unpatched, form, response):
    choice = bleak_choice(response)
    everything_bleaks_way = {COMMAND_CHAR_UUID: choice, SHORT_COMMAND_CHAR_UUID: choice, DATA_CHAR_UUID: choice}
    assert write_all(form, response) == everything_bleaks_way

    mod.apply()
    forced = False if form in MATCHED_FORMS else choice
    assert write_all(form, response) == {
        COMMAND_CHAR_UUID: forced, SHORT_COMMAND_CHAR_UUID: forced, DATA_CHAR_UUID: choice}

    mod.reset()
    assert write_all(form, response) == everything_bleaks_way


def test_all_chars_and_custom_targets(mod, unpatched):
    mod.apply(None)
    assert set(write_all("handle", "default").values()) == {False}
    mod.reset()
    targets = set()
    mod.apply(targets)
    assert set(write_all("lower-case string", True).values()) == {True}
    targets.add(DATA_CHAR_UUID)
    assert write_all("lower-case string", True)[DATA_CHAR_UUID] is False


def test_patched_bleak_method_looks_like_bleaks(mod, unpatched):
    mod.apply()
    patched = bleak.BleakClient.write_gatt_char
    assert patched.__wrapped__ is unpatched is bleak.BleakClient._orig_write_gatt_char
    assert patched.__name__ == unpatched.__name__ and patched.__doc__ == unpatched.__doc__
    assert inspect.signature(patched) == inspect.signature(unpatched)
    assert inspect.iscoroutinefunction(patched)


def test_bleak_errors_reach_the_caller(mod, unpatched):
    mod.apply()
    writes = []

    async def main():
        client = simulated_client(writes, ack_delay=0)
        coro = client.write_gatt_char(COMMAND_CHAR_UUID, b"")  # nothing raised before the await
        with pytest.raises(bleak.exc.BleakError):
            await coro

    asyncio.run(main())
    assert writes == []
