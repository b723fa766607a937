"""Importing the module: its namespace, and the guards that keep one module per process."""

import importlib.util
import logging
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import (
    ISOLATED_UNAVAILABLE,
    MODULE_NAME,
    REPO_ROOT,
    SHARED_GIL_UNAVAILABLE,
    run_isolated_source,
    run_python,
)

MODULE_DOC = (
    "强制 bleak 对指定特征使用 write-without-response（no ACK）的补丁。\n\n"
    "某些 Windows 主机上 write-with-response 会因为系统 ACK 等待导致命令超时，\n"
    "把命令特征强制改成无响应写入可以显著提升命令通道的实时性。\n\n"
    "默认只作用于 SDK 已知的两个 CMD 特征 UUID；传 `None` 则全局生效，空列表表示不匹配任何特征。\n"
)
DEFAULT_UUIDS = ["f000ffe1-0451-4000-b000-000000000000", "00000002-0000-1000-8000-00805f9b34fb"]
INTERPRETER_CHANGE = "Interpreter change detected - this module can only be loaded into one interpreter per process."
REINITIALISATION = "Module 'bleak_no_ack_patch' has already been imported. Re-initialisation is not supported."


def test_namespace_is_bound_in_order(mod):
    import functools

    bound = [name for name in vars(mod) if not name.startswith("__")]
    assert bound == ["logging", "wraps", "logger", "DEFAULT_CMD_CHAR_UUIDS", "_char_uuid", "apply", "reset"]
    assert list(vars(mod)).index("__builtins__") < list(vars(mod)).index("logging")
    assert mod.__builtins__ is __import__("builtins")
    assert mod.logging is logging
    assert mod.wraps is functools.wraps
    assert mod.__doc__ == MODULE_DOC
    assert mod.__name__ == MODULE_NAME
    assert mod.__package__ == "sensor"
    assert mod.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))


def test_the_module_is_not_a_package(mod):
    # Its spec's submodule_search_locations is None, which leaves __path__ out, as for any module.
    assert "__path__" not in vars(mod)
    with pytest.raises(ModuleNotFoundError) as caught:
        importlib.import_module(f"{MODULE_NAME}.json")
    assert str(caught.value) == f"No module named '{MODULE_NAME}.json'; '{MODULE_NAME}' is not a package"


def test_logger_is_a_plain_module_logger(mod):
    assert mod.logger is logging.getLogger(MODULE_NAME)
    assert mod.logger.handlers == []
    assert mod.logger.level == logging.NOTSET
    assert mod.logger.propagate


def test_default_uuids_are_a_mutable_set_of_two(mod):
    assert type(mod.DEFAULT_CMD_CHAR_UUIDS) is set
    assert sorted(mod.DEFAULT_CMD_CHAR_UUIDS) == sorted(DEFAULT_UUIDS)
    assert mod.apply.__defaults__[0] is mod.DEFAULT_CMD_CHAR_UUIDS


def test_stored_default_follows_the_set_not_the_name():
    run_python(
        """
        import sys, types
        from sensor import bleak_no_ack_patch as m

        class Client:
            async def write_gatt_char(self, char_specifier, data, response=None):
                pass
        sys.modules["bleak"] = types.SimpleNamespace(BleakClient=Client)
        original = m.DEFAULT_CMD_CHAR_UUIDS
        original.add("0000ffe9-0000-1000-8000-00805f9b34fb")
        m.DEFAULT_CMD_CHAR_UUIDS = set()
        m.apply()
        targets = Client.write_gatt_char.__closure__[0].cell_contents
        assert targets is original and len(targets) == 3, targets
        """
    )


def test_import_binds_nothing_of_bleak():
    run_python(
        """
        import sys
        import sensor.bleak_no_ack_patch
        assert "bleak" not in sys.modules, sorted(m for m in sys.modules if m.startswith("bleak"))
        import bleak
        assert not hasattr(bleak.BleakClient, "_no_ack_patched")
        assert bleak.BleakClient.write_gatt_char.__module__.startswith("bleak")
        """
    )


def test_import_without_bleak_succeeds():
    run_python(
        """
        import sys
        sys.modules["bleak"] = None
        import sensor.bleak_no_ack_patch as m
        assert m.apply() is None and m.reset() is None
        """
    )


def test_importing_sensor_has_no_side_effects():
    run_python(
        """
        import sys
        import sensor
        assert "sensor.bleak_no_ack_patch" not in sys.modules and "bleak" not in sys.modules
        """
    )


