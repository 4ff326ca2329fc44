"""The HTTP layer and the route table, seen from real clients on the fixed port."""

import email.utils
import re
import socket
import struct
import subprocess
import time

import pytest

from e2e_support import (METHOD_NOT_ALLOWED, TEST_CORE, TEXT_UTF8, H2Client, Reader, build_request, connect,
                         http1, mismatch_message, sha256_file, start_body)

DIGEST = sha256_file(TEST_CORE).encode()
IMF_FIXDATE = re.compile(rb"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct"
                         rb"|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$")
# Headers a reply may carry; `connection` belongs to the HTTP layer's connection management.
ALLOWED_HEADERS = {b"content-type", b"content-length", b"date", b"connection"}
MISSING = "/nonexistent/morvane-e2e"
UNSUPPORTED = b"The request's content-type is not supported"
DESERIALIZE = b"Request body deserialize error: "


def assert_fresh_date(value):
    assert IMF_FIXDATE.match(value), value
    sent = email.utils.parsedate_to_datetime(value.decode()).timestamp()
    assert abs(sent - time.time()) < 120, value


# ---- ping over every protocol ----------------------------------------------------------------

@pytest.mark.parametrize("protocol", ["--http1.0", "--http1.1", "--http2-prior-knowledge"])
def test_ping_with_curl(service, protocol):
    done = subprocess.run(["curl", "-sS", "-i", protocol, "http://127.0.0.1:47890/ping"],
                          capture_output=True, timeout=20, check=True)
    head, body = done.stdout.split(b"\r\n\r\n", 1)
    status_line, *lines = head.split(b"\r\n")
    headers = dict((n.lower(), v.strip()) for n, v in (line.split(b":", 1) for line in lines))
    assert status_line.split()[1] == b"200"
    assert body == DIGEST and re.fullmatch(rb"[0-9a-f]{64}", body)
    assert headers[b"content-type"] == TEXT_UTF8
    assert headers[b"content-length"] == b"64"
    assert b"server" not in headers
    assert set(headers) <= ALLOWED_HEADERS
    assert_fresh_date(headers[b"date"])


@pytest.mark.parametrize("version", ["HTTP/1.0", "HTTP/1.1"])
def test_ping_head_is_lower_case_and_minimal(service, version):
    response = http1("GET", "/ping", version=version)
    assert response.version == version.encode() and response.status == 200
    assert response.body == DIGEST
    assert all(name == name.lower() for name in response.names()), response.head
    assert {b"content-type", b"content-length", b"date"} <= set(response.names()) <= ALLOWED_HEADERS
    assert response.header("content-type") == [TEXT_UTF8]
    assert response.header("content-length") == [b"64"]
    assert_fresh_date(response.header("date")[0])


# ---- the route table, over HTTP/1.1 and HTTP/2 -----------------------------------------------

JSON = ("content-type", "application/json")
ROUTES = [
    # method, target, headers, body, status, reply body
    ("GET", "/ping", (), b"", 200, DIGEST),
    ("GET", "/ping/", (), b"", 200, DIGEST),
    ("GET", "/ping/x?y=z", (), b"", 200, DIGEST),
    ("GET", "/ping?x=1", (), b"", 200, DIGEST),
    ("GET", "/pingx", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "/PING", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "//ping", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "/%70ing", (), b"", 405, METHOD_NOT_ALLOWED),
    ("POST", "/ping", (), b"", 405, METHOD_NOT_ALLOWED),
    ("PUT", "/logs", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "/start", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "/stop", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "/", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "/nothing", (), b"", 405, METHOD_NOT_ALLOWED),
    ("POST", "/nothing", (), b"", 405, METHOD_NOT_ALLOWED),
    ("DELETE", "/ping", (), b"", 405, METHOD_NOT_ALLOWED),
    ("OPTIONS", "/", (), b"", 405, METHOD_NOT_ALLOWED),
    ("POST", "/stop/extra", (), b"ignored", 200, b""),
    ("POST", "/start", (("content-type", "text/plain"),), start_body(MISSING, ""), 415, UNSUPPORTED),
    ("POST", "/start", (("content-type", "application/xml"),), start_body(MISSING, ""), 415, UNSUPPORTED),
    ("POST", "/start", (), b"", 400,
     DESERIALIZE + b"EOF while parsing a value at line 1 column 0"),
    ("POST", "/start", (), b'{"path":"a"}', 400,
     DESERIALIZE + b"missing field `arg` at line 1 column 12"),
    ("POST", "/start", (JSON,), b'{"path":"a"}', 400,
     DESERIALIZE + b"missing field `arg` at line 1 column 12"),
    ("POST", "/start", (), start_body(MISSING, ""), 200, mismatch_message("", DIGEST.decode())),
    ("POST", "/start", (("content-type", "application/json; charset=utf-8"),), start_body(MISSING, ""),
     200, mismatch_message("", DIGEST.decode())),
    ("POST", "/start", (("content-type", "APPLICATION/JSON"),), start_body(MISSING, ""),
     200, mismatch_message("", DIGEST.decode())),
    ("POST", "/start", (), f'{{"path":"{MISSING}","arg":"","more":[1,{{"a":null}}]}}'.encode(), 200,
     mismatch_message("", DIGEST.decode())),
    ("POST", "/start", (), f'["{MISSING}", ""]'.encode(), 200, mismatch_message("", DIGEST.decode())),
]
PREFIX_ONLY = [
    # Bodies whose position text is the reader's own; the message up to it is fixed.
    (b'{"path":"a","path":"b","arg":""}', b"duplicate field `path` at line 1 column "),
    (b'["a"]', b"invalid length 1, expected struct StartParams with 2 elements at line 1 column "),
    (b'{"path":1,"arg":""}', b"invalid type: integer `1`, expected a string at line 1 column "),
    (b'"text"', b'invalid type: string "text", expected struct StartParams at line 1 column '),
    (b"{\n", b"EOF while parsing an object at line 2 column "),
    (b'["a", "b", ["extra"]]', b"trailing characters at line 1 column "),
    (b'{"path":"a","arg":"b"} x', b"trailing characters at line 1 column "),
]


