"""Attacks on the service's resource ceiling for ceiling.sh, run by /usr/bin/python3 (python3-hpack).

One scenario per run, against a fresh service: a sampler process records the server's resident
memory at 40 Hz and stops the attack when the machine is at risk, a well-behaved client process
keeps calling ping, logs, start and stop over HTTP/1.1 and h2c, and the attack runs in this process.
Writes samples.tsv, requests.tsv and result.txt (key value lines) into --out.
"""

import argparse
import errno
import http.client
import json
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import struct
import time

import hpack

HOST = "127.0.0.1"
AUTHORITY = b"127.0.0.1:47890"
# Time between two memory samples, in seconds (40 Hz).
SAMPLE_INTERVAL_S = 0.025
# The attack is stopped when the server passes this resident size, in KiB.
ABORT_RSS_KIB = 2 * 1024 * 1024
# The server itself is killed past this, as its memory may keep growing after the attack stopped.
KILL_RSS_KIB = 4 * 1024 * 1024
# The attack is stopped when the kernel's TCP memory reaches this share of its pressure mark.
TCP_PRESSURE_SHARE = 0.75
# Longest one well-behaved request may take before it counts as failed, in seconds.
REQUEST_TIMEOUT_S = 5
# Pause between two rounds of the well-behaved client, in seconds.
CLIENT_PAUSE_S = 0.02
# The full ring: 100 entries of 65,536 bytes, written by the test core without a line feed.
RING_BYTES = 100 * 65536
RING_FILL_LIMIT_S = 20
# Phases around the attack, in seconds.
WARMUP_S = 3
QUIET_S = 1
AFTER_S = 5
# Time over which the quiet figure is taken, in seconds (its median).
MEASURE_S = 0.5
# Connections opened at once while an attack ramps up, and the longest accept queue it connects
# into: the attacks measure what a connection costs, not a listen queue's overflow (which drops the
# well-behaved client's SYN for a 1 s retransmission).
CONNECT_BATCH = 64
ACCEPT_QUEUE_LIMIT = 32
CONNECT_LIMIT_S = 20
CONNECT_BATCH_LIMIT_S = 2
# How long a server's count of accepted connections may stay still before it counts as done.
ACCEPT_STALL_S = 3
# The service's head limit and field count; a stalled head stays just under the former.
STALLED_HEAD_BYTES = 400_000
HEAD_FIELD_VALUE_BYTES = 4000
# The start body limit; a stalled body declares it and sends all but its last bytes.
BODY_LIMIT = 1024 * 1024
BODY_HELD_BACK = 16
H2_STREAMS = 100
H2_FRAME = 16384
# Receive buffer of an attacker that never reads: small, so the kernel holds little for it.
UNREAD_RCVBUF = 4096
HALF_REQUEST_LINE = b"GET /ping "
# An unfinished head just within a connection's guaranteed share of 16 KiB.
SHARE_EDGE_HEAD_BYTES = 15 * 1024
# How long the idle HTTP/2 connections may take for the SETTINGS exchange, and the service's delay
# before an idle connection gives its buffers back (with a margin).
H2_IDLE_SETTLE_S = 20
H2_IDLE_GIVE_BACK_S = 1.5
LOGS_REQUEST = b"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


# ---------------------------------------------------------------- memory and safety

def tree_pids(pid):
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as children:
            for child in children.read().split():
                pids.extend(tree_pids(int(child)))
    except OSError:
        pass
    return pids


def summed(measure, pid, tree):
    """measure(pid), or its sum over the process tree; a process that is gone counts 0."""
    total = 0
    for one in tree_pids(pid) if tree else [pid]:
        try:
            total += measure(one)
        except OSError:
            pass
    return total


def own_rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        return sum(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))


def own_socket_fds(pid):
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass  # closed since the listing
    return count


def rss_kib(pid, tree=False):
    return summed(own_rss_kib, pid, tree)


def socket_fds(pid, tree=False):
    return summed(own_socket_fds, pid, tree)


def accept_queue(port):
    """Connections waiting in the accept queue of the listener on port (listeners come first)."""
    with open("/proc/net/tcp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] != "0A":
                break
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


def tcp_pages():
    with open("/proc/net/sockstat") as sockstat:
        for line in sockstat:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1])
    return 0


