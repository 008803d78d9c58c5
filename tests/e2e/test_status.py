"""The status page of the metrics listener: its route, and the page itself running in headless
Chromium (driven over the DevTools protocol) against a server with live traffic. The browser
holds the page's requests for /metrics, so that the figures of one poll can be compared with
scrapes taken just before the request is let go and just after the page has shown its answer."""

import asyncio
import base64
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest
import websockets

from conftest import RawSubscriber, commit, find_binary, http_request, scrape, wait_until

HTML = "text/html; charset=utf-8"
EVENTS = ('vantrel_server_events_sent_total{compressed="false"}', 'vantrel_server_events_sent_total{compressed="true"}')
BYTES = ('vantrel_server_bytes_sent_total{compressed="false"}', 'vantrel_server_bytes_sent_total{compressed="true"}')
DEADLINE = 20.0  # for any one wait on the browser


def test_status_route(idle):
    status, headers, body = http_request(idle.metrics_port, "GET", "/status")
    assert status == 200
    assert headers["content-type"] == HTML
    assert int(headers["content-length"]) == len(body) > 0
    page = body.decode("utf-8")
    assert page.lstrip().lower().startswith("<!doctype html>")
    # Self-contained: nothing fetched from elsewhere, the figures from "metrics" next to it.
    for ref in ("http://", "https://", "//", "@import", "<script src", "url("):
        assert ref not in page.lower(), ref
    assert re.search(r"""fetch\(\s*["']metrics["']""", page)

    head_status, head_headers, head_body = http_request(idle.metrics_port, "HEAD", "/status")
    assert (head_status, head_body) == (200, b"")
    assert head_headers["content-type"] == HTML
    assert head_headers["content-length"] == headers["content-length"]

    status, headers, body = http_request(idle.metrics_port, "POST", "/status")
    assert (status, headers.get("allow"), body) == (405, "GET,HEAD", b"")
    # The query does not matter, other paths stay unknown, /metrics is unchanged.
    assert http_request(idle.metrics_port, "GET", "/status?x=1")[0] == 200
    for path in ("/status/", "/statusx", "/"):
        assert http_request(idle.metrics_port, "GET", path)[0] == 404, path
    assert http_request(idle.metrics_port, "GET", "/metrics")[1]["content-type"] == "text/plain; version=0.0.4"
    # The subscriber listener does not serve the page.
    status, _, body = http_request(idle.ws_port, "GET", "/status")
    assert (status, body) == (404, b"")


class Browser:
    """Headless Chromium on a free loopback port, in a temporary profile, ended by its pid."""

    def __init__(self, binary, profile):
        self.profile = Path(profile)
        self.proc = subprocess.Popen(
            [binary, "--headless=new", "--no-sandbox", "--remote-debugging-port=0",
             "--remote-debugging-address=127.0.0.1", f"--user-data-dir={profile}",
             "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--disable-extensions", "--no-pings", "--mute-audio",
             "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
             "--disable-features=Translate,OptimizationHints,MediaRouter",
             "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        threading.Thread(target=self.proc.stderr.read, daemon=True).start()

    def endpoint(self):
        active = self.profile / "DevToolsActivePort"

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"chromium exited with status {self.proc.returncode}")
            lines = active.read_text().split("\n") if active.exists() else []
            return len(lines) >= 2 and lines[1] and lines
        port, path = wait_until(ready, DEADLINE, "chromium's DevToolsActivePort")[:2]
        return f"ws://127.0.0.1:{int(port)}{path}"

    def stop(self):
        # The process group this test started, renderers included; while the leader is not
        # reaped its id cannot name anything else.
        if self.proc.returncode is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)


