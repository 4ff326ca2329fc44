"""What hostile local clients can make the service hold: memory stays under one ceiling and a
well-behaved client keeps being served, whatever they send or fail to read."""

import os
import resource
import selectors
import socket
import time

import h2.config
import h2.connection
import h2.exceptions
import pytest

from e2e_support import (HOST, PORT, TEST_CORE, Service, http1, post_start, resident_bytes, sanitized, sha256_file,
                         wait_for_pid, wait_until)

DIGEST = sha256_file(TEST_CORE).encode()
MIB = 1024 * 1024
# The service's resident memory stays under 64 MiB whatever clients hold (without the budget these
# attacks take it to several hundred). Under a sanitizer, whose redzones and shadow memory grow
# with the machine's load, only the service's answers are checked.
RESIDENT_CEILING = 64 * MIB
# What a well-behaved client's ping may take while an attack goes on.
PING_BOUND = 0.5
HEAD_LIMIT = 8192 + 100 * 4096
BODY_LIMIT = 1024 * 1024
# How long the attackers push; the service is sampled meanwhile.
ATTACK_SECONDS = 6.0


def raise_own_descriptor_limit():
    """The attacks hold thousands of sockets in this process."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def timed_ping():
    """A well-behaved ping on a new connection: (answered, seconds)."""
    started = time.monotonic()
    try:
        reply = http1("GET", "/ping")
        answered = reply.status == 200 and reply.body == DIGEST
    except OSError:
        answered = False
    return answered, time.monotonic() - started


@pytest.fixture
def ceiling_service(tmp_path):
    """A fresh service and the resident memory it must stay under (None under a sanitizer). The
    sanitizer's quarantine would keep freed memory resident: it is off."""
    asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
    running = Service(tmp_path / "stderr", env={"ASAN_OPTIONS": asan_options})
    yield running, None if sanitized(running.pid) else RESIDENT_CEILING
    running.shut_down()


class StalledClient:
    """Sends `payload` as far as the service reads it, and never more."""

    def __init__(self, payload):
        self.sock = socket.create_connection((HOST, PORT))
        self.sock.setblocking(False)
        self.pending = memoryview(payload)

    def events(self):
        return selectors.EVENT_WRITE if len(self.pending) else 0

    def on_ready(self, mask):
        sent = self.sock.send(self.pending[:65536])
        self.pending = self.pending[sent:]


class StalledH2Client(StalledClient):
    """Opens `streams` start requests and sends each body, within the service's flow-control windows,
    to one byte short of the body limit, never ending it."""

    def __init__(self, streams):
        self.connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True,
                                                                               header_encoding=None))
        self.connection.initiate_connection()
        self.left = {}
        for stream in range(streams):
            stream_id = 2 * stream + 1
            self.connection.send_headers(stream_id, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                                                     (":authority", "127.0.0.1"),
                                                     ("content-type", "application/json")])
            self.left[stream_id] = BODY_LIMIT - 1
        super().__init__(self.connection.data_to_send())

    def events(self):
        self.fill()
        return selectors.EVENT_READ | super().events()

    def fill(self):
        for stream_id, left in self.left.items():
            try:
                size = min(self.connection.local_flow_control_window(stream_id),
                           self.connection.max_outbound_frame_size, left)
                if size > 0:
                    self.connection.send_data(stream_id, b"a" * size)
                    self.left[stream_id] -= size
            except h2.exceptions.StreamClosedError:  # reset under pressure
                self.left[stream_id] = 0
            except h2.exceptions.ProtocolError:  # the connection was closed with a GOAWAY
                self.left = dict.fromkeys(self.left, 0)
                break
        if not len(self.pending):
            self.pending = memoryview(self.connection.data_to_send())

    def on_ready(self, mask):
        if mask & selectors.EVENT_READ:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionResetError("closed")
            self.connection.receive_data(data)  # window updates, resets
        if mask & selectors.EVENT_WRITE:
            super().on_ready(mask)


