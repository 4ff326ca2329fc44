"""Helpers for the Windows service under Wine: paths, Wine processes, the control tool, log ring deltas."""

import os
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))

from e2e_support import get_logs, log_entries, post_start, sha256_file, wait_until  # noqa: E402

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("MORVANE_WINDOWS_BUILD", SOURCE_DIR / "build" / "windows")).resolve()
HELPER = BUILD_DIR / "src" / "morvane-helper.exe"
TEST_CORE = BUILD_DIR / "src" / "morvane-test-core.exe"
CONTROL_TOOL = BUILD_DIR / "e2e_windows" / "control_service.exe"
DIGEST = sha256_file(TEST_CORE) if TEST_CORE.is_file() else ""
# Wine starts up slower than a native process.
TIMEOUT = 15.0


def windows_path(path):
    """The name Wine gives a Unix path: drive Z: is the Unix root."""
    return "Z:" + str(path).replace("/", "\\")


CORE_PATH = windows_path(TEST_CORE)


# Commands of the control tool that only look: safe to run again.
PROBES = {"alive", "service-pid", "state"}
# The tool always prints a line and exits 0 (2 for a broken call), so status 1 with nothing printed
# means Wine did not run it at all; a probe is then started again, at most this many times in all.
WINE_START_ATTEMPTS = 3


def control_tool(*args):
    """Runs the control tool under Wine; its one line of output."""
    for attempt in range(1, WINE_START_ATTEMPTS + 1):
        done = subprocess.run(["wine", str(CONTROL_TOOL), *map(str, args)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        not_started = done.returncode == 1 and done.stdout == ""
        if not (not_started and args[0] in PROBES and attempt < WINE_START_ATTEMPTS):
            break
        print(f"Wine did not start the control tool {args} (attempt {attempt}): {done.stderr!r}", file=sys.stderr)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return done.stdout.strip()


class WindowsProcess:
    """A running Windows process, told apart from later ones that Wine gives the same id at once."""

    def __init__(self, pid):
        self.pid = pid
        answer = control_tool("alive", pid)
        assert answer.startswith("alive "), f"process {pid} is not running"
        self.since = answer.split()[1]

    def alive(self):
        return control_tool("alive", self.pid) == f"alive {self.since}"

    def kill(self):
        control_tool("kill", self.pid, self.since)


def assert_started(response):
    assert (response.status, response.body) == (200, b"")


def start_core(arg, path=CORE_PATH):
    response = post_start(path, arg)
    assert_started(response)
    return response


# Largest entry the ring keeps of one line, and the entries it keeps.
PIECE = 65536
RING_ENTRIES = 100


def fill_ring():
    """Fills the log ring with full entries from a core that goes on running; the ring's text."""
    start_core("acc!" + ";".join([f"rep={PIECE},61", "err=0a"] * RING_ENTRIES) + ";wait")
    text = b"\n".join([b"a" * PIECE + b"\n"] * RING_ENTRIES)
    wait_until(lambda: get_logs().body == text, 60, "a ring of full entries")
    return text


def service_processes():
    """Unix pids of this prefix's Wine processes that run the service's executable."""
    prefix = os.environ["WINEPREFIX"].encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if not cmdline.read().split(b"\0")[0].lower().endswith(b"morvane-helper.exe"):
                    continue
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if b"WINEPREFIX=" + prefix in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def new_entries(before, now):
    """What was appended to the ring between two snapshots, allowing for entries pushed out."""
    for dropped in range(len(before) + 1):
        kept = before[dropped:]
        if now[:len(kept)] == kept:
            return now[len(kept):]
    return now


class Ring:
    """The service's log ring as seen from one test: only the entries appended since it was made."""

    def __init__(self):
        self.before = log_entries()

    def new(self):
        return new_entries(self.before, log_entries())

    def wait_for(self, expected, timeout=TIMEOUT):
        try:
            wait_until(lambda: self.new() == expected, timeout, f"new log entries {expected!r:.200}")
        except AssertionError:
            assert self.new() == expected
        return expected

    def wait_for_entry(self, predicate, timeout=TIMEOUT):
        return wait_until(lambda: next((e for e in self.new() if predicate(e)), None), timeout,
                          "a matching log entry")

    def wait_for_pid(self, label, timeout=TIMEOUT):
        """The Windows pid that a core reported with `pid=label`."""
        entry = self.wait_for_entry(lambda e: e.startswith(f"pid:{label}:"), timeout)
        return int(entry.rsplit(":", 1)[1])

    def wait_for_core(self, label, timeout=TIMEOUT):
        """The running core that reported `pid=label`."""
        return WindowsProcess(self.wait_for_pid(label, timeout))
