"""The service while the system refuses it: one system call fails now and then (strace's fault
injection on the running service and everything it starts) while a well-behaved client pings,
starts a core, reads the logs and stops it. Nothing may end the service or hold a request past
FAULT_DEADLINE; once the faults end, every request is answered as usual. One fresh service per case."""

import os
import shutil
import signal
import socket
import subprocess
import time
from dataclasses import dataclass

import pytest

from e2e_support import (HELPER, HOST, PORT, TEST_CORE, Reader, build_request, connect, get_logs, http1,
                         mismatch_message, port_accepts, post_start, post_stop, running, sanitized, sha256_file,
                         start_body, wait_for_pid, wait_until)

STRACE = shutil.which("strace")
pytestmark = pytest.mark.skipif(STRACE is None, reason="strace is not installed")

DIGEST = sha256_file(TEST_CORE)
# Longest a request may take while the faults are on: refused is fine, hung is not.
FAULT_DEADLINE = 5.0
# Rounds of the client's workload while the faults are on.
FAULT_ROUNDS = 2
# Pings of a normal round: several rounds over the service's I/O contexts.
PINGS_PER_ROUND = 64
# Longest a service started under faults may take to end when it cannot start.
START_DEADLINE = 30.0
# How long strace may take to attach to every thread of the service, and to let go of it.
STRACE_TIMEOUT = 10.0


def crypto_library():
    """The file of the crypto library that the service loads to hash, as the dynamic linker finds it."""
    listing = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        name, _, path = line.strip().partition(" => ")
        if name.startswith("libcrypto.so.3 "):
            return os.path.realpath(path)
    pytest.fail("libcrypto.so.3 is not installed")


@dataclass(frozen=True)
class Fault:
    """A refusal for strace's -e inject: `syscalls` fail with `errno` at the calls `when` names
    (N+M: the N-th call of each thread, then every M-th; N+ : the N-th and every one after);
    with `crypto_only`, only the calls on the crypto library's file."""
    syscalls: str
    errno: str
    when: str = "2+2"
    crypto_only: bool = False
    # Left out where a sanitizer's allocator, which ends the process when refused, would take the fault.
    plain_build_only: bool = False

    def __str__(self):
        return f"{self.syscalls}-{self.errno}" + ("-crypto" if self.crypto_only else "")


# One line per case. The reactors' timer and event descriptors are all made at start, before the
# service listens: none is made while it serves.
FAULTS = [
    Fault("mmap", "ENOMEM", when="1+", crypto_only=True),  # the crypto library cannot be mapped at the first start
    Fault("mmap", "ENOMEM", plain_build_only=True),
    Fault("mprotect", "ENOMEM"),
    Fault("accept4", "EMFILE"),
    Fault("accept4", "ENFILE"),
    Fault("accept4", "ENOMEM"),
    Fault("accept4", "ENOBUFS"),
    Fault("accept4", "ECONNABORTED"),  # one incoming connection's failure: the next is accepted at once
    Fault("accept4", "EPROTO"),
    Fault("epoll_ctl", "ENOMEM", when="3+3"),  # lost re-arms of waits and wake-ups, refused registrations
    Fault("recvfrom", "ECONNRESET"),
    Fault("sendmsg", "EPIPE"),
    Fault("clone,clone3", "EAGAIN"),
    Fault("pipe2", "EMFILE"),
    Fault("openat", "EMFILE"),
    Fault("execveat", "EACCES", when="1+"),
    Fault("read", "EIO"),
    Fault("kill", "EPERM", when="1+"),
    Fault("wait4", "EINTR", when="1+2"),
    Fault("setsockopt", "ENOMEM"),
    Fault("pread64", "EIO"),
    Fault("fcntl", "EBADF"),
    Fault("prlimit64", "EPERM", when="1+"),
]


