"""The control API of the Windows service over HTTP/1.x and HTTP/2: ping and rejections."""

import pytest

from e2e_support import METHOD_NOT_ALLOWED, TEXT_UTF8, H2Client, http1
from win_support import DIGEST


def over_http1(method, target, headers=(), body=b"", version="HTTP/1.1"):
    response = http1(method, target, [f"{n}: {v}" for n, v in headers], body, version)
    return response.status, response.body, response.header("content-type")


def over_http2(method, target, headers=(), body=b""):
    with H2Client() as client:
        result = client.request(method, target, list(headers), body)
    content_type = result.headers.get(b"content-type")
    return result.status, result.body, [content_type] if content_type else []


PROTOCOLS = pytest.mark.parametrize("send", [
    over_http1,
    lambda *args: over_http1(*args, version="HTTP/1.0"),
    over_http2,
], ids=["http1.1", "http1.0", "http2"])


@PROTOCOLS
@pytest.mark.parametrize("target", ["/ping", "/ping/anything?x=1"])
def test_ping_replies_with_the_digest_of_the_test_core(send, target):
    assert send("GET", target) == (200, DIGEST.encode(), [TEXT_UTF8])


DESERIALIZE = "Request body deserialize error: "


@PROTOCOLS
@pytest.mark.parametrize("method,target,headers,body,status,reply", [
    ("GET", "/start", (), b"", 405, METHOD_NOT_ALLOWED),
    ("DELETE", "/ping", (), b"", 405, METHOD_NOT_ALLOWED),
    ("POST", "/logs", (), b"", 405, METHOD_NOT_ALLOWED),
    ("GET", "/PING", (), b"", 405, METHOD_NOT_ALLOWED),
    ("POST", "/start", [("content-type", "text/plain")], b'{"path":"a","arg":"b"}', 415,
     b"The request's content-type is not supported"),
    ("POST", "/start", (), b"", 400, f"{DESERIALIZE}EOF while parsing a value at line 1 column 0".encode()),
    ("POST", "/start", [("content-type", "application/json")], b'{"path":"a"}', 400,
     f"{DESERIALIZE}missing field `arg` at line 1 column 12".encode()),
    ("POST", "/start", (), b'{"path":7,"arg":""}', 400,
     f"{DESERIALIZE}invalid type: integer `7`, expected a string at line 1 column 9".encode()),
], ids=["get-start", "delete-ping", "post-logs", "case-sensitive-path", "text-plain", "empty-body",
        "missing-arg", "number-path"])
def test_rejections(send, method, target, headers, body, status, reply):
    assert send(method, target, headers, body) == (status, reply, [TEXT_UTF8])
