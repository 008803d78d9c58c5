"""What operators rely on: a drain on SIGTERM spread over drain_secs, admission limits per
address and per second (with client addresses from a proxy's PROXY v2 header), keepalive
reaping a peer whose host vanished, TLS ended by a balancer in front, the liveness and
readiness probes, and the bash completion the package installs."""

import asyncio
import ipaddress
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import threading
import time

import zstandard

import pytest
import websockets

from conftest import (DICTIONARY, SOURCE_DIR, RawSubscriber, Translator, commit, http_request, raw_exchange,
                      require_binary, scrape)


def url(server, query=""):
    return f"ws://127.0.0.1:{server.ws_port}/subscribe" + (f"?{query}" if query else "")


def upgrade(server, source="127.0.0.1"):
    """A raw upgrade from `source`; returns (status, headers, body, socket)."""
    return upgrade_at(server.ws_port, source)


def upgrade_at(port, source="127.0.0.1", prefix=b""):
    """upgrade() on any port, with `prefix` sent before the request."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    s.sendall(prefix + b"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    body = rest
    want = int(headers.get("content-length", "0"))
    while len(body) < want:
        chunk = s.recv(4096)
        if not chunk:
            break
        body += chunk
    return status, headers, body.decode(), s


def test_sigterm_drains_subscribers_spread_over_drain_secs(live):
    server = live(server={"drain_secs": 2, "max_subscribers": 500})
    count = 200

    async def run():
        subs = [await websockets.connect(url(server), compression=None, close_timeout=1) for _ in range(count)]
        await asyncio.to_thread(server.wait_for, "subscriber connected", 10.0, count)
        t0 = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        await asyncio.to_thread(server.wait_for, "SIGTERM received, draining", 5.0)
        # Refused at once, while the subscribers are still being closed.
        health = await asyncio.to_thread(http_request, server.ws_port, "GET", "/health")
        status, _, body, s = await asyncio.to_thread(upgrade, server)
        s.close()

        async def closed_at(ws):
            try:
                async for _ in ws:
                    pass
            except websockets.ConnectionClosed:
                pass
            return time.monotonic() - t0, ws.close_code

        ends = await asyncio.gather(*(closed_at(ws) for ws in subs))
        return health, (status, body), ends

    health, refusal, ends = asyncio.run(run())
    assert (health[0], health[2]) == (503, b"draining")
    assert refusal == (503, "draining")
    assert [code for _, code in ends] == [1001] * count
    times = sorted(t for t, _ in ends)
    # Spread evenly over the 2 s: a quarter of them in each half second, give or take.
    assert times[0] < 0.5 and 1.3 < times[-1] < 3.0, (times[0], times[-1])
    for q in (1, 2, 3):
        assert abs(times[q * count // 4] - q * 0.5) < 0.4, (q, times[q * count // 4])
    assert server.proc.wait(timeout=10) == 0
    server.wait_for("drained")
    assert len(server.matching('subscriber disconnected reason="upstream_closed"')) == count


@pytest.mark.parametrize("second", [signal.SIGTERM, signal.SIGINT])
def test_a_second_signal_during_the_drain_stops_at_once(live, second):
    server = live(server={"drain_secs": 60})

    async def run():
        # Three subscribers over 60 s: the second is due 20 s after the drain begins.
        subs = [await websockets.connect(url(server), compression=None) for _ in range(3)]
        await asyncio.to_thread(server.wait_for, "subscriber connected", 10.0, 3)
        server.proc.send_signal(signal.SIGTERM)
        await asyncio.to_thread(server.wait_for, "SIGTERM received, draining")
        await asyncio.sleep(0.3)
        t0 = time.monotonic()
        server.proc.send_signal(second)
        code = await asyncio.to_thread(server.proc.wait, 5)
        for ws in subs:
            await ws.close()
        return code, time.monotonic() - t0

    code, took = asyncio.run(run())
    assert code == 0 and took < 2
    name = "SIGTERM" if second == signal.SIGTERM else "SIGINT"
    server.wait_for(f"{name} received, shutting down")
    assert not server.matching("drained")


def test_per_address_and_rate_limits(live):
    server = live(server={"max_subscribers_per_ip": 2, "max_subscribers": 100})
    first = [upgrade(server) for _ in range(2)]
    assert [st for st, *_ in first] == [101, 101]
    status, _, body, s = upgrade(server)
    s.close()
    assert (status, body) == (503, "too many subscribers from this address")
    # Another address has its own count.
    other = upgrade(server, source="127.0.0.2")
    assert other[0] == 101
    # A place given back is taken again.
    first[0][3].close()
    server.wait_for('subscriber disconnected', count=1)
    again = upgrade(server)
    assert again[0] == 101
    metrics = scrape(server.metrics_port)
    assert metrics['vantrel_server_subscribers_total{outcome="rejected_per_ip"}'] == 1
    assert 'vantrel_server_subscribers_total{outcome="rejected_rate"}' not in metrics
    for conn in (first[1], other, again):
        conn[3].close()


def test_admission_rate(workdir, server, translator):
    server.start(server={"max_new_subscribers_per_sec": 3})
    translator.accept()
    results = [upgrade(server) for _ in range(5)]
    statuses = [st for st, *_ in results]
    # A full bucket holds one second of admissions.
    assert statuses[:3] == [101, 101, 101] and 503 in statuses[3:], statuses
    refused = [r for r in results if r[0] == 503][0]
    assert refused[2] == "subscriber admission rate exceeded"
    assert refused[1]["retry-after"] == "1"
    time.sleep(1.1)
    assert upgrade(server)[0] == 101
    metrics = scrape(server.metrics_port)
    assert metrics['vantrel_server_subscribers_total{outcome="rejected_rate"}'] == statuses.count(503)
    for r in results:
        r[3].close()


def test_one_address_in_a_loop_cannot_take_everyones_admission_rate(live):
    """One address connects and closes as fast as it can beside another that connects five
    times a second: the rate is shared out by address, so the polite one gets every attempt
    and the loop about its half."""
    server = live(server={"max_new_subscribers_per_sec": 20, "max_subscribers": 1000})
    stop = threading.Event()
    loop = {101: 0, 503: 0}

    def connect_in_a_loop():
        deadline = time.monotonic() + 10  # stops by itself at the latest
        while not stop.is_set() and time.monotonic() < deadline:
            status, _, _, s = upgrade(server, source="127.0.0.2")
            s.close()
            loop[status] += 1

    # The polite client asks first, so that it is among those asking when the loop begins.
    polite = [upgrade(server, source="127.0.0.3")]
    hammer = threading.Thread(target=connect_in_a_loop)
    hammer.start()
    try:
        for _ in range(14):
            time.sleep(0.2)
            polite.append(upgrade(server, source="127.0.0.3"))
    finally:
        stop.set()
        hammer.join(timeout=15)
    for p in polite:
        p[3].close()
    assert [p[0] for p in polite] == [101] * len(polite), [p[2] for p in polite]
    # The loop met the limit, and had no more than its half (and its bucket) meanwhile.
    assert loop[503] > 0 and loop[101] <= 10 * 3 + 20, loop
    metrics = scrape(server.metrics_port)
    assert metrics['vantrel_server_subscribers_total{outcome="rejected_rate"}'] == loop[503]


PROXY_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"


def proxy_v2(source, port=4000, extra=b""):
    """A PROXY v2 header over TCP from `source` (IPv4 or IPv6) to 127.0.0.1:80; `extra` bytes
    (type-length-value extensions) follow the address block."""
    src = ipaddress.ip_address(source)
    if src.version == 4:
        block = src.packed + bytes([127, 0, 0, 1]) + struct.pack(">HH", port, 80)
        family = 0x11
    else:
        block = src.packed + ipaddress.ip_address("::1").packed + struct.pack(">HH", port, 80)
        family = 0x21
    block += extra
    return PROXY_SIGNATURE + bytes([0x21, family]) + struct.pack(">H", len(block)) + block


def test_proxy_protocol_behind_the_balancer(live, translator, load_balancer):
    """Through HAProxy (send-proxy-v2), limits and logs see each client's own address, and
    events flow as usual; the balancer's health checks carry the header too."""
    server = live(server={"proxy_protocol": True, "max_subscribers_per_ip": 1})
    lb = load_balancer([server.ws_port], send_proxy=True)
    lb.wait_states({server.ws_port: "UP"})
    a = RawSubscriber(lb.port, source="127.0.0.5")
    b = RawSubscriber(lb.port, source="127.0.0.6")
    # Without the header both would be the balancer's one address, and b refused.
    assert (a.status, b.status) == (101, 101), (a.response_head, b.response_head)
    again = upgrade_at(lb.port, source="127.0.0.5")
    again[3].close()
    assert again[0:3:2] == (503, "too many subscribers from this address")
    server.wait_for(r"subscriber connected .*peer=127\.0\.0\.5")
    server.wait_for(r"subscriber connected .*peer=127\.0\.0\.6")
    server.wait_for(r"subscriber connected", count=2)
    ev = commit("did:plc:p", "app.x", 1_700_000_000_000_000)
    translator.send(ev)
    for sub in (a, b):
        assert sub.recv_frame() == (0x1, ev)
        sub.close()
    metrics = scrape(server.metrics_port)
    assert metrics['vantrel_server_subscribers_total{outcome="rejected_per_ip"}'] == 1


