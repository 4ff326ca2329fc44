"""The shell examples of the README's API section, run as written against the service.

Each command runs in a shell of its own that first runs the block's variable assignments above it,
from a directory laid out as the repository after a default build, and with history expansion on,
as a person typing the example has it. A `curl` placed first on the PATH runs the real one and also
reports each reply's status and content type, so the command line itself stays as written.
"""

import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from e2e_support import TEST_CORE, TEXT_UTF8, record_reply, sha256_file

README = Path(__file__).resolve().parents[2] / "README.md"
# Where the examples expect the test core, relative to the repository root.
EXAMPLE_CORE = Path("build/default/src/morvane-test-core")
# How long an example may keep giving an earlier state of the log ring (the core writes on its own).
SETTLE_TIMEOUT = 5.0
LOGS_POLL_INTERVAL = 0.05
COMMAND_TIMEOUT = 20.0
# What the curl stand-in adds to stderr after each transfer.
REPLY_LINE = re.compile(r"^reply (\d{3}) (.*)$", re.M)
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=\S*$")


def api_section(text):
    """The README's `## API` section, up to the next second-level heading."""
    start = text.index("\n## API\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else None]


def shell_blocks(section):
    return re.findall(r"^```sh\n(.*?)^```$", section, re.S | re.M)


def commands(block):
    """The block's commands, one per (continued) line, without blank lines and comments."""
    joined = re.sub(r"\\\n", " ", block)
    return [line.strip() for line in joined.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def backquoted_escapes(row):
    """The backquoted spans of a table row that hold a `\\n`, with the escapes decoded."""
    return [span.replace("\\n", "\n") for span in re.findall(r"`([^`]*\\n[^`]*)`", row)]


def route_row(section, route):
    return next(line for line in section.splitlines() if line.startswith(f"| `{route}`"))


SECTION = api_section(README.read_text(encoding="utf-8"))
BLOCKS = shell_blocks(SECTION)
DIGEST = sha256_file(TEST_CORE).encode()
# The logs example of the route table: what `logs` gives after the example's start.
(LOGS_EXAMPLE,) = backquoted_escapes(route_row(SECTION, "GET /logs"))


def request_of(command):
    """(method, first path segment) of a curl command line."""
    words = shlex.split(command)
    assert words[0] == "curl", f"README example that is not a curl request: {command}"
    method = "GET"
    url = None
    for index, word in enumerate(words[1:], 1):
        if word in ("-X", "--request"):
            method = words[index + 1]
        elif word in ("--json", "-d", "--data", "--data-raw", "--data-binary") and method == "GET":
            method = "POST"
        elif word.startswith("http://"):
            url = word
    assert url, f"no URL in {command}"
    return method, urlsplit(url).path.split("/")[1], urlsplit(url).path


# What the README says each request gets: (status, content type, body check).
DESCRIBED = {
    ("GET", "ping"): (200, TEXT_UTF8, lambda body: body == DIGEST and re.fullmatch(rb"[0-9a-f]{64}", body)),
    ("POST", "start"): (200, TEXT_UTF8, lambda body: body == b""),
    ("GET", "logs"): (200, b"text/plain", lambda body: body == LOGS_EXAMPLE.encode()),
    ("POST", "stop"): (200, TEXT_UTF8, lambda body: body == b""),
}


@pytest.fixture
def repository_like(tmp_path):
    """A working directory with the test core where a default build leaves it, and a PATH whose
    `curl` reports each reply's status and content type on stderr."""
    root = tmp_path / "repository"
    core = root / EXAMPLE_CORE
    core.parent.mkdir(parents=True)
    shutil.copy2(TEST_CORE, core)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    real_curl = shutil.which("curl")
    assert real_curl, "curl is needed"
    stand_in = bin_dir / "curl"
    stand_in.write_text(f"#!/bin/sh\nexec {shlex.quote(real_curl)} --write-out '%{{stderr}}reply "
                        f"%{{http_code}} %{{content_type}}\\n' \"$@\"\n")
    stand_in.chmod(0o755)
    return root, bin_dir


def run_example(command, assignments, root, bin_dir):
    """Runs one command after the block's assignments; (stdout, [(status, content type)], stderr)."""
    script = "set -o history -o histexpand\n" + "".join(a + "\n" for a in assignments) + command + "\n"
    done = subprocess.run(["bash", "--norc", "--noprofile"], input=script.encode(), cwd=root,
                          env={"PATH": f"{bin_dir}:/usr/bin:/bin", "PWD": str(root), "HOME": str(root)},
                          capture_output=True, timeout=COMMAND_TIMEOUT)
    stderr = done.stderr.decode(errors="replace")
    replies = [(int(status), content_type.encode()) for status, content_type in REPLY_LINE.findall(stderr)]
    assert done.returncode == 0, f"{command!r} exited with {done.returncode}: {stderr}"
    return done.stdout, replies, stderr


def outcome(command, assignments, root, bin_dir):
    """The reply of one example: (status, content type, body)."""
    body, replies, stderr = run_example(command, assignments, root, bin_dir)
    assert len(replies) == 1, f"{command!r} did not make exactly one request (history expansion?): {stderr}"
    return replies[0][0], replies[0][1], body


def test_the_api_section_has_shell_examples():
    assert BLOCKS, "no ```sh block in the README's API section"
    assert LOGS_EXAMPLE.endswith("\n") and not LOGS_EXAMPLE.endswith("\n\n"), LOGS_EXAMPLE


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_gets_the_described_replies(fresh_service, repository_like, block):
    root, bin_dir = repository_like
    assignments = []
    for command in commands(block):
        if ASSIGNMENT.match(command):
            assignments.append(command)
            continue
        method, route, path = request_of(command)
        assert (method, route) in DESCRIBED, f"the README describes no reply for {method} /{route}: {command}"
        status, content_type, body_is_described = DESCRIBED[(method, route)]
        # A reply may show the log ring before the core has written; the command is repeated then.
        deadline = time.monotonic() + SETTLE_TIMEOUT
        while True:
            got = outcome(command, assignments, root, bin_dir)
            record_reply(got[0], [got[1]] if got[1] else [], method, path)
            if (got[0], got[1]) == (status, content_type) and body_is_described(got[2]):
                break
            if route != "logs" or time.monotonic() >= deadline:
                pytest.fail(f"{command!r} got {got[0]} {got[1]!r} {got[2]!r}; the README describes "
                            f"{status} {content_type!r} and its body for {method} /{route}")
            time.sleep(LOGS_POLL_INTERVAL)
