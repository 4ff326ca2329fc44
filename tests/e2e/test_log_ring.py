"""The logs reply: its exact bytes on each protocol, and what replies that are slow or never read cost."""

import re
import time

import pytest

from e2e_support import (TEST_CORE, H2Client, Reader, assert_resident_under, build_request, connect, get_logs,
                         http1, post_start, sanitized, unread_logs_replies, wait_until)

# Largest entry the ring keeps of one line.
PIECE = 65536
# The most the service may hold in memory whatever clients send or fail to read.
MEMORY_CEILING = 64 * 1024 * 1024
UNREAD_REPLIES = 300
# How long resident memory is watched once every request was sent.
SETTLE_SECONDS = 2.0
DATE = rb"[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT"


def start_core(arg):
    response = post_start(TEST_CORE, arg)
    assert (response.status, response.body) == (200, b"")


def fill_ring(fill="61", count=100):
    """Lets a core fill the ring with `count` entries of PIECE bytes of `fill` (hex); their text."""
    start_core("acc!" + ";".join([f"rep={PIECE},{fill}", "err=0a"] * count) + ";wait")
    entry = bytes.fromhex(fill) * PIECE + b"\n"
    expected = b"\n".join([entry] * count)
    wait_until(lambda: get_logs().body.endswith(expected), 20, f"{count} entries of {fill}")
    return get_logs().body


# Entries of 0, 1 and 65,536 bytes and what the ring's text is made of them.
SHORT_AND_LONG = "err=0a;say=x;" + f"rep={PIECE},61;err=0a"
SHORT_AND_LONG_TEXT = b"\n" + b"\n" + b"x\n" + b"\n" + b"a" * PIECE + b"\n"


@pytest.mark.parametrize("version", ["HTTP/1.0", "HTTP/1.1"])
def test_http1_reply_bytes(fresh_service, version):
    start_core(f"acc!{SHORT_AND_LONG};wait")
    wait_until(lambda: get_logs().body == SHORT_AND_LONG_TEXT, 10, "the three entries")
    with connect() as sock:
        # On HTTP/1.1 a ping after it shows where the reply ends.
        requests = build_request("GET", "/logs", version=version)
        if version == "HTTP/1.1":
            requests += build_request("GET", "/ping")
        sock.sendall(requests)
        reader = Reader(sock)
        head = reader.read_until(b"\r\n\r\n")
        assert re.fullmatch(version.encode() + rb" 200 OK\r\ncontent-type: text/plain\r\n"
                            rb"content-length: " + str(len(SHORT_AND_LONG_TEXT)).encode() +
                            rb"\r\ndate: " + DATE + rb"\r\n\r\n", head), head
        assert reader.read_exactly(len(SHORT_AND_LONG_TEXT)) == SHORT_AND_LONG_TEXT
        if version == "HTTP/1.0":
            assert reader.closed()
        else:
            assert reader.response().status == 200
            assert reader.buffer == b""


def test_http2_reply_bytes(fresh_service):
    start_core(f"acc!{SHORT_AND_LONG};wait")
    wait_until(lambda: get_logs().body == SHORT_AND_LONG_TEXT, 10, "the three entries")
    with H2Client() as client:
        result = client.request("GET", "/logs")
    assert list(result.headers) == [b":status", b"content-type", b"content-length", b"date"]
    assert result.headers[b":status"] == b"200"
    assert result.headers[b"content-type"] == b"text/plain"
    assert result.headers[b"content-length"] == str(len(SHORT_AND_LONG_TEXT)).encode()
    assert re.fullmatch(DATE, result.headers[b"date"])
    assert result.body == SHORT_AND_LONG_TEXT


def test_empty_ring_on_each_protocol(fresh_service):
    for version in ("HTTP/1.0", "HTTP/1.1"):
        reply = http1("GET", "/logs", version=version)
        assert (reply.status, reply.header("content-length"), reply.body) == (200, [b"0"], b"")
    with H2Client() as client:
        result = client.request("GET", "/logs")
    assert (result.headers[b"content-length"], result.body) == (b"0", b"")


def test_pipelined_full_replies_arrive_whole_and_in_order_to_a_slow_reader(fresh_service):
    text = fill_ring()
    with connect() as sock:
        sock.sendall(build_request("GET", "/logs") + build_request("GET", "/ping") +
                     build_request("GET", "/logs"))
        time.sleep(0.2)  # the service meets a full socket and waits for the reader
        reader = Reader(sock)
        assert reader.response().body == text
        assert len(reader.response().body) == 64
        assert reader.response().body == text
    with H2Client() as client:
        streams = [client.send("GET", "/logs"), client.send("GET", "/ping"), client.send("GET", "/logs")]
        results = client.wait(streams, timeout=30)
    assert [r.body for r in results] == [text, results[1].body, text]


def test_reply_keeps_its_moment_while_the_ring_moves_on(fresh_service):
    old = fill_ring("61")
    with connect() as sock:
        sock.sendall(build_request("GET", "/logs"))
        reader = Reader(sock)
        reader.read_until(b"\r\n\r\n")
        reader.read_exactly(1000)
        # Every entry the reply holds leaves the ring before the rest of the reply is read.
        new = fill_ring("62")
        assert b"a" not in new
        assert reader.read_exactly(len(old) - 1000) == old[1000:]
    assert get_logs().body == new


def test_unread_replies_stay_under_the_memory_ceiling(fresh_service):
    if sanitized(fresh_service.pid):
        pytest.skip("the ceiling holds for the service's own memory, not for a sanitizer's")
    text = fill_ring()
    with unread_logs_replies(UNREAD_REPLIES, fresh_service.pid, MEMORY_CEILING):
        # The replies are written while a well-behaved client is served.
        assert http1("GET", "/ping").status == 200
        assert_resident_under(fresh_service.pid, MEMORY_CEILING, SETTLE_SECONDS)
        assert get_logs().body == text


def test_logs_is_answered_while_unread_replies_hold_more_dropped_entries_than_the_budget(fresh_service):
    # Each refill drops the entries that the unread reply before it holds, 6.5 MB a time. Past the
    # budget a new snapshot waits for room, and the stalled replies that hold the dropped entries
    # are closed to make it: fill_ring's own logs calls stand for the well-behaved client.
    stalled = []
    try:
        # Five rings' worth (32 MB) is past the budget (28 MiB).
        fills = ("61", "62", "63", "64", "65")
        for fill in fills:
            fill_ring(fill)
            sock = connect()
            sock.sendall(build_request("GET", "/logs"))
            stalled.append(sock)
        text = fill_ring("66")
        assert all(bytes.fromhex(fill) not in text for fill in fills)
    finally:
        for sock in stalled:
            sock.close()
    assert b"stalled holder" in fresh_service.stderr()
