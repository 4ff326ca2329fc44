"""ceiling_client.py for ceiling-windows.sh: the same attacks, with a count of accepted connections
that does not need the server's descriptors, and a second process sampled.

Under Wine a socket lives in the wineserver and reaches the service's process only while it is
used, so the service's descriptors do not count its connections; the established connections on
the port do (the namespace holds nothing else). The wineserver holds what the Windows kernel would,
so its resident memory is sampled too (--also-pid) and reported apart.
  ceiling-windows-client.py [--count-tcp] [--also-pid PID] <ceiling_client.py options>
"""

import argparse
import sys
import threading

import ceiling_client as cc

ESTABLISHED = "01"


def established(port):
    """Server ends of established TCP connections on port."""
    count = 0
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            count += fields[3] == ESTABLISHED and int(fields[1].split(":")[1], 16) == port
    return count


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
    parser.add_argument("--count-tcp", action="store_true")
    parser.add_argument("--also-pid", type=int)
    ours, rest = parser.parse_known_args()
    sys.argv[1:] = rest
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
