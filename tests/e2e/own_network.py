"""Runs a command in a network namespace of its own, with its loopback up, when the system allows it.

The end-to-end suite needs 127.0.0.1:47890: any other process on the machine that holds that port
(a service left running, a client whose ephemeral port it happens to be) would fail every test, and
the suite's own services would be reachable by everyone else's traffic. Where a namespace cannot be
made (not root, or a sandbox that forbids it) the command runs as it is.

    python3 own_network.py COMMAND [ARGUMENT...]
"""

import ctypes
import fcntl
import os
import socket
import struct
import sys

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sH14s"


def enter_own_network():
    """True once this process is in a fresh network namespace whose loopback is up."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = struct.pack(IFREQ, b"lo", 0, b"")
        flags = struct.unpack(IFREQ, fcntl.ioctl(control, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(control, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP, b""))
    return True


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if not enter_own_network():
        print("own_network: no network namespace of its own; running in the machine's", file=sys.stderr)
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