def h2_headers(headers, body):
    return list(headers) + ([("content-length", str(len(body)))] if body else [])


@pytest.mark.parametrize("method,target,headers,body,status,expected", ROUTES)
def test_route_table_http1(service, method, target, headers, body, status, expected):
    response = http1(method, target, [f"{n}: {v}" for n, v in headers], body)
    assert (response.status, response.body) == (status, expected)
    assert response.header("content-type") == [TEXT_UTF8]
    assert response.header("content-length") == [str(len(expected)).encode()]


@pytest.mark.parametrize("method,target,headers,body,status,expected", ROUTES)
def test_route_table_http2(service, method, target, headers, body, status, expected):
    with H2Client() as client:
        result = client.request(method, target, h2_headers(headers, body), body)
    assert (result.status, result.body) == (status, expected)
    assert result.headers[b"content-type"] == TEXT_UTF8
    assert result.headers[b"content-length"] == str(len(expected)).encode()
    assert b"server" not in result.headers
    assert_fresh_date(result.headers[b"date"])


@pytest.mark.parametrize("body,message", PREFIX_ONLY)
def test_start_body_errors(service, body, message):
    response = http1("POST", "/start", (), body)
    assert response.status == 400
    assert response.body.startswith(DESERIALIZE + message), response.body
    assert response.body[len(DESERIALIZE + message):].isdigit(), response.body


def test_head_gets_405_without_body_bytes(service):
    with connect() as sock:
        sock.sendall(build_request("HEAD", "/ping") + build_request("GET", "/ping"))
        reader = Reader(sock)
        head = reader.response(head_only=True)
        assert head.status == 405
        assert head.header("content-length") == [b"23"]
        # The next bytes must be the second reply, not a HEAD body.
        follow = reader.response()
        assert (follow.status, follow.body) == (200, DIGEST)


