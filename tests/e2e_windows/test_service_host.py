"""The executable as a Windows service: started outside the service manager, and service controls."""

import re
import subprocess

import pytest

from e2e_support import http1, port_accepts, wait_until
from win_support import DIGEST, HELPER, TIMEOUT, WindowsProcess, control_tool, start_core

OUTSIDE_ARGUMENTS = [[], ["--console"], ["install", "/s"]]
# Wine's dispatcher gives up on the service manager only after about 11 s.
DISPATCHER_TIMEOUT = 60
SERVICE_STOPPED = 1


@pytest.fixture(scope="module")
def outside_runs():
    """The executable started as a plain Wine program, once per argument list, all at the same time."""
    runs = [subprocess.Popen(["wine", str(HELPER), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE) for args in OUTSIDE_ARGUMENTS]
    try:
        yield [(run.communicate(timeout=DISPATCHER_TIMEOUT), run.returncode) for run in runs]
    finally:
        for run in runs:
            run.kill()
            run.wait()


@pytest.mark.parametrize("index", range(len(OUTSIDE_ARGUMENTS)),
                         ids=lambda i: " ".join(OUTSIDE_ARGUMENTS[i]) or "none")
def test_outside_the_service_manager_one_error_line_and_status_1(outside_runs, index):
    (stdout, stderr), status = outside_runs[index]
    assert status == 1
    assert stdout == b""
    assert re.fullmatch(rb"Error: [^\r\n]*\b1063\b[^\r\n]*\n", stderr), stderr
    # The running service is not disturbed.
    assert http1("GET", "/ping").body == DIGEST.encode()


def service_process():
    return WindowsProcess(int(control_tool("service-pid")))


@pytest.mark.parametrize("code,reply", [
    (4, "ok 4"),      # interrogate: acknowledged, the service is running
    (2, "error 1052"),  # pause and continue are not accepted
    (3, "error 1052"),
    (128, None),      # Wine reports success for a user control whatever the handler returns
    (255, None),
], ids=["interrogate", "pause", "continue", "user-128", "user-255"])
def test_controls_other_than_stop_change_nothing(ring, code, reply):
    start_core("acc!pid=C;wait")
    core = ring.wait_for_core("C")
    service = service_process()
    answer = control_tool("control", code)
    if reply is not None:
        assert answer == reply
    assert service.alive()
    assert http1("GET", "/ping").body == DIGEST.encode()
    assert core.alive()


@pytest.mark.ends_service
def test_stop_control_ends_the_service_and_leaves_the_core_running(ring):
    # The core keeps writing after its reader is gone; the failed writes must not end it.
    start_core("acc!pid=S;tick=20,S")
    core = ring.wait_for_core("S")
    try:
        ring.wait_for_entry(lambda e: e == "tick:S:2")
        assert control_tool("stop-wait", int(TIMEOUT * 1000)) == "exit 0"
        # Reported before the end: a service process that ends without it counts as failed.
        assert control_tool("state") == str(SERVICE_STOPPED)
        wait_until(lambda: not port_accepts(), TIMEOUT, "the listener to close")
        assert core.alive()
    finally:
        core.kill()
