"""_char_uuid: characteristic specifiers as lower-case UUID text, or "" for what it cannot read."""

import sys
import uuid

import pytest

from conftest import COMMAND_UUID, LowerRaises, RaisingUuid, assert_leaves_nothing, readable_id


class WithUuid:
    def __init__(self, value):
        self.uuid = value

    def __repr__(self):
        return f"WithUuid({self.uuid!r})"


class Text:
    """A uuid value whose str() is given by a callable."""

    def __init__(self, make_text):
        self.make_text = make_text

    def __str__(self):
        return self.make_text()

    def __repr__(self):
        try:
            return f"Text({self.make_text()!r})"
        except BaseException as exc:  # noqa: BLE001 - the id names what str() raises
            return f"Text(raises {type(exc).__name__})"


class LowerOdd(str):
    def lower(self):
        return 42


class OwnLower(str):
    def lower(self):
        return "own lower"


def raise_(exc):
    raise exc


@pytest.mark.parametrize(
    "specifier, expected",
    [
        (COMMAND_UUID, COMMAND_UUID),
        ("00000002-0000-1000-8000-00805F9B34FB", "00000002-0000-1000-8000-00805f9b34fb"),
        ("", ""),
        ("Not A UUID", "not a uuid"),
        ("2A00", "2a00"),
        (WithUuid("F000FFE1-0451-4000-B000-000000000000"), COMMAND_UUID),
        (WithUuid(uuid.UUID(COMMAND_UUID)), COMMAND_UUID),
        (WithUuid(None), "none"),
        (WithUuid(42), "42"),
        (WithUuid(OwnLower("ABC")), "abc"),
        (WithUuid(Text(lambda: OwnLower("XYZ"))), "own lower"),
        (WithUuid(Text(lambda: LowerOdd("X"))), 42),
        (OwnLower("ABC"), "own lower"),
        (LowerOdd("ABC"), 42),
        (0x2A, ""),
        (None, ""),
        (uuid.UUID(COMMAND_UUID), ""),
        (COMMAND_UUID.encode(), ""),
        (bytearray(COMMAND_UUID.encode()), ""),
        (RaisingUuid(ValueError), ""),
        (RaisingUuid(AttributeError), ""),
        (WithUuid(Text(lambda: raise_(RuntimeError("no text")))), ""),
        (WithUuid(Text(lambda: 42)), ""),
        (WithUuid(Text(lambda: LowerRaises("X"))), ""),
    ],
    ids=readable_id,
)
def test_results(mod, specifier, expected):
    assert mod._char_uuid(specifier) == expected
    assert mod._char_uuid(char_specifier=specifier) == expected


@pytest.mark.parametrize(
    "specifier, exc_type",
    [
        (RaisingUuid(KeyboardInterrupt), KeyboardInterrupt),
        (RaisingUuid(SystemExit), SystemExit),
        (WithUuid(Text(lambda: raise_(KeyboardInterrupt()))), KeyboardInterrupt),
        (LowerRaises("ABC"), ValueError),
    ],
    ids=readable_id,
)
def test_what_it_does_not_catch(mod, specifier, exc_type):
    with pytest.raises(exc_type):
        mod._char_uuid(specifier)


def test_discarded_failures_leave_no_trace(mod):
    specifier = RaisingUuid(ValueError)
    try:
        assert mod._char_uuid(specifier) == ""
        raise LookupError("later")
    except LookupError as exc:
        assert exc.__context__ is None
    assert sys.exc_info() == (None, None, None)


def test_references_are_released(mod):
    specifiers = [COMMAND_UUID.upper(), WithUuid("ABC"), RaisingUuid(ValueError), 12345, LowerRaises("x")]

    def normalise_each(n):
        for _ in range(n):
            for index in range(len(specifiers)):
                try:
                    mod._char_uuid(specifiers[index])
                except ValueError:
                    pass

    assert_leaves_nothing(normalise_each, specifiers, times=100)