@pytest.mark.parametrize("size,status", [(1024 * 1024, 200), (1024 * 1024 + 1, 413)])
def test_start_body_limit(service, size, status):
    prefix = f'{{"path":"{MISSING}","arg":"","pad":"'.encode()
    body = prefix + b"x" * (size - len(prefix) - 2) + b'"}'
    assert len(body) == size
    with connect() as sock:
        sock.sendall(build_request("POST", "/start", [f"Content-Length: {size}"]))
        try:
            sock.sendall(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and close before the body is sent
        response = Reader(sock).response()
    assert response.status == status
    if status == 200:
        assert response.body == mismatch_message("", DIGEST.decode())


# ---- HTTP/1 connection handling over a raw socket ---------------------------------------------

def header_lines(count):
    return [f"X-Field-{i}: {i}" for i in range(count)]


def test_header_field_limit(service):
    # Host is one field too.
    ok = http1("GET", "/ping", header_lines(99))
    assert (ok.status, ok.body) == (200, DIGEST)
    with connect() as sock:
        sock.sendall(build_request("GET", "/ping", header_lines(100)))
        reader = Reader(sock)
        response = reader.response()
        assert response.status == 431 and response.body == b""
        assert sorted(response.names()) == [b"content-length", b"date"]
        assert response.header("content-length") == [b"0"]
        assert reader.closed()


@pytest.mark.parametrize("length,status", [(65534, 200), (65535, 414), (70000, 414)])
def test_request_target_limit(service, length, status):
    target = "/ping/" + "a" * (length - len("/ping/"))
    with connect() as sock:
        sock.sendall(build_request("GET", target))
        reader = Reader(sock)
        response = reader.response()
        assert response.status == status
        if status != 200:
            assert response.body == b"" and reader.closed()


@pytest.mark.parametrize("request_bytes", [
    b"garbage\r\n\r\n",
    b"GET /ping HTTP/9\r\n\r\n",
    b"GET /ping HTTP/1.1\r\nno colon here\r\n\r\n",
])
def test_malformed_head_gets_400_and_close(service, request_bytes):
    with connect() as sock:
        sock.sendall(request_bytes)
        reader = Reader(sock)
        response = reader.response()
        assert response.status == 400 and response.body == b""
        assert reader.closed()


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /ping HTTP/1.1\r\nHost : x\r\n\r\n", 400),
    (b"GET /ping HTTP/1.1\r\nBad Name: v\r\n\r\n", 400),
    (b"GET /ping HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400),
    (b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n: .example\r\n\r\n", 400),
    (b"GET /ping\xff HTTP/1.1\r\n\r\n", 400),
    (b"POST /ping HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400),
    (b"POST /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", 400),
    (b"FOO /ping HTTP/1.1\r\n\r\n", 405),
    (b"get /ping HTTP/1.1\r\n\r\n", 405),
], ids=["space-before-colon", "space-in-name", "obs-fold", "empty-name", "byte-ff-in-target", "coding-gzip", "bad-chunk-end",
        "unknown-method", "lower-case-method"])
def test_strict_framing_refuses_and_closes(service, request_bytes, status):
    with connect() as sock:
        sock.sendall(request_bytes + build_request("GET", "/ping"))
        reader = Reader(sock)
        response = reader.response()
        assert response.status == status
        assert response.body == (METHOD_NOT_ALLOWED if status == 405 else b"")
        assert reader.closed()


def test_chunk_end_error_in_start_body(service):
    with connect() as sock:
        sock.sendall(build_request("POST", "/start", ["Transfer-Encoding: chunked"], b"5\r\nhelloXX0\r\n\r\n",
                                   length=False))
        reader = Reader(sock)
        response = reader.response()
        assert response.status == 400
        assert response.body.startswith(b"Request body read error: "), response.body
        assert reader.closed()


def test_absolute_form_target_is_routed_by_its_path(service):
    with connect() as sock:
        sock.sendall(build_request("GET", "http://127.0.0.1:47890/ping") + build_request("GET", "HTTP://LocalHost/pingx?a"))
        reader = Reader(sock)
        first, second = reader.response(), reader.response()
        assert (first.status, first.body) == (200, DIGEST)
        assert second.status == 405


@pytest.mark.parametrize("method,target", [("GET", "/ping"), ("POST", "/stop"), ("GET", "/logs"),
                                           ("GET", "/nothing")])
def test_reply_does_not_wait_for_an_unread_body(service, method, target):
    with connect() as sock:
        sock.sendall(build_request(method, target, ["Content-Length: 1000"]))
        reader = Reader(sock)
        first = reader.response()  # before any body byte was sent
        assert first.status in (200, 405) and first.header("connection") == []
        sock.sendall(b"x" * 1000 + build_request("GET", "/ping"))
        follow = reader.response()
        assert (follow.status, follow.body) == (200, DIGEST)


@pytest.mark.parametrize("headers", [["Content-Length: 9223372036854775808"],
                                     ["Content-Length: 1048577"],
                                     ["Content-Length: 10", "Expect: 100-continue"]],
                         ids=["length-2-63", "length-over-1-mib", "expect-continue"])
def test_body_not_worth_reading_ends_the_connection_after_the_reply(service, headers):
    with connect() as sock:
        sock.sendall(build_request("GET", "/ping", headers))
        reader = Reader(sock)
        response = reader.response()
        assert (response.status, response.body) == (200, DIGEST)
        assert response.header("connection") == [b"close"]
        assert reader.closed()


def test_pipelined_requests_answered_in_order(service):
    with connect() as sock:
        sock.sendall(build_request("GET", "/ping") + build_request("POST", "/nothing")
                     + build_request("POST", "/start", [], b'{"path":"a"}'))
        reader = Reader(sock)
        replies = [reader.response() for _ in range(3)]
    assert [(r.status, r.body) for r in replies] == [
        (200, DIGEST), (405, METHOD_NOT_ALLOWED),
        (400, DESERIALIZE + b"missing field `arg` at line 1 column 12")]


@pytest.mark.parametrize("version,headers,kept", [
    ("HTTP/1.0", [], False),
    ("HTTP/1.0", ["Connection: keep-alive"], True),
    ("HTTP/1.1", [], True),
    ("HTTP/1.1", ["Connection: close"], False),
])
def test_persistent_connections(service, version, headers, kept):
    with connect() as sock:
        reader = Reader(sock)
        for _ in range(2 if kept else 1):
            sock.sendall(build_request("GET", "/ping", headers, version=version))
            response = reader.response()
            assert (response.status, response.body) == (200, DIGEST)
        if not kept:
            assert reader.closed()


def test_expect_continue_comes_before_body(service):
    body = start_body(MISSING, "")
    with connect() as sock:
        sock.sendall(build_request("POST", "/start", ["Expect: 100-continue",
                                                      f"Content-Length: {len(body)}"], b""))
        reader = Reader(sock)
        interim = reader.read_until(b"\r\n\r\n")
        assert interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim
        sock.sendall(body)
        response = reader.response()
    assert (response.status, response.body) == (200, mismatch_message("", DIGEST.decode()))


def test_http2_expect_continue_invites_the_start_body(service):
    with H2Client() as client:
        stream = client.send("POST", "/start", [("content-type", "application/json"), ("expect", "100-Continue")],
                             body_follows=True)
        client.read_until(lambda: client.results[stream].interim)
        assert client.results[stream].interim == [{b":status": b"100"}]
        client.send_body(stream, start_body(MISSING, ""))
        result = client.wait([stream])[0]
    assert (result.status, result.body) == (200, mismatch_message("", DIGEST.decode()))


@pytest.mark.parametrize("headers,status", [
    ([("content-type", "text/plain")], 415),
    ([("content-length", str(1024 * 1024 + 1))], 413),
], ids=["content-type", "length-over-limit"])
def test_http2_expect_continue_refused_start_gets_its_final_reply_alone(service, headers, status):
    with H2Client() as client:
        stream = client.send("POST", "/start", [("expect", "100-continue")] + headers, body_follows=True)
        result = client.wait([stream])[0]
    assert (result.status, result.interim) == (status, [])


def test_http2_expect_continue_with_curl(service):
    done = subprocess.run(["curl", "-sS", "-v", "--http2-prior-knowledge", "-H", "Expect: 100-continue",
                           "--json", start_body(MISSING, ""), "http://127.0.0.1:47890/start"],
                          capture_output=True, timeout=20, check=True)
    # curl says so when the interim response arrives; without it, it sends the body after a wait.
    assert re.search(rb"^< HTTP/2 100", done.stderr, re.MULTILINE), done.stderr
    assert done.stdout == mismatch_message("", DIGEST.decode())


def test_chunked_start_body(service):
    body = start_body(MISSING, "")
    chunks = [body[:5], body[5:17], body[17:]]
    encoded = b"".join(f"{len(c):x}\r\n".encode() + c + b"\r\n" for c in chunks) + b"0\r\n\r\n"
    with connect() as sock:
        sock.sendall(build_request("POST", "/start", ["Transfer-Encoding: chunked"], b""))
        for part in (encoded[:9], encoded[9:]):
            sock.sendall(part)
        response = Reader(sock).response()
    assert (response.status, response.body) == (200, mismatch_message("", DIGEST.decode()))


@pytest.mark.parametrize("partial", [
    b"GET /pi",
    b"GET /ping HTTP/1.1\r\nHost: x\r\n",
    b"POST /start HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"path\":",
    build_request("GET", "/ping"),
    build_request("POST", "/start", [], start_body(MISSING, "")),
    b"PRI * HTTP/2.0\r\n\r\nSM\r\n",
], ids=["mid-line", "mid-head", "mid-body", "after-ping", "after-start", "mid-preface"])
@pytest.mark.parametrize("reset", [False, True], ids=["close", "reset"])
def test_client_vanishing_does_not_disturb(service, partial, reset):
    sock = connect()
    sock.sendall(partial)
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    response = http1("GET", "/ping")
    assert (response.status, response.body) == (200, DIGEST)


# ---- HTTP/2 streams ---------------------------------------------------------------------------

def test_http2_streams_are_served_concurrently(service, tmp_path):
    big = tmp_path / "big"
    with open(big, "wb") as f:
        f.truncate(300 * 1024 * 1024)
    with H2Client() as client:
        slow = client.send("POST", "/start", body=start_body(str(big), ""))
        quick = client.send("GET", "/ping")
        pinged, started = client.wait([quick, slow], timeout=60)
        assert client.finish_order.index(quick) < client.finish_order.index(slow)
    assert (pinged.status, pinged.body) == (200, DIGEST)
    assert (started.status, started.body) == (200, mismatch_message(sha256_file(big), DIGEST.decode()))


def test_http2_connection_serves_many_requests(service):
    with H2Client() as client:
        streams = [client.send("GET", "/ping") for _ in range(20)]
        streams += [client.send("GET", "/nothing") for _ in range(5)]
        results = client.wait(streams)
    assert [(r.status, r.body) for r in results] == \
        [(200, DIGEST)] * 20 + [(405, METHOD_NOT_ALLOWED)] * 5