def tcp_pressure_pages():
    """The kernel's pressure mark; a network namespace does not show it, so the caller may pass it."""
    if os.environ.get("TCP_PRESSURE_PAGES"):
        return int(os.environ["TCP_PRESSURE_PAGES"])
    with open("/proc/sys/net/ipv4/tcp_mem") as tcp_mem:
        return int(tcp_mem.read().split()[1])


def sampler(pid, tree, t0, path, stop, abort, reason):
    """Samples resident memory; sets abort when the machine is at risk, kills the server past the kill mark."""
    try:
        sample(pid, tree, t0, path, stop, abort, reason)
    except BaseException:
        # Without samples nothing guards the machine: the attack ends too.
        reason.value = b"sampler"
        abort.set()
        raise


def sample(pid, tree, t0, path, stop, abort, reason):
    limit_pages = TCP_PRESSURE_SHARE * tcp_pressure_pages()
    with open(path, "w") as out:
        while not stop.is_set():
            now = time.monotonic()
            rss = rss_kib(pid, tree)
            pages = tcp_pages()
            out.write(f"{now - t0:.3f}\t{rss}\t{pages}\n")
            if not abort.is_set() and (rss > ABORT_RSS_KIB or pages > limit_pages):
                reason.value = b"rss" if rss > ABORT_RSS_KIB else b"tcp"
                abort.set()
            if rss > KILL_RSS_KIB:
                reason.value = b"killed"
                abort.set()
                os.kill(pid, signal.SIGKILL)
            time.sleep(max(0.0, SAMPLE_INTERVAL_S - (time.monotonic() - now)))


# ---------------------------------------------------------------- HTTP/2 by hand

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE = 0, 1, 3, 4, 6, 7, 8
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY = 1, 1, 4, 8, 0x20
# Bytes of a frame's head: length, type, flags, stream.
FRAME_HEAD = 9


