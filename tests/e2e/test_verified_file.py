"""What is hashed is what runs: a file that changes during its verification is never started."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import threading

import pytest

from e2e_support import (HOST, PORT, TEST_CORE, Reader, Service, build_request, live_children, log_entries,
                         mismatch_message, post_start, sha256_file, start_body, wait_until)

HASH_PAUSE = os.environ.get("MORVANE_HASH_PAUSE", "")
DIGEST = sha256_file(TEST_CORE)
CHANGED_MESSAGE = "The file changed while it was being verified"
# Sparse, so it costs no disk, and large enough that hashing it takes seconds.
SLOW_FILE_SIZE = 1 << 30
# How long a slow hash, a paused launch or the writer may take before the test fails.
SLOW_TIMEOUT = 120.0

# A second process: writes bytes (hex) at offsets into a file, at once when it can open it for
# writing, else after saying "waiting" and blocking in the open until the service lets it in.
WRITER = r"""
import os, sys
path, patch = sys.argv[1], bytes.fromhex(sys.argv[2])
try:
    fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
except BlockingIOError:
    print("waiting", flush=True)
    fd = os.open(path, os.O_WRONLY)
for offset in sys.argv[3:]:
    os.pwrite(fd, patch, int(offset))
os.close(fd)
print("written", flush=True)
"""


def start_writer(path, patch, offsets):
    return subprocess.Popen([sys.executable, "-c", WRITER, str(path), patch.hex(), *map(str, offsets)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)


class StartInBackground:
    """A start request on a thread of its own, for starts that block while the test acts."""

    def __init__(self, path, arg):
        self.response = None
        self.thread = threading.Thread(target=self.run, args=(path, arg))
        self.thread.start()

    def run(self, path, arg):
        with socket.create_connection((HOST, PORT), timeout=SLOW_TIMEOUT) as sock:
            sock.sendall(build_request("POST", "/start", body=start_body(str(path), arg)))
            self.response = Reader(sock).response(request=("POST", "/start"))

    def reply(self):
        self.thread.join(SLOW_TIMEOUT)
        assert self.response is not None, "the start did not answer"
        assert self.response.status == 200
        return self.response.body.decode()


def holds_open(pid, path):
    """True while process `pid` has `path` open."""
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == str(path):
                return True
        except FileNotFoundError:
            continue
    return False


def zeros_digest(size):
    digest = hashlib.sha256()
    block = bytes(1 << 20)
    for _ in range(size // len(block)):
        digest.update(block)
    return digest.hexdigest()


def test_writer_is_held_off_while_a_large_file_is_hashed(fresh_service, tmp_path):
    target = tmp_path / "large"
    with open(target, "wb") as sparse:
        sparse.truncate(SLOW_FILE_SIZE)
    start = StartInBackground(target, "acc!say=never")
    wait_until(lambda: holds_open(fresh_service.pid, target), SLOW_TIMEOUT, "the hash to begin")

    # The last bytes are hashed last: had the writer got in, the digest would show it.
    writer = start_writer(target, b"late", [SLOW_FILE_SIZE - 4])
    assert writer.stdout.readline() == "waiting\n"
    assert start.reply() == mismatch_message(zeros_digest(SLOW_FILE_SIZE), DIGEST).decode()
    assert writer.stdout.readline() == "written\n"
    assert writer.wait(SLOW_TIMEOUT) == 0
    assert log_entries() == []


@pytest.fixture
def paused_core(tmp_path, request):
    """A copy of the test core and a service that pauses once it has hashed all of it.

    Yields (core path, service, channel, lease): the service sends a byte on the channel when it pauses and
    goes on when it gets one back. Parameter: whether the service may hold a read lease on the core.
    """
    if not os.path.isfile(HASH_PAUSE):
        pytest.fail("set MORVANE_HASH_PAUSE to the built hash-pause seam")
    core = tmp_path / "core"
    shutil.copyfile(TEST_CORE, core)
    os.chmod(core, 0o755)
    ours, theirs = socket.socketpair()
    asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    env = {"LD_PRELOAD": HASH_PAUSE, "MORVANE_PAUSE_FILE": str(core), "MORVANE_PAUSE_FD": str(theirs.fileno()),
           "MORVANE_PAUSE_NO_LEASE": "0" if request.param else "1", "ASAN_OPTIONS": asan_options}
    service = Service(tmp_path / "service-stderr", env=env, pass_fds=[theirs.fileno()])
    theirs.close()
    ours.settimeout(SLOW_TIMEOUT)
    try:
        yield core, service, ours, request.param
    finally:
        ours.close()
        service.shut_down()


@pytest.mark.parametrize("paused_core", [True, False], ids=["lease", "no-lease"], indirect=True)
def test_core_changed_after_its_hash_never_runs(paused_core):
    core, service, channel, lease = paused_core
    # Bytes that were hashed already; had the patched core run, its pid line would say so.
    offsets = [match.start() for match in re.finditer(b"pid:", core.read_bytes())]
    assert offsets, "the test core holds the text it is patched at"
    start = StartInBackground(core, "acc!pid=X;wait")
    assert channel.recv(1) == b"h", "the service paused after the hash"

    writer = start_writer(core, b"PWN:", offsets)
    assert writer.stdout.readline() == ("waiting\n" if lease else "written\n")
    channel.send(b"g")
    assert start.reply() == CHANGED_MESSAGE
    if lease:
        assert writer.stdout.readline() == "written\n"
    assert writer.wait(SLOW_TIMEOUT) == 0

    assert live_children(service.pid) == []
    assert log_entries() == [CHANGED_MESSAGE]
    # From now on the changed core fails by its digest.
    response = post_start(str(core), "acc!pid=Y;wait")
    assert response.body == mismatch_message(sha256_file(core), DIGEST)
    assert live_children(service.pid) == []
