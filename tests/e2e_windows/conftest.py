"""Fixtures for the Windows service that scripts/windows-e2e.sh runs under Wine's service manager.

The suite does not start the service: it needs the one that script started, and its Wine prefix.
"""

import os
import shutil

import pytest

# win_support puts the POSIX suite's helpers (e2e_support) on the path.
from win_support import CONTROL_TOOL, DIGEST, HELPER, TEST_CORE, Ring, windows_path  # isort: skip
from e2e_support import http1, post_stop  # isort: skip


def pytest_configure(config):
    config.addinivalue_line("markers", "ends_service: the test ends the service; it runs last")
    missing = [str(p) for p in (HELPER, TEST_CORE, CONTROL_TOOL) if not p.is_file()]
    if missing:
        raise pytest.UsageError(f"missing {missing}: run scripts/windows-test.sh")
    if "MORVANE_HELPER_URL" not in os.environ or "WINEPREFIX" not in os.environ:
        raise pytest.UsageError("run through scripts/windows-e2e.sh, which starts the service")
    ping = http1("GET", "/ping")
    if (ping.status, ping.body) != (200, DIGEST.encode()):
        raise pytest.UsageError(f"the service on the port is not this build: {ping.status} {ping.body!r}")


def pytest_collection_modifyitems(items):
    # Nothing answers after the stop control, and Wine's service manager cannot start it again.
    items.sort(key=lambda item: item.get_closest_marker("ends_service") is not None)


@pytest.fixture(autouse=True)
def empty_core_slot(request):
    """Each test leaves no core running behind it."""
    yield
    if request.node.get_closest_marker("ends_service") is None:
        post_stop()


@pytest.fixture
def ring():
    return Ring()


@pytest.fixture
def core_copy(tmp_path):
    """Copies the test core into the test's tmp dir: core_copy(relative name) -> Windows path."""

    def make(name="core-copy.exe"):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(TEST_CORE, path)
        return windows_path(path)

    return make
