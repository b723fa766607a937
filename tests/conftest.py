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
