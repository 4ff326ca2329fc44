"""The check of received replies against docs/openapi.yaml tells described replies from others."""

import pytest

import api_document
from api_document import ApiDocument

TEXT = "text/plain; charset=utf-8"


@pytest.fixture(scope="module")
def document():
    return ApiDocument(api_document.load())


@pytest.mark.parametrize("status, content_type, method, target, allowed", [
    (200, TEXT, "GET", "/ping", True),
    (200, TEXT, "GET", "/ping/anything?x=1", True),
    (200, "text/plain", "GET", "/logs", True),
    (200, TEXT, "GET", "/logs", False),              # logs has its own content type
    (200, None, "POST", "/stop", False),             # a 200 always has a content type
    (413, TEXT, "POST", "/start", True),
    (413, TEXT, "GET", "/ping", False),              # only start has a body limit
    (405, TEXT, "FOO", "/ping", True),               # methods outside the document
    (405, TEXT, "GET", "/PING", True),
    (404, TEXT, "GET", "/nothing", False),           # no route answers 404
    (431, None, "GET", "/ping", True),
    (421, TEXT, "GET", "http://127.0.0.1:47890/ping", True),
    (415, TEXT, None, None, True),                   # a raw reply: any operation's
    (415, "application/json", None, None, False),
])
def test_document_describes(document, status, content_type, method, target, allowed):
    assert document.allows(status, content_type, method, target) == allowed
