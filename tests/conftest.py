import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[1]
MODULE_NAME = "sensor.bleak_no_ack_patch"


@pytest.fixture(scope="session")
def mod():
    import sensor.bleak_no_ack_patch

    return sensor.bleak_no_ack_patch


def run_python(code, *options, check=True):
    """Runs `code` in a fresh interpreter of the same installation and returns the finished process."""
    result = subprocess.run(
        [sys.executable, "-X", "faulthandler", *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=REPO_ROOT / "tests",
    )
    if check and result.returncode != 0:
        raise AssertionError(f"exit {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
    return result


class Recorder:
    """Stands in for bleak's method: records every call and returns an awaitable result."""

    def __init__(self, result="written"):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))

        async def unpatched():
            return self.result

        return unpatched()


class RaisingUuid:
    """A characteristic whose uuid cannot be read."""

    def __init__(self, exc_type):
        self.exc_type = exc_type

    @property
    def uuid(self):
        raise self.exc_type("uuid unavailable")


class LowerRaises(str):
    """Text whose own lower() fails."""

    def lower(self):
        raise ValueError("lower failed")


def make_client_class(write=None, metaclass=type):
    """A fresh stand-in for BleakClient; the patch markers live on the class itself."""

    async def write_gatt_char(self, char_specifier, data, response=None):
        return "written"

    return metaclass("BleakClient", (), {"write_gatt_char": write or write_gatt_char})


@pytest.fixture
def fake_bleak(monkeypatch):
    """A `bleak` module holding a fresh stand-in BleakClient."""
    import types

    module = types.ModuleType("bleak")
    module.BleakClient = make_client_class()
    monkeypatch.setitem(sys.modules, "bleak", module)
    return module


@pytest.fixture
def restore_namespace(mod):
    """Lets a test rebind module globals; the namespace is restored afterwards."""
    saved = dict(vars(mod))
    yield vars(mod)
    vars(mod).clear()
    vars(mod).update(saved)


def drive(coro):
    """Runs a coroutine without an event loop, sending None at each suspension; returns its result."""
    try:
        while True:
            coro.send(None)
    except StopIteration as stop:
        return stop.value


# The simulated peripheral lives with the demo, which uses it too.
sys.path.insert(0, str(REPO_ROOT / "examples"))
