"""The replies that docs/openapi.yaml describes, and a check of received replies against them."""

import os
from urllib.parse import urlsplit

import yaml

DOCUMENT = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "openapi.yaml")
HTTP_METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def load(path=DOCUMENT):
    with open(path, encoding="utf-8") as document:
        return yaml.safe_load(document)


def follow(document, node):
    """Follows local `$ref`s (`#/a/b`) until `node` is not a reference."""
    while isinstance(node, dict) and "$ref" in node:
        reference = node["$ref"]
        assert reference.startswith("#/"), f"only local references are followed: {reference}"
        node = document
        for part in reference[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def described(document, responses):
    """{status: set of content types} of a responses object; None stands for no content."""
    table = {}
    for status, response in responses.items():
        content = follow(document, response).get("content") or {}
        table[int(status)] = set(content) or {None}
    return table


class ApiDocument:
    """Which status and content type each request may get, by the document."""

    def __init__(self, document):
        self.operations = {}
        for path, item in document["paths"].items():
            for method in HTTP_METHODS:
                if method in item:
                    self.operations[(method.upper(), path)] = described(document, item[method]["responses"])
        self.any_request = described(document, document["x-any-request-responses"]["responses"])
        self.anywhere = {}
        for table in [*self.operations.values(), self.any_request]:
            for status, types in table.items():
                self.anywhere.setdefault(status, set()).update(types)

    @staticmethod
    def route(target):
        """The document's path for a request target: only the first path segment counts."""
        path = urlsplit(target).path if "://" in target else target.split("?", 1)[0]
        return "/" + path[1:].split("/", 1)[0] if path.startswith("/") else None

    def allows(self, status, content_type, method=None, target=None):
        """Whether the document describes this reply; any operation's when the request is unknown."""
        if method is None or target is None:
            table = self.anywhere
        else:
            table = self.operations.get((method, self.route(target)), self.any_request)
        return content_type in table.get(status, ())
