"""Stand-ins for bleak and for hostile objects, shared by the tests and the fuzz targets (fuzz/).

Where a double is given a log, it appends each hook it runs, so that two sides built alike can be
compared by what the module and the reference made them do.
"""


def _note(log, event):
    if log is not None:
        log.append(event)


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


def make_client_class(write=None, metaclass=type):
    """A fresh stand-in for BleakClient; the patch markers live on the class itself."""

    async def write_gatt_char(self, char_specifier, data, response=None):
        return "written"

    return metaclass("BleakClient", (), {"write_gatt_char": write or write_gatt_char})


class RaisingUuid:
    """A characteristic whose uuid cannot be read."""

    def __init__(self, exc_type, log=None):
        self.exc_type, self.log = exc_type, log

    def __repr__(self):
        return f"RaisingUuid({self.exc_type.__name__})"

    @property
    def uuid(self):
        _note(self.log, f"uuid raises {self.exc_type.__name__}")
        raise self.exc_type("uuid unavailable")


class LoggedStr(str):
    """A str subclass; str() on 3.12 runs its __init__ when __str__ returns it, which is logged."""

    def __new__(cls, text, log=None):
        self = super().__new__(cls, text)
        self.log = log
        return self

    def __init__(self, *args):
        if len(args) == 1:
            _note(self.log, "str subclass __init__")


class LowerRaises(LoggedStr):
    """Text whose own lower() fails."""

    def lower(self):
        _note(self.log, "lower raises")
        raise ValueError("lower failed")


class Untruthy:
    """An object whose truth cannot be told."""

    def __bool__(self):
        raise ZeroDivisionError("truth")
