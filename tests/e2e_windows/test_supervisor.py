"""start, logs and stop with the Windows test core, launched by the service under Wine."""

import re

import pytest

from e2e_support import (H2Client, get_logs, held_open_for_writing, mismatch_message, post_start, post_stop,
                         sha256_file, start_body, wait_until)
from win_support import CORE_PATH, DIGEST, TEST_CORE, TIMEOUT, start_core, windows_path


def test_start_logs_stop(ring):
    start_core("acc!say=hi;pid=A;wait")
    first = ring.wait_for_core("A")
    assert ring.new()[0] == "hi"
    assert get_logs().header("content-type") == [b"text/plain"]

    start_core("acc!pid=B;wait")
    assert not first.alive()
    second = ring.wait_for_core("B")

    for _ in range(2):
        post_stop()
        assert not second.alive()
    assert ring.new() == ["hi", f"pid:A:{first.pid}", f"pid:B:{second.pid}"]


def test_start_and_stop_over_http2(ring):
    with H2Client() as client:
        started = client.request("POST", "/start", body=start_body(CORE_PATH, "acc!pid=H;wait"))
        assert (started.status, started.body) == (200, b"")
        core = ring.wait_for_core("H")
        stopped = client.request("POST", "/stop")
        assert (stopped.status, stopped.body) == (200, b"")
    assert not core.alive()


def test_core_that_exited_by_itself_is_stopped_quietly(ring):
    # The pause lets the test know the process before it ends.
    start_core("acc!pid=E;sleep=1000;exit=3")
    core = ring.wait_for_core("E")
    wait_until(lambda: not core.alive(), TIMEOUT, "the core to exit")
    post_stop()
    assert ring.new() == [f"pid:E:{core.pid}"]


# ---- the command line and the argument --------------------------------------------------------

def report(arg, command_line):
    return [f"argv:1:{arg.encode().hex()}", f"cmdline:{command_line.encode().hex()}"]


@pytest.mark.parametrize("arg,encoded", [
    ("", '""'),
    ("plain", "plain"),
    ("a b", '"a b"'),
    ("-f C:\\Program Files\\x y.txt", '"-f C:\\Program Files\\x y.txt"'),
    ("tab\there", '"tab\there"'),
    ('a"b', 'a\\"b'),
    ('"quoted"', '\\"quoted\\"'),
    ('back\\\\"', 'back\\\\\\\\\\"'),
    ('say "hi" \\"x\\"', '"say \\"hi\\" \\\\\\"x\\\\\\""'),
    ("trail\\\\", "trail\\\\"),
    ("a\\b c", '"a\\b c"'),
    ("dir with space\\", '"dir with space\\\\"'),
    ("two trailing \\\\", '"two trailing \\\\\\\\"'),
    ("na\u00efve \u2713 \u65e5\u672c \U0001f600", '"na\u00efve \u2713 \u65e5\u672c \U0001f600"'),
    ("line\nbreak", "line\nbreak"),
], ids=["empty", "plain", "space", "path-with-space", "tab", "inner-quote", "enclosing-quotes",
        "backslashes-before-quote", "quotes-and-spaces", "trailing-backslashes-unquoted",
        "inner-backslash", "trailing-backslash-quoted", "two-trailing-backslashes-quoted", "non-ascii",
        "newline"])
def test_argument_is_encoded_and_arrives_byte_for_byte(ring, arg, encoded):
    start_core(arg)
    ring.wait_for(report(arg, f'"{CORE_PATH}" {encoded}'))


@pytest.mark.parametrize("name", ["dir with space \u00fc\u00f1\u00ef/core.exe", "core-without-extension",
                                  "core.txt"])
def test_path_is_quoted_unchanged_and_launched(ring, core_copy, name):
    path = core_copy(name)
    start_core("x", path=path)
    ring.wait_for(report("x", f'"{path}" x'))


def test_path_with_forward_slashes_is_used_unchanged(ring):
    path = CORE_PATH.replace("\\", "/")
    start_core("x", path=path)
    ring.wait_for(report("x", f'"{path}" x'))


# ---- the output ---------------------------------------------------------------------------------

