"""Starts whose HTTP/1.1 clients left while they wait for a hashing thread, or are being hashed,
are dropped: a well-behaved start after a flood of them launches at once."""

import socket
import time

from e2e_support import HOST, PORT, TEST_CORE, build_request, post_start, running, start_body, wait_for_pid

# The flood: starts of a large file, each posted on a connection of its own and abandoned.
ABANDONED_STARTS = 500
LARGE_FILE_SIZE = 256 * 1024 * 1024
# The launch takes milliseconds once the flood is dropped; hashing it all would take minutes.
LAUNCH_DEADLINE = 10.0


def test_a_start_after_a_flood_of_abandoned_starts_launches_at_once(fresh_service, tmp_path):
    large = tmp_path / "large"
    with open(large, "wb") as file:
        file.truncate(LARGE_FILE_SIZE)
    request = build_request("POST", "/start", [b"Content-Type: application/json"], start_body(str(large), "x"))
    for _ in range(ABANDONED_STARTS):
        with socket.create_connection((HOST, PORT)) as sock:
            sock.sendall(request)
    began = time.monotonic()
    started = post_start(TEST_CORE, "acc!pid=after;wait")
    assert (started.status, started.body) == (200, b"")
    assert time.monotonic() - began < LAUNCH_DEADLINE
    assert running(wait_for_pid("after"))