@pytest.mark.parametrize("header, peer", [
    pytest.param(proxy_v2("192.0.2.7"), "192.0.2.7", id="IPv4 client"),
    pytest.param(proxy_v2("2001:db8::9", extra=b"\x04\x00\x02ab"), "2001:db8::9", id="IPv6 client, extensions skipped"),
    pytest.param(proxy_v2("::ffff:192.0.2.8"), "192.0.2.8", id="IPv4 client in an IPv6 header"),
    # A proxy's own connection (a health check): the socket's peer stands.
    pytest.param(PROXY_SIGNATURE + b"\x20\x00\x00\x00", "127.0.0.3", id="LOCAL command"),
])
def test_proxy_header_names_the_client(live, header, peer):
    server = live(server={"proxy_protocol": True})
    status, _, _, s = upgrade_at(server.ws_port, source="127.0.0.3", prefix=header)
    s.close()
    assert status == 101
    server.wait_for(r"subscriber connected .*peer=" + peer.replace(".", r"\.") + "$")


@pytest.mark.parametrize("prefix_length, second", [(None, 503), (128, 101)], ids=["default /64", "exact /128"])
def test_ipv6_clients_are_counted_by_their_network(live, prefix_length, second):
    """Two addresses of one /64 are one client for the per-address limit; another /64 is
    another client, and an IPv4 client in IPv6 form is the IPv4 client."""
    server = live(server={"proxy_protocol": True, "max_subscribers_per_ip": 1,
                          "ipv6_prefix_length": prefix_length})
    held = []

    def attempt(client):
        status, _, body, s = upgrade_at(server.ws_port, prefix=proxy_v2(client))
        held.append(s)
        return status if status == 101 else (status, body)

    try:
        assert attempt("2001:db8::2") == 101
        refused = (503, "too many subscribers from this address")
        assert attempt("2001:db8::3") == (101 if second == 101 else refused)
        assert attempt("2001:db8:0:1::2") == 101
        assert attempt("192.0.2.8") == 101
        assert attempt("::ffff:192.0.2.8") == refused
    finally:
        for s in held:
            s.close()


