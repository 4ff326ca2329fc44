"""The accept loop and the connections' waits while the system refuses them: strace's fault
injection fails one call now and then (a reactor registration, an accept) while a client pings and
stops. Each request gets its reply or a clean close within FAULT_DEADLINE; once the faults end,
every request is answered, on every I/O context. A service started while the faults are on either
ends at once with a fatal error or serves like any other."""

import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass

import pytest

from e2e_support import (HELPER, HOST, PORT, TEST_CORE, get_logs, http1, port_accepts, post_start, post_stop,
                         running, sha256_file, wait_for_pid, wait_until)

STRACE = shutil.which("strace")
pytestmark = pytest.mark.skipif(STRACE is None, reason="strace is not installed")

DIGEST = sha256_file(TEST_CORE)
# Longest a request may take while the faults are on: refused or closed is fine, hung is not.
FAULT_DEADLINE = 5.0
# Requests sent while the faults are on.
FAULT_REQUESTS = 40
# Pings after the faults: several rounds over the I/O contexts, which take connections in turn.
PINGS_AFTER = 64
# How long strace may take to attach to every thread of the service, and to let go of it.
STRACE_TIMEOUT = 10.0
# Longest a service started under the faults may take to end when it cannot start.
START_DEADLINE = 30.0


@dataclass(frozen=True)
class Fault:
    """A refusal for strace's -e inject: `syscalls` fail with `errno` at the calls `when` names
    (N+M: the N-th call of each thread, then every M-th)."""
    syscalls: str
    errno: str
    when: str

    def __str__(self):
        return f"{self.syscalls}-{self.errno}"

    def strace_options(self):
        return ["-e", f"trace={self.syscalls}", "-e", f"inject={self.syscalls}:error={self.errno}:when={self.when}"]


# One line per case.
FAULTS = [
    Fault("epoll_ctl", "ENOMEM", "3+3"),  # lost re-arms of waits and wake-ups, refused registrations
    Fault("accept4", "ECONNABORTED", "2+2"),
    Fault("accept4", "EPROTO", "2+2"),
]


class InjectedFaults:
    """strace attached to the running service (every thread), refusing calls as `fault` says until `end()`."""

    def __init__(self, service, fault, log_path):
        self.log_path = log_path
        self.trace_path = log_path.with_suffix(".trace")
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(
                [STRACE, "-f", "-p", str(service.pid), "-o", str(self.trace_path), *fault.strace_options()],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        wait_until(lambda: self.process.poll() is not None or b" attached" in self.log(), STRACE_TIMEOUT,
                   "strace to attach")
        assert self.process.poll() is None, f"strace ended: {self.log()!r}"

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read()

    def end(self):
        """Detaches strace; the service goes on untraced. Returns how many calls were refused."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait(STRACE_TIMEOUT)
        with open(self.trace_path, "rb") as trace:
            return trace.read().count(b"(INJECTED)")


def bounded_request(method, target):
    """One request on a connection of its own: its status, or None when the connection was closed
    or reset before a reply. Fails when neither came within FAULT_DEADLINE."""
    began = time.monotonic()
    request = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:47890\r\nConnection: close\r\n\r\n".encode()
    received = b""
    try:
        with socket.create_connection((HOST, PORT), timeout=FAULT_DEADLINE) as sock:
            sock.sendall(request)
            while True:
                sock.settimeout(max(0.01, FAULT_DEADLINE - (time.monotonic() - began)))
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
    except socket.timeout:
        pytest.fail(f"{method} {target} got neither a reply nor a close within {FAULT_DEADLINE}s")
    except OSError:
        return None
    if not received.startswith(b"HTTP/1.1 "):
        return None
    return int(received.split(b" ")[1])


def everything_answered(label):
    """Pings on fresh connections over every context, then a start, the logs and a stop, as usual."""
    for _ in range(PINGS_AFTER):
        ping = http1("GET", "/ping")
        assert (ping.status, ping.body) == (200, DIGEST.encode())
    started = post_start(TEST_CORE, f"acc!pid={label};wait")
    assert (started.status, started.body) == (200, b"")
    pid = wait_for_pid(label)
    assert get_logs().status == 200
    post_stop()
    wait_until(lambda: not running(pid), 5, "the stopped core to end")


@pytest.mark.parametrize("fault", FAULTS, ids=str)
def test_requests_are_answered_or_closed_while_the_system_refuses_calls(fresh_service, fault, tmp_path):
    faults = InjectedFaults(fresh_service, fault, tmp_path / "strace.log")
    try:
        statuses = [bounded_request("POST" if n % 8 == 7 else "GET", "/stop" if n % 8 == 7 else "/ping")
                    for n in range(FAULT_REQUESTS)]
        assert fresh_service.process.poll() is None, f"the service died: {fresh_service.stderr()!r}"
    finally:
        refused = faults.end()
    assert refused > 0, "no call was refused: the case tests nothing"
    assert set(statuses) <= {200, None}, statuses
    everything_answered("after")


def test_a_service_started_under_failing_registrations_ends_or_serves(tmp_path):
    """Every context's reactor is made, and shown to wake, before the service listens."""
    assert not port_accepts(), f"something else already listens on {HOST}:{PORT}"
    fault = FAULTS[0]
    stderr_path = tmp_path / "stderr"
    with open(stderr_path, "wb") as stderr:
        traced = subprocess.Popen([STRACE, "-f", "-o", str(tmp_path / "strace.trace"), *fault.strace_options(), HELPER],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        wait_until(lambda: traced.poll() is not None or port_accepts(), START_DEADLINE, "the service to listen or end")
        if traced.poll() is not None:
            message = stderr_path.read_bytes()
            assert traced.returncode != 0 and message, (traced.returncode, message)
            return
        for _ in range(PINGS_AFTER):
            assert bounded_request("GET", "/ping") in {200, None}
    finally:
        if traced.poll() is None:
            traced.send_signal(signal.SIGTERM)  # strace passes it on to the service, which ends at once
            traced.wait(STRACE_TIMEOUT)
