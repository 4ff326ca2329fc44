"""What the output reader does with invalid lines and with lines that never end."""

import os

import pytest

from e2e_support import (TEST_CORE, Reader, build_request, connect, get_logs, log_entries, post_start,
                         process_state, wait_for_pid, wait_until)

# Largest entry a line is cut into.
PIECE = 65536


def start_core(arg):
    response = post_start(TEST_CORE, arg)
    assert (response.status, response.body) == (200, b"")


def core_pid(service):
    """The pid of the service's one child process, running or ended."""

    def find():
        for entry in os.listdir("/proc"):
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == service.pid:
                        return int(entry)
            except (OSError, ValueError, IndexError):
                continue
        return None

    return wait_until(find, 10, "the core process")


def exit_status(pid):
    """The wait status of a core that ended and was not reaped yet (the service reaps on stop)."""
    wait_until(lambda: process_state(pid) == "Z", 10, f"core {pid} to end")
    with open(f"/proc/{pid}/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[-1])


def test_core_writing_after_an_invalid_line_runs_to_its_own_exit(fresh_service):
    # `strict`: a closed pipe would kill the core by SIGPIPE, or end it with status 3.
    writes = ";".join(["seq=1,200,late", "sleep=100"] * 10)
    start_core(f"acc!strict;pid=drain;err=ff0a;{writes};say=bye")
    pid = wait_for_pid("drain")
    assert exit_status(pid) == 0
    assert log_entries() == [f"pid:drain:{pid}"]


def test_line_without_lf_is_kept_in_pieces_of_at_most_64_kib(fresh_service):
    # 160 pieces, two of them either side of a two-byte character that would straddle a boundary.
    before, after = 100 * PIECE - 1, 60 * PIECE - 2
    start_core(f"acc!rep={before},61;err=c3a9;rep={after},61")
    assert exit_status(core_pid(fresh_service)) == 0
    expected = ["a" * PIECE] * 39 + ["a" * (PIECE - 1), "\u00e9" + "a" * (PIECE - 2)] + ["a" * PIECE] * 59
    wait_until(lambda: log_entries() == expected, 10, "the last 100 pieces")
    for entry in log_entries():
        assert len(entry.encode()) <= PIECE


@pytest.mark.parametrize("version,headers", [("HTTP/1.0", []), ("HTTP/1.1", ["Connection: close"])],
                         ids=["http10", "http11-close"])
def test_log_larger_than_a_socket_buffer_is_written_whole_before_close(fresh_service, version, headers):
    start_core(f"acc!rep={100 * PIECE},61")
    assert exit_status(core_pid(fresh_service)) == 0
    wait_until(lambda: len(log_entries()) == 100, 10, "100 pieces")
    expected = get_logs().body
    with connect() as sock:
        sock.sendall(build_request("GET", "/logs", headers, version=version))
        reader = Reader(sock)
        assert reader.response().body == expected
        assert reader.closed()
