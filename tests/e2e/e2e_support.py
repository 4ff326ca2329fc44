"""Small clients and probes for the end-to-end tests: raw HTTP/1, HTTP/2, logs and /proc."""

import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import time
from contextlib import contextmanager
from dataclasses import dataclass, field

import h2.config
import h2.connection
import h2.events

HELPER = os.environ.get("MORVANE_HELPER", "")
TEST_CORE = os.environ.get("MORVANE_TEST_CORE", "")
HOST = "127.0.0.1"
PORT = 47890
IO_TIMEOUT = 10.0
TEXT_UTF8 = b"text/plain; charset=utf-8"
METHOD_NOT_ALLOWED = b"HTTP method not allowed"

# Every reply the suite received, for the final check against the API document.
RECEIVED_REPLIES = []


@dataclass(frozen=True)
class ReceivedReply:
    status: int
    content_type: str | None
    method: str | None = None  # None when the request is not known here
    target: str | None = None


def record_reply(status, content_types, method=None, target=None):
    """Notes a reply; `content_types` are the values of its content-type headers."""
    content_type = content_types[-1].decode("latin-1") if content_types else None
    RECEIVED_REPLIES.append(ReceivedReply(status, content_type, method, target))


def wait_until(predicate, timeout, what="the condition", interval=0.02):
    """Polls `predicate` until it returns a true value, which is returned; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def mismatch_message(computed, expected):
    return (f"The SHA256 hash of the program requesting execution is: {computed}. "
            f"The helper program only allows execution of applications with the SHA256 hash: "
            f"{expected}.").encode()


def start_body(path, arg):
    return json.dumps({"path": path, "arg": arg}, ensure_ascii=False).encode()


# ---- HTTP/1 over a raw socket ----------------------------------------------------------------

@dataclass
class Response:
    version: bytes
    status: int
    headers: list  # (name, value) pairs of bytes, exactly as received
    body: bytes = b""
    head: bytes = b""

    def header(self, name):
        """The values of every header called `name` (compared without case)."""
        wanted = name.encode().lower()
        return [v for n, v in self.headers if n.lower() == wanted]

    def names(self):
        return [n for n, _ in self.headers]


def connect():
    sock = socket.create_connection((HOST, PORT), timeout=IO_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def build_request(method, target, headers=(), body=b"", version="HTTP/1.1", length=True):
    lines = [f"{method} {target} {version}".encode()]
    if version == "HTTP/1.1":
        lines.append(b"Host: 127.0.0.1:47890")
    lines += [h if isinstance(h, bytes) else h.encode() for h in headers]
    if length and body:
        lines.append(f"Content-Length: {len(body)}".encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


class Reader:
    """Reads whole HTTP/1 responses from one socket, keeping what arrives after each."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed")
        self.buffer += chunk

    def read_until(self, marker):
        while marker not in self.buffer:
            self.fill()
        index = self.buffer.index(marker) + len(marker)
        data, self.buffer = self.buffer[:index], self.buffer[index:]
        return data

    def read_exactly(self, count):
        while len(self.buffer) < count:
            self.fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data

    def response(self, head_only=False, request=(None, None)):
        """The next response; `request` is its (method, target) when the caller knows them."""
        head = self.read_until(b"\r\n\r\n")
        status_line, *header_lines = head[:-4].split(b"\r\n")
        version, status = status_line.split(b" ")[:2]
        headers = [tuple(part.strip() for part in line.split(b":", 1)) for line in header_lines]
        response = Response(version, int(status), headers, head=head)
        if not head_only:
            lengths = response.header("content-length")
            response.body = self.read_exactly(int(lengths[0])) if lengths else self.read_to_close()
        record_reply(response.status, response.header("content-type"), *request)
        return response

    def read_to_close(self):
        data = self.buffer
        self.buffer = b""
        while chunk := self.sock.recv(65536):
            data += chunk
        return data

    def closed(self):
        """True when the peer has closed and nothing more is pending."""
        try:
            return not self.buffer and self.sock.recv(1) == b""
        except ConnectionResetError:
            return True


def http1(method, target, headers=(), body=b"", version="HTTP/1.1"):
    """One request on a fresh connection; the response."""
    with connect() as sock:
        sock.sendall(build_request(method, target, headers, body, version))
        return Reader(sock).response(head_only=method == "HEAD", request=(method, target))


def post_start(path, arg, headers=()):
    return http1("POST", "/start", headers, start_body(path, arg))


def post_stop():
    response = http1("POST", "/stop")
    assert (response.status, response.body) == (200, b"")
    return response


def get_logs():
    response = http1("GET", "/logs")
    assert response.status == 200
    return response


def log_entries():
    """The log ring's texts, oldest first: entries end with LF and are joined by LF."""
    body = get_logs().body.decode()
    if body == "":
        return []
    assert body.endswith("\n"), body
    return body[:-1].split("\n\n")