@pytest.mark.parametrize("data, half_close", [
    pytest.param(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", False, id="no header"),
    pytest.param(b"PROXY TCP4 192.0.2.1 127.0.0.1 4000 80\r\nGET /health HTTP/1.1\r\n\r\n", False, id="text header (version 1)"),
    pytest.param(PROXY_SIGNATURE + b"\x11\x11\x00\x0c" + bytes(12), False, id="version 1 in the binary form"),
    pytest.param(PROXY_SIGNATURE + b"\x22\x11\x00\x0c" + bytes(12), False, id="unknown command"),
    pytest.param(PROXY_SIGNATURE + b"\x21\x11\x02\x01", False, id="address block longer than allowed"),
    pytest.param(PROXY_SIGNATURE + b"\x21\x11\x00\x0c" + bytes(5), True, id="address block cut short"),
])
def test_connection_without_a_valid_proxy_header_is_closed_unanswered(live, data, half_close):
    server = live(server={"proxy_protocol": True})
    assert raw_exchange(server.ws_port, data, half_close=half_close) == b""
    # The server goes on: a connection with a header is served, and the metrics listener
    # takes no header.
    request = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    assert raw_exchange(server.ws_port, proxy_v2("192.0.2.1") + request).startswith(b"HTTP/1.1 200 OK")
    assert http_request(server.metrics_port, path="/metrics")[0] == 200
    server.wait_for(r"connection without a valid PROXY header closed peer=127\.0\.0\.1$")


KEEPALIVE_DRIVER = r"""
import pathlib, socket, subprocess, sys, time
work, binary = pathlib.Path(sys.argv[1]), sys.argv[2]
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
(work / "server.toml").write_text(
    '[server]\nipc_socket_path = "%s"\nws_bind = "127.0.0.1:7301"\ntcp_keepalive_secs = 1\n'
    '[server.metrics]\nbind = "127.0.0.1:7302"\n[logging]\nlevel = "info"\n' % (work / "none.sock"))
log = open(work / "server.log", "w")
server = subprocess.Popen([binary, "--config", str(work / "server.toml")], stdout=log, stderr=log,
                          env={"NO_COLOR": "1"})
try:
    for _ in range(100):
        if "WS server listening" in (work / "server.log").read_text():
            break
        time.sleep(0.1)
    s = socket.create_connection(("127.0.0.1", 7301), timeout=5)
    s.sendall(b"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    assert s.recv(4096).startswith(b"HTTP/1.1 101")
    time.sleep(0.5)
    # The client's host vanishes: nothing it would send, nor any answer to a probe, arrives.
    subprocess.run(["ip", "link", "set", "lo", "down"], check=True)
    t0 = time.monotonic()
    while time.monotonic() - t0 < 60:
        if "subscriber disconnected" in (work / "server.log").read_text():
            print("reaped after %.1f s" % (time.monotonic() - t0))
            sys.exit(0)
        time.sleep(0.5)
    sys.exit(1)
finally:
    server.kill()
    server.wait()
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"),
                    reason="needs root, unshare and ip to make a network namespace")
def test_keepalive_reaps_a_peer_that_vanished(workdir):
    """In a network namespace of its own, a subscriber's packets stop (the namespace's loopback
    goes down); keepalive probes (1 s idle here, then 3 probes 10 s apart) find it gone and the
    connection ends, though nothing is ever written to it."""
    from conftest import BIN_DIR
    driver = workdir / "driver.py"
    driver.write_text(KEEPALIVE_DRIVER)
    run = subprocess.run(["unshare", "-n", "/usr/bin/python3", str(driver), str(workdir),
                          str(BIN_DIR / "vantrel-server")], capture_output=True, text=True, timeout=90)
    log = (workdir / "server.log").read_text()
    assert run.returncode == 0, run.stdout + run.stderr + log
    reaped = float(run.stdout.split()[2])
    assert 25 < reaped < 45, reaped  # not before the probes ran out
    line = [l for l in log.splitlines() if "subscriber disconnected" in l][0]
    assert 'reason="send_error"' in line


def self_signed(workdir):
    """A certificate for 127.0.0.1 and its key, made here: (the PEM HAProxy takes, the
    certificate alone for the client to trust)."""
    key, cert, both = workdir / "key.pem", workdir / "cert.pem", workdir / "haproxy.pem"
    subprocess.run([require_binary("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True, timeout=30)
    both.write_bytes(cert.read_bytes() + key.read_bytes())
    return both, cert


def test_wss_through_a_balancer_that_ends_tls(live, translator, load_balancer, workdir):
    """HAProxy takes TLS (a certificate made here) and passes plain TCP with a PROXY v2 header
    to the server, as docs/operations.md shows: a wss:// subscriber receives every event byte
    for byte, plain and compressed, and the server sees the client's own address."""
    server = live(server={"proxy_protocol": True})
    pem, cert = self_signed(workdir)
    lb = load_balancer([server.ws_port], send_proxy=True, tls_cert=pem)
    lb.wait_states({server.ws_port: "UP"})
    trusting = ssl.create_default_context(cafile=str(cert))
    events = [commit(f"did:plc:tls{i % 3}", "app.tls", 1_700_000_000_000_000 + i,
                     record='{"n":%d,"text":"%s"}' % (i, "\u00e9\u263a" * (i % 5))) for i in range(200)]
    dictionary = zstandard.ZstdCompressionDict(DICTIONARY.read_bytes())

    async def run():
        base = f"wss://127.0.0.1:{lb.port}/subscribe"
        plain = await websockets.connect(base, ssl=trusting, compression=None, max_size=None, open_timeout=10)
        packed = await websockets.connect(base + "?compress=true", ssl=trusting, compression=None, max_size=None,
                                          open_timeout=10)
        # Without trusting the certificate, the handshake fails: TLS is really in the way.
        with pytest.raises(ssl.SSLCertVerificationError):
            await websockets.connect(base, ssl=ssl.create_default_context(), open_timeout=10)
        await asyncio.to_thread(server.wait_for, r"subscriber connected .*peer=127\.0\.0\.1$", 10.0, 2)
        await asyncio.to_thread(translator.send, *events)
        got_plain = [await asyncio.wait_for(plain.recv(), 10) for _ in events]
        got_packed = [await asyncio.wait_for(packed.recv(), 10) for _ in events]
        await plain.close()
        await packed.close()
        return got_plain, got_packed

    got_plain, got_packed = asyncio.run(run())
    assert [g.encode() for g in got_plain] == events
    d = zstandard.ZstdDecompressor(dict_data=dictionary)
    assert [d.decompressobj().decompress(g) for g in got_packed] == events
    assert all(isinstance(g, bytes) for g in got_packed)


