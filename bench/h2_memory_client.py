"""HTTP/2 loads for h2_memory.sh, run by /usr/bin/python3 (Debian's python3-h2).

aborts: connections that open `POST /start` streams, never end their bodies and drop the TCP connection.
bodies: one connection whose streams send whole start bodies at once; samples the service's memory.
"""

import argparse
import collections
import asyncio
import select
import socket
import struct
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events

HOST = "127.0.0.1"
PORT = 47890
AUTHORITY = b"127.0.0.1:47890"
# Longest one aborted connection may take from connect to close, in seconds.
ABORT_CONNECTION_LIMIT_S = 10
# Longest the body load may take, in seconds.
BODY_LOAD_LIMIT_S = 120
# Time between two samples of the service's memory, in seconds.
SAMPLE_INTERVAL_S = 0.005
# The start of a body whose end never comes.
PARTIAL_BODY = b'{"path":"/nonexistent/morvane-bench-h2","arg":"'
PING_PAYLOAD = b"h2memory"


def start_headers():
    return [
        (b":method", b"POST"),
        (b":scheme", b"http"),
        (b":authority", AUTHORITY),
        (b":path", b"/start"),
        (b"content-type", b"application/json"),
    ]


def new_connection():
    config = h2.config.H2Configuration(client_side=True, header_encoding=None)
    conn = h2.connection.H2Connection(config=config)
    conn.initiate_connection()
    return conn


async def abort_one(index, streams, reset):
    reader, writer = await asyncio.open_connection(HOST, PORT)
    try:
        conn = new_connection()
        for i in range(streams):
            stream_id = conn.get_next_available_stream_id()
            conn.send_headers(stream_id, start_headers(), end_stream=False)
            if (index + i) % 2:
                conn.send_data(stream_id, PARTIAL_BODY, end_stream=False)
        # The server handles frames in order: its PING ACK says every stream above was opened.
        conn.ping(PING_PAYLOAD)
        writer.write(conn.data_to_send())
        acked = False
        while not acked:
            data = await reader.read(65536)
            if not data:
                raise ConnectionError("the service closed the connection before its PING ACK")
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.PingAckReceived):
                    acked = True
            writer.write(conn.data_to_send())
    finally:
        if reset:
            # Linger 0: the close sends RST instead of FIN.
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()


async def aborts(args):
    gate = asyncio.Semaphore(args.parallel)
    failures = []

    async def one(index):
        async with gate:
            try:
                # Half of the connections end with FIN, half with RST.
                await asyncio.wait_for(abort_one(index, args.streams, index % 2 == 1), ABORT_CONNECTION_LIMIT_S)
            except (OSError, ConnectionError, asyncio.TimeoutError) as error:
                failures.append(f"connection {index}: {error!r}")

    started = time.monotonic()
    await asyncio.gather(*(one(i) for i in range(args.connections)))
    print(f"aborted {args.connections * args.streams} streams over {args.connections} connections "
          f"in {time.monotonic() - started:.2f} s, {len(failures)} connections failed")
    for failure in failures[:5]:
        print(f"  {failure}", file=sys.stderr)
    return 1 if failures else 0


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


class Sampler(threading.Thread):
    """Largest VmRSS of a pid while the load runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            self.stopped.wait(SAMPLE_INTERVAL_S)


def start_body(size):
    head = b'{"path":"/nonexistent/morvane-bench-h2","arg":"'
    tail = b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def bodies_load(args):
    body = start_body(args.size)
    sock = socket.create_connection((HOST, PORT))
    sock.settimeout(BODY_LOAD_LIMIT_S)
    deadline = time.monotonic() + BODY_LOAD_LIMIT_S
    conn = new_connection()
    sock.sendall(conn.data_to_send())
    sent = {}
    for _ in range(args.streams):
        stream_id = conn.get_next_available_stream_id()
        conn.send_headers(stream_id, start_headers(), end_stream=False)
        sent[stream_id] = 0
    sock.sendall(conn.data_to_send())
    order = collections.deque(sent)
    statuses = {}
    replies = {}
    ended = set()
    in_flight = 0  # most bodies begun and not yet ended at one time
    while len(ended) < args.streams:
        if time.monotonic() > deadline:
            raise TimeoutError(f"{len(ended)} of {args.streams} streams ended in {BODY_LOAD_LIMIT_S} s")
        # One frame per stream in turn, going on where the connection window stopped the last pass,
        # so that every body is in flight at once.
        progressed = False
        for _ in range(len(order)):
            if conn.outbound_flow_control_window <= 0:
                break
            stream_id = order[0]
            order.rotate(-1)
            if stream_id in ended:  # refused by the service's memory budget: nothing more to send
                continue
            offset = sent[stream_id]
            room = min(conn.local_flow_control_window(stream_id), conn.max_outbound_frame_size, len(body) - offset)
            if room <= 0:
                continue
            end = offset + room
            conn.send_data(stream_id, body[offset:end], end_stream=end == len(body))
            sent[stream_id] = end
            progressed = True
        in_flight = max(in_flight, sum(0 < offset < len(body) and stream_id not in ended
                                       for stream_id, offset in sent.items()))
        sock.sendall(conn.data_to_send())
        # While frames are still to go, only take what has arrived; otherwise wait for window updates or replies.
        waiting = not (progressed and any(offset < len(body) for offset in sent.values()))
        readable, _, _ = select.select([sock], [], [], max(0.0, deadline - time.monotonic()) if waiting else 0)
        data = sock.recv(65536) if readable else None
        if data == b"":
            raise ConnectionError("the service closed the connection")
        if data:
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    statuses[event.stream_id] = dict(event.headers).get(b":status", b"?").decode()
                elif isinstance(event, h2.events.DataReceived):
                    replies[event.stream_id] = replies.get(event.stream_id, b"") + event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamReset):
                    ended.add(event.stream_id)
                    statuses[event.stream_id] = f"reset({getattr(event.error_code, 'name', event.error_code)})"
                elif isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
            sock.sendall(conn.data_to_send())
    conn.close_connection()
    sock.sendall(conn.data_to_send())
    sock.close()
    return statuses, replies, in_flight


def bodies(args):
    sampler = Sampler(args.pid)
    sampler.start()
    started = time.monotonic()
    try:
        statuses, bodies_received, in_flight = bodies_load(args)
    finally:
        sampler.stopped.set()
        sampler.join()
    counts = {}
    for status in statuses.values():
        counts[status] = counts.get(status, 0) + 1
    replies = " ".join(f"{status}x{count}" for status, count in sorted(counts.items()))
    print(f"sent {args.streams} bodies of {args.size} bytes on one connection in "
          f"{time.monotonic() - started:.2f} s, at most {in_flight} bodies in flight at once; replies {replies or 'none'}")
    if bodies_received:
        first = bodies_received[min(bodies_received)].decode(errors="replace")
        print(f"sent: first reply body {first[:100]!r}")
    print(f"peak_rss_kib {sampler.peak}")
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="load", required=True)
    abort_parser = sub.add_parser("aborts")
    abort_parser.add_argument("--connections", type=int, required=True)
    abort_parser.add_argument("--streams", type=int, required=True)
    abort_parser.add_argument("--parallel", type=int, required=True)
    body_parser = sub.add_parser("bodies")
    body_parser.add_argument("--streams", type=int, required=True)
    body_parser.add_argument("--size", type=int, required=True)
    body_parser.add_argument("--pid", type=int, required=True)
    args = parser.parse_args()
    if args.load == "aborts":
        return asyncio.run(aborts(args))
    return bodies(args)


if __name__ == "__main__":
    sys.exit(main())
