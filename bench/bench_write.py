"""Per-write cost of the no-ACK patch: unpatched call, hand-written Python patch, floor, native module.

Run it with the package installed: ``make bench``, or ``python bench/bench_write.py [--json PATH]
[--quick]`` in the environment that has it.

Every variant patches its own stand-in client class whose ``write_gatt_char`` does nothing, so
the figures are the patch's own cost, not bleak's. Repetitions of all variants are interleaved
in one process so that machine drift hits them alike.

The floor is ``bench/floor.c``, compiled here with the interpreter's C compiler: the least work a
faithful native patch must do per write, and nothing more (see its opening comment).
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import functools
import gc
import importlib.util
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import tracemalloc
import types
import uuid
import warnings
from collections.abc import Callable, Coroutine, Iterator
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any, NamedTuple

import pure_python_patch
from sensor import bleak_no_ack_patch as native_patch

TARGETED_UUID = "f000ffe1-0451-4000-b000-000000000000"
OTHER_TARGETED_UUID = "00000002-0000-1000-8000-00805f9b34fb"
NON_TARGETED_UUID = "00002a37-0000-1000-8000-00805f9b34fb"
PAYLOAD = b"\x01\x02"
VARIANTS = ("direct", "python", "floor", "native")
PATCHED_VARIANTS = ("python", "floor", "native")
NATIVE_MODULE = "sensor.bleak_no_ack_patch"
PYTHON_MODULE = "pure_python_patch"
BENCH_DIR = Path(__file__).resolve().parent
# Stands for "call apply() without cmd_char_uuids", which differs from passing None.
USE_DEFAULT: Any = object()


@dataclass(frozen=True)
class Settings:
    repetitions: int
    min_run_ns: int  # shortest acceptable timed run of the fastest variant
    gather_batch: int
    pending_writes: int  # coroutines created per memory measurement
    import_runs: int


DEFAULT_SETTINGS = Settings(
    repetitions=31, min_run_ns=12_000_000, gather_batch=100, pending_writes=20_000, import_runs=9
)
QUICK_SETTINGS = Settings(repetitions=7, min_run_ns=3_000_000, gather_batch=100, pending_writes=5_000, import_runs=3)


class VerificationError(RuntimeError):
    pass


def check(condition: bool, message: str) -> None:
    # Not `assert`: the checks must also run under python -O.
    if not condition:
        raise VerificationError(message)


# --- stand-ins -----------------------------------------------------------------------------


def make_stand_in(name: str) -> type[Any]:
    """A fresh client class whose write is as cheap as a coroutine can be."""

    async def write_gatt_char(self: object, char_specifier: object, data: object, response: bool | None = None) -> None:
        return None

    return type(name, (), {"write_gatt_char": write_gatt_char})


def make_recording_stand_in(calls: list[tuple[object, ...]]) -> type[Any]:
    async def write_gatt_char(self: object, char_specifier: object, data: object, response: bool | None = None) -> str:
        calls.append((self, char_specifier, data, response))
        return "written"

    return type("RecordingClient", (), {"write_gatt_char": write_gatt_char})


class CharacteristicStandIn:
    """Carries the one attribute the patch reads from a bleak characteristic."""

    def __init__(self, uuid: object) -> None:
        self.uuid = uuid


class BrokenCharacteristic:
    @property
    def uuid(self) -> str:
        raise RuntimeError("uuid unavailable")


@contextlib.contextmanager
def bleak_resolving_to(client_class: type) -> Iterator[None]:
    """Make the native module's ``from bleak import BleakClient`` find ``client_class``."""
    fake_bleak = types.ModuleType("bleak")
    fake_bleak.BleakClient = client_class  # type: ignore[attr-defined]
    previous = sys.modules.get("bleak")
    sys.modules["bleak"] = fake_bleak
    try:
        yield
    finally:
        if previous is None:
            del sys.modules["bleak"]
        else:
            sys.modules["bleak"] = previous


