"""What unread logs replies cost the Windows service, read from the Linux side of Wine."""

from e2e_support import assert_resident_under, get_logs, http1, resident_bytes, unread_logs_replies
from win_support import DIGEST, TIMEOUT, fill_ring, service_processes

# What unread replies may add to the service's resident memory. Measured from the figure with the
# ring full, not from zero: under Wine that figure (about 30 MiB: Wine's own heap and libraries,
# and about 1 MiB for each of the service's 7 threads) depends on Wine more than on the service.
# Without shared replies ten of them added 680 MiB.
REPLIES_MAY_ADD = 16 * 1024 * 1024
UNREAD_REPLIES = 300
# How long resident memory is watched once every request was sent.
SETTLE_SECONDS = 3.0


def test_unread_logs_replies_stay_under_the_memory_ceiling():
    [pid] = service_processes()
    text = fill_ring()
    ceiling = resident_bytes(pid) + REPLIES_MAY_ADD
    with unread_logs_replies(UNREAD_REPLIES, pid, ceiling, timeout=TIMEOUT):
        # The replies are written while a well-behaved client is served.
        assert http1("GET", "/ping").body == DIGEST.encode()
        assert_resident_under(pid, ceiling, SETTLE_SECONDS)
        assert get_logs().body == text
        assert resident_bytes(pid) < ceiling
