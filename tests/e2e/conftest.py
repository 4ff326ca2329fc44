"""Fixtures that run the real service on its fixed port, one instance at a time."""

import os
import shutil

import pytest

import api_document
from api_document import ApiDocument
from e2e_support import HELPER, RECEIVED_REPLIES, TEST_CORE, Service


def pytest_configure(config):
    if not (os.path.isfile(HELPER) and os.path.isfile(TEST_CORE)):
        raise pytest.UsageError("set MORVANE_HELPER and MORVANE_TEST_CORE to the built executables")


@pytest.fixture(scope="module")
def service(tmp_path_factory):
    """A service shared by the tests of one module, for tests that do not depend on its state."""
    running = Service(tmp_path_factory.mktemp("service") / "stderr")
    yield running
    running.shut_down()


@pytest.fixture
def fresh_service(tmp_path):
    """A service of its own, with an empty log ring and core slot."""
    running = Service(tmp_path / "service-stderr")
    yield running
    running.shut_down()


@pytest.fixture
def core_copy(tmp_path):
    """Makes copies of the test core in the test's tmp dir: core_copy(name, mode) -> path."""

    def make(name="core-copy", mode=0o755):
        path = tmp_path / name
        shutil.copyfile(TEST_CORE, path)
        os.chmod(path, mode)
        return str(path)

    return make


@pytest.fixture(scope="session", autouse=True)
def replies_match_api_document():
    """After the last test: every reply the suite received is one the API document describes."""
    yield
    document = ApiDocument(api_document.load())
    undescribed = sorted({r for r in RECEIVED_REPLIES if not document.allows(r.status, r.content_type, r.method, r.target)},
                         key=repr)
    assert not undescribed, f"replies that docs/openapi.yaml does not describe: {undescribed}"