def wait_for_entries(expected, timeout=5.0):
    """Waits until the log ring holds exactly `expected`, then checks it."""
    try:
        wait_until(lambda: log_entries() == expected, timeout, f"log entries {expected!r:.200}")
    except AssertionError:
        assert log_entries() == expected
    return expected


def wait_for_entry(predicate, timeout=5.0):
    """The first log entry that satisfies `predicate`, once there is one."""
    return wait_until(lambda: next((e for e in log_entries() if predicate(e)), None), timeout,
                      "a matching log entry")


def wait_for_pid(label, timeout=5.0):
    """The pid that a core reported with `pid=label`."""
    entry = wait_for_entry(lambda e: e.startswith(f"pid:{label}:"), timeout)
    return int(entry.rsplit(":", 1)[1])


# ---- HTTP/2 with prior knowledge -------------------------------------------------------------

@dataclass
class StreamResult:
    headers: dict = field(default_factory=dict)
    interim: list = field(default_factory=list)  # the headers of each 1xx response, in order
    body: bytes = b""
    ended: bool = False
    request: tuple = (None, None)

    @property
    def status(self):
        return int(self.headers[b":status"])


class H2Client:
    """A client connection that sends requests on new streams and collects the replies: the one
    HTTP/2 client of the suite. With `validate_headers` false it sends heads that h2 would refuse."""

    def __init__(self, validate_headers=True):
        self.sock = connect()
        self.conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=True, header_encoding=None,
                                      validate_outbound_headers=validate_headers))
        self.conn.initiate_connection()
        self.flush()
        self.results = {}
        self.finish_order = []

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def send(self, method, path, headers=(), body=b"", authority=f"{HOST}:{PORT}", body_follows=False):
        """Opens a stream with the request; returns its stream id. With `body_follows` the stream
        stays open for a body sent later with `send_body`."""
        stream_id = self.conn.get_next_available_stream_id()
        request_headers = [(":method", method), (":path", path), (":scheme", "http"),
                           (":authority", authority)] + list(headers)
        self.conn.send_headers(stream_id, request_headers, end_stream=not body and not body_follows)
        if body:
            self.conn.send_data(stream_id, body, end_stream=True)
        self.flush()
        self.results[stream_id] = StreamResult(request=(method, path))
        return stream_id

    def send_body(self, stream_id, body):
        """Sends the whole body of a stream opened with `body_follows`."""
        self.conn.send_data(stream_id, body, end_stream=True)
        self.flush()

    def wait(self, stream_ids, timeout=IO_TIMEOUT):
        """Reads until every stream in `stream_ids` has ended; their results."""
        self.read_until(lambda: all(self.results[s].ended for s in stream_ids), timeout)
        return [self.results[s] for s in stream_ids]

    def read_until(self, done, timeout=IO_TIMEOUT):
        """Reads and handles what arrives until `done()` holds."""
        deadline = time.monotonic() + timeout
        while not done():
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("HTTP/2 connection closed")
            for event in self.conn.receive_data(data):
                self.on_event(event)
            self.flush()

    def on_event(self, event):
        if isinstance(event, h2.events.ResponseReceived):
            self.results[event.stream_id].headers = dict(event.headers)
        elif isinstance(event, h2.events.InformationalResponseReceived):
            self.results[event.stream_id].interim.append(dict(event.headers))
        elif isinstance(event, h2.events.DataReceived):
            self.results[event.stream_id].body += event.data
            self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            result = self.results[event.stream_id]
            result.ended = True
            content_type = result.headers.get(b"content-type")
            record_reply(result.status, [content_type] if content_type is not None else [], *result.request)
            self.finish_order.append(event.stream_id)
        elif isinstance(event, h2.events.StreamReset):
            raise AssertionError(f"stream {event.stream_id} reset with code {event.error_code}")

    def request(self, method, path, headers=(), body=b""):
        return self.wait([self.send(method, path, headers, body)])[0]


# ---- Processes -------------------------------------------------------------------------------

def process_state(pid):
    """The one-letter state of a process from /proc, or None when it does not exist."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("State:"):
                    return line.split()[1]
    except FileNotFoundError:
        return None
    return None


def running(pid):
    """True while the process exists and is neither a zombie nor dead."""
    return process_state(pid) not in (None, "Z", "X")


def live_children(parent_pid):
    """Pids of the parent's children that still run."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[1]) == parent_pid and fields[0] not in ("Z", "X"):
            children.append(int(entry))
    return children


def resident_bytes(pid):
    """The process's resident memory (VmRSS) in bytes."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no VmRSS for {pid}")


def sanitized(pid):
    """Whether the process runs under AddressSanitizer, whose shadow memory and quarantine count too."""
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


# How often resident memory is sampled while it is watched, and how many unread replies are sent
# between two checks while they pile up.
RESIDENT_SAMPLE_INTERVAL = 0.05
UNREAD_REPLIES_PER_CHECK = 10


def assert_resident_under(pid, ceiling, seconds):
    """Samples the process's resident memory for `seconds`; each sample stays under `ceiling`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert resident_bytes(pid) < ceiling
        time.sleep(RESIDENT_SAMPLE_INTERVAL)


