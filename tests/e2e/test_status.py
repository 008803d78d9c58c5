"""The status page of the metrics listener: its routes (/status, /status.json), and the page
itself running in headless Chromium (driven over the DevTools protocol) against a server with
live traffic and against an idle one, 1280 and 400 px wide. The browser holds the page's
requests for /metrics, so that what it drew from /status.json alone can be checked, and the
figures of one poll compared with scrapes taken just before the request is let go and just
after the page has shown its answer. Screenshots go to the test's temporary directory."""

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

from conftest import SOURCE_DIR, RawSubscriber, commit, find_binary, http_request, scrape, wait_until

HTML = "text/html; charset=utf-8"
EVENTS = ('vantrel_server_events_sent_total{compressed="false"}', 'vantrel_server_events_sent_total{compressed="true"}')
BYTES = ('vantrel_server_bytes_sent_total{compressed="false"}', 'vantrel_server_bytes_sent_total{compressed="true"}')
DEADLINE = 20.0  # for any one wait on the browser
OLDEST_AGE_S = 3 * 3600 + 12 * 60 + 20  # the first event's age: "3 h 12 min"


def own(series):
    """The server's own series that the page lists as figures: not the process ones (they move
    by themselves between two scrapes), nor those it shows otherwise (the build in the header,
    the oldest event as an age)."""
    shown_otherwise = ("vantrel_server_build_info", "vantrel_server_history_oldest_time_us")
    return {k: v for k, v in series.items() if k.startswith("vantrel_server_") and not k.startswith(shown_otherwise)}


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
    for path in ("/status", "/status.json"):
        status, _, body = http_request(idle.ws_port, "GET", path)
        assert (status, body) == (404, b""), path


