"""start, logs and stop with the scriptable test core; each test has a service of its own."""

import os
import signal
import time

import pytest

from e2e_support import (TEST_CORE, TEXT_UTF8, H2Client, Service, get_logs, held_open_for_writing, http1,
                         live_children, log_entries, mismatch_message, post_start, post_stop, running, sha256_file,
                         start_body, wait_for_entries, wait_for_entry, wait_for_pid, wait_until)

DIGEST = sha256_file(TEST_CORE)
ALLOWED_HEADERS = {b"content-type", b"content-length", b"date", b"connection"}


def assert_started(response):
    assert (response.status, response.body) == (200, b"")
    assert response.header("content-type") == [TEXT_UTF8]


def start_core(arg, path=TEST_CORE):
    response = post_start(path, arg)
    assert_started(response)
    return response


# ---- start, logs, stop ------------------------------------------------------------------------

def test_start_launches_and_logs_reply_is_plain_text(fresh_service):
    start_core("acc!say=hi;wait")
    wait_for_entries(["hi"])
    logs = get_logs()
    assert logs.body == b"hi\n"
    assert logs.header("content-type") == [b"text/plain"]
    assert set(logs.names()) <= ALLOWED_HEADERS
    assert logs.header("content-length") == [b"3"]


def test_logs_start_empty(fresh_service):
    logs = get_logs()
    assert (logs.body, logs.header("content-type")) == (b"", [b"text/plain"])


@pytest.mark.parametrize("script,body", [
    ("say=a;say=b", b"a\n\nb\n"),
    ("err=610a0a620a", b"a\n\n\n\nb\n"),
])
def test_logs_join_entries_with_a_blank_line(fresh_service, script, body):
    start_core("acc!" + script)
    wait_until(lambda: get_logs().body == body, 5, f"logs {body!r}")


def test_start_replaces_the_running_core(fresh_service):
    start_core("acc!pid=A;wait")
    first = wait_for_pid("A")
    assert running(first)
    start_core("acc!pid=B;wait")
    assert not running(first)
    second = wait_for_pid("B")
    assert running(second)
    assert live_children(fresh_service.pid) == [second]
    assert [e.split(":")[1] for e in log_entries()] == ["A", "B"]

    for _ in range(2):
        stopped = post_stop()
        assert stopped.header("content-type") == [TEXT_UTF8]
        assert stopped.header("content-length") == [b"0"]
        assert not running(second)
    assert live_children(fresh_service.pid) == []


def test_stop_without_a_core(fresh_service):
    assert post_stop().header("content-type") == [TEXT_UTF8]


def test_stop_reaps_a_core_that_was_killed_outside(fresh_service):
    start_core("acc!pid=K;wait")
    pid = wait_for_pid("K")
    os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not running(pid), 5, "the killed core to end")
    post_stop()
    assert not os.path.exists(f"/proc/{pid}")


def test_stop_ends_a_core_that_joined_the_services_process_group(fresh_service):
    start_core("acc!parentgroup;pid=G;wait")
    pid = wait_for_pid("G")
    assert "parentgroup:ok" in log_entries()
    assert os.getpgid(pid) == os.getpgid(fresh_service.pid)
    began = time.monotonic()
    post_stop()
    assert time.monotonic() - began < 5.0, "stop waited on the core"
    assert not os.path.exists(f"/proc/{pid}")
    start_core("acc!pid=H;wait")
    assert running(wait_for_pid("H"))


def test_the_core_gets_no_service_manager_variables(tmp_path):
    variables = {"NOTIFY_SOCKET": str(tmp_path / "no-such-socket"), "WATCHDOG_USEC": "60000000",
                 "WATCHDOG_PID": "1"}
    service = Service(tmp_path / "service-stderr", env={**variables, "MORVANE_KEPT": "kept"})
    try:
        start_core("acc!" + "".join(f"env={name};" for name in [*variables, "MORVANE_KEPT"]))
        wait_for_entries([*(f"env:{name}:unset" for name in variables), "env:MORVANE_KEPT=kept"])
    finally:
        service.shut_down()


