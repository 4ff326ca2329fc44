"""What hostile local clients can make the Windows service hold, with the ring full: what they add to its
resident memory stays bounded while a well-behaved client is served."""

import selectors
import socket
import time

import h2.config
import h2.connection
import h2.settings
import pytest

from e2e_support import HOST, PORT, http1, resident_bytes
from win_support import DIGEST, TIMEOUT, fill_ring, service_processes

MIB = 1024 * 1024
# A stalled head, just under the head limit (417,792 bytes).
STALLED_HEAD_BYTES = 400_000
# How long stalled heads are pushed while resident memory is sampled and pings are sent.
PUSH_SECONDS = 8.0
PING_EVERY = 0.5
# How long the service is watched once an attack has sent what it sends.
WATCH_SECONDS = 3.0


def connect(count):
    socks = []
    for _ in range(count):
        sock = socket.create_connection((HOST, PORT), timeout=TIMEOUT)
        # Small, so that what the client never reads stays with the service rather than here.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        socks.append(sock)
    return socks


def unread_h2_logs(socks, check):
    """On each connection: a client window of 0 and 100 GET /logs streams, never read."""
    for sock in socks:
        connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        connection.initiate_connection()
        connection.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        for stream in range(100):
            connection.send_headers(2 * stream + 1, [(":method", "GET"), (":path", "/logs"), (":scheme", "http"),
                                                     (":authority", "127.0.0.1")], end_stream=True)
        sock.sendall(connection.data_to_send())


def silent(socks, check):
    pass


def half_request_lines(socks, check):
    for sock in socks:
        sock.sendall(b"GET /ping ")


def stalled_heads(socks, check):
    """Each connection sends as much of a 400,000-byte head as the service reads, and never ends it."""
    head = bytearray(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    while len(head) < STALLED_HEAD_BYTES:
        head += b"x-fill: " + b"a" * 4000 + b"\r\n"
    pending = {sock: memoryview(bytes(head[:STALLED_HEAD_BYTES])) for sock in socks}
    selector = selectors.DefaultSelector()
    for sock in socks:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_WRITE)
    until = time.monotonic() + PUSH_SECONDS
    next_check = 0.0
    while pending and time.monotonic() < until:
        if time.monotonic() >= next_check:
            check()
            next_check = time.monotonic() + PING_EVERY
        for key, _ in selector.select(0.05):
            try:
                sent = key.fileobj.send(pending[key.fileobj][:65536])
            except BlockingIOError:
                continue
            except OSError:  # closed under pressure
                sent = len(pending[key.fileobj])
            pending[key.fileobj] = pending[key.fileobj][sent:]
            if not pending[key.fileobj]:
                selector.unregister(key.fileobj)
                del pending[key.fileobj]
    selector.close()


# What each attack may add to the figure with the ring full (under Wine that figure is mostly
# Wine's, and each thread the service starts costs Wine about 1 MiB). Generous, but they catch a
# ceiling that is gone: unshared replies would add gigabytes, the heads 120 MiB, a read buffer held
# by each idle connection 16 MiB (this build: about 4, 0.1, 2 and 15 MiB).
ATTACKS = [
    ("unread HTTP/2 logs streams, client window 0", 10, unread_h2_logs, 24 * MIB),
    ("silent HTTP/1 connections", 1000, silent, 12 * MIB),
    ("half request lines", 1000, half_request_lines, 12 * MIB),
    ("stalled request heads of 400,000 bytes", 300, stalled_heads, 48 * MIB),
]


@pytest.mark.parametrize("kind, connections, attack, may_add", ATTACKS, ids=[a[0] for a in ATTACKS])
def test_what_clients_hold_stays_bounded_while_pings_are_answered(kind, connections, attack, may_add):
    [pid] = service_processes()
    fill_ring()
    ceiling = resident_bytes(pid) + may_add

    def check():
        resident = resident_bytes(pid)
        assert resident < ceiling, f"{kind}: {resident / MIB:.1f} MiB, ceiling {ceiling / MIB:.1f}"
        assert http1("GET", "/ping").body == DIGEST.encode()

    socks = connect(connections)
    try:
        attack(socks, check)
        deadline = time.monotonic() + WATCH_SECONDS
        while time.monotonic() < deadline:
            check()
            time.sleep(PING_EVERY)
    finally:
        for sock in socks:
            sock.close()
    assert http1("GET", "/ping").body == DIGEST.encode()