def test_status_data_route(idle):
    def sampled():
        """The answer once it holds three samples, the translator's gauge among the series."""
        status, headers, body = http_request(idle.metrics_port, "GET", "/status.json")
        assert status == 200
        assert headers["content-type"] == "application/json"
        assert headers["cache-control"] == "no-store"
        data = json.loads(body)
        history = data["history"]
        return (len(history["samples"]) >= 3 and "vantrel_server_translator_connected" in history["series"]
                and data)
    data = wait_until(sampled, 10, "three samples with the translator's gauge")
    version = re.search(r"project\(vantrel VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    node = data["node"]
    assert {k: node[k] for k in ("role", "ws_bind", "metrics_bind", "version")} == {
        "role": "single", "ws_bind": f"127.0.0.1:{idle.ws_port}", "metrics_bind": f"127.0.0.1:{idle.metrics_port}",
        "version": version}
    started = scrape(idle.metrics_port)["process_start_time_seconds"]
    # The server's clock and its uptime agree with its start time (to the clock tick, and the
    # time between the two requests).
    assert abs(data["now_ms"] / 1000 - node["uptime_ms"] / 1000 - started) < 1.0, (data["now_ms"], node, started)
    assert abs(data["now_ms"] / 1000 - time.time()) < 5
    # One sample a second from the start, oldest first, each row as long as the series list.
    history = data["history"]
    assert history["series"] and all(k.startswith("vantrel_server_") for k in history["series"])
    ages = [s["age_ms"] for s in history["samples"]]
    assert ages and ages == sorted(ages, reverse=True) and ages[-1] < 2000, ages
    assert all(len(s["values"]) == len(history["series"]) for s in history["samples"])
    gaps = [a - b for a, b in zip(ages, ages[1:])]
    assert all(900 <= g <= 1600 for g in gaps), gaps  # a busy machine may wake the timer late
    # The idle server's translator gauge, as sampled.
    column = history["series"].index("vantrel_server_translator_connected")
    assert {s["values"][column] for s in history["samples"]} <= {0, None}

    assert http_request(idle.metrics_port, "HEAD", "/status.json")[::2] == (200, b"")
    status, headers, body = http_request(idle.metrics_port, "DELETE", "/status.json")
    assert (status, headers.get("allow"), body) == (405, "GET,HEAD", b"")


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


def need_chromium():
    chromium = find_binary("chromium")
    if chromium is None:
        pytest.skip("chromium is not installed (scripts/install-deps installs it)")
    return chromium


def test_status_page_in_a_browser(live, translator, workdir, tmp_path):
    chromium = need_chromium()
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

    # A steady trickle of events, until stopped; the first is OLDEST_AGE_S old.
    sent = [0]
    stop = threading.Event()
    first_us = int(time.time() * 1e6) - OLDEST_AGE_S * 1_000_000

    def produce():
        while not stop.wait(0.02):
            translator.send(commit(f"did:plc:s{sent[0] % 7}", "app.example.post", first_us + sent[0]))
            sent[0] += 1
    producer = threading.Thread(target=produce, daemon=True)
    producer.start()

    def halt():
        stop.set()
        producer.join(10)

    def send_more(n):
        for _ in range(n):
            translator.send(commit("did:plc:late", "app.example.like", first_us + 10_000_000 + sent[0]))
            sent[0] += 1

    # A few seconds of traffic before the page opens: the server's samples hold them.
    def sampled_with_traffic():
        history = json.loads(http_request(port, "GET", "/status.json")[2])["history"]
        key = 'vantrel_server_events_sent_total{compressed="false"}'
        return key in history["series"] and expected_points(history, key, False) >= 5
    wait_until(sampled_with_traffic, 15, "five samples of the server's own with events sent")
    with tempfile.TemporaryDirectory(prefix="vantrel-chromium-") as profile:
        browser = Browser(chromium, profile)
        try:
            endpoint = browser.endpoint()
            asyncio.run(asyncio.wait_for(drive(endpoint, port, sent, halt, send_more, tmp_path), 6 * DEADLINE))
        finally:
            stop.set()
            browser.stop()
            for s in subscribers:
                s.close()
    print("status page screenshots in", tmp_path)


async def open_page(dt, width):
    target = await dt.call("Target.createTarget", url="about:blank")
    attached = await dt.call("Target.attachToTarget", targetId=target["targetId"], flatten=True)
    dt.session = attached["sessionId"]
    for domain in ("Runtime", "Log", "Page"):
        await dt.call(domain + ".enable")
    await set_width(dt, width)


async def set_width(dt, width):
    await dt.call("Emulation.setDeviceMetricsOverride", width=width, height=1000, deviceScaleFactor=1, mobile=False)


async def screenshot(dt, path):
    """The whole page, however long, as a PNG."""
    # The capture lays the page out again as tall as it is, without a vertical scroll bar:
    # the whole screen's width.
    height = await dt.evaluate("Math.ceil(document.documentElement.scrollHeight)")
    width = await dt.evaluate("window.innerWidth")
    shot = await dt.call("Page.captureScreenshot", format="png", captureBeyondViewport=True,
                         clip={"x": 0, "y": 0, "width": width, "height": height, "scale": 1})
    path.write_bytes(base64.b64decode(shot["data"]))


# How the page fits the screen: the screen's width, the document's (without a scroll bar), how
# wide its content is, and every section whose box leaves it.
LAYOUT = """(() => {
  const w = document.documentElement.clientWidth;
  return {screen: window.innerWidth, width: w, scroll: document.documentElement.scrollWidth,
          outside: Array.from(document.querySelectorAll("section:not([hidden]), header, #node"))
            .filter((e) => e.getBoundingClientRect().right > w + 0.5).map((e) => e.textContent.slice(0, 40))};
})()"""

# Each visible chart's title, its y-axis labels and the number of points of each line.
CHARTS = """Array.from(document.querySelectorAll("section:not([hidden])")).filter((s) => s.querySelector("svg"))
  .map((s) => ({title: s.querySelector("h2").textContent,
                ticks: Array.from(s.querySelectorAll("text.ytick"), (t) => t.textContent),
                points: Array.from(s.querySelectorAll("path"), (p) => (p.getAttribute("d").match(/[MLH]/g) || []).length)}))"""


def expected_points(history, key, rate):
    """How many points the page draws for a series from the samples alone: each sample that
    has it; for a rate, each but the first sample (a series absent before counts from 0)."""
    column = history["series"].index(key)
    present = [s["values"][column] is not None for s in history["samples"]]
    return sum(present[1:]) if rate else sum(present)


async def drive(endpoint, port, sent, halt, send_more, shots):
    async with websockets.connect(endpoint, max_size=None, open_timeout=DEADLINE, close_timeout=1) as ws:
        dt = DevTools(ws)
        await open_page(dt, 1280)
        # The page's request for status.json is let through, its answer read on the way; its
        # requests for /metrics are held until let go.
        await dt.call("Fetch.enable", patterns=[{"urlPattern": "*/status.json", "requestStage": "Response"},
                                                {"urlPattern": "*/metrics", "requestStage": "Request"}])
        await dt.call("Page.navigate", url=f"http://127.0.0.1:{port}/status")
        loaded = await dt.event("Fetch.requestPaused")
        assert loaded["params"]["request"]["url"].endswith("/status.json")
        raw = await dt.call("Fetch.getResponseBody", requestId=loaded["params"]["requestId"])
        data = json.loads(base64.b64decode(raw["body"]) if raw["base64Encoded"] else raw["body"])
        await dt.call("Fetch.continueRequest", requestId=loaded["params"]["requestId"])
        first_poll = await dt.event("Fetch.requestPaused", [loaded])
        held = [loaded, first_poll]
        await dt.event("Page.loadEventFired")

        # Before any poll: the five minutes so far are drawn from the server's samples alone.
        history, last = data["history"], data["history"]["samples"][-1]["values"]
        seeded = await dt.evaluate("""({seeded: document.body.dataset.seeded, polls: document.body.dataset.polls,
            node: Object.fromEntries(Array.from(document.querySelectorAll("[data-node]"), (e) => [e.dataset.node, e.textContent])),
            role: document.getElementById("role").textContent,
            oldest: (document.querySelector("[data-oldest]") || {}).textContent,
            metrics: Object.fromEntries(Array.from(document.querySelectorAll("[data-metric]"),
              (e) => [e.getAttribute("data-metric"), e.textContent]))})""")
        assert seeded.get("polls") is None and int(seeded["seeded"]) == len(history["samples"]) >= 5
        assert seeded["role"] == "single"
        assert {k: seeded["node"][k] for k in ("ws_bind", "metrics_bind", "version")} == {
            k: data["node"][k] for k in ("ws_bind", "metrics_bind", "version")}
        assert re.fullmatch(r"\d+ s", seeded["node"]["uptime"]), seeded["node"]
        assert seeded["oldest"] == "oldest 3 h 12 min ago"
        shown = {k: str(v) for k, v in zip(history["series"], last) if v is not None and k in seeded["metrics"]}
        assert seeded["metrics"] == shown, (seeded["metrics"], history["series"], last)
        assert "vantrel_server_events_sent_total{compressed=\"false\"}" in shown
        charts = {c["title"]: c for c in await dt.evaluate(CHARTS)}
        for title, key, is_rate in [
                ("Events sent per second", 'vantrel_server_events_sent_total{compressed="false"}', True),
                ("Subscribers connected", "vantrel_server_subscribers_connected", False),
                ("History: events held", "vantrel_server_history_events", False)]:
            assert charts[title]["points"][0] == expected_points(history, key, is_rate) >= 4, (title, charts[title])
        await screenshot(dt, shots / "status-1280-opened.png")

        async def poll_between_scrapes(before_release=None):
            held.append(await dt.event("Fetch.requestPaused", held))
            polls = await dt.evaluate("Number(document.body.dataset.polls || 0)")
            if before_release:
                await asyncio.to_thread(before_release)
            before = own(scrape(port))
            await dt.call("Fetch.continueRequest", requestId=held[-1]["params"]["requestId"])
            page = await dt.evaluate(READ % (polls + 1))
            return before, page, own(scrape(port))

        # The first poll, held while the checks above ran, is let go; the ones after it each
        # come a second after the one before.
        await dt.call("Fetch.continueRequest", requestId=first_poll["params"]["requestId"])
        await dt.evaluate(READ % 1)

        # Under traffic: counters between the scrapes, steady gauges equal, rates above 0.
        before, page, after = await poll_between_scrapes()
        metrics = own(page["metrics"])
        assert set(before) <= set(metrics) <= set(after), (metrics, before, after)
        for key, text in metrics.items():
            low, high = sorted((before.get(key, 0), after[key]))
            assert low <= int(text) <= high, (key, text, before.get(key), after[key])
        assert metrics["vantrel_server_subscribers_connected"] == "2"
        assert metrics["vantrel_server_translator_connected"] == "1"
        assert page["translator"] == "translator connected"
        for key in EVENTS + BYTES:
            assert rate(page["rates"][key]) > 0, (key, page["rates"])
        assert "History: events held" in page["visible"]
        assert not [t for t in page["visible"] if t.startswith("NATS")], page["visible"]
        await screenshot(dt, shots / "status-1280.png")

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
        assert own(page["metrics"]) == {k: str(v) for k, v in after.items()}
        for key in EVENTS + BYTES:
            assert rate(page["rates"][key]) > 0, (key, page["rates"])

        # Nothing sent since the last poll: the rates fall to 0.
        before, page, after = await poll_between_scrapes()
        assert before == after
        assert own(page["metrics"]) == {k: str(v) for k, v in after.items()}
        for key in EVENTS:
            assert page["rates"][key] == "0/s", page["rates"]
        for key in BYTES:
            assert page["rates"][key] == "0 B/s", page["rates"]

        # A phone's width: every chart within the screen, nothing to scroll sideways.
        await set_width(dt, 400)
        await poll_between_scrapes()
        layout = await dt.evaluate(LAYOUT)
        assert layout["screen"] == 400 and layout["scroll"] <= layout["width"] and not layout["outside"], layout
        await screenshot(dt, shots / "status-400.png")

        assert dt.errors() == []


def test_status_page_of_an_idle_server(idle, tmp_path):
    """A server that never saw an event, on a phone's width: every chart fits, and an axis
    with nothing above zero is labelled 0 alone, never "1 B / 1 B / 0 B"."""
    chromium = need_chromium()

    async def run(endpoint):
        async with websockets.connect(endpoint, max_size=None, open_timeout=DEADLINE, close_timeout=1) as ws:
            dt = DevTools(ws)
            await open_page(dt, 400)
            await dt.call("Page.navigate", url=f"http://127.0.0.1:{idle.metrics_port}/status")
            await dt.event("Page.loadEventFired")
            page = await dt.evaluate(READ % 2)
            charts = await dt.evaluate(CHARTS)
            layout = await dt.evaluate(LAYOUT)
            await screenshot(dt, tmp_path / "status-idle-400.png")
            return page, charts, layout, dt.errors()

    with tempfile.TemporaryDirectory(prefix="vantrel-chromium-") as profile:
        browser = Browser(chromium, profile)
        try:
            page, charts, layout, errors = asyncio.run(asyncio.wait_for(run(browser.endpoint()), 4 * DEADLINE))
        finally:
            browser.stop()
    print("status page screenshot in", tmp_path)
    assert errors == []
    assert page["translator"] == "translator disconnected"
    assert layout["screen"] == 400 and layout["scroll"] <= layout["width"] and not layout["outside"], layout
    ticks = {c["title"]: c["ticks"] for c in charts}
    assert ticks == {
        "Subscribers connected": ["0"],
        "Translator connected": ["0", "1"],
        "Events sent per second": ["0"],
        "Bytes sent per second": ["0 B"],
        "Subscriber dropouts per second": ["0"],
    }, ticks


def test_status_page_of_an_edge_names_its_stream(server, closed_port, tmp_path):
    """An edge has no translator: the page's badge and the source's chart name the NATS stream
    (here detached: no NATS server listens)."""
    chromium = need_chromium()
    server.start(nats={"url": f"nats://127.0.0.1:{closed_port}", "role": "subscribe", "stream": "EDGES"},
                 server={"ipc_socket_path": None})

    async def run(endpoint):
        async with websockets.connect(endpoint, max_size=None, open_timeout=DEADLINE, close_timeout=1) as ws:
            dt = DevTools(ws)
            await open_page(dt, 1280)
            await dt.call("Page.navigate", url=f"http://127.0.0.1:{server.metrics_port}/status")
            await dt.event("Page.loadEventFired")
            page = await dt.evaluate(READ % 1)
            charts = await dt.evaluate(CHARTS)
            return page, charts, dt.errors()

    with tempfile.TemporaryDirectory(prefix="vantrel-chromium-") as profile:
        browser = Browser(chromium, profile)
        try:
            page, charts, errors = asyncio.run(asyncio.wait_for(run(browser.endpoint()), 4 * DEADLINE))
        finally:
            browser.stop()
    assert errors == []
    assert page["translator"] == "NATS stream EDGES disconnected"
    titles = [c["title"] for c in charts]
    assert "NATS stream EDGES connected" in titles and not [t for t in titles if "ranslator" in t], titles