def test_stop_after_the_core_exited_by_itself(fresh_service):
    start_core("acc!pid=E;exit=3")
    pid = wait_for_pid("E")
    wait_until(lambda: not running(pid), 5, "the core to exit")
    post_stop()
    assert not os.path.exists(f"/proc/{pid}")


def test_logs_outlive_stop_and_next_start(fresh_service):
    start_core("acc!say=one;wait")
    wait_for_entries(["one"])
    post_stop()
    assert log_entries() == ["one"]
    start_core("acc!say=two;wait")
    wait_for_entries(["one", "two"])


def test_stop_with_get_leaves_the_core_running(fresh_service):
    start_core("acc!pid=G;wait")
    pid = wait_for_pid("G")
    assert http1("GET", "/stop").status == 405
    assert running(pid)


# ---- digest verification ----------------------------------------------------------------------

def other_file(tmp_path):
    path = tmp_path / "other"
    path.write_bytes(b"#!/bin/sh\necho not the core\n")
    path.chmod(0o755)
    return str(path), sha256_file(path)


def truncated_core(tmp_path):
    path = tmp_path / "truncated"
    path.write_bytes(open(TEST_CORE, "rb").read()[:-1])
    path.chmod(0o755)
    return str(path), sha256_file(path)


def symlink_to_other(tmp_path):
    target, digest = other_file(tmp_path)
    link = tmp_path / "link-to-other"
    link.symlink_to(target)
    return str(link), digest


@pytest.mark.parametrize("make_path", [
    lambda tmp: (str(tmp / "missing"), ""),
    lambda tmp: (str(tmp), ""),
    lambda tmp: ("", ""),
    other_file,
    truncated_core,
    symlink_to_other,
], ids=["missing", "directory", "empty", "other-file", "truncated-core", "symlink-to-other"])
def test_mismatch_changes_nothing(fresh_service, tmp_path, make_path):
    start_core("acc!pid=K;wait")
    pid = wait_for_pid("K")
    path, computed = make_path(tmp_path)
    response = post_start(path, "acc!say=never")
    assert (response.status, response.body) == (200, mismatch_message(computed, DIGEST))
    assert response.header("content-type") == [TEXT_UTF8]
    assert running(pid)
    assert log_entries() == [f"pid:K:{pid}"]


def test_symlink_to_the_core_is_launched(fresh_service, tmp_path):
    link = tmp_path / "link-to-core"
    link.symlink_to(TEST_CORE)
    start_core("plain", path=str(link))
    wait_for_entries([f"argv:1:{b'plain'.hex()}"])


def test_copy_of_the_core_is_launched(fresh_service, core_copy):
    start_core("copied", path=core_copy())
    wait_for_entries([f"argv:1:{b'copied'.hex()}"])


def test_file_open_for_writing_is_refused(fresh_service, core_copy):
    target = core_copy("held-open")
    with held_open_for_writing([TEST_CORE], target):
        response = post_start(target, "acc!say=never")
        assert (response.status, response.body) == (200, mismatch_message("", DIGEST))
    start_core("acc!say=free", path=target)
    wait_for_entries(["free"])


def test_launch_failure_is_replied_and_logged(fresh_service, core_copy):
    start_core("acc!pid=K;wait")
    pid = wait_for_pid("K")
    response = post_start(core_copy("not-executable", 0o644), "x")
    assert (response.status, response.body) == (200, b"Permission denied (os error 13)")
    assert not running(pid)
    assert log_entries()[-1] == "Permission denied (os error 13)"
    assert live_children(fresh_service.pid) == []


def test_nul_in_argument_is_refused(fresh_service):
    response = post_start(TEST_CORE, "a\0b")
    assert (response.status, response.body) == (200, b"nul byte found in provided data")
    assert log_entries() == ["nul byte found in provided data"]
    assert live_children(fresh_service.pid) == []


# ---- the argument and the output --------------------------------------------------------------

