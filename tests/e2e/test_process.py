"""The service process: one listener per port, and its end on a signal."""

import signal
import subprocess

from e2e_support import HELPER, TEST_CORE, Service, http1, sha256_file


def test_second_instance_aborts_on_bind(fresh_service):
    second = subprocess.run([HELPER], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert second.stderr == (b"error binding to 127.0.0.1:47890: error creating server listener: "
                             b"Address already in use (os error 98)\n")
    assert second.returncode == -signal.SIGABRT
    response = http1("GET", "/ping")
    assert (response.status, response.body) == (200, sha256_file(TEST_CORE).encode())


def test_sigint_ends_with_status_zero(tmp_path):
    running = Service(tmp_path / "stderr")
    assert running.end(signal.SIGINT) == 0
    assert running.stderr() == b""


def test_service_writes_nothing_while_serving(fresh_service):
    assert http1("GET", "/ping").status == 200
    assert fresh_service.stderr() == b""