def test_liveness_and_readiness_probes(server):
    """/livez answers while the process serves, draining included; /readyz follows the source
    and the drain, with the bodies of /health; both on both listeners."""
    server.start(server={"drain_secs": 30})

    def probes():
        out = {}
        for port in (server.ws_port, server.metrics_port):
            for path in ("/livez", "/readyz"):
                status, headers, body = http_request(port, "GET", path)
                assert headers["content-type"] == "text/plain; charset=utf-8"
                out[port, path] = (status, body)
        return out

    def expect(live, ready):
        want = {(p, "/livez"): live for p in (server.ws_port, server.metrics_port)}
        want.update({(p, "/readyz"): ready for p in (server.ws_port, server.metrics_port)})
        deadline = time.monotonic() + 10
        while (seen := probes()) != want:
            assert time.monotonic() < deadline, seen
            time.sleep(0.05)
        # /readyz is /health, which the subscriber listener alone serves.
        assert http_request(server.ws_port, "GET", "/health")[::2] == ready

    expect((200, b"ok"), (503, b"translator disconnected"))
    translator = Translator(server.socket_path)  # listening only now
    try:
        translator.accept()
        server.wait_for("connected to translator")
        expect((200, b"ok"), (200, b"ok"))
        probe_methods_and_drain(server, expect)
    finally:
        translator.close()


