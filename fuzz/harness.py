"""What the fuzz targets share: decoding an input into a recipe, comparing the two sides, reporting.

Each target decodes one input into a recipe, a list of steps that prints as Python-like code, runs
it through the module and through the plain-Python reference (tests/reference.py), and compares
every observation with `compare`. A difference is accepted only when it is one of the module's
documented differences (reference.DOCUMENTED) or a divergence whose fix is pending (PENDING_FIXES
below); any other difference raises Divergence, which atheris reports as a crash, with the input and
the decoded recipe.
"""

import gc
import hashlib
import os
import re
import sys
import time
import types
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

from reference import COMMAND_UUID, OTHER_UUID, Step, documented  # noqa: F401 - the targets import both from here
ADDRESS = re.compile(r" at 0x[0-9a-f]+")


class Decoder:
    """Reads choices from the input bytes in order; an exhausted input reads as zeros.

    Every choice takes one byte, so a byte of the input is one decision of the recipe and a
    minimised input stays readable next to its recipe.
    """

    def __init__(self, data):
        self.data = data
        self.position = 0

    def byte(self):
        if self.position >= len(self.data):
            return 0
        self.position += 1
        return self.data[self.position - 1]

    def pick(self, options):
        return options[self.byte() % len(options)]

    def number(self, low, high):
        return low + self.byte() % (high - low + 1)

    def flag(self):
        return self.byte() & 1 == 1

    def more(self):
        return self.position < len(self.data)


# --- divergences the lead is mending: accepted until the fix lands ---------------------------


@dataclass(frozen=True)
class Pending:
    name: str
    description: str
    matches: Callable[[Step], bool]


# Divergences whose fix is under way, and divergences reported to the lead for a decision (mend or
# document). Each entry is accepted meanwhile: the recipe stops being compared where it is seen.
# Every divergence found so far has been mended or documented in reference.DOCUMENTED.
PENDING_FIXES: tuple[Pending, ...] = ()
AWAITING_DECISION: tuple[Pending, ...] = ()


def pending(step):
    return next((entry for entry in PENDING_FIXES + AWAITING_DECISION if entry.matches(step)), None)


# --- comparing ----------------------------------------------------------------------------------


class Divergence(AssertionError):
    """A difference from the reference that is neither documented nor pending."""


class StopComparing(Exception):
    """A pending divergence was seen: the rest of the recipe cannot be compared."""

    def __init__(self, entry):
        super().__init__(entry.name)
        self.entry = entry


def comparable(value):
    """A value as both sides can agree on it: plain data as is, objects by type, no addresses."""
    if value is None or isinstance(value, (bool, int, float, bytes)):
        return value
    if type(value) is str:
        return ADDRESS.sub("", value)
    if type(value) in (tuple, list):
        return type(value)(comparable(item) for item in value)
    if type(value) is dict:
        return {comparable(key): comparable(item) for key, item in value.items()}
    if isinstance(value, BaseException):
        return ("exception", type(value).__name__, ADDRESS.sub("", str(value)))
    return ("object", type(value).__name__)


class Tally:
    """How often each accepted difference was seen; written now and then to FUZZ_TALLY_DIR, for reports."""

    def __init__(self):
        self.counts = {}
        self.directory = os.environ.get("FUZZ_TALLY_DIR")
        self.written = time.monotonic()

    def count(self, kind, name):
        key = f"{kind} {name}"
        self.counts[key] = self.counts.get(key, 0) + 1
        if self.directory and time.monotonic() - self.written > 5:
            self.written = time.monotonic()
            lines = "".join(f"{key}\t{n}\n" for key, n in sorted(self.counts.items()))
            Path(self.directory).mkdir(parents=True, exist_ok=True)
            (Path(self.directory) / f"tally-{os.getpid()}").write_text(lines)


TALLY = Tally()


def compare(op, ours, theirs, **detail):
    """Checks one observation of both sides; returns the documented difference it shows, or None.

    Raises StopComparing for a pending divergence and Divergence for any other difference.
    """
    ours, theirs = comparable(ours), comparable(theirs)
    if ours == theirs:
        return None
    step = Step(op, ours, theirs, detail)
    difference = documented(step)
    if difference is not None:
        TALLY.count("documented", difference.name)
        return difference
    entry = pending(step)
    if entry is not None:
        TALLY.count("pending" if entry in PENDING_FIXES else "awaiting decision", entry.name)
        raise StopComparing(entry)
    raise Divergence(f"{op}: module {ours!r}, reference {theirs!r}")


# --- running a target -------------------------------------------------------------------------


def report(data, recipe, error):
    """The failure text: the input, the recipe as Python-like steps, and what differed."""
    lines = ["", "=== divergence from the reference", f"input ({len(data)} bytes): {data!r}", "recipe:"]
    lines += [f"    {line}" for line in recipe.lines()]
    lines += [f"difference: {error}", ""]
    return "\n".join(lines)


def fake_bleak():
    """A `bleak` module whose BleakClient each input replaces, so that the module patches a fresh class."""
    module = sys.modules.get("bleak")
    if not isinstance(module, types.ModuleType) or getattr(module, "__fuzz__", False) is False:
        module = types.ModuleType("bleak")
        module.__fuzz__ = True
        sys.modules["bleak"] = module
    return module


def main(decode, run):
    """The entry point of a target: `--show FILE...` prints recipes; otherwise atheris fuzzes.

    `decode(data)` returns a recipe with lines(); `run(recipe)` compares both sides.
    """
    if sys.argv[1:2] == ["--show"]:
        for path in sys.argv[2:]:
            data = Path(path).read_bytes()
            print(f"# {path}")
            print("\n".join(decode(data).lines()))
        return

    import atheris

    def one_input(data):
        recipe = decode(data)
        try:
            run(recipe)
        except StopComparing:
            pass
        except BaseException as error:  # a divergence, or the harness failing on this input
            text = report(data, recipe, f"{type(error).__name__}: {error}")
            sys.stderr.write(text)
            # libFuzzer names the failing input after its SHA-1; the report goes beside it, also
            # from fork mode's workers, whose own output is not kept.
            if os.environ.get("FUZZ_REPORT_DIR"):
                name = f"report-{hashlib.sha1(data).hexdigest()}.txt"
                (Path(os.environ["FUZZ_REPORT_DIR"]) / name).write_text(text)
            raise

    # libFuzzer's -fork and -jobs start argv[0] again: a wrapper that sets up the preload.
    argv = [os.environ.get("FUZZ_ARGV0", sys.argv[0]), *sys.argv[1:]]
    atheris.Setup(argv, one_input)
    # What is alive by now lives to the end: kept out of collections, a gc.collect() in a recipe
    # only walks what the recipes made.
    gc.freeze()
    atheris.Fuzz()