def frame(kind, flags, stream, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def take_frames(buffer):
    """The whole frames at the front of buffer, each removed as it is yielded: (kind, flags, stream, payload)."""
    while len(buffer) >= FRAME_HEAD:
        length = int.from_bytes(buffer[:3], "big")
        if len(buffer) < FRAME_HEAD + length:
            return
        kind, flags = buffer[3], buffer[4]
        stream = int.from_bytes(buffer[5:FRAME_HEAD], "big") & 0x7FFFFFFF
        payload = bytes(buffer[FRAME_HEAD:FRAME_HEAD + length])
        del buffer[:FRAME_HEAD + length]
        yield kind, flags, stream, payload


def hpack_literal(name, value):
    """A header field as a literal without indexing, new name, no Huffman coding."""
    def string(data):
        if len(data) < 127:
            return bytes([len(data)]) + data
        rest, out = len(data) - 127, bytearray([127])
        while rest >= 128:
            out.append(rest % 128 | 128)
            rest //= 128
        return bytes(out + bytes([rest])) + data
    return b"\x00" + string(name) + string(value)


def request_headers(method, path, extra=()):
    fields = [(b":method", method), (b":scheme", b"http"), (b":authority", AUTHORITY), (b":path", path), *extra]
    return b"".join(hpack_literal(name, value) for name, value in fields)


# ---------------------------------------------------------------- the well-behaved client

class H2Client:
    """One h2c connection that reads every reply at once; frames by hand, as h2's per-frame cost would
    dominate a 6.5 MB reply's latency."""

    WINDOW = 1 << 30

    def __init__(self, port):
        self.sock = socket.create_connection((HOST, port), timeout=REQUEST_TIMEOUT_S)
        # Small writes back to back (a window update, the next request) must not wait for an ACK.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.decoder = hpack.Decoder()
        self.buffer = bytearray()
        self.next_stream = 1
        self.sock.sendall(H2_PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", 4, self.WINDOW - 1))
                          + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", self.WINDOW - 65535)))

    def frames(self, deadline):
        """Frames as they arrive: (kind, flags, stream, payload)."""
        while True:
            yield from take_frames(self.buffer)
            self.sock.settimeout(max(0.001, deadline - time.monotonic()))
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk

    def request(self, method, path, body=b""):
        stream = self.next_stream
        self.next_stream += 2
        extra = [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())] if body else []
        data = frame(HEADERS, END_HEADERS | (0 if body else END_STREAM), stream, request_headers(method, path, extra))
        if body:
            data += frame(DATA, END_STREAM, stream, body)
        self.sock.sendall(data)
        status, pieces, received = None, [], 0
        for kind, flags, on, payload in self.frames(time.monotonic() + REQUEST_TIMEOUT_S):
            if kind == SETTINGS and not flags & ACK:
                self.sock.sendall(frame(SETTINGS, ACK, 0, b""))
            elif kind == PING and not flags & ACK:
                self.sock.sendall(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                raise ConnectionError("goaway")
            elif on != stream:
                continue
            elif kind == RST_STREAM:
                raise ConnectionError("stream reset")
            elif kind == HEADERS:
                if flags & PADDED or flags & PRIORITY or not flags & END_HEADERS:
                    raise ConnectionError("unexpected HEADERS form")
                status = int(dict(self.decoder.decode(payload, raw=True))[b":status"])
            elif kind == DATA:
                if flags & PADDED:
                    payload = payload[1:len(payload) - payload[0]]
                pieces.append(payload)
                received += len(payload)
            if on == stream and kind in (HEADERS, DATA) and flags & END_STREAM:
                # Replies are far below the windows granted; the connection's is topped up after each.
                if received:
                    self.sock.sendall(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", received)))
                return status, b"".join(pieces)

    def close(self):
        self.sock.close()


class H1Client:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection(HOST, port, timeout=REQUEST_TIMEOUT_S)
        self.conn.connect()
        # http.client writes a head and its body apart: the body must not wait for an ACK.
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def request(self, method, path, body=b""):
        headers = {"content-type": "application/json"} if body else {}
        self.conn.request(method.decode(), path.decode(), body=body or None, headers=headers)
        reply = self.conn.getresponse()
        return reply.status, reply.read()

    def close(self):
        self.conn.close()


def reply_ok(route, status, body):
    if status != 200:
        return False
    if route == "ping":
        return len(body) == 64
    if route == "logs":
        return len(body) >= RING_BYTES
    return body == b""


def client(port, core, t0, path, running, stop):
    """Rounds of ping, logs, start, stop, each on a fresh connection, HTTP/1.1 and h2c in turn."""
    start_body = json.dumps({"path": core, "arg": "acc!wait"}).encode()
    calls = [("ping", b"GET", b"/ping", b""), ("logs", b"GET", b"/logs", b""),
             ("start", b"POST", b"/start", start_body), ("stop", b"POST", b"/stop", b"")]
    protocols = [("h1", H1Client), ("h2", H2Client)]
    round_index = 0
    with open(path, "w", buffering=1) as out:
        while not stop.is_set():
            if not running.wait(0.05):
                continue
            proto, kind = protocols[round_index % 2]
            round_index += 1
            connection = None
            for route, method, target, body in calls:
                began = time.monotonic()
                error = ""
                try:
                    if connection is None:
                        connection = kind(port)
                    status, data = connection.request(method, target, body)
                    if not reply_ok(route, status, data):
                        error = f"status {status}, {len(data)} bytes"
                except (OSError, ConnectionError, http.client.HTTPException, hpack.HPACKError, ValueError, KeyError) as failure:
                    error = type(failure).__name__
                ended = time.monotonic()
                out.write(f"{began - t0:.3f}\t{proto}\t{route}\t{(ended - began) * 1000:.3f}\t{error}\n")
                if error and connection is not None:
                    connection.close()
                    connection = None
            if connection is not None:
                connection.close()
            time.sleep(CLIENT_PAUSE_S)


# ---------------------------------------------------------------- attack tools

class Attack:
    """Sockets of one attack, written without blocking and never read (unless told)."""

    def __init__(self, port, abort):
        self.port = port
        self.abort = abort
        self.selector = selectors.EpollSelector()
        self.socks = []
        self.pending = {}
        self.notes = []

    def stopped(self):
        return self.abort.is_set()

    def connect(self, count, rcvbuf=None):
        """Opens count connections in batches; returns how many connected."""
        deadline = time.monotonic() + CONNECT_LIMIT_S
        connected = 0
        while connected < count and not self.stopped() and time.monotonic() < deadline:
            # A server that has stopped accepting (no descriptors left) is connected to all the same.
            queue_deadline = time.monotonic() + CONNECT_BATCH_LIMIT_S
            while accept_queue(self.port) > ACCEPT_QUEUE_LIMIT and time.monotonic() < queue_deadline:
                time.sleep(0.005)
            batch = []
            for _ in range(min(CONNECT_BATCH, count - connected)):
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                if rcvbuf:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
                sock.setblocking(False)
                if sock.connect_ex((HOST, self.port)) not in (0, errno.EINPROGRESS):
                    sock.close()
                    continue
                batch.append(sock)
            waiting = selectors.EpollSelector()
            for sock in batch:
                waiting.register(sock, selectors.EVENT_WRITE)
            left, before = len(batch), connected
            # A server that no longer accepts leaves connects hanging in SYN retries: give up on them.
            batch_deadline = min(deadline, time.monotonic() + CONNECT_BATCH_LIMIT_S)
            while left and time.monotonic() < batch_deadline:
                for key, _ in waiting.select(0.2):
                    waiting.unregister(key.fileobj)
                    left -= 1
                    if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        self.socks.append(key.fileobj)
                        connected += 1
                    else:
                        key.fileobj.close()
            for key in list(waiting.get_map().values()):
                key.fileobj.close()
            waiting.close()
            if connected == before:
                break
        return connected

    def queue(self, sock, data):
        if sock not in self.pending:
            self.pending[sock] = bytearray()
            self.selector.register(sock, selectors.EVENT_WRITE)
        self.pending[sock] += data

    def flush(self, limit_s):
        """Writes what is queued as the peer takes it, for at most limit_s; returns the bytes left."""
        deadline = time.monotonic() + limit_s
        while self.pending and not self.stopped() and time.monotonic() < deadline:
            for key, _ in self.selector.select(0.1):
                sock = key.fileobj
                data = self.pending[sock]
                try:
                    sent = sock.send(data[:1 << 20])
                except BlockingIOError:
                    continue
                except OSError:
                    sent = len(data)
                del data[:sent]
                if not data:
                    del self.pending[sock]
                    self.selector.unregister(sock)
        return sum(len(data) for data in self.pending.values())

    def hold(self, seconds):
        deadline = time.monotonic() + seconds
        while not self.stopped() and time.monotonic() < deadline:
            time.sleep(0.05)

    def alive(self):
        """Connections the server has not closed (a closed one reads as EOF or an error)."""
        count = 0
        for sock in self.socks:
            try:
                count += sock.recv(1, socket.MSG_PEEK) != b""
            except BlockingIOError:
                count += 1
            except OSError:
                pass
        return count

    def close(self):
        self.selector.close()
        for sock in self.socks:
            sock.close()
        self.socks = []
        self.pending = {}


class H2Peer:
    """The frames a hand-built HTTP/2 attacker reads: settings, window updates; everything else dropped."""

    def __init__(self):
        self.buffer = bytearray()
        self.send_window = 65535
        self.stream_initial = 65535
        self.stream_windows = {}
        self.reply = bytearray()

    def receive(self, data):
        self.buffer += data
        for kind, flags, stream, payload in take_frames(self.buffer):
            if kind == SETTINGS and not flags & ACK:
                for i in range(0, len(payload), 6):
                    ident, value = struct.unpack(">HI", payload[i:i + 6])
                    if ident == 4:
                        for key in self.stream_windows:
                            self.stream_windows[key] += value - self.stream_initial
                        self.stream_initial = value
                self.reply += frame(SETTINGS, ACK, 0, b"")
            elif kind == WINDOW_UPDATE:
                increment = struct.unpack(">I", payload)[0] & 0x7FFFFFFF
                if stream == 0:
                    self.send_window += increment
                elif stream in self.stream_windows:
                    self.stream_windows[stream] += increment
            elif kind == PING and not flags & ACK:
                self.reply += frame(PING, ACK, 0, payload)

    def open_stream(self, stream):
        self.stream_windows[stream] = self.stream_initial


# ---------------------------------------------------------------- scenarios

def attack_h1_logs(args, attack, note):
    """Many HTTP/1.1 connections, each with pipelined GET /logs that it never reads."""
    opened = attack.connect(args.connections, rcvbuf=UNREAD_RCVBUF)
    for sock in attack.socks:
        attack.queue(sock, LOGS_REQUEST * args.pipeline)
    attack.flush(5)
    note("connections", opened)
    note("requests", opened * args.pipeline)
    attack.hold(args.hold)
    note("open_at_end", attack.alive())


def attack_h2_logs(args, attack, note):
    """HTTP/2 connections with the client's window at 0, each with 100 GET /logs streams."""
    settings = frame(SETTINGS, 0, 0, struct.pack(">HI", 4, 0))
    head = request_headers(b"GET", b"/logs")
    streams = 0
    for _ in range(args.connections):
        if attack.stopped() or attack.connect(1, rcvbuf=UNREAD_RCVBUF) == 0:
            break
        sock = attack.socks[-1]
        # Never read: the server's SETTINGS stays unacknowledged, which the protocol puts no clock on.
        data = H2_PREFACE + settings
        for i in range(H2_STREAMS):
            data += frame(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, head)
        attack.queue(sock, data)
        attack.flush(2)
        streams += H2_STREAMS
        attack.hold(args.ramp)
    note("connections", len(attack.socks))
    note("streams", streams)
    attack.hold(args.hold)
    note("open_at_end", attack.alive())


def stalled_head(size=STALLED_HEAD_BYTES):
    head = bytearray(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    field = 0
    while len(head) < size:
        value = b"a" * min(HEAD_FIELD_VALUE_BYTES, size - len(head))
        head += b"x-fill-%02d: " % field + value + b"\r\n"
        field += 1
    return bytes(head[:size])


def send_stalled_heads(args, attack, note, head):
    """Each connection sends `head`, an unfinished request head, then nothing."""
    opened = attack.connect(args.connections)
    for sock in attack.socks:
        attack.queue(sock, head)
    left = attack.flush(args.ramp)
    note("connections", opened)
    note("head_bytes_sent", opened * len(head) - left)
    attack.hold(args.hold)
    note("open_at_end", attack.alive())


def attack_heads(args, attack, note):
    """Many connections, each sending 400,000 bytes of an unfinished request head, then nothing."""
    send_stalled_heads(args, attack, note, stalled_head())


def attack_shares(args, attack, note):
    """Connections at the share's edge: each an unfinished head just within the guaranteed share."""
    send_stalled_heads(args, attack, note, stalled_head(SHARE_EDGE_HEAD_BYTES))


def attack_h2_bodies(args, attack, note):
    """HTTP/2 connections with 100 start streams each, sending all of a 1 MiB body but its last bytes."""
    opened = attack.connect(args.connections)
    head = request_headers(b"POST", b"/start", [(b"content-type", b"application/json"),
                                                (b"content-length", str(BODY_LIMIT).encode())])
    peers = {}
    for sock in attack.socks:
        peer = H2Peer()
        data = H2_PREFACE + frame(SETTINGS, 0, 0, b"")
        for i in range(H2_STREAMS):
            peer.open_stream(2 * i + 1)
            data += frame(HEADERS, END_HEADERS, 2 * i + 1, head)
        attack.queue(sock, data)
        peers[sock] = [peer, {2 * i + 1: BODY_LIMIT - BODY_HELD_BACK for i in range(H2_STREAMS)}]
    attack.flush(5)
    selector = selectors.EpollSelector()
    for sock in peers:
        selector.register(sock, selectors.EVENT_READ)
    deadline = time.monotonic() + args.ramp
    sent = 0
    while not attack.stopped() and time.monotonic() < deadline and any(left for _, left in peers.values()):
        progressed = False
        for sock, (peer, left) in peers.items():
            chunk = bytearray(peer.reply)
            peer.reply.clear()
            for stream, remaining in left.items():
                size = min(H2_FRAME, remaining, peer.send_window, peer.stream_windows[stream])
                while size > 0 and len(chunk) < 1 << 20:
                    chunk += frame(DATA, 0, stream, b"x" * size)
                    peer.send_window -= size
                    peer.stream_windows[stream] -= size
                    left[stream] -= size
                    remaining -= size
                    size = min(H2_FRAME, remaining, peer.send_window, peer.stream_windows[stream])
            if chunk:
                attack.queue(sock, bytes(chunk))
                sent += len(chunk)
                progressed = True
        attack.flush(1)
        for key, _ in selector.select(0 if progressed else 0.1):
            try:
                data = key.fileobj.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                selector.unregister(key.fileobj)
                peers[key.fileobj][1].clear()
            else:
                peers[key.fileobj][0].receive(data)
    selector.close()
    note("connections", opened)
    note("body_bytes_sent", sent)
    attack.hold(args.hold)
    note("open_at_end", attack.alive())


def attack_fds(args, attack, note):
    """Idle connections beyond the server's descriptor limit."""
    note("connections", attack.connect(args.connections))
    attack.hold(args.hold)


class Quiet:
    """Figures taken with the well-behaved client paused."""

    def __init__(self, args, running):
        self.args = args
        self.running = running

    def median(self):
        samples = []
        deadline = time.monotonic() + MEASURE_S
        while time.monotonic() < deadline:
            samples.append(rss_kib(self.args.pid, self.args.tree))
            time.sleep(SAMPLE_INTERVAL_S)
        samples.sort()
        return samples[len(samples) // 2]

    def pause(self):
        self.running.clear()
        time.sleep(QUIET_S)

    def rss(self):
        was_running = self.running.is_set()
        self.pause()
        figure = self.median()
        if was_running:
            self.running.set()
        return figure


def wait_accepted(args, expected, base_fds, peak=None):
    """Waits until the server holds expected more sockets, or its count stops changing for a while.
    The count then; peak, if given, keeps the highest count seen."""
    last, since = -1, time.monotonic()
    while time.monotonic() - since < ACCEPT_STALL_S:
        count = socket_fds(args.pid, args.tree) - base_fds
        if peak is not None:
            peak.see(count)
        if count >= expected:
            return count
        if count != last:
            last, since = count, time.monotonic()
        time.sleep(0.05)
    return last


class Peak:
    """The highest of the figures seen."""

    def __init__(self):
        self.value = 0

    def see(self, figure):
        self.value = max(self.value, figure)


def attack_idle(args, attack, note, quiet, base_fds):
    """Silent connections, then half a request line on each: the server's memory per connection."""
    # The client's replies would blur a figure per connection: it waits until they are taken.
    was_running = quiet.running.is_set()
    quiet.pause()
    before = quiet.median()
    opened = attack.connect(args.connections)
    accepted = min(opened, wait_accepted(args, opened, base_fds))
    time.sleep(QUIET_S)
    silent = quiet.median()
    for sock in attack.socks:
        attack.queue(sock, HALF_REQUEST_LINE)
    attack.flush(10)
    time.sleep(QUIET_S)
    half = quiet.median()
    if was_running:
        quiet.running.set()
    note("connections", opened)
    note("accepted", accepted)
    note("rss_idle_before_kib", before)
    note("rss_silent_kib", silent)
    note("rss_half_line_kib", half)
    note("bytes_per_silent", round((silent - before) * 1024 / max(1, accepted)))
    note("bytes_per_half_line", round((half - before) * 1024 / max(1, accepted)))
    attack.hold(args.hold)


def settle_h2_idle(attack, each_round):
    """Acks each server's SETTINGS, so that every connection has done the exchange; then they stay silent.
    Calls each_round once per pass over the connections."""
    peers = {sock: H2Peer() for sock in attack.socks}
    acked = set()
    deadline = time.monotonic() + H2_IDLE_SETTLE_S
    while len(acked) < len(peers) and time.monotonic() < deadline and not attack.stopped():
        each_round()
        for sock, peer in peers.items():
            if sock in acked:
                continue
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                acked.add(sock)
                continue
            if not data:
                acked.add(sock)
                continue
            seen = len(peer.buffer) + len(data)
            peer.receive(data)
            if seen >= FRAME_HEAD:  # the server's SETTINGS comes first
                attack.queue(sock, frame(SETTINGS, ACK, 0, b""))
                acked.add(sock)
        attack.flush(1)
        time.sleep(0.05)
    return len(acked)


def attack_h2_idle(args, attack, note, quiet, base_fds):
    """HTTP/2 connections that send the preface and SETTINGS, ack the server's, then stay silent."""
    was_running = quiet.running.is_set()
    quiet.pause()
    before = quiet.median()
    opened = attack.connect(args.connections)
    for sock in attack.socks:
        attack.queue(sock, H2_PREFACE + frame(SETTINGS, 0, 0, b""))
    attack.flush(10)
    # The pressure rule may close idle connections meanwhile: the memory they took counts for as
    # many connections as the server held at most, not for those that were left.
    peak = Peak()
    settled = settle_h2_idle(attack, lambda: peak.see(socket_fds(args.pid, args.tree) - base_fds))
    accepted = min(opened, wait_accepted(args, opened, base_fds, peak))
    held_at_peak = min(opened, peak.value)
    # An idle connection gives back its buffers after a second.
    time.sleep(QUIET_S + H2_IDLE_GIVE_BACK_S)
    idle = quiet.median()
    held_when_measured = socket_fds(args.pid, args.tree) - base_fds
    if was_running:
        quiet.running.set()
    note("connections", opened)
    note("accepted", accepted)
    note("held_at_peak", held_at_peak)
    # Fewer than at the peak: the rule closed some, and the figure per connection is too low by as much.
    note("held_when_measured", held_when_measured)
    note("settings_exchanged", settled)
    note("rss_idle_before_kib", before)
    note("rss_h2_idle_kib", idle)
    note("bytes_per_h2_idle", round((idle - before) * 1024 / max(1, held_at_peak)))
    attack.hold(args.hold)
    note("open_at_end", attack.alive())


SCENARIOS = {"h1-logs": attack_h1_logs, "h2-logs": attack_h2_logs, "heads": attack_heads,
             "h2-bodies": attack_h2_bodies, "fds": attack_fds, "idle": attack_idle, "h2-idle": attack_h2_idle,
             "shares": attack_shares}
# The scenarios that measure with the well-behaved client paused.
MEASURED = {"idle", "h2-idle"}


# ---------------------------------------------------------------- one run

def fill_ring(port, core):
    """The test core writes the ring's worth without a line feed; waits until logs holds it all."""
    connection = H1Client(port)
    body = json.dumps({"path": core, "arg": f"acc!rep={RING_BYTES},61"}).encode()
    status, data = connection.request(b"POST", b"/start", body)
    if status != 200 or data:
        raise SystemExit(f"start of the ring filler failed: {status} {data[:200]!r}")
    deadline = time.monotonic() + RING_FILL_LIMIT_S
    while time.monotonic() < deadline:
        status, data = connection.request(b"GET", b"/logs")
        if len(data) >= RING_BYTES:
            connection.close()
            return len(data)
        time.sleep(0.05)
    raise SystemExit(f"the ring holds {len(data)} bytes after {RING_FILL_LIMIT_S} s")


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scenario", choices=SCENARIOS)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--port", type=int, default=47890)
    parser.add_argument("--core", help="the test core; without it, no ring and no well-behaved client")
    parser.add_argument("--tree", action="store_true", help="count the server's child processes too")
    parser.add_argument("--out", required=True)
    parser.add_argument("--connections", type=int, default=100)
    parser.add_argument("--pipeline", type=int, default=4)
    parser.add_argument("--ramp", type=float, default=10, help="longest the attack's sending takes, s")
    parser.add_argument("--hold", type=float, default=5, help="how long the attack holds its sockets, s")
    args = parser.parse_args()
    raise_descriptor_limit()
    os.makedirs(args.out, exist_ok=True)
    result = open(os.path.join(args.out, "result.txt"), "w", buffering=1)

    def note(key, value):
        result.write(f"{key}\t{value}\n")

    if args.core:
        note("ring_bytes", fill_ring(args.port, args.core))
    base_fds = socket_fds(args.pid, args.tree)
    context = multiprocessing.get_context("fork")
    stop, abort, running = context.Event(), context.Event(), context.Event()
    reason = context.Array("c", 16)
    t0 = time.monotonic()
    processes = [context.Process(target=sampler, args=(args.pid, args.tree, t0, os.path.join(args.out, "samples.tsv"),
                                                       stop, abort, reason))]
    if args.core:
        processes.append(context.Process(target=client, args=(args.port, args.core, t0,
                                                              os.path.join(args.out, "requests.tsv"), running, stop)))
    for process in processes:
        process.start()
    running.set()
    time.sleep(WARMUP_S)
    quiet = Quiet(args, running)
    note("rss_before_kib", quiet.rss())
    attack = Attack(args.port, abort)
    note("attack_start", f"{time.monotonic() - t0:.3f}")
    try:
        if args.scenario in MEASURED:
            SCENARIOS[args.scenario](args, attack, note, quiet, base_fds)
        else:
            SCENARIOS[args.scenario](args, attack, note)
    finally:
        attack.close()
    ended = time.monotonic()
    note("attack_end", f"{ended - t0:.3f}")
    note("stopped_by", reason.value.decode() or "-")
    time.sleep(max(0.0, ended + AFTER_S - QUIET_S - MEASURE_S - time.monotonic()))
    note("rss_after_kib", quiet.rss() if os.path.exists(f"/proc/{args.pid}") else -1)
    stop.set()
    for process in processes:
        process.join(REQUEST_TIMEOUT_S + 2)
        if process.is_alive():
            process.kill()
    note("service_alive", int(os.path.exists(f"/proc/{args.pid}/status")))


if __name__ == "__main__":
    main()