def probe_methods_and_drain(server, expect):
    # The other methods, as on every route.
    for port in (server.ws_port, server.metrics_port):
        for path in ("/livez", "/readyz"):
            status, headers, body = http_request(port, "HEAD", path)
            assert (status, body, headers["content-length"]) == (200, b"", "2")
            status, headers, body = http_request(port, "POST", path)
            assert (status, headers["allow"], body) == (405, "GET,HEAD", b"")
    # Three subscribers spread over 30 s keep the drain going long enough to look; a second
    # SIGTERM then ends it.
    subs = [RawSubscriber(server.ws_port) for _ in range(3)]
    assert [s.status for s in subs] == [101] * 3
    server.proc.send_signal(signal.SIGTERM)
    server.wait_for("SIGTERM received, draining")
    expect((200, b"ok"), (503, b"draining"))
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=10) == 0
    for s in subs:
        s.close()


COMPLETIONS = SOURCE_DIR / "packaging" / "completion"


@pytest.mark.parametrize("command, words, expected", [
    ("vantrel-server", ["--"], ["--config", "--help", "--version"]),
    ("vantrel-server", ["--c"], ["--config"]),
    ("vantrel-server", ["--config", "srv"], ["srv.toml"]),
    ("vantrel-server", ["--config", "=", "srv"], ["srv.toml"]),
    ("vantrel-tail", ["--co"], ["--collections", "--compress", "--count"]),
    ("vantrel-tail", ["--url", ""], ["ws://127.0.0.1:6008"]),
    ("vantrel-tail", ["--resume", "t"], ["tail.pos"]),
    ("vantrel-tail", ["--dids-file", "t"], ["tail.pos"]),
    ("vantrel-tail", ["--dict", "d"], ["dict dir"]),
    ("vantrel-tail", ["--dids", ""], []),
    ("vantrel-tail", ["--cursor", "1"], []),
])
def test_bash_completion(workdir, command, words, expected):
    """The completion files the package installs, run by bash as it would on Tab (COMP_WORDS
    split as bash splits them: "--config=x" is three words), in a directory of known files."""
    for name in ("srv.toml", "tail.pos", "dict dir"):
        (workdir / name).write_text("")
    function = "_" + command.replace("-", "_")
    script = (f'source "{COMPLETIONS / command}"\n'
              f'COMP_WORDS=({command} "$@"); COMP_CWORD=$(( ${{#COMP_WORDS[@]}} - 1 )); COMP_LINE="$*"\n'
              f'{function}\nprintf "%s\\n" "${{COMPREPLY[@]}}"\n')
    run = subprocess.run(["bash", "-c", script, "bash", *words], cwd=workdir, capture_output=True, text=True,
                         timeout=10)
    assert run.returncode == 0 and run.stderr == "", run.stderr
    assert [w for w in run.stdout.split("\n") if w] == expected