def test_repeated_import_and_reload_keep_the_module_and_its_namespace():
    run_python(
        """
        import importlib, sys
        import sensor.bleak_no_ack_patch as first
        first.DEFAULT_CMD_CHAR_UUIDS.add("extra")
        sentinel = object()
        first.logger = sentinel
        before = dict(vars(first))

        del sys.modules["sensor.bleak_no_ack_patch"]
        import sensor.bleak_no_ack_patch as second
        assert second is first
        assert importlib.reload(first) is first
        after = vars(first)
        assert {k: v for k, v in after.items() if k != "__spec__"} == {
            k: v for k, v in before.items() if k != "__spec__"}
        assert first.logger is sentinel and "extra" in first.DEFAULT_CMD_CHAR_UUIDS
        """
    )


def test_creation_copies_what_the_spec_has():
    result = run_python(
        f"""
        import _imp, importlib.util, types
        origin = importlib.util.find_spec("{MODULE_NAME}").origin

        class Broken:
            name, origin, loader = "{MODULE_NAME}", origin, None

            @property
            def parent(self):
                raise ValueError("parent unreadable")

        try:
            _imp.create_dynamic(Broken())
        except ValueError as exc:
            print(exc)
        sparse = types.SimpleNamespace(name="{MODULE_NAME}", origin=origin, submodule_search_locations=["here"])
        module = _imp.create_dynamic(sparse)
        print(module.__file__ == origin, module.__path__, module.__package__, module.__loader__)
        """
    )
    assert result.stdout.splitlines() == ["parent unreadable", "True ['here'] None None"]


def test_second_module_object_from_one_spec_is_refused():
    result = run_python(
        f"""
        import importlib.util
        spec = importlib.util.find_spec("{MODULE_NAME}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            print(exc)
        import sensor.bleak_no_ack_patch as imported
        assert imported is first and callable(first.apply) and not hasattr(second, "apply")
        """
    )
    assert result.stdout.strip() == REINITIALISATION


def test_failed_execution_leaves_nothing_and_lets_a_later_import_start_afresh():
    result = run_python(
        f"""
        import gc, importlib.util, logging, sys, types, weakref
        real_functools = sys.modules["functools"]
        sys.modules["functools"] = types.ModuleType("functools")
        try:
            import sensor.bleak_no_ack_patch
        except ImportError as exc:
            print(exc)
        assert "sensor.bleak_no_ack_patch" not in sys.modules
        # Again, holding the half-built module: once let go, nothing keeps it alive.
        spec = importlib.util.find_spec("{MODULE_NAME}")
        half_built = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(half_built)
        except ImportError as exc:
            print(exc)
        left = weakref.ref(half_built)
        del half_built
        gc.collect()
        print("half-built module alive:", left() is not None)
        sys.modules["functools"] = real_functools
        import sensor.bleak_no_ack_patch as m
        assert m.wraps is real_functools.wraps and m.apply.__defaults__[0] is m.DEFAULT_CMD_CHAR_UUIDS
        """
    )
    assert result.stdout.splitlines() == ["cannot import name wraps"] * 2 + ["half-built module alive: False"]


def import_attempt():
    """Code for another interpreter: try the import there and print why it was refused."""
    return (
        f"import sys\nsys.path[:] = {sys.path!r}\n"
        f"try:\n    import {MODULE_NAME}\nexcept ImportError as exc:\n    print('refused:', exc)\n"
    )


@pytest.mark.skipif(SHARED_GIL_UNAVAILABLE is not None, reason=str(SHARED_GIL_UNAVAILABLE))
def test_second_interpreter_sharing_the_gil_is_refused():
    result = run_python(
        f"""
        import _testcapi
        import sensor.bleak_no_ack_patch
        assert _testcapi.run_in_subinterp({import_attempt()!r}) == 0
        """
    )
    assert result.stdout.strip() == f"refused: {INTERPRETER_CHANGE}"


@pytest.mark.skipif(ISOLATED_UNAVAILABLE is not None, reason=str(ISOLATED_UNAVAILABLE))
def test_interpreter_with_its_own_gil_refuses_the_module_before_creation():
    result = run_python(
        f"""
        {run_isolated_source(import_attempt())}
        import sensor.bleak_no_ack_patch
        """
    )
    assert result.stdout.strip() == f"refused: module {MODULE_NAME} does not support loading in subinterpreters"


