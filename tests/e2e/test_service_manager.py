"""The service and the service manager that started it, played here by a datagram socket: READY=1
once the port is bound, a STATUS= line that names the running core, and WATCHDOG=1 at half the
watchdog interval only while the service can serve."""

import os
import shutil
import socket
import subprocess
import time
from contextlib import contextmanager

import pytest

from e2e_support import (HOST, PORT, READY_TIMEOUT, TEST_CORE, Service, port_accepts, post_start, post_stop,
                         wait_for_pid)

WATCHDOG_SECONDS = 0.4
# How long the tests watch the pings; the service sends one each half interval.
WATCH_SPAN = 2.0
MIN_PINGS_IN_WATCH_SPAN = 5
# While the service cannot serve, several pings are due and none may come.
QUIET_SPAN = 4 * WATCHDOG_SECONDS
# The status line is brought up to date every second.
STATUS_DEADLINE = 5.0
RESUME_DEADLINE = 5.0
# Every held system call waits this long; ending strace lets it go at once.
HOLD_DELAY = "60s"
STRACE_EXIT_TIMEOUT = 10.0
IDLE_STATUS = b"STATUS=Serving on 127.0.0.1:47890; core: none"
READY = b"READY=1\n" + IDLE_STATUS
PING = b"WATCHDOG=1"
# The name the runtime gives the threads of its contexts after the first.
IO_WORKER_THREAD_NAME = "io-worker"


class Manager:
    """The service manager's end of the notification socket, named as NOTIFY_SOCKET names it."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)

    def close(self):
        self.sock.close()

    def receive(self, timeout):
        """The next message and when it came, or None after `timeout`."""
        self.sock.settimeout(max(timeout, 0.001))
        try:
            return self.sock.recv(4096), time.monotonic()
        except socket.timeout:
            return None

    def wait_for(self, wanted, timeout, what):
        """The first message for which `wanted` holds, skipping others; fails after `timeout`."""
        deadline = time.monotonic() + timeout
        while (received := self.receive(deadline - time.monotonic())) is not None:
            if wanted(received[0]):
                return received[0]
        raise AssertionError(f"no {what} within {timeout}s")

    def pings_during(self, seconds):
        """When each WATCHDOG=1 came in the next `seconds`."""
        times = []
        deadline = time.monotonic() + seconds
        while (received := self.receive(deadline - time.monotonic())) is not None:
            if received[0] == PING:
                times.append(received[1])
        return times


@pytest.fixture(params=["abstract", "path"])
def manager(request, tmp_path):
    name = f"@morvane-e2e-notify-{os.getpid()}" if request.param == "abstract" else str(tmp_path / "notify")
    listening = Manager(name)
    yield listening
    listening.close()


def start_service(tmp_path, manager, **variables):
    """A service that `manager` started; READY=1 checked as it comes: the port answers right away."""
    env = {"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": str(int(WATCHDOG_SECONDS * 1e6)), **variables}

    def ready():
        assert manager.wait_for(lambda m: m.startswith(b"READY=1"), READY_TIMEOUT, "READY=1") == READY
        socket.create_connection((HOST, PORT), timeout=1).close()

    return Service(tmp_path / "stderr", env=env, ready=ready)


@pytest.fixture
def managed_service(tmp_path, manager):
    service = start_service(tmp_path, manager)
    yield service
    service.shut_down()


def test_ready_once_the_port_is_bound_then_a_ping_each_half_interval(managed_service, manager):
    pings = manager.pings_during(WATCH_SPAN)
    assert len(pings) >= MIN_PINGS_IN_WATCH_SPAN, pings
    gaps = [later - earlier for earlier, later in zip(pings, pings[1:])]
    assert max(gaps) < WATCHDOG_SECONDS, gaps


def test_no_pings_for_a_watchdog_meant_for_another_process(tmp_path, manager):
    service = start_service(tmp_path, manager, WATCHDOG_PID=str(os.getpid()))
    try:
        assert manager.pings_during(QUIET_SPAN) == []
    finally:
        service.shut_down()


def test_status_names_the_core_after_a_start_and_none_after_the_stop(managed_service, manager):
    response = post_start(TEST_CORE, "acc!pid=S;wait")
    assert (response.status, response.body) == (200, b"")
    pid = wait_for_pid("S")
    status = f"STATUS=Serving on 127.0.0.1:47890; core: pid {pid}".encode()
    manager.wait_for(lambda m: m == status, STATUS_DEADLINE, status.decode())
    post_stop()
    manager.wait_for(lambda m: m == IDLE_STATUS, STATUS_DEADLINE, IDLE_STATUS.decode())


def test_serves_when_the_notification_socket_is_unusable(tmp_path):
    service = Service(tmp_path / "stderr", env={"NOTIFY_SOCKET": "relative/notify", "WATCHDOG_USEC": "400000"})
    try:
        assert port_accepts()
        assert b"service manager socket 'relative/notify' is unusable" in service.stderr()
    finally:
        service.shut_down()


def accept_loop_thread(pid):
    return pid


def idle_io_worker(pid):
    """An I/O thread other than the accept loop's, found by the name the runtime gives them."""
    for tid in sorted(int(t) for t in os.listdir(f"/proc/{pid}/task")):
        with open(f"/proc/{pid}/task/{tid}/comm") as comm:
            if comm.read().strip() == IO_WORKER_THREAD_NAME:
                return tid
    pytest.skip("the service runs one I/O context, the accept loop's, which the other case holds")


@contextmanager
def held(tid):
    """For the block's length the thread stops before each wait for work: what is posted to it
    does not run."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    calls = "epoll_wait,epoll_pwait,futex"
    strace = subprocess.Popen(["strace", "-o", "/dev/null", "-p", str(tid), "-e", f"trace={calls}",
                               "-e", f"inject={calls}:delay_enter={HOLD_DELAY}"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        attached = strace.stderr.readline()
        if b"attached" not in attached:
            pytest.skip(f"strace cannot attach: {attached.decode(errors='replace').strip()}")
        yield
    finally:
        strace.terminate()
        strace.wait(STRACE_EXIT_TIMEOUT)


@pytest.mark.parametrize("thread", [accept_loop_thread, idle_io_worker], ids=["accept loop", "I/O worker"])
def test_pings_stop_while_an_io_thread_is_held_and_resume_after(managed_service, manager, thread):
    assert manager.pings_during(2 * WATCHDOG_SECONDS)
    with held(thread(managed_service.pid)):
        manager.pings_during(WATCHDOG_SECONDS)  # a check under way when the hold began may still ping
        assert manager.pings_during(QUIET_SPAN) == []
    manager.wait_for(lambda m: m == PING, RESUME_DEADLINE, "a ping after the hold")
