"""End to end with the real bleak: BleakClient objects on a simulated peripheral (no hardware)."""

import asyncio
import importlib.util
import inspect

import pytest

bleak = pytest.importorskip("bleak")

from conftest import CHARACTERISTIC_SPECIFIERS, MATCHED_SPECIFIERS  # noqa: E402
from reference import patched_write_for  # noqa: E402
from simulated_peripheral import (  # noqa: E402
    COMMAND_CHAR_UUID,
    DATA_CHAR_UUID,
    SHORT_COMMAND_CHAR_UUID,
    SIMULATED_ADDRESS,
    SimulatedPeripheral,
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
    # From 3.14 on wraps copies __annotate__, which the annotations are then computed by.
    plain_python = patched_write_for(set(), bleak_unpatched)
    assert patched.__annotations__ == bleak_unpatched.__annotations__ == plain_python.__annotations__
    assert inspect.get_annotations(patched) == inspect.get_annotations(bleak_unpatched)
    assert getattr(patched, "__annotate__", None) is getattr(plain_python, "__annotate__", None)
    assert "__annotate__" not in vars(patched)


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


# A library that wraps BleakClient: one class copies the method when the module is imported, as
# some client wrappers do, the other inherits it.
WRAPPING_LIBRARY = """
from bleak import BleakClient


class CopyingClient(BleakClient):
    write_gatt_char = BleakClient.write_gatt_char


class InheritingClient(BleakClient):
    pass
"""


def import_wrapping_library(tmp_path, name):
    path = tmp_path / f"{name}.py"
    path.write_text(WRAPPING_LIBRARY)
    spec = importlib.util.spec_from_file_location(name, path)
    library = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(library)
    return library


def response_seen(client_class):
    """The response flag the peripheral saw for a default write of a command characteristic through a
    new client of `client_class`: False when the write was forced."""
    writes = []

    async def main():
        client = client_class(SIMULATED_ADDRESS, backend=SimulatedPeripheral, write_log=writes, ack_delay=0)
        async with client:
            await client.write_gatt_char(COMMAND_CHAR_UUID, b"\x01")

    asyncio.run(main())
    [write] = writes
    return write.response


def test_library_that_copies_the_method_needs_apply_before_its_import(mod, bleak_unpatched, tmp_path):
    imported_before = import_wrapping_library(tmp_path, "imported_before_apply")
    mod.apply()
    imported_after = import_wrapping_library(tmp_path, "imported_after_apply")
    assert {
        "BleakClient": response_seen(bleak.BleakClient),
        "copying, imported before apply()": response_seen(imported_before.CopyingClient),
        "inheriting, imported before apply()": response_seen(imported_before.InheritingClient),
        "copying, imported after apply()": response_seen(imported_after.CopyingClient),
    } == {
        "BleakClient": False,
        "copying, imported before apply()": True,  # holds bleak's own method
        "inheriting, imported before apply()": False,
        "copying, imported after apply()": False,
    }

    mod.reset()
    assert {
        "BleakClient": response_seen(bleak.BleakClient),
        "inheriting": response_seen(imported_after.InheritingClient),
        "copying, imported after apply()": response_seen(imported_after.CopyingClient),
    } == {
        "BleakClient": True,
        "inheriting": True,
        "copying, imported after apply()": False,  # keeps the replacement it copied
    }