class InjectedFaults:
    """strace attached to the running service (its threads and whatever it starts), refusing calls
    as `fault` says until `end()`."""

    def __init__(self, service, fault, log_path):
        self.log_path = log_path
        self.trace_path = log_path.with_suffix(".trace")
        only = ["-P", crypto_library()] if fault.crypto_only else []
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(
                [STRACE, "-f", "-p", str(service.pid), "-o", str(self.trace_path), *only,
                 "-e", f"trace={fault.syscalls}",
                 "-e", f"inject={fault.syscalls}:error={fault.errno}:when={fault.when}"],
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
        try:
            self.process.wait(STRACE_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()  # its tracees are let go when it ends
            self.process.wait()
            raise AssertionError(f"strace did not let go within {STRACE_TIMEOUT}s: {self.log()!r}")
        with open(self.trace_path, "rb") as trace:
            return trace.read().count(b"(INJECTED)")


def bounded_request(method, target, body=b""):
    """One request on a connection of its own that the server closes after its reply: (status,
    body), or None when the request was refused or cut short. Fails when it takes longer than
    FAULT_DEADLINE."""
    began = time.monotonic()
    headers = [b"Connection: close", b"Content-Type: application/json"] if body else [b"Connection: close"]
    lines = [f"{method} {target} HTTP/1.1".encode(), b"Host: 127.0.0.1:47890", *headers]
    if body:
        lines.append(f"Content-Length: {len(body)}".encode())
    received = b""
    try:
        with socket.create_connection((HOST, PORT), timeout=FAULT_DEADLINE) as sock:
            sock.settimeout(max(0.01, FAULT_DEADLINE - (time.monotonic() - began)))
            sock.sendall(b"\r\n".join(lines) + b"\r\n\r\n" + body)
            while chunk := sock.recv(65536):
                received += chunk
                sock.settimeout(max(0.01, FAULT_DEADLINE - (time.monotonic() - began)))
    except socket.timeout:
        pytest.fail(f"{method} {target} hung for {FAULT_DEADLINE}s while the faults were on")
    except OSError:
        return None
    head, _, reply_body = received.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 "):
        return None
    return int(head.split(b" ")[1]), reply_body


def faulty_round(n):
    """The client's workload once; replies may be refusals, but each comes within the deadline."""
    bounded_request("GET", "/ping")
    bounded_request("POST", "/start", start_body(TEST_CORE, f"acc!say=during-{n};wait"))
    bounded_request("GET", "/logs")
    bounded_request("POST", "/stop")


def normal_round(label):
    """The client's workload once, every reply as usual; the pings on fresh connections reach every
    I/O context, which take connections in turn."""
    for _ in range(PINGS_PER_ROUND):
        ping = http1("GET", "/ping")
        assert (ping.status, ping.body) == (200, DIGEST.encode())
    started = post_start(TEST_CORE, f"acc!pid={label};wait")
    assert (started.status, started.body) == (200, b"")
    pid = wait_for_pid(label)
    assert running(pid)
    assert get_logs().status == 200
    post_stop()
    wait_until(lambda: not running(pid), 5, "the stopped core to end")


@pytest.mark.parametrize("fault", FAULTS, ids=str)
def test_the_service_outlives_refused_system_calls(fresh_service, fault, tmp_path):
    if fault.plain_build_only and sanitized(fresh_service.pid):
        pytest.skip("the sanitizer's allocator ends the process when its memory is refused")
    faults = InjectedFaults(fresh_service, fault, tmp_path / "strace.log")
    refused = 0
    try:
        for n in range(FAULT_ROUNDS):
            faulty_round(n)
            assert fresh_service.process.poll() is None, f"the service died: {fresh_service.stderr()!r}"
    finally:
        refused = faults.end()
    assert refused > 0, "no call was refused: the case tests nothing"
    assert fresh_service.process.poll() is None, f"the service died: {fresh_service.stderr()!r}"
    normal_round("after")
    # Cores that a refused kill left running are not this test's subject.
    fresh_service.kill_leftover_cores()


def test_a_failed_load_of_the_crypto_library_is_a_mismatch_and_is_tried_again(fresh_service, tmp_path):
    # Its segments cannot be mapped, as when memory is short at the first start.
    faults = InjectedFaults(fresh_service, Fault("mmap", "ENOMEM", when="1+", crypto_only=True),
                            tmp_path / "strace.log")
    try:
        replies = [bounded_request("POST", "/start", start_body(TEST_CORE, "acc!wait")) for _ in range(2)]
    finally:
        faults.end()
    assert replies == [(200, mismatch_message("", DIGEST))] * 2
    lines = [line for line in fresh_service.stderr().splitlines() if b"could not be hashed" in line]
    assert len(lines) == 2 and b"SHA-256 library could not be loaded" in lines[0], fresh_service.stderr()
    normal_round("loaded")


def test_stop_does_not_wait_on_a_core_it_cannot_signal(fresh_service, tmp_path):
    started = post_start(TEST_CORE, "acc!pid=A;wait")
    assert (started.status, started.body) == (200, b"")
    first = wait_for_pid("A")
    faults = InjectedFaults(fresh_service, Fault("kill", "EPERM", when="1+"), tmp_path / "strace.log")
    try:
        began = time.monotonic()
        stopped = bounded_request("POST", "/stop")
        # It answers at once (about 100 ms or less); the bound leaves room for a loaded machine.
        assert time.monotonic() - began < 1.0
        assert stopped == (200, b"")
        relaunched = bounded_request("POST", "/start", start_body(TEST_CORE, "acc!pid=B;wait"))
        assert relaunched == (200, b"")
    finally:
        faults.end()
    second = wait_for_pid("B")
    assert second != first and running(second)
    assert running(first), "the refused kill left it running"
    assert f"stop: core process {first} could not be signalled".encode() in fresh_service.stderr()
    os.kill(first, signal.SIGKILL)
    normal_round("after")


def test_work_done_on_other_threads_reaches_a_waiting_connection_while_every_wake_up_fails(fresh_service, tmp_path):
    """A start's hash and launch end on threads of their own, whose wake-up of the sleeping I/O
    thread (an epoll_ctl) is refused here every time: their replies still come."""
    with connect() as sock:
        reader = Reader(sock)
        # Served before the faults: the connection is registered and waits in the I/O thread.
        sock.sendall(build_request("GET", "/ping"))
        assert reader.response(request=("GET", "/ping")).status == 200
        faults = InjectedFaults(fresh_service, Fault("epoll_ctl", "ENOMEM", when="1+"), tmp_path / "strace.log")
        try:
            sock.settimeout(FAULT_DEADLINE)
            replies = []
            for label in ("A", "B"):
                for method, target, body in (("POST", "/start", start_body(TEST_CORE, f"acc!pid={label};wait")),
                                             ("POST", "/stop", b"")):
                    headers = ["Content-Type: application/json"] if body else []
                    sock.sendall(build_request(method, target, headers, body))
                    try:
                        response = reader.response(request=(method, target))
                    except socket.timeout:
                        pytest.fail(f"{method} {target} hung for {FAULT_DEADLINE}s while wake-ups failed")
                    replies.append((response.status, response.body))
        finally:
            refused = faults.end()
    assert refused > 0, "no call was refused: the case tests nothing"
    assert replies == [(200, b"")] * 4
    normal_round("after")


def test_a_service_started_under_failing_registrations_ends_or_serves(tmp_path):
    """Every I/O context's reactor is made, and shown to wake, before the service listens: refused
    registrations at start end it with a fatal error, never leave it listening but deaf."""
    assert not port_accepts(), f"something else already listens on {HOST}:{PORT}"
    fault = Fault("epoll_ctl", "ENOMEM", when="3+3")
    stderr_path = tmp_path / "stderr"
    with open(stderr_path, "wb") as stderr:
        traced = subprocess.Popen(
            [STRACE, "-f", "-o", str(tmp_path / "strace.trace"), "-e", f"trace={fault.syscalls}",
             "-e", f"inject={fault.syscalls}:error={fault.errno}:when={fault.when}", HELPER],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)
    try:
        wait_until(lambda: traced.poll() is not None or port_accepts(), START_DEADLINE,
                   "the service to listen or end")
        if traced.poll() is not None:
            # Which registration the refusal meets depends on how many contexts there are.
            reasons = (b"does not run what is posted to it", b"error binding to 127.0.0.1:47890")
            assert traced.returncode != 0 and any(r in stderr_path.read_bytes() for r in reasons)
            return
        for _ in range(PINGS_PER_ROUND):
            assert bounded_request("GET", "/ping") in {(200, DIGEST.encode()), None}
    finally:
        if traced.poll() is None:
            traced.send_signal(signal.SIGTERM)  # strace passes it on to the service, which ends at once
            traced.wait(STRACE_TIMEOUT)
