"""Requests for another host or from web pages are refused before routing; a real browser cannot
drive the service from a page."""

import html
import http.server
import json
import os
import shutil
import signal
import subprocess
import threading

import pytest

from e2e_support import (HOST, PORT, TEST_CORE, TEXT_UTF8, H2Client, Reader, connect, get_logs, http1,
                         post_start, running, start_body, wait_for_pid, wait_until)

MISDIRECTED = b"Misdirected request: this service answers only to 127.0.0.1 and localhost"
WEB_PAGE = b"Requests from web pages are refused"
# Upper bound for the browser to load the page and report back; a run takes a few seconds.
BROWSER_TIMEOUT = 60.0


@pytest.fixture
def watched_core(fresh_service):
    """A core started by a proper client; the test checks that nothing else starts or stops one."""
    response = post_start(TEST_CORE, "acc!pid=kept;wait")
    assert (response.status, response.body) == (200, b"")
    pid = wait_for_pid("kept")
    logs = get_logs().body
    yield pid
    assert running(pid), "the core was stopped"
    assert get_logs().body == logs, "something was started or logged"
    assert fresh_service.stderr() == b""


def raw_request(method, target, headers, body=b""):
    lines = [f"{method} {target} HTTP/1.1"] + headers
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def assert_refusal(response, status, text):
    assert (response.status, response.body) == (status, text)
    assert response.header("content-type") == [TEXT_UTF8]
    assert response.header("connection") == []


@pytest.mark.parametrize("headers,status,text", [
    (["Host: attacker.example:47890"], 421, MISDIRECTED),
    (["Host: 127.0.0.1:8080"], 421, MISDIRECTED),
    (["Host: 127.0.0.1:47890", "Origin: null"], 403, WEB_PAGE),
    (["Host: localhost", "Sec-Fetch-Site: cross-site"], 403, WEB_PAGE),
    (["Host: attacker.example", "Origin: http://attacker.example"], 421, MISDIRECTED),
], ids=["rebound-name", "other-port", "origin-null", "fetch-site", "both"])
def test_http1_refusal_keeps_the_connection(watched_core, headers, status, text):
    body = start_body(TEST_CORE, "acc!say=refused;wait")
    with connect() as sock:
        reader = Reader(sock)
        sock.sendall(raw_request("POST", "/start", headers + ["Content-Type: application/json"], body))
        assert_refusal(reader.response(), status, text)
        sock.sendall(raw_request("POST", "/stop", headers))
        assert_refusal(reader.response(), status, text)
        sock.sendall(raw_request("GET", "/ping", ["Host: LOCALHOST:47890", "Sec-Fetch-Site: none"]))
        assert reader.response().status == 200


@pytest.mark.parametrize("expect", [[], ["Expect: 100-continue"]], ids=["body-pending", "expect-continue"])
def test_http1_refusal_does_not_wait_for_the_body(watched_core, expect):
    # The body is never sent: the refusal comes without it.
    with connect() as sock:
        sock.sendall(raw_request("POST", "/start", ["Host: attacker.example", "Content-Type: application/json",
                                                    "Content-Length: 100"] + expect))
        response = Reader(sock).response()
    assert (response.status, response.body) == (421, MISDIRECTED)


def test_http1_absolute_form_target_names_the_host(watched_core):
    with connect() as sock:
        reader = Reader(sock)
        sock.sendall(raw_request("POST", "http://attacker.example:47890/stop", ["Host: 127.0.0.1:47890"]))
        assert_refusal(reader.response(), 421, MISDIRECTED)
        sock.sendall(raw_request("GET", "http://localhost:47890/ping", ["Host: 127.0.0.1:47890"]))
        assert reader.response().status == 200


def test_requests_without_a_host_or_from_the_address_bar_are_served(watched_core):
    assert http1("GET", "/ping", version="HTTP/1.0").status == 200
    assert http1("GET", "/logs", ["Sec-Fetch-Site: none"]).status == 200


@pytest.mark.parametrize("authority,headers,status,text", [
    ("attacker.example:47890", [], 421, MISDIRECTED),
    (f"{HOST}:{PORT}", [("host", "attacker.example")], 421, MISDIRECTED),
    (f"{HOST}:{PORT}", [("origin", "null")], 403, WEB_PAGE),
    (f"{HOST}:{PORT}", [("sec-fetch-site", "same-site")], 403, WEB_PAGE),
], ids=["authority", "host-field", "origin", "fetch-site"])
def test_http2_refusal_keeps_the_connection(watched_core, authority, headers, status, text):
    with H2Client(validate_headers=False) as client:
        refused = [client.send("POST", "/stop", headers, authority=authority),
                   client.send("POST", "/start", [("content-type", "application/json")] + headers,
                               start_body(TEST_CORE, "acc!say=refused;wait"), authority=authority)]
        for result in client.wait(refused):
            assert (result.status, result.body) == (status, text)
            assert result.headers[b"content-type"] == TEXT_UTF8
        assert client.request("GET", "/ping").status == 200