def python_apply(client_class: type, cmd_char_uuids: Any) -> None:
    if cmd_char_uuids is USE_DEFAULT:
        pure_python_patch.apply(client_class)
    else:
        pure_python_patch.apply(client_class, cmd_char_uuids)


def native_apply(client_class: type, cmd_char_uuids: Any) -> None:
    with bleak_resolving_to(client_class):
        if cmd_char_uuids is USE_DEFAULT:
            native_patch.apply()
        else:
            native_patch.apply(cmd_char_uuids)


def native_reset(client_class: type) -> None:
    with bleak_resolving_to(client_class):
        native_patch.reset()


def floor_path(directory: Path) -> Path:
    return directory / f"bench_floor{sysconfig.get_config_var('EXT_SUFFIX')}"


def import_floor(target: Path) -> types.ModuleType:
    spec = importlib.util.spec_from_file_location("bench_floor", target)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def build_floor(directory: Path) -> types.ModuleType:
    """Compiles bench/floor.c into ``directory`` as the extension module bench_floor and imports it."""
    compiler = sysconfig.get_config_var("CC").split()
    target = floor_path(directory)
    link = ["-undefined", "dynamic_lookup"] if sys.platform == "darwin" else []
    command = [*compiler, "-O3", "-fPIC", "-shared", f"-I{sysconfig.get_paths()['include']}",
               str(BENCH_DIR / "floor.c"), "-o", str(target), *link]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        raise VerificationError(f"building the floor failed:\n{' '.join(command)}\n{completed.stderr[-2000:]}")
    return import_floor(target)


floor: Any = None  # bench_floor, once built
FLOOR_DEFAULT_UUIDS = set(pure_python_patch.DEFAULT_CMD_CHAR_UUIDS)


def floor_apply(client_class: type, cmd_char_uuids: Any) -> None:
    if getattr(client_class, "_no_ack_patched", False):
        return
    orig_write = client_class.write_gatt_char  # type: ignore[attr-defined]
    targets = FLOOR_DEFAULT_UUIDS if cmd_char_uuids is USE_DEFAULT else cmd_char_uuids
    client_class.write_gatt_char = functools.wraps(orig_write)(floor.make_write(targets, orig_write))  # type: ignore[attr-defined]
    client_class._orig_write_gatt_char = orig_write  # type: ignore[attr-defined]
    client_class._no_ack_patched = True  # type: ignore[attr-defined]


APPLY: dict[str, Callable[[type, Any], None]] = {"python": python_apply, "floor": floor_apply, "native": native_apply}
RESET: dict[str, Callable[[type], None]] = {
    "python": pure_python_patch.reset, "floor": pure_python_patch.reset, "native": native_reset}


# --- verification --------------------------------------------------------------------------