class DevTools:
    """A DevTools protocol client: commands on one page session, its events collected."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.pending = {}
        self.events = []
        self.session = None
        self.reader = asyncio.get_running_loop().create_task(self._read())

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" in msg and msg["id"] in self.pending:
                self.pending.pop(msg["id"]).set_result(msg)
            elif "method" in msg:
                self.events.append(msg)

    async def call(self, method, session=True, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session and self.session:
            msg["sessionId"] = self.session
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps(msg))
        reply = await asyncio.wait_for(fut, DEADLINE)
        assert "error" not in reply, (method, reply["error"])
        return reply["result"]

    async def event(self, method, taken=()):
        """The first event `method` received (or already received) that is not in `taken`."""
        deadline = time.monotonic() + DEADLINE
        while True:
            for e in self.events:
                if e["method"] == method and e not in taken:
                    return e
            assert time.monotonic() < deadline, f"no {method} within {DEADLINE}s"
            await asyncio.sleep(0.02)

    async def evaluate(self, expression):
        """The value of a JavaScript expression in the page (promises awaited)."""
        result = await self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                 awaitPromise=True, timeout=DEADLINE * 1000)
        assert "exceptionDetails" not in result, result["exceptionDetails"]
        return result["result"].get("value")

    def errors(self):
        """Console errors, uncaught exceptions and error log entries seen so far."""
        out = []
        for e in self.events:
            m, p = e["method"], e.get("params", {})
            if m == "Runtime.exceptionThrown":
                out.append(p["exceptionDetails"])
            elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
                out.append(p)
            elif m == "Log.entryAdded" and p["entry"].get("level") == "error":
                out.append(p["entry"])
        return out


# The figures the page shows: the series key (as /metrics writes it) to the displayed text,
# the displayed per-second rates, and the number of polls the page has completed. It resolves
# once the page has completed the given number of polls, in a task of its own, after that
# poll's rendering: the figures read are all those of one poll.
READ = """new Promise((resolve, reject) => {
  const deadline = Date.now() + %d;
  (function check() {
    const polls = Number(document.body.dataset.polls || 0);
    if (polls >= %%d) {
      const pick = (attr) => Object.fromEntries(Array.from(document.querySelectorAll("[" + attr + "]"),
          (e) => [e.getAttribute(attr), e.textContent]));
      resolve({polls, metrics: pick("data-metric"), rates: pick("data-rate"),
               translator: document.getElementById("translator-state").textContent,
               visible: Array.from(document.querySelectorAll("section:not([hidden]) h2"), (h) => h.textContent)});
    } else if (Date.now() > deadline) {
      reject(new Error("the page completed only " + polls + " polls"));
    } else {
      setTimeout(check, 20);
    }
  })();
})""" % (DEADLINE * 1000)


def rate(text):
    """A displayed rate ("12.5/s", "1.2k/s", "3.4 KiB/s") as a number."""
    m = re.fullmatch(r"([0-9.]+)\s*(k|M|G|KiB|MiB|GiB|B)?/s", text)
    assert m, text
    scale = {None: 1, "B": 1, "k": 1e3, "M": 1e6, "G": 1e9, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}
    return float(m.group(1)) * scale[m.group(2)]


def test_status_page_in_a_browser(live, translator, workdir):
    chromium = find_binary("chromium")
    if chromium is None:
        pytest.skip("chromium is not installed (scripts/install-deps installs it)")
    server = live(history={"path": str(workdir / "history")})
    port = server.metrics_port

    subscribers = [RawSubscriber(server.ws_port), RawSubscriber(server.ws_port, "compress=true")]
    assert [s.status for s in subscribers] == [101, 101]
    wait_until(lambda: scrape(port)["vantrel_server_subscribers_connected"] == 2, 10, "two subscribers")

    def drain(sub):
        try:
            while True:
                sub.recv_frame()
        except (EOFError, OSError):
            pass
    for s in subscribers:
        threading.Thread(target=drain, args=(s,), daemon=True).start()

    # A steady trickle of events, until stopped.
    sent = [0]
    stop = threading.Event()

    def produce():
        while not stop.wait(0.02):
            translator.send(commit(f"did:plc:s{sent[0] % 7}", "app.bsky.feed.post", 1_000_000 + sent[0]))
            sent[0] += 1
    producer = threading.Thread(target=produce, daemon=True)
    producer.start()

    def halt():
        stop.set()
        producer.join(10)

    def send_more(n):
        for _ in range(n):
            translator.send(commit("did:plc:late", "app.bsky.feed.like", 2_000_000 + sent[0]))
            sent[0] += 1

    shots = tempfile.mkdtemp(prefix="vantrel-status-shot-")
    with tempfile.TemporaryDirectory(prefix="vantrel-chromium-") as profile:
        browser = Browser(chromium, profile)
        try:
            endpoint = browser.endpoint()
            result = asyncio.run(asyncio.wait_for(drive(endpoint, port, sent, halt, send_more, shots),
                                                  4 * DEADLINE))
        finally:
            stop.set()
            browser.stop()
            for s in subscribers:
                s.close()
    print("status page screenshot:", result)


async def drive(endpoint, port, sent, halt, send_more, shots):
    async with websockets.connect(endpoint, max_size=None, open_timeout=DEADLINE, close_timeout=1) as ws:
        dt = DevTools(ws)
        target = await dt.call("Target.createTarget", url="about:blank")
        attached = await dt.call("Target.attachToTarget", targetId=target["targetId"], flatten=True)
        dt.session = attached["sessionId"]
        for domain in ("Runtime", "Log", "Page"):
            await dt.call(domain + ".enable")
        await dt.call("Emulation.setDeviceMetricsOverride", width=1280, height=1200, deviceScaleFactor=1,
                      mobile=False)
        await dt.call("Page.navigate", url=f"http://127.0.0.1:{port}/status")
        await dt.event("Page.loadEventFired")
        await dt.evaluate(READ % 3)  # a few polls under traffic, so that rates exist

        # From here each of the page's requests for /metrics is held by the browser until let
        # go, so that one poll's answer is rendered by the server between two scrapes.
        await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/metrics", "requestStage": "Request"}])
        held = []

        async def poll_between_scrapes(before_release=None):
            held.append(await dt.event("Fetch.requestPaused", held))
            polls = await dt.evaluate("Number(document.body.dataset.polls)")
            if before_release:
                await asyncio.to_thread(before_release)
            before = scrape(port)
            await dt.call("Fetch.continueRequest", requestId=held[-1]["params"]["requestId"])
            page = await dt.evaluate(READ % (polls + 1))
            return before, page, scrape(port)

        # Under traffic: counters between the scrapes, steady gauges equal, rates above 0.
        before, page, after = await poll_between_scrapes()
        assert set(before) <= set(page["metrics"]) <= set(after), (page["metrics"], before, after)
        for key, text in page["metrics"].items():
            low, high = sorted((before.get(key, 0), after[key]))
            assert low <= int(text) <= high, (key, text, before.get(key), after[key])
        assert page["metrics"]["vantrel_server_subscribers_connected"] == "2"
        assert page["metrics"]["vantrel_server_translator_connected"] == "1"
        assert page["translator"] == "translator connected"
        for key in EVENTS + BYTES:
            assert rate(page["rates"][key]) > 0, (key, page["rates"])
        assert "History: events held" in page["visible"]
        assert not [t for t in page["visible"] if t.startswith("NATS")], page["visible"]
        shot = await dt.call("Page.captureScreenshot", format="png")
        path = Path(shots) / "status.png"
        path.write_bytes(base64.b64decode(shot["data"]))

        # Traffic stopped and delivered; while a poll is held, a few more events: the poll
        # shows every figure exactly as scraped, and those events as a rate.
        await asyncio.to_thread(halt)

        def settled():
            total = sent[0]
            wait_until(lambda: all(scrape(port).get(k) == total for k in EVENTS + ("vantrel_server_history_events",)),
                       10, f"{total} events sent and stored")
        await asyncio.to_thread(settled)
        before, page, after = await poll_between_scrapes(lambda: (send_more(5), settled()))
        assert before == after
        assert page["metrics"] == {k: str(v) for k, v in after.items()}
        for key in EVENTS + BYTES:
            assert rate(page["rates"][key]) > 0, (key, page["rates"])

        # Nothing sent since the last poll: the rates fall to 0.
        before, page, after = await poll_between_scrapes()
        assert before == after
        assert page["metrics"] == {k: str(v) for k, v in after.items()}
        for key in EVENTS:
            assert page["rates"][key] == "0/s", page["rates"]
        for key in BYTES:
            assert page["rates"][key] == "0 B/s", page["rates"]

        assert dt.errors() == []
        return path
