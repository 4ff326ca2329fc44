"""The service process: one listener per port, and its end on a signal."""

import signal
import subprocess

import pytest

from e2e_support import HELPER, TEST_CORE, Service, http1, port_accepts, sha256_file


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


USAGE_FIRST_LINE = b"Usage: morvane-helper [--version | --help]\n"


@pytest.mark.parametrize("arguments, exit_code, stdout_start, stderr_start", [
    (["--version"], 0, b"morvane-helper ", b""),
    (["--help"], 0, USAGE_FIRST_LINE, b""),
    (["--bogus"], 2, b"", b"Error: unexpected argument '--bogus'\n" + USAGE_FIRST_LINE),
    (["serve"], 2, b"", b"Error: unexpected argument 'serve'\n" + USAGE_FIRST_LINE),
    (["--version", "--help"], 2, b"", b"Error: unexpected argument '--help'\n" + USAGE_FIRST_LINE),
    ([""], 2, b"", b"Error: unexpected argument ''\n" + USAGE_FIRST_LINE),
])
def test_command_line_answers_without_serving(arguments, exit_code, stdout_start, stderr_start):
    done = subprocess.run([HELPER, *arguments], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert (done.returncode, done.stdout[:len(stdout_start)], done.stderr[:len(stderr_start)]) == \
        (exit_code, stdout_start, stderr_start)
    assert (done.stdout == b"") == (exit_code != 0) and (done.stderr == b"") == (exit_code == 0)
    assert not port_accepts()


def test_version_tells_the_expected_digest():
    done = subprocess.run([HELPER, "--version"], stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert done.stdout.splitlines()[1] == b"expected core digest: " + sha256_file(TEST_CORE).encode()
