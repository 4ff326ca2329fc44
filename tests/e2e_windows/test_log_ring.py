"""What unread logs replies cost the Windows service, read from the Linux side of Wine."""

import os

from e2e_support import assert_resident_under, get_logs, http1, resident_bytes, unread_logs_replies, wait_until
from win_support import DIGEST, TIMEOUT, start_core

# Largest entry the ring keeps of one line.
PIECE = 65536
# What unread replies may add to the service's resident memory. Measured from the figure with the
# ring full, not from zero: under Wine that figure (Wine's own heap and libraries, about 65 MiB)
# depends on Wine more than on the service. Without shared replies ten of them added 680 MiB.
REPLIES_MAY_ADD = 16 * 1024 * 1024
UNREAD_REPLIES = 300
# How long resident memory is watched once every request was sent.
SETTLE_SECONDS = 3.0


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


def test_unread_logs_replies_stay_under_the_memory_ceiling():
    [pid] = service_processes()
    start_core("acc!" + ";".join([f"rep={PIECE},61", "err=0a"] * 100) + ";wait")
    text = b"\n".join([b"a" * PIECE + b"\n"] * 100)
    wait_until(lambda: get_logs().body == text, 60, "a ring of 100 full entries")
    ceiling = resident_bytes(pid) + REPLIES_MAY_ADD
    with unread_logs_replies(UNREAD_REPLIES, pid, ceiling, timeout=TIMEOUT):
        # The replies are written while a well-behaved client is served.
        assert http1("GET", "/ping").body == DIGEST.encode()
        assert_resident_under(pid, ceiling, SETTLE_SECONDS)
        assert get_logs().body == text
        assert resident_bytes(pid) < ceiling