class Attack:
    """Many stalled clients, pumped while resident memory is sampled and a well-behaved client pings."""

    def __init__(self):
        self.clients = []
        self.peak = 0
        self.pings = []

    def pump(self, pid, seconds):
        selector = selectors.DefaultSelector()
        until = time.monotonic() + seconds
        last_ping = 0.0
        while time.monotonic() < until:
            self.peak = max(self.peak, resident_bytes(pid))
            if time.monotonic() - last_ping > 0.2:
                self.pings.append(timed_ping())
                last_ping = time.monotonic()
            live = [client for client in self.clients if client.sock.fileno() >= 0]
            for client in live:
                mask = client.events()
                if mask:
                    selector.register(client.sock, mask, client)
            for key, mask in selector.select(timeout=0.05):
                try:
                    key.data.on_ready(mask)
                except BlockingIOError:
                    pass
                except (OSError, h2.exceptions.ProtocolError):  # closed under pressure
                    key.data.sock.close()
            for key in list(selector.get_map().values()):
                selector.unregister(key.fileobj)
        self.peak = max(self.peak, resident_bytes(pid))

    def close(self):
        for client in self.clients:
            client.sock.close()


@pytest.fixture
def attack():
    raise_own_descriptor_limit()
    running = Attack()
    yield running
    running.close()


def stalled_head(size):
    """A request head of `size` bytes that never ends."""
    head = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    field = b"x-fill: " + b"a" * 4000 + b"\r\n"
    return (head + field * (size // len(field)))[:size]


@pytest.mark.parametrize("kind, connections, client", [
    ("stalled request heads at the head limit", 1000, lambda: StalledClient(stalled_head(HEAD_LIMIT - 17792))),
    ("stalled HTTP/2 start bodies at the body limit", 5, lambda: StalledH2Client(100)),
    ("stalled HTTP/2 start bodies on many connections", 64, lambda: StalledH2Client(4)),
], ids=lambda value: value if isinstance(value, str) else None)
def test_memory_stays_under_the_ceiling_while_clients_hold_what_they_can(ceiling_service, attack, kind, connections,
                                                                          client):
    service, ceiling = ceiling_service
    attack.clients = [client() for _ in range(connections)]
    attack.pump(service.pid, ATTACK_SECONDS)
    assert ceiling is None or attack.peak < ceiling, f"{kind}: resident {attack.peak / MIB:.1f} MiB"
    slow = [seconds for answered, seconds in attack.pings if not answered or seconds > PING_BOUND]
    assert attack.pings and not slow, f"{kind}: pings unanswered or slow: {slow}"
    assert timed_ping()[0]


# Connections opened at once, fewer than the listen backlog.
CONNECT_BATCH = 100
# Descriptors of the service that need not be connections: its own (listener, epoll, standard
# streams) and those of idle connections just drained.
DESCRIPTOR_SLACK = 64


def descriptors_of(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def limits_of(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no descriptor limit")


@pytest.fixture(params=[(1024, 4096, 2000), (1024, 2048, 2200)],
                ids=["idle connections within the hard limit", "more idle connections than the hard limit"])
def limited_service(request, tmp_path):
    soft, hard, idle = request.param
    running = Service(tmp_path / "stderr",
                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
    yield running, soft, hard, idle
    running.shut_down()


def test_a_ping_is_answered_at_once_while_others_hold_idle_connections(limited_service, attack):
    service, soft, hard, idle = limited_service
    assert limits_of(service.pid) == (hard, hard), "the soft limit is raised to the hard one"
    held = []
    try:
        # In batches that the listen backlog takes: beyond it the kernel drops handshakes.
        while len(held) < idle:
            for _ in range(min(CONNECT_BATCH, idle - len(held))):
                held.append(socket.create_connection((HOST, PORT)))
            wait_until(lambda: descriptors_of(service.pid) >= min(len(held), hard - DESCRIPTOR_SLACK), 10,
                       "the service to take the idle connections")
        for _ in range(5):
            answered, seconds = timed_ping()
            assert answered and seconds < PING_BOUND, f"ping took {seconds:.3f} s"
        if idle > hard:
            assert b"out of descriptors: closed" in service.stderr()
    finally:
        for sock in held:
            sock.close()


def test_a_launched_core_gets_the_descriptor_limit_the_service_started_with(tmp_path):
    service = Service(tmp_path / "stderr", preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (512, 2048)))
    try:
        assert post_start(TEST_CORE, "acc!pid=ceiling;wait").body == b""
        core = wait_for_pid("ceiling")
        assert limits_of(core) == (512, 2048)
        assert limits_of(service.pid) == (2048, 2048)
    finally:
        service.shut_down()