@pytest.mark.parametrize("script,entries", [
    ("err=610d0a", ["a"]),
    ("err=0a", [""]),
    ("err=780d", ["x\r"]),
    ("err=610d620a", ["a\rb"]),
    ("err=610a62", ["a", "b"]),
    ("out=6f75740a;say=err", ["err"]),
    ("rep=20000,61;err=0a", ["a" * 20000]),
    ("say=before;err=ff0a;say=after", ["before"]),
], ids=["crlf", "bare-lf", "unterminated-cr", "inner-cr", "last-line", "stdout", "long-line", "bad-utf8"])
def test_output_lines_become_entries(ring, script, entries):
    start_core("acc!" + script)
    ring.wait_for(entries)


# ---- digest verification ----------------------------------------------------------------------

def other_file(tmp_path):
    path = tmp_path / "other.exe"
    path.write_bytes(b"MZ not the core")
    return windows_path(path), sha256_file(path)


def truncated_core(tmp_path):
    path = tmp_path / "truncated.exe"
    path.write_bytes(TEST_CORE.read_bytes()[:-1])
    return windows_path(path), sha256_file(path)


@pytest.mark.parametrize("make_path", [
    lambda tmp: (windows_path(tmp / "missing.exe"), ""),
    lambda tmp: (windows_path(tmp), ""),
    lambda tmp: ("", ""),
    other_file,
    truncated_core,
], ids=["missing", "directory", "empty", "other-file", "truncated-core"])
def test_mismatch_changes_nothing(ring, tmp_path, make_path):
    start_core("acc!pid=K;wait")
    core = ring.wait_for_core("K")
    path, computed = make_path(tmp_path)
    response = post_start(path, "acc!say=never")
    assert (response.status, response.body) == (200, mismatch_message(computed, DIGEST))
    assert core.alive()
    assert ring.new() == [f"pid:K:{core.pid}"]


def test_file_open_for_writing_is_refused(ring, core_copy):
    target = core_copy("held-open.exe")
    with held_open_for_writing(["wine", str(TEST_CORE)], target):
        response = post_start(target, "acc!say=never")
        assert (response.status, response.body) == (200, mismatch_message("", DIGEST))
    # Wine may take a moment to drop the writer's handle.
    wait_until(lambda: post_start(target, "acc!say=free;wait").body == b"", TIMEOUT, "the file to be free")
    ring.wait_for(["free"])


# ---- launch failures ----------------------------------------------------------------------------

def long_path(core_copy):
    # Longer than MAX_PATH: Wine opens and hashes it, but CreateProcessW cannot find it.
    return "\\\\?\\" + core_copy("d" * 120 + "/" + "e" * 120 + "/core.exe")


@pytest.mark.parametrize("make_path,arg,reply", [
    (lambda copy: CORE_PATH, "a\0b", re.escape("nul byte found in provided data")),
    (long_path, "x", r".+ \(os error [1-9][0-9]*\)"),
], ids=["nul-in-argument", "path-longer-than-max-path"])
def test_launch_failure_stops_the_old_core_and_is_logged(ring, core_copy, make_path, arg, reply):
    start_core("acc!pid=K;wait")
    core = ring.wait_for_core("K")
    response = post_start(make_path(core_copy), arg)
    assert response.status == 200
    text = response.body.decode()
    assert re.fullmatch(reply, text), text
    assert not core.alive()
    assert ring.new() == [f"pid:K:{core.pid}", text]



# ---- stop ends what the core started --------------------------------------------------------------

def test_stop_ends_the_processes_the_core_started(ring):
    start_core("acc!pid=P;spawn=pid=C|tick=20,c;wait")
    parent = ring.wait_for_core("P")
    child = ring.wait_for_core("C")
    ring.wait_for_entry(lambda e: e == "tick:c:2")
    post_stop()
    assert not parent.alive()
    assert not child.alive()
    # A child that lived on would go on ticking into the ring through the inherited pipe.
    start_core("acc!say=after;wait")
    ring.wait_for_entry(lambda e: e == "after")
    entries = ring.new()
    assert [e for e in entries[entries.index("after"):] if e.startswith("tick:")] == []