@contextmanager
def unread_logs_replies(count, pid, ceiling, timeout=IO_TIMEOUT):
    """Holds `count` connections that each asked for the logs and never read the reply, for the
    block's length; the service's resident memory stays under `ceiling` while they pile up."""
    connections = []
    try:
        for n in range(count):
            sock = socket.create_connection((HOST, PORT), timeout=timeout)
            sock.sendall(build_request("GET", "/logs"))
            connections.append(sock)
            # Checked as it grows: a service without the ceiling would otherwise take gigabytes.
            if n % UNREAD_REPLIES_PER_CHECK == UNREAD_REPLIES_PER_CHECK - 1:
                assert resident_bytes(pid) < ceiling, f"after {n + 1} connections"
        yield
    finally:
        for sock in connections:
            sock.close()


@contextmanager
def held_open_for_writing(core_command, path):
    """For the block's length, a test core run by `core_command` holds `path` open for writing."""
    writer = subprocess.Popen([*core_command, f"acc!lock={path.encode().hex()};wait"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert writer.stderr.readline() == b"lock:ok\n"
        yield
    finally:
        writer.kill()
        writer.wait()


# ---- The service process -------------------------------------------------------------------

# How long the service may take to listen, and to end after a signal.
READY_TIMEOUT = 10.0
EXIT_TIMEOUT = 10.0
# The sanitize build's notice when a core is spawned on a stack of its own; not the service's output.
ASAN_STACK_SWITCH_NOTICE = re.compile(
    rb"==\d+==WARNING: ASan is ignoring requested __asan_handle_no_return: [^\n]*\n"
    rb"False positive error reports may follow\n"
    rb"For details see [^\n]*\n")
# Cores inherit the service's environment, so this marks every process a service launched.
RUN_MARKER = "MORVANE_E2E_RUN"
# What a service manager tells the service through its environment.
SERVICE_MANAGER_VARIABLES = ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")


def marked_processes(marker):
    """Pids of processes whose environment holds `marker`."""
    wanted = marker.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if wanted in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return [pid for pid in found if running(pid)]


def port_accepts():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.5):
            return True
    except OSError:
        return False


class Service:
    """One running service process on the fixed port."""

    def __init__(self, stderr_path, env=None, pass_fds=(), preexec_fn=None, ready=None):
        """`env`: variables added to the service's environment; `pass_fds`: descriptors it inherits;
        `preexec_fn`: run in the child before the service starts (to set its limits); `ready`: returns
        once the service said it listens (by default the port is polled until it accepts)."""
        assert not port_accepts(), f"something else already listens on {HOST}:{PORT}"
        self.stderr_path = stderr_path
        self.marker = f"{RUN_MARKER}={os.getpid()}-{time.monotonic_ns()}"
        # A service manager that runs the suite is not the service's: only tests that ask speak to one.
        inherited = {k: v for k, v in os.environ.items() if k not in SERVICE_MANAGER_VARIABLES}
        env = dict(inherited, **dict([self.marker.split("=", 1)]), **(env or {}))
        with open(stderr_path, "wb") as stderr:
            self.process = subprocess.Popen([HELPER], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=stderr, env=env, pass_fds=pass_fds, preexec_fn=preexec_fn)
        self.pid = self.process.pid
        try:
            if ready is not None:
                ready()
            else:
                wait_until(lambda: self.process.poll() is not None or port_accepts(), READY_TIMEOUT,
                           "the service to listen")
        except BaseException:
            self.process.kill()
            self.process.wait()
            raise
        assert self.process.poll() is None, f"service ended at start: {self.stderr()!r}"

    def stderr(self):
        """What the service wrote, less the sanitize build's stack-switch notices."""
        with open(self.stderr_path, "rb") as stderr:
            return ASAN_STACK_SWITCH_NOTICE.sub(b"", stderr.read())

    def end(self, sig):
        """Sends `sig` and returns the exit status."""
        self.process.send_signal(sig)
        try:
            return self.process.wait(EXIT_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"service did not end within {EXIT_TIMEOUT}s of signal {sig}")

    def shut_down(self):
        """Stops the core through the service, asserts a clean exit on SIGTERM and that no core is left."""
        try:
            if self.process.poll() is not None:
                raise AssertionError(f"service died with status {self.process.returncode}: {self.stderr()!r}")
            try:
                post_stop()
            finally:
                status = self.end(signal.SIGTERM)
            assert status == 0, f"exit status {status} after SIGTERM; stderr {self.stderr()!r}"
        finally:
            leftovers = self.kill_leftover_cores()
        assert not leftovers, f"cores still running after stop: {leftovers}"

    def kill_leftover_cores(self):
        """Ends the cores this service launched that still run; their pids."""
        leftovers = [pid for pid in marked_processes(self.marker) if pid != self.pid]
        for pid in leftovers:
            os.kill(pid, signal.SIGKILL)
        return leftovers