def proc_figures(pid):
    """What the kernel says of a process: its stat fields, descriptor soft limit and RSS."""
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    limits = [l for l in open(f"/proc/{pid}/limits") if l.startswith("Max open files")][0].split()
    rss_kib = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:")][0].split()[1]
    ticks = os.sysconf("SC_CLK_TCK")
    btime = [l for l in open("/proc/stat") if l.startswith("btime ")][0].split()[1]
    return {"cpu": (int(stat[11]) + int(stat[12])) / ticks, "start": int(btime) + int(stat[19]) / ticks,
            "vsize": int(stat[20]), "rss": int(rss_kib) * 1024, "max_fds": int(limits[3]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


PROCESS_HEADERS = """\
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
# HELP process_open_fds Number of open file descriptors.
# TYPE process_open_fds gauge
# HELP process_max_fds Maximum number of open file descriptors.
# TYPE process_max_fds gauge
# HELP process_virtual_memory_bytes Virtual memory size in bytes.
# TYPE process_virtual_memory_bytes gauge
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
"""


@pytest.mark.parametrize("nats_role, role", [(None, "single"), ("publish", "ingest"), ("subscribe", "edge")])
def test_build_and_process_series(server, nats_role, role):
    """Both listeners' /metrics end with the build series (the node's role) and the process
    series, whose figures are the kernel's own for the server process."""
    # No NATS server needed: the node starts and keeps trying the address.
    nats = {"url": "nats://127.0.0.1:9", "role": nats_role} if nats_role else None
    server.start(nats=nats)
    version = re.search(r"project\(vantrel VERSION ([0-9.]+)", (SOURCE_DIR / "CMakeLists.txt").read_text()).group(1)
    for port in (server.metrics_port, server.ws_port):
        before = proc_figures(server.proc.pid)
        text = http_request(port, "GET", "/metrics")[2].decode()
        after = proc_figures(server.proc.pid)
        own, _, rest = text.partition("# HELP vantrel_server_build_info ")
        assert "process_" not in own and "build_info" not in own
        lines = rest.splitlines()
        assert lines[:2] == ["Version and role of this server (always 1)",
                             "# TYPE vantrel_server_build_info gauge"]
        assert lines[2] == f'vantrel_server_build_info{{version="{version}",role="{role}"}} 1'
        assert [l for l in lines[3:] if l.startswith("#")] == PROCESS_HEADERS.splitlines()
        values = {k: float(v) for k, v in (l.split(" ") for l in lines[3:] if not l.startswith("#"))}
        assert before["cpu"] <= values["process_cpu_seconds_total"] <= after["cpu"]
        assert values["process_max_fds"] == before["max_fds"]
        # The scrape's own connection, and whatever the server opened between the readings.
        assert min(before["fds"], after["fds"]) - 1 <= values["process_open_fds"] <= max(before["fds"], after["fds"]) + 1
        assert abs(values["process_start_time_seconds"] - before["start"]) <= 1.0
        assert min(before["vsize"], after["vsize"]) <= values["process_virtual_memory_bytes"] <= max(
            before["vsize"], after["vsize"])
        assert 0.8 * before["rss"] <= values["process_resident_memory_bytes"] <= 1.25 * after["rss"]