def run_to_end(coro: Coroutine[Any, Any, Any]) -> object:
    """Drive a write that must finish at its first step (nothing here ever suspends)."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    coro.close()
    raise VerificationError("write suspended instead of completing at the first send")


class BehaviourCase(NamedTuple):
    cmd_char_uuids: Any
    specifier: object
    caller_args: tuple[object, ...]
    caller_kwargs: dict[str, object]
    expected_response: bool | None  # what the unpatched method must receive


BEHAVIOUR_CASES = (
    BehaviourCase(USE_DEFAULT, TARGETED_UUID, (), {}, False),
    BehaviourCase(USE_DEFAULT, TARGETED_UUID, (), {"response": True}, False),
    BehaviourCase(USE_DEFAULT, TARGETED_UUID, (True,), {}, False),
    BehaviourCase(USE_DEFAULT, OTHER_TARGETED_UUID.upper(), (), {"response": True}, False),
    BehaviourCase(USE_DEFAULT, NON_TARGETED_UUID, (), {}, None),
    BehaviourCase(USE_DEFAULT, NON_TARGETED_UUID, (), {"response": True}, True),
    BehaviourCase(USE_DEFAULT, NON_TARGETED_UUID, (True,), {}, True),
    BehaviourCase(USE_DEFAULT, CharacteristicStandIn(TARGETED_UUID), (), {"response": True}, False),
    BehaviourCase(USE_DEFAULT, CharacteristicStandIn(uuid.UUID(OTHER_TARGETED_UUID)), (), {"response": True}, False),
    BehaviourCase(USE_DEFAULT, CharacteristicStandIn(NON_TARGETED_UUID), (), {"response": True}, True),
    BehaviourCase(USE_DEFAULT, BrokenCharacteristic(), (), {"response": True}, True),
    BehaviourCase(USE_DEFAULT, 42, (), {"response": True}, True),
    BehaviourCase(None, NON_TARGETED_UUID, (), {"response": True}, False),
    BehaviourCase(None, 42, (), {"response": True}, False),
    BehaviourCase([], TARGETED_UUID, (), {"response": True}, True),
)


def verify_behaviour(variant: str) -> None:
    for case in BEHAVIOUR_CASES:
        calls: list[tuple[object, ...]] = []
        client_class = make_recording_stand_in(calls)
        APPLY[variant](client_class, case.cmd_char_uuids)
        client = client_class()
        result = run_to_end(client.write_gatt_char(case.specifier, PAYLOAD, *case.caller_args, **case.caller_kwargs))
        where = f"{variant}: {case.specifier!r} args={case.caller_args} kwargs={case.caller_kwargs}"
        check(result == "written", f"{where}: result {result!r} not passed through")
        check(len(calls) == 1, f"{where}: unpatched method called {len(calls)} times")
        seen_client, seen_specifier, seen_data, seen_response = calls[0]
        check(
            seen_client is client and seen_specifier is case.specifier and seen_data is PAYLOAD,
            f"{where}: arguments not passed through unchanged",
        )
        check(
            seen_response is case.expected_response,
            f"{where}: unpatched method got response={seen_response!r}, expected {case.expected_response!r}",
        )


def verify_patch_lifecycle(variant: str) -> None:
    client_class = make_recording_stand_in([])
    original = client_class.__dict__["write_gatt_char"]
    APPLY[variant](client_class, USE_DEFAULT)
    patched = client_class.__dict__["write_gatt_char"]
    check(patched is not original, f"{variant}: apply left write_gatt_char unpatched")
    check(getattr(patched, "__wrapped__", None) is original, f"{variant}: patched write does not wrap the original")
    check(patched.__name__ == original.__name__, f"{variant}: functools.wraps metadata missing")
    check(client_class._orig_write_gatt_char is original, f"{variant}: _orig_write_gatt_char not set")
    check(client_class._no_ack_patched is True, f"{variant}: _no_ack_patched not set")
    APPLY[variant](client_class, USE_DEFAULT)
    check(client_class.__dict__["write_gatt_char"] is patched, f"{variant}: a second apply wrapped again")
    RESET[variant](client_class)
    check(client_class.__dict__["write_gatt_char"] is original, f"{variant}: reset did not restore the original")
    check("_orig_write_gatt_char" not in client_class.__dict__, f"{variant}: reset kept _orig_write_gatt_char")
    check(client_class._no_ack_patched is False, f"{variant}: reset did not clear _no_ack_patched")


def verify_variants() -> None:
    bleak_before = sys.modules.get("bleak")
    check(
        set(native_patch.DEFAULT_CMD_CHAR_UUIDS) == pure_python_patch.DEFAULT_CMD_CHAR_UUIDS,
        "python and native default UUID sets differ",
    )
    for variant in PATCHED_VARIANTS:
        verify_behaviour(variant)
        verify_patch_lifecycle(variant)
    check(sys.modules.get("bleak") is bleak_before, "sys.modules['bleak'] not restored")


# --- timing --------------------------------------------------------------------------------

SEND_RUN = """
def timed_run(client, specifier, data, loops):
    iterations = range(loops)
    start = perf_counter_ns()
    for _ in iterations:
        coro = client.write_gatt_char(specifier, data)
        try:
            coro.send(None)
        except StopIteration:
            pass
    return perf_counter_ns() - start