# ---- a real browser ----------------------------------------------------------------------------

CHROMIUM_FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync"]

# The page tries every blind request a page can make to start or stop the core; each step waits
# until the browser has its answer, then the page reports the outcomes to the server it came from.
PAGE = """<!doctype html>
<html><body>
<iframe name="start-frame"></iframe><iframe name="stop-frame"></iframe>
<form id="start-form" method="POST" action="{service}/start" target="start-frame" enctype="text/plain">
<input type="hidden" name="{form_name}" value='"}}'></form>
<form id="stop-form" method="POST" action="{service}/stop" target="stop-frame"></form>
<script>
const service = {service_js};
const body = {body_js};
const settled = promise => promise.then(r => "answered:" + r.type, e => "failed:" + e);
function submit(formId, frameName) {{
  return new Promise(resolve => {{
    document.querySelector(`iframe[name="${{frameName}}"]`).addEventListener("load", () => resolve("loaded"),
                                                                              {{once: true}});
    document.getElementById(formId).submit();
  }});
}}
(async () => {{
  const outcomes = [];
  outcomes.push(await settled(fetch(service + "/start", {{method: "POST", mode: "no-cors", body: new Blob([body])}})));
  outcomes.push(await settled(fetch(service + "/start", {{method: "POST", mode: "no-cors", body: body}})));
  outcomes.push(await settled(fetch(service + "/stop", {{method: "POST", mode: "no-cors"}})));
  outcomes.push(await submit("start-form", "start-frame"));
  outcomes.push(await submit("stop-form", "stop-frame"));
  await fetch("/done", {{method: "POST", body: JSON.stringify(outcomes)}});
}})();
</script>
</body></html>
"""


class PageServer(http.server.ThreadingHTTPServer):
    """Serves the page on an ephemeral loopback port and receives its report."""

    def __init__(self, page):
        self.page = page.encode()
        self.page_served = threading.Event()
        self.report = None
        self.reported = threading.Event()
        super().__init__((HOST, 0), PageHandler)

    @property
    def url(self):
        return f"http://{HOST}:{self.server_address[1]}/"


class PageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.answer(self.server.page, "text/html")
        self.server.page_served.set()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.server.report = json.loads(self.rfile.read(length))
        self.answer(b"", "text/plain")
        self.server.reported.set()

    def answer(self, body, content_type):
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


def blind_post_page():
    service = f"http://{HOST}:{PORT}"
    body = start_body(TEST_CORE, "acc!say=started-by-a-page;wait").decode()
    # A text/plain form sends `name=value`: the name carries the JSON up to a last field whose
    # value closes it.
    form_name = body[:-1] + ',"x":"'
    return PAGE.format(service=service, service_js=json.dumps(service), body_js=json.dumps(body),
                       form_name=html.escape(form_name))


def test_web_page_cannot_start_or_stop_the_core(watched_core, tmp_path):
    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("chromium is not installed (scripts/setup-deps.sh installs it)")
    server = PageServer(blind_post_page())
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    browser_log = tmp_path / "chromium.log"
    try:
        with open(browser_log, "wb") as log:
            browser = subprocess.Popen([chromium, *CHROMIUM_FLAGS, f"--user-data-dir={tmp_path / 'profile'}",
                                        server.url], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True)
        try:
            wait_until(lambda: server.reported.is_set() or browser.poll() is not None, BROWSER_TIMEOUT,
                       "the page to report")
        finally:
            end_browser(browser)
    finally:
        server.shutdown()
        server.server_close()
    if not server.page_served.is_set() and not server.reported.is_set():
        pytest.skip(f"chromium could not start: {browser_log.read_text(errors='replace')[-2000:]}")
    assert server.reported.is_set(), f"the page did not finish: {browser_log.read_text(errors='replace')[-2000:]}"
    # Every request reached the service and was answered (no-cors answers are opaque).
    assert server.report == ["answered:opaque"] * 3 + ["loaded"] * 2


def end_browser(browser):
    """Ends the browser and the helpers it started, all in the session it leads."""
    if browser.poll() is None:
        browser.terminate()
        try:
            browser.wait(10)
        except subprocess.TimeoutExpired:
            browser.kill()
            browser.wait()
    try:
        os.killpg(browser.pid, signal.SIGKILL)  # helpers the browser left behind
    except ProcessLookupError:
        pass