EMBEDDER = r"""
#include <Python.h>
int main(void) {
    for (int round = 1; round <= 3; ++round) {
        Py_Initialize();
        int failed = PyRun_SimpleString(
            "import sys, types\n"
            "class BleakClient:\n"
            "    async def write_gatt_char(self, char_specifier, data, response=None):\n"
            "        return response\n"
            "sys.modules['bleak'] = types.SimpleNamespace(BleakClient=BleakClient)\n"
            "from sensor import bleak_no_ack_patch as m\n"
            "m.apply()\n"
            "try:\n"
            "    BleakClient().write_gatt_char('f000ffe1-0451-4000-b000-000000000000', b'', True).send(None)\n"
            "except StopIteration as stop:\n"
            "    print('round', stop.value, id(m) != 0, flush=True)\n"
            // Writes finalised as the runtime ends, which the allocator then frees, and closed ones,
            // whose memory is kept for the next writes.
            "import warnings\n"
            "warnings.simplefilter('ignore')\n"
            "pending = [BleakClient().write_gatt_char('x', b'') for _ in range(20)]\n"
            "for _ in range(20):\n"
            "    BleakClient().write_gatt_char('x', b'').close()\n");
        if (Py_FinalizeEx() < 0 || failed) {
            return 1;
        }
    }
    return 0;
}
"""


def test_later_runtimes_in_the_process_import_afresh(mod, tmp_path):
    # An application embedding Python may finalise the interpreter and initialise a new one, more
    # than once: each runtime's exit must leave the next one a clean start.
    compiler = shutil.which("gcc") or shutil.which("g++")
    library_dir, library = sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LDLIBRARY")
    if compiler is None or not library or not library.endswith(".so"):
        pytest.skip("needs a C compiler and a shared libpython")
    source, program = tmp_path / "embed.c", tmp_path / "embed"
    source.write_text(EMBEDDER)
    subprocess.run(
        [compiler, str(source), "-o", str(program), "-I", sysconfig.get_paths()["include"], "-L", library_dir,
         f"-l{library[3:].removesuffix('.so')}", f"-Wl,-rpath,{library_dir}"],
        check=True,
    )
    installed = str(Path(mod.__file__).parents[1])
    environment = {**os.environ, "PYTHONPATH": installed, "PYTHONHOME": sys.base_prefix}
    result = subprocess.run([str(program)], capture_output=True, text=True, timeout=60, env=environment)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["round False True"] * 3


# --- the version check, on a copy built to claim another interpreter version ---------------------


def meson_command():
    """meson and ninja for this interpreter, or why they are missing."""
    if not (REPO_ROOT / "meson.build").exists():
        return None, "needs the source tree; the suite is running from copies of the tests"
    if importlib.util.find_spec("mesonbuild") is None:
        return None, "needs meson (installed by the test extra)"
    ninja = shutil.which("ninja", path=sysconfig.get_path("scripts")) or shutil.which("ninja")
    if ninja is None:
        return None, "needs ninja (installed by the test extra)"
    return ([sys.executable, "-m", "mesonbuild.mesonmain"], {**os.environ, "NINJA": ninja}), None


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    """The module as the project's build makes it, but told it is for CPython 3.99; importable from
    its own directory."""
    toolchain, missing = meson_command()
    if toolchain is None:
        pytest.skip(missing)
    meson, environment = toolchain
    root = tmp_path_factory.mktemp("mismatched")
    build_dir = root / "build"

    def run_meson(*args):
        return subprocess.run([*meson, *args], capture_output=True, text=True, env=environment)

    setup = run_meson("setup", str(build_dir), str(REPO_ROOT), "-Dbuild_for_version=3.99")
    if setup.returncode != 0 and "Unknown compiler" in setup.stdout + setup.stderr:
        pytest.skip("needs a C++ compiler that meson finds")
    assert setup.returncode == 0, setup.stdout + setup.stderr
    built = run_meson("compile", "-C", str(build_dir))
    assert built.returncode == 0, built.stdout + built.stderr
    # A regular package: ahead on sys.path, it hides the installed namespace package whole.
    (root / "sensor").mkdir()
    (root / "sensor" / "__init__.py").write_text("")
    name = "bleak_no_ack_patch" + sysconfig.get_config_var("EXT_SUFFIX")
    shutil.copy2(build_dir / name, root / "sensor" / name)
    return root


def version_message():
    running = "{}.{}".format(*sys.version_info[:2])
    return f"compile time Python version 3.99 of module '{MODULE_NAME}' does not match runtime version {running}"


def test_version_mismatch_warns_once(mismatched_build):
    result = run_python(
        f"""
        import sys, warnings
        sys.path.insert(0, {str(mismatched_build)!r})
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import sensor.bleak_no_ack_patch as m
        assert m.__file__.startswith({str(mismatched_build)!r})
        for warning in caught:
            print(warning.category.__name__, warning.message)
        """
    )
    assert result.stdout.splitlines() == [f"RuntimeWarning {version_message()}"]


def test_version_mismatch_under_error_filter_fails_the_import(mismatched_build):
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(mismatched_build)!r})
        try:
            import sensor.bleak_no_ack_patch
        except RuntimeWarning as exc:
            print(exc)
        assert "sensor.bleak_no_ack_patch" not in sys.modules
        """,
        "-W",
        "error::RuntimeWarning",
    )
    assert result.stdout.strip() == version_message()