@pytest.mark.parametrize("arg", [
    "",
    "a b",
    "-f C:\\Program Files\\x y.txt",
    'a"b',
    "dir with space\\",
    "back\\\\slashes\\\"",
    "'single' and \"double\"",
    "tab\there",
    "na\u00efve \u2713 \u65e5\u672c \U0001f600",
    "acc",
    "line\nbreak",
])
def test_argument_arrives_byte_for_byte(fresh_service, arg):
    start_core(arg)
    wait_for_entries([f"argv:1:{arg.encode().hex()}"])


@pytest.mark.parametrize("script,entries", [
    ("err=610d0a", ["a"]),
    ("err=0a", [""]),
    ("err=78", ["x"]),
    ("err=780d", ["x\r"]),
    ("err=610d620a", ["a\rb"]),
    ("err=610d0d0a", ["a\r"]),
    ("err=610a62", ["a", "b"]),
    ("err=c3a90a", ["\u00e9"]),
    ("out=6f75740a;say=err", ["err"]),
    ("rep=20000,61;err=0a", ["a" * 20000]),
    ("rep=5000,e29c93;err=0a", ["\u2713" * 5000]),
    ("seq=1,150", [str(i) for i in range(51, 151)]),
], ids=["crlf", "bare-lf", "unterminated", "unterminated-cr", "inner-cr", "one-cr-only", "last-line",
        "utf8", "stdout", "long-line", "long-multibyte-line", "over-capacity"])
def test_output_lines_become_entries(fresh_service, script, entries):
    start_core("acc!" + script)
    wait_for_entries(entries)


@pytest.mark.parametrize("bad", ["ff", "c328", "e282", "eda080", "c0af"])
def test_invalid_utf8_ends_logging_for_that_core(fresh_service, bad):
    start_core(f"acc!say=before;err={bad}0a;say=after;wait")
    wait_for_entries(["before"])
    start_core("acc!say=next")
    wait_for_entries(["before", "next"])


# ---- concurrency ------------------------------------------------------------------------------

def test_overlapping_starts_leave_one_core(fresh_service):
    with H2Client() as client:
        streams = [client.send("POST", "/start", body=start_body(TEST_CORE, f"acc!pid={n};wait"))
                   for n in range(5)]
        results = client.wait(streams, timeout=30)
    assert [(r.status, r.body) for r in results] == [(200, b"")] * 5
    children = live_children(fresh_service.pid)
    assert len(children) == 1
    survivor = wait_for_entry(lambda e: e.endswith(f":{children[0]}"))
    logged = [int(e.rsplit(":", 1)[1]) for e in log_entries() if e.startswith("pid:")]
    assert [pid for pid in logged if running(pid)] == [children[0]], survivor
    post_stop()
    assert live_children(fresh_service.pid) == []
    assert not any(running(pid) for pid in logged)


@pytest.mark.parametrize("script", [
    "seq=1,200000",
    "rep=1000000,61",
    "exit=0",
    "exit=7",
    "tick=1,T",
    "bad-command",
])
def test_busy_or_short_lived_core_does_not_disturb_ping(fresh_service, script):
    start_core("acc!" + script)
    for _ in range(20):
        response = http1("GET", "/ping")
        assert (response.status, response.body) == (200, DIGEST.encode())
    with H2Client() as client:
        assert client.request("GET", "/ping").body == DIGEST.encode()


def test_flood_keeps_the_last_entries(fresh_service):
    start_core("acc!seq=1,200000")
    wait_for_entries([str(i) for i in range(199901, 200001)], timeout=30)


def test_stop_ends_the_processes_the_core_started(fresh_service):
    start_core("acc!pid=P;spawn=pid=C|tick=20,c;wait")
    parent = wait_for_pid("P")
    child = wait_for_pid("C")
    wait_for_entry(lambda e: e == "tick:c:2")
    post_stop()
    assert not running(parent)
    wait_until(lambda: not running(child), 5, "the core's child to end")
    # A child that lived on would go on ticking into the ring through the inherited pipe.
    start_core("acc!say=after;wait")
    wait_for_entry(lambda e: e == "after")
    entries = log_entries()
    assert [e for e in entries[entries.index("after"):] if e.startswith("tick:")] == []