"""

AWAIT_RUN = """
async def timed_run(client, specifier, data, loops):
    iterations = range(loops)
    start = perf_counter_ns()
    for _ in iterations:
        await client.write_gatt_char(specifier, data)
    return perf_counter_ns() - start
"""

GATHER_RUN = """
async def timed_run(client, specifier, data, loops):
    iterations = range(loops)
    start = perf_counter_ns()
    for _ in iterations:
        await gather(*[client.write_gatt_char(specifier, data) for _ in batch])
    return perf_counter_ns() - start
"""


@contextlib.contextmanager
def gc_paused() -> Iterator[None]:
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def compile_timed_run(source: str, name: str, batch: range) -> Callable[..., Any]:
    # A private code object per (case, variant): CPython keeps its specialisation caches in the
    # code object, and one shared loop would thrash them when switching between variants.
    namespace: dict[str, Any] = {"perf_counter_ns": time.perf_counter_ns, "gather": asyncio.gather, "batch": batch}
    exec(compile(source, f"<timed run {name}>", "exec"), namespace)
    timed_run: Callable[..., Any] = namespace["timed_run"]
    return timed_run


def bind_timed_run(
    timed_run: Callable[..., Any], client: Any, specifier: object, event_loop: asyncio.AbstractEventLoop | None
) -> Callable[[int], int]:
    """run(loops) -> elapsed ns; async runs go through the one shared event loop."""
    if event_loop is None:
        return lambda loops: timed_run(client, specifier, PAYLOAD, loops)
    return lambda loops: event_loop.run_until_complete(timed_run(client, specifier, PAYLOAD, loops))


@dataclass
class TimedCase:
    key: str
    label: str
    writes_per_loop: int
    runs: dict[str, Callable[[int], int]]  # variant -> run(loops) -> elapsed ns
    loops: int = 0
    samples: dict[str, list[float]] = field(default_factory=lambda: {variant: [] for variant in VARIANTS})

    def ns_per_write(self, variant: str, loops: int) -> float:
        with gc_paused():
            elapsed = self.runs[variant](loops)
        return elapsed / (loops * self.writes_per_loop)


def build_clients() -> dict[Any, dict[str, Any]]:
    """Verified clients by target mode (default set / None), one patched class per variant and mode."""
    direct_client = make_stand_in("DirectClient")()
    clients: dict[Any, dict[str, Any]] = {}
    for mode, mode_name in ((USE_DEFAULT, "Default"), (None, "AllWrites")):
        clients[mode] = {"direct": direct_client}
        for variant in PATCHED_VARIANTS:
            client_class = make_stand_in(f"{variant.title()}{mode_name}Client")
            APPLY[variant](client_class, mode)
            clients[mode][variant] = client_class()
    verify_timed_clients(clients, [TARGETED_UUID, NON_TARGETED_UUID, CharacteristicStandIn(TARGETED_UUID)])
    return clients


def verify_timed_clients(clients: dict[Any, dict[str, Any]], specifiers: list[object]) -> None:
    for by_variant in clients.values():
        for variant, client in by_variant.items():
            client_class = type(client)
            if variant == "direct":
                check("_no_ack_patched" not in client_class.__dict__, "direct client class is patched")
            else:
                check(
                    client_class.__dict__.get("_no_ack_patched") is True, f"{variant} timed client class is unpatched"
                )
                wrapped = client_class.__dict__["write_gatt_char"].__wrapped__
                check(wrapped is client_class._orig_write_gatt_char, f"{variant}: timed patch wraps the wrong method")
            for specifier in specifiers:
                check(run_to_end(client.write_gatt_char(specifier, PAYLOAD)) is None, f"{variant}: timed write result")


def build_cases(settings: Settings, event_loop: asyncio.AbstractEventLoop) -> list[TimedCase]:
    clients = build_clients()
    uuid_object = CharacteristicStandIn(TARGETED_UUID)
    batch = range(settings.gather_batch)
    plans = (
        ("send_targeted", "send: targeted str", SEND_RUN, TARGETED_UUID, USE_DEFAULT, 1),
        ("send_non_targeted", "send: non-targeted str", SEND_RUN, NON_TARGETED_UUID, USE_DEFAULT, 1),
        ("send_uuid_attribute", "send: object with .uuid", SEND_RUN, uuid_object, USE_DEFAULT, 1),
        ("send_all_writes", "send: apply(None), str", SEND_RUN, NON_TARGETED_UUID, None, 1),
        ("await_targeted", "await in one coroutine", AWAIT_RUN, TARGETED_UUID, USE_DEFAULT, 1),
        ("gather_targeted", f"asyncio.gather x{len(batch)}", GATHER_RUN, TARGETED_UUID, USE_DEFAULT, len(batch)),
    )
    cases = []
    for key, label, source, specifier, mode, writes_per_loop in plans:
        runs = {
            variant: bind_timed_run(
                compile_timed_run(source, f"{key}/{variant}", batch),
                clients[mode][variant],
                specifier,
                None if source is SEND_RUN else event_loop,
            )
            for variant in VARIANTS
        }
        cases.append(TimedCase(key, label, writes_per_loop, runs))
    return cases


def calibrate(case: TimedCase, min_run_ns: int) -> int:
    """Loop count that makes the fastest variant (direct) run for at least ``min_run_ns``."""
    loops = 1
    while True:
        with gc_paused():
            elapsed = case.runs["direct"](loops)
        if elapsed >= min_run_ns / 8:
            return max(loops, math.ceil(loops * min_run_ns / elapsed))
        loops *= 2


def time_cases(cases: list[TimedCase], settings: Settings) -> None:
    for case in cases:
        case.loops = calibrate(case, settings.min_run_ns)
        for variant in VARIANTS:
            case.ns_per_write(variant, case.loops)  # warm-up: specialisation, caches, allocator
    for repetition in range(settings.repetitions):
        # Rotate the starting variant so none always runs right after the same neighbour.
        shift = repetition % len(VARIANTS)
        order = VARIANTS[shift:] + VARIANTS[:shift]
        for case in cases:
            for variant in order:
                case.samples[variant].append(case.ns_per_write(variant, case.loops))


# --- instructions per write, under callgrind ------------------------------------------------

# Writes counted per figure: the difference between a run of BASE_WRITES and one of
# BASE_WRITES + COUNTED_WRITES cancels start-up, set-up and warm-up.
BASE_WRITES = 200
COUNTED_WRITES = 2000
COLLECTED = re.compile(r"Collected : (\d+)")


def run_case_once(key: str, variant: str, loops: int) -> None:
    """The child side of --instructions: one run of one case and variant, nothing printed."""
    event_loop = asyncio.new_event_loop()
    try:
        case = next(case for case in build_cases(QUICK_SETTINGS, event_loop) if case.key == key)
        case.ns_per_write(variant, loops)
    finally:
        event_loop.close()


def instructions_of(key: str, variant: str, loops: int, floor_file: Path) -> int:
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable,
               __file__, "--run-case", key, variant, str(loops), "--floor", str(floor_file)]
    completed = subprocess.run(command, capture_output=True, text=True, env={**os.environ, "PYTHONHASHSEED": "0"})
    found = COLLECTED.search(completed.stderr)
    if completed.returncode != 0 or found is None:
        raise VerificationError(f"{' '.join(command)} failed:\n{completed.stderr[-2000:]}")
    return int(found.group(1))


def count_instructions(floor_file: Path) -> dict[str, dict[str, float]]:
    """Instructions per write by case and variant; repeatable from run to run, unlike times."""
    event_loop = asyncio.new_event_loop()
    try:
        cases = build_cases(QUICK_SETTINGS, event_loop)
        writes_per_loop = {case.key: (case.label, case.writes_per_loop) for case in cases}
    finally:
        event_loop.close()
    counts: dict[str, dict[str, float]] = {}
    for key, (label, per_loop) in writes_per_loop.items():
        base, extra = max(1, BASE_WRITES // per_loop), max(1, COUNTED_WRITES // per_loop)
        counts[label] = {
            variant: (instructions_of(key, variant, base + extra, floor_file)
                      - instructions_of(key, variant, base, floor_file)) / (extra * per_loop)
            for variant in VARIANTS
        }
    return counts


def print_instruction_table(counts: dict[str, dict[str, float]]) -> None:
    print(f"Instructions per write (callgrind, PYTHONHASHSEED=0): the difference between runs of "
          f"{BASE_WRITES} and {BASE_WRITES + COUNTED_WRITES} writes.")
    print("ovh /py, ovh /floor: the variant's instructions beyond direct / python's, floor's.")
    columns = "".join(f"{variant:>9}" for variant in VARIANTS)
    header = f"{'case':<25}{columns}{'floor ovh /py':>15}{'ovh /py':>9}{'ovh /floor':>12}"
    print(header)
    print("-" * len(header))
    for label, by_variant in counts.items():
        overhead = {variant: by_variant[variant] - by_variant["direct"] for variant in PATCHED_VARIANTS}
        print(f"{label:<25}" + "".join(f"{by_variant[variant]:>9.0f}" for variant in VARIANTS)
              + f"{overhead['floor'] / overhead['python']:>15.2f}{overhead['native'] / overhead['python']:>9.2f}"
              f"{overhead['native'] / overhead['floor']:>12.2f}")
    print()


# --- memory of a pending write -------------------------------------------------------------


def traced_growth(client: Any, count: int) -> int:
    pending: list[Any] = [None] * count  # allocated up front so the list is not counted
    with gc_paused():
        tracemalloc.start()
        try:
            before = tracemalloc.take_snapshot()
            for index in range(count):
                pending[index] = client.write_gatt_char(TARGETED_UUID, PAYLOAD)
            after = tracemalloc.take_snapshot()
        finally:
            tracemalloc.stop()
    for coro in pending:
        coro.close()
    return sum(stat.size_diff for stat in after.compare_to(before, "filename"))


def pending_write_bytes(count: int) -> dict[str, float]:
    clients = build_clients()[USE_DEFAULT]
    result = {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for variant, client in clients.items():
            traced_growth(client, 10)  # warm-up: first-call allocations are not per write
            # The snapshots add a fixed few hundred bytes of their own; an empty run measures them.
            result[variant] = (traced_growth(client, count) - traced_growth(client, 0)) / count
        gc.collect()
    check(not caught, f"pending writes left warnings: {[str(w.message) for w in caught]}")
    return result


# --- import time ---------------------------------------------------------------------------


def parse_importtime(stderr: str, module: str) -> tuple[int, int]:
    for line in stderr.splitlines():
        if not line.startswith("import time:"):
            continue
        self_us, cumulative_us, name = line.removeprefix("import time:").split("|")
        if name.strip() == module:
            return int(self_us), int(cumulative_us)
    raise VerificationError(f"{module} missing from -X importtime output")


def import_times(module: str, expected_file: str, runs: int, extra_path: Path | None = None) -> list[tuple[int, int]]:
    """(self, cumulative) import time in us of ``module`` in fresh interpreters."""
    code = f"import logging, functools; import {module} as m; print(m.__file__)"
    # -P: the working directory (the repository root) would shadow the built package with the source tree.
    command = [sys.executable, "-P", "-X", "importtime", "-c", code]
    env = dict(os.environ)
    if extra_path is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(extra_path), env.get("PYTHONPATH")]))
    times = []
    with tempfile.TemporaryDirectory(prefix="bench-pycache-") as pycache:
        # Time imports from cached bytecode, as a user would see them, without writing into the repository.
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        env["PYTHONPYCACHEPREFIX"] = pycache
        for run in range(runs + 1):
            for _attempt in range(3):
                completed = subprocess.run(command, env=env, capture_output=True, text=True)
                if completed.returncode == 0:
                    break
                time.sleep(1)  # the extension may be mid-rebuild
            else:
                raise VerificationError(f"importing {module} failed:\n{completed.stderr[-2000:]}")
            imported_file = completed.stdout.strip()
            check(
                Path(imported_file).resolve() == Path(expected_file).resolve(),
                f"subprocess imported {imported_file}, not {expected_file}",
            )
            if run > 0:  # the first run fills the bytecode and file caches
                times.append(parse_importtime(completed.stderr, module))
    return times


# --- statistics and report -----------------------------------------------------------------


def summarize(values: list[float]) -> dict[str, float]:
    q1, median, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return {"median": median, "q1": q1, "q3": q3, "min": min(values), "max": max(values)}


def case_results(case: TimedCase) -> dict[str, Any]:
    direct = case.samples["direct"]
    variants: dict[str, Any] = {}
    for variant in VARIANTS:
        samples = case.samples[variant]
        entry: dict[str, Any] = {"ns_per_write": summarize(samples), "samples": samples}
        if variant != "direct":
            # Paired per repetition: each variant sample is compared with the direct one timed next to it.
            entry["overhead_ns"] = summarize([v - d for v, d in zip(samples, direct)])
            entry["ratio_to_direct"] = summarize([v / d for v, d in zip(samples, direct)])
        variants[variant] = entry

    def overhead_ratio(variant: str, baseline: str) -> float | None:
        base = variants[baseline]["overhead_ns"]["median"]
        return variants[variant]["overhead_ns"]["median"] / base if base > 0 else None

    return {
        "label": case.label,
        "loops_per_run": case.loops,
        "writes_per_run": case.loops * case.writes_per_loop,
        "variants": variants,
        "floor_overhead_over_python": overhead_ratio("floor", "python"),
        "native_overhead_over_python": overhead_ratio("native", "python"),
        "native_overhead_over_floor": overhead_ratio("native", "floor"),
    }


def span(stats: dict[str, float], low: str, high: str, decimals: int = 1) -> str:
    return f"{stats[low]:.{decimals}f}-{stats[high]:.{decimals}f}"


def ratio_text(value: float | None) -> str:
    return "" if value is None else f"{value:.2f}"


def print_timing_table(results: dict[str, Any], settings: Settings) -> None:
    header = (
        f"{'case':<25}{'variant':<8}{'median':>9}{'q1-q3':>17}{'min-max':>17}"
        f"{'overhead':>10}{'x direct':>10}{'ovh /py':>9}{'ovh /floor':>12}"
    )
    print(f"Time per write in ns; {settings.repetitions} interleaved repetitions per figure.")
    print("overhead, x direct: medians over repetitions of (variant - direct), (variant / direct) in the same round.")
    print("ovh /py, ovh /floor: median overhead of the variant / that of python, of floor.")
    print(header)
    print("-" * len(header))
    for result in results.values():
        for variant in VARIANTS:
            entry = result["variants"][variant]
            time_stats = entry["ns_per_write"]
            overhead, ratio, over_python, over_floor = "-", "1.00", "", ""
            if variant != "direct":
                overhead = f"{entry['overhead_ns']['median']:+.1f}"
                ratio = f"{entry['ratio_to_direct']['median']:.2f}"
            if variant in ("floor", "native"):
                over_python = ratio_text(result[f"{variant}_overhead_over_python"])
            if variant == "native":
                over_floor = ratio_text(result["native_overhead_over_floor"])
            label = result["label"] if variant == "direct" else ""
            print(
                f"{label:<25}{variant:<8}{time_stats['median']:>9.1f}"
                f"{span(time_stats, 'q1', 'q3'):>17}{span(time_stats, 'min', 'max'):>17}"
                f"{overhead:>10}{ratio:>10}{over_python:>9}{over_floor:>12}"
            )
        print()


def print_memory_table(memory: dict[str, float], count: int) -> None:
    print(f"Memory of one pending (created, not started) write; tracemalloc over {count} writes.")
    print(f"{'variant':<8}{'bytes':>10}{'vs direct':>12}")
    for variant in VARIANTS:
        extra = "" if variant == "direct" else f"{memory[variant] - memory['direct']:+.1f}"
        print(f"{variant:<8}{memory[variant]:>10.1f}{extra:>12}")
    print()


def print_import_table(imports: dict[str, dict[str, Any]], runs: int) -> None:
    print(f"Import time in us (-X importtime, logging and functools preloaded), {runs} fresh interpreters.")
    print(f"{'module':<28}{'self median':>12}{'self min-max':>16}{'cumulative median':>19}")
    for module, entry in imports.items():
        self_stats = entry["self_us"]
        print(
            f"{module:<28}{self_stats['median']:>12.0f}{span(self_stats, 'min', 'max', 0):>16}"
            f"{entry['cumulative_us']['median']:>19.0f}"
        )
    print()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", type=Path, metavar="PATH", help="also write all results and samples as JSON")
    parser.add_argument("--quick", action="store_true", help="few repetitions, for a smoke run")
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions per write under valgrind's callgrind instead of timing")
    parser.add_argument("--run-case", nargs=3, metavar=("CASE", "VARIANT", "LOOPS"), help=argparse.SUPPRESS)
    parser.add_argument("--floor", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    global floor
    if args.run_case is not None:
        floor = import_floor(args.floor)
        key, variant, loops = args.run_case
        run_case_once(key, variant, int(loops))
        return 0
    settings = QUICK_SETTINGS if args.quick else DEFAULT_SETTINGS
    wall_start = time.perf_counter()

    print(f"Python {platform.python_version()} ({sys.executable}) on {platform.platform()}")
    print(f"native: {native_patch.__file__}")
    print(f"python: {pure_python_patch.__file__}\n")

    floor_directory = tempfile.TemporaryDirectory(prefix="bench-floor-")
    floor = build_floor(Path(floor_directory.name))
    print(f"floor: {BENCH_DIR / 'floor.c'}, compiled with {sysconfig.get_config_var('CC')} -O3\n")

    verify_variants()
    if args.instructions:
        if shutil.which("valgrind") is None:
            raise VerificationError("--instructions needs valgrind on PATH")
        print_instruction_table(count_instructions(floor_path(Path(floor_directory.name))))
        print(f"wall time {time.perf_counter() - wall_start:.1f} s")
        return 0
    event_loop = asyncio.new_event_loop()
    try:
        cases = build_cases(settings, event_loop)
        time_cases(cases, settings)
    finally:
        event_loop.close()
    timing = {case.key: case_results(case) for case in cases}
    memory = pending_write_bytes(settings.pending_writes)
    imports = {}
    for module, module_file, extra_path in (
        (NATIVE_MODULE, native_patch.__file__, None),
        (PYTHON_MODULE, pure_python_patch.__file__, BENCH_DIR),
    ):
        times = import_times(module, module_file, settings.import_runs, extra_path)
        imports[module] = {
            "self_us": summarize([float(self_us) for self_us, _ in times]),
            "cumulative_us": summarize([float(cumulative_us) for _, cumulative_us in times]),
            "runs": times,
        }

    print_timing_table(timing, settings)
    print_memory_table(memory, settings.pending_writes)
    print_import_table(imports, settings.import_runs)
    wall_time = time.perf_counter() - wall_start
    print(f"wall time {wall_time:.1f} s")

    if args.json is not None:
        report = {
            "python": sys.version,
            "platform": platform.platform(),
            "native_module": native_patch.__file__,
            "settings": asdict(settings),
            "timing": timing,
            "pending_write_bytes": memory,
            "import_time": imports,
            "wall_time_s": wall_time,
        }
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(report, indent=2) + "\n")
        print(f"JSON written to {args.json}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except VerificationError as error:
        sys.exit(f"verification failed, no figures reported: {error}")
