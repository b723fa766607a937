"""A private D-Bus daemon with a system-bus policy, for bleak's BlueZ backend without a system bus.

``private_bus()`` starts ``dbus-daemon`` (Debian package ``dbus-daemon``) on a unix socket in a
new temporary directory and stops it again, by its process id, when the ``with`` block ends,
however it ends; the directory goes with it. On Linux the daemon is also told to exit when the
process that started it dies, so a killed run leaves no daemon behind (only the directory)::

    with private_bus(service="org.bluez") as bus:
        ...   # clients connect to bus.address, for bleak through DBUS_SYSTEM_BUS_ADDRESS

The module imports only the standard library.
"""

import contextlib
import ctypes
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

DAEMON = "dbus-daemon"
DEBIAN_PACKAGE = "dbus-daemon"
START_TIMEOUT = 5.0
STOP_TIMEOUT = 5.0
# sun_path holds 108 bytes, the terminating NUL included.
MAX_SOCKET_PATH_BYTES = 107

# linux/prctl.h
_PR_SET_PDEATHSIG = 1


class BusStartError(RuntimeError):
    """The daemon did not start listening; the message carries its own log."""


@dataclass(frozen=True)
class PrivateBus:
    """A running private daemon: where it listens and where it keeps its files."""

    directory: Path
    address: str
    pid: int

    @property
    def log_path(self) -> Path:
        """The daemon's standard error."""
        return self.directory / "daemon.log"

    def log(self) -> str:
        """What the daemon has written to its standard error so far."""
        return _read_log(self.log_path)


def daemon_available() -> bool:
    """Whether ``dbus-daemon`` is on PATH."""
    return shutil.which(DAEMON) is not None


def missing_daemon_reason() -> str:
    """Why a run without ``dbus-daemon`` cannot use a private bus, naming the package to install."""
    return f"{DAEMON} not found on PATH (Debian package {DEBIAN_PACKAGE})"


def system_policy(service: str, owner: str) -> str:
    """A bus configuration that enforces what a system bus does, plus one service of ``owner``.

    As on a system bus every user may connect and receive, method calls are denied unless a
    rule allows them, and names cannot be owned; here every user may call ``service`` and
    ``owner`` may own it, as a distribution's policy file for that service would allow.
    """
    # No XML comments below: a comment with two dashes in a row does not parse.
    return f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="{service}"/>
  </policy>
  <policy user="{owner}">
    <allow own="{service}"/>
  </policy>
</busconfig>
"""


@contextlib.contextmanager
def private_bus(
    *,
    service: str,
    parent: Path | None = None,
    daemon: Sequence[str] = (DAEMON,),
    timeout: float = START_TIMEOUT,
) -> Iterator[PrivateBus]:
    """Run a private daemon for the ``with`` block; ``service`` is the name it lets us own.

    ``parent`` is where the temporary directory is made (the system's default otherwise);
    ``daemon`` is the command that runs the daemon. Raises ``BusStartError`` with the
    daemon's log when it exits or does not listen within ``timeout`` seconds.
    """
    directory = Path(tempfile.mkdtemp(prefix="dbus-", dir=parent))
    try:
        socket_path = directory / "system_bus_socket"
        if len(os.fsencode(socket_path)) > MAX_SOCKET_PATH_BYTES:
            raise BusStartError(f"socket path longer than {MAX_SOCKET_PATH_BYTES} bytes: {socket_path}")
        config = directory / "system.conf"
        config.write_text(system_policy(service, _user_name()))
        command = [
            *daemon,
            f"--config-file={config}",
            f"--address=unix:path={socket_path}",
            "--nofork",
            "--nopidfile",
            "--nosyslog",
            "--print-address=1",
        ]
        log_path = directory / "daemon.log"
        with log_path.open("wb") as log:
            process = subprocess.Popen(
                command,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=log,
                preexec_fn=_exit_with_parent(),
            )
        try:
            address = _read_address(process, timeout, log_path)
            yield PrivateBus(directory, address, process.pid)
        finally:
            _stop(process)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def _user_name() -> str:
    """The name the policy knows the current user by."""
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        # A uid without a passwd entry, as in some containers.
        return str(os.getuid())


def _exit_with_parent() -> Callable[[], None] | None:
    """A function for the child, between fork and exec, that ties the daemon's life to ours."""
    if not sys.platform.startswith("linux"):
        return None
    # Looked up before the fork: the child should only make the one system call.
    prctl = ctypes.CDLL(None, use_errno=True).prctl
    parent_pid = os.getpid()

    def set_parent_death_signal() -> None:
        prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)
        # The parent may have died before the call took effect.
        if os.getppid() != parent_pid:
            os._exit(1)

    return set_parent_death_signal


def _read_address(process: "subprocess.Popen[bytes]", timeout: float, log_path: Path) -> str:
    """The address line the daemon prints once its socket listens."""
    assert process.stdout is not None
    deadline = time.monotonic() + timeout
    output = b""
    while not output.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([process.stdout], [], [], max(remaining, 0))
        if not ready:
            raise BusStartError(
                f"{DAEMON} did not listen within {timeout:g} s; its log:\n{_read_log(log_path)}"
            )
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            status = process.wait()
            raise BusStartError(
                f"{DAEMON} exited with status {status} before it listened; its log:\n{_read_log(log_path)}"
            )
        output += chunk
    return output.decode().strip()


def _read_log(log_path: Path) -> str:
    try:
        return log_path.read_text(errors="replace")
    except FileNotFoundError:
        # Gone with the directory once the bus has stopped.
        return ""


def _stop(process: "subprocess.Popen[bytes]") -> None:
    """Terminate the daemon and reap it; kill it if it does not go."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if process.stdout is not None:
        process.stdout.close()
