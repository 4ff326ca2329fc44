"""Replies that end an HTTP/1 connection reach a client that sends its whole request before it reads."""

import pytest

from e2e_support import METHOD_NOT_ALLOWED, TEST_CORE, Reader, connect, sha256_file

DIGEST = sha256_file(TEST_CORE).encode()
TOO_LARGE = b"Request body is larger than 1048576 bytes"
# What the client writes after the head: four times the largest body the service reads.
PAYLOAD_SIZE = 4 * 1024 * 1024
CHUNK_SIZE = 64 * 1024


def head(request_line, *fields):
    return b"\r\n".join([request_line, *fields]) + b"\r\n\r\n"


def chunked(size):
    chunk = f"{CHUNK_SIZE:x}\r\n".encode() + b"x" * CHUNK_SIZE + b"\r\n"
    return chunk * (size // CHUNK_SIZE) + b"0\r\n\r\n"


LENGTH = f"Content-Length: {PAYLOAD_SIZE}".encode()
HOST = b"Host: 127.0.0.1"
# Tries per case: a reply lost to a reset shows up in some tries only; the body limit's own cases,
# the ones real clients meet, get the most.
MANY = 50
FEW = 10

# (id, tries, request head, what follows it, status, body, (method, target) when the reply is routed)
CASES = [
    ("start-length-over-limit-1.0", MANY, head(b"POST /start HTTP/1.0", LENGTH), b"x" * PAYLOAD_SIZE, 413, TOO_LARGE,
     ("POST", "/start")),
    ("start-length-over-limit-1.1", MANY, head(b"POST /start HTTP/1.1", HOST, LENGTH), b"x" * PAYLOAD_SIZE, 413,
     TOO_LARGE, ("POST", "/start")),
    ("start-chunks-over-limit", FEW, head(b"POST /start HTTP/1.1", HOST, b"Transfer-Encoding: chunked"),
     chunked(PAYLOAD_SIZE), 413, TOO_LARGE, ("POST", "/start")),
    ("ping-with-unread-body", FEW, head(b"GET /ping HTTP/1.1", HOST, LENGTH), b"x" * PAYLOAD_SIZE, 200, DIGEST,
     ("GET", "/ping")),
    ("unknown-method", FEW, head(b"FOO /ping HTTP/1.1", HOST, LENGTH), b"x" * PAYLOAD_SIZE, 405, METHOD_NOT_ALLOWED,
     None),
    ("malformed-field", FEW, head(b"GET /ping HTTP/1.1", b"Bad Name: v", LENGTH), b"x" * PAYLOAD_SIZE, 400, b"", None),
    ("head-over-limit", FEW, b"GET /ping HTTP/1.1\r\nX-Long: ", b"a" * PAYLOAD_SIZE, 431, b"", None),
    ("target-over-limit", FEW, b"GET /", b"a" * PAYLOAD_SIZE, 414, b"", None),
]


def try_once(request, payload, request_id):
    """Sends all of `request` and `payload`, then reads: the response and what followed it, or why
    there was none."""
    with connect() as sock:
        try:
            sock.sendall(request)
            sock.sendall(payload)
            reader = Reader(sock)
            response = reader.response(request=request_id or (None, None))
            # The service ends its side once the reply is out: an orderly end, not a reset.
            rest = reader.read_to_close()
        except OSError as error:
            return None, repr(error)
    return response, rest


@pytest.mark.parametrize("tries,request_head,payload,status,body,request_id", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_reply_that_ends_the_connection_reaches_a_client_still_sending(service, tries, request_head, payload, status,
                                                                       body, request_id):
    failures = []
    for attempt in range(tries):
        response, rest = try_once(request_head, payload, request_id)
        if response is None:
            failures.append((attempt, rest))
        elif (response.status, response.body, rest) != (status, body, b""):
            failures.append((attempt, response.status, response.body[:80], rest[:80]))
    assert not failures, f"{len(failures)} of {tries} tries failed: {failures[:5]}"
