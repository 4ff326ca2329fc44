"""ceiling_client.py for ceiling-windows.sh: the same attacks, plus idle HTTP/2 connections, a count
of accepted connections that does not need the server's descriptors, and a second process sampled.

Under Wine a socket lives in the wineserver and reaches the service's process only while it is
used, so the service's descriptors do not count its connections; the established connections on
the port do (the namespace holds nothing else). The wineserver holds what the Windows kernel would,
so its resident memory is sampled too (--also-pid) and reported apart.
  ceiling-windows-client.py [--protocol h2] [--count-tcp] [--also-pid PID] <ceiling_client.py options>
"""

import argparse
import selectors
import sys
import threading
import time

import ceiling_client as cc

ESTABLISHED = "01"
# How long the idle HTTP/2 attack waits for every server's SETTINGS, in seconds.
SETTINGS_LIMIT_S = 20


def established(port):
    """Server ends of established TCP connections on port."""
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            count += fields[3] == ESTABLISHED and int(fields[1].split(":")[1], 16) == port
    return count


def exchange_settings(attack):
    """Sends the preface and SETTINGS on every socket and acknowledges the server's; returns how many did."""
    for sock in attack.socks:
        attack.queue(sock, cc.H2_PREFACE + cc.frame(cc.SETTINGS, 0, 0, b""))
    attack.flush(10)
    selector = selectors.EpollSelector()
    peers = {}
    for sock in attack.socks:
        peers[sock] = cc.H2Peer()
        selector.register(sock, selectors.EVENT_READ)
    acked = 0
    deadline = time.monotonic() + SETTINGS_LIMIT_S
    while peers and not attack.stopped() and time.monotonic() < deadline:
        for key, _ in selector.select(0.1):
            sock = key.fileobj
            try:
                data = sock.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                peer = peers[sock]
                peer.receive(data)
                if not peer.reply:
                    continue
                attack.queue(sock, bytes(peer.reply))
                acked += 1
            selector.unregister(sock)
            del peers[sock]
        attack.flush(1)
    selector.close()
    return acked


def attack_idle_h2(args, attack, note, quiet, base_fds):
    """Connections that exchange SETTINGS and then stay silent: the server's memory per connection."""
    was_running = quiet.running.is_set()
    quiet.pause()
    before = quiet.median()
    opened = attack.connect(args.connections)
    acked = exchange_settings(attack)
    accepted = min(opened, cc.wait_accepted(args, opened, base_fds))
    time.sleep(cc.QUIET_S)
    idle = quiet.median()
    if was_running:
        quiet.running.set()
    note("connections", opened)
    note("settings_acked", acked)
    note("accepted", accepted)
    note("rss_idle_before_kib", before)
    note("rss_silent_kib", idle)
    note("bytes_per_silent", round((idle - before) * 1024 / max(1, accepted)))
    attack.hold(args.hold)


class Sampler(threading.Thread):
    """Resident memory of another process: first, peak and last figure."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.first = self.peak = self.last = cc.rss_kib(pid)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(cc.SAMPLE_INTERVAL_S):
            try:
                self.last = cc.rss_kib(self.pid)
            except OSError:
                return
            self.peak = max(self.peak, self.last)


def threads(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))
    except OSError:
        return -1


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--protocol", choices=("h1", "h2"), default="h1")
    parser.add_argument("--count-tcp", action="store_true")
    parser.add_argument("--also-pid", type=int)
    ours, rest = parser.parse_known_args()
    sys.argv[1:] = rest
    if ours.protocol == "h2":
        cc.attack_idle = attack_idle_h2
    if ours.count_tcp:
        port = int(rest[rest.index("--port") + 1]) if "--port" in rest else 47890
        cc.socket_fds = lambda pid, tree=False: established(port)
    pid = int(rest[rest.index("--pid") + 1])
    # Under Wine every thread costs about 1 MiB of resident memory, so their count is kept too.
    threads_before = threads(pid)
    sampler = Sampler(ours.also_pid) if ours.also_pid else None
    if sampler:
        sampler.start()
    cc.main()
    with open(f"{rest[rest.index('--out') + 1]}/result.txt", "a") as result:
        result.write(f"threads_first\t{threads_before}\nthreads_last\t{threads(pid)}\n")
        if sampler:
            sampler.stop.set()
            sampler.join()
            result.write(f"also_first_kib\t{sampler.first}\nalso_peak_kib\t{sampler.peak}\nalso_last_kib\t{sampler.last}\n")


if __name__ == "__main__":
    main()
