"""Fixtures for end-to-end tests: the real server binary, a translator played by the test,
raw HTTP and WebSocket clients. Every wait has a deadline; only loopback is used."""

import csv
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

SOURCE_DIR = Path(os.environ.get("VANTREL_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BIN_DIR = Path(os.environ.get("VANTREL_BIN_DIR", SOURCE_DIR / "build" / "bin"))
DICTIONARY = SOURCE_DIR / "dictionary" / "vantrel-events.zdict"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(body: bytes) -> bytes:
    """One translator frame: little-endian length, then the body."""
    return struct.pack("<I", len(body)) + body


# Translator frame bodies for the tests: commit, identity and account events.
def commit(did, collection, t, kind="commit", record=None):
    rec = "" if record is None else ',"record":' + record
    return ('{"did":"%s","time_us":%d,"kind":"%s","commit":{"rev":"r","operation":"create",'
            '"collection":"%s","rkey":"k"%s}}' % (did, t, kind, collection, rec)).encode()


def identity(did, t):
    return ('{"did":"%s","time_us":%d,"kind":"identity","identity":{"seq":1,"did":"%s","time":"T"}}'
            % (did, t, did)).encode()


def account(did, t):
    return ('{"did":"%s","time_us":%d,"kind":"account","account":{"seq":2,"did":"%s","time":"T",'
            '"active":true}}' % (did, t, did)).encode()


class Server:
    """The real vantrel-server, its stdout collected line by line."""

    def __init__(self, workdir: Path, binary="vantrel-server"):
        self.workdir = workdir
        self.binary = BIN_DIR / binary
        self.proc = None
        self.lines = []
        self.stderr = b""
        self._cond = threading.Condition()
        self.ws_port = free_port()
        self.metrics_port = free_port()
        self.socket_path = str(workdir / "translator.sock")

    def config_text(self, **overrides):
        server = {
            "ipc_socket_path": self.socket_path,
            "ws_bind": f"127.0.0.1:{self.ws_port}",
        }
        server.update(overrides.pop("server", {}))
        metrics_bind = overrides.pop("metrics_bind", f"127.0.0.1:{self.metrics_port}")
        logging = {"level": "debug", "format": "pretty"}
        logging.update(overrides.pop("logging", {}))
        history = overrides.pop("history", None)
        nats = overrides.pop("nats", None)
        assert not overrides, overrides

        def value(v):
            return str(v).lower() if isinstance(v, bool) else (str(v) if isinstance(v, int) else '"%s"' % v)

        # A setting given as None is left out of the file.
        out = ["[server]"] + [f"{k} = {value(v)}" for k, v in server.items() if v is not None]
        out += ["[server.metrics]", f"bind = {value(metrics_bind)}", "[logging]"]
        out += [f"{k} = {value(v)}" for k, v in logging.items()]
        if history is not None:
            out += ["[history]"] + [f"{k} = {value(v)}" for k, v in history.items()]
        if nats is not None:
            out += ["[nats]"] + [f"{k} = {value(v)}" for k, v in nats.items()]
        return "\n".join(out) + "\n"

    def start(self, config=None, env=None, wait_listening=True, preexec_fn=None, **overrides):
        path = self.workdir / "server.toml"
        path.write_text(config if config is not None else self.config_text(**overrides))
        full_env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "VANTREL_CONFIG")}
        full_env["NO_COLOR"] = "1"
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [str(self.binary), "--config", str(path)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, preexec_fn=preexec_fn)
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        if wait_listening:
            self.wait_for("WS server listening")
            self.wait_for("metrics endpoint listening")
        return self

    def _read_stdout(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def _read_stderr(self):
        self.stderr = self.proc.stderr.read()

    def wait_for(self, pattern, timeout=10.0, count=1):
        """Waits until `count` log lines contain `pattern` (a regex); returns them."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in self.lines if rx.search(l)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._cond.wait(0.2)):
                    raise AssertionError(
                        f"no {count} line(s) matching {pattern!r} within {timeout}s; log:\n"
                        + "\n".join(self.lines[-40:]))
                self._cond.wait(min(left, 0.2))

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self._cond:
            return [l for l in self.lines if rx.search(l)]

    def sigint(self, timeout=10.0):
        self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


class Translator:
    """A translator played by the test: listens on the socket path, accepts the server."""

    def __init__(self, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.conn = None

    def accept(self, timeout=10.0):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        return self.conn

    def send(self, *bodies):
        for b in bodies:
            self.conn.sendall(frame(b if isinstance(b, bytes) else b.encode()))

    def close_conn(self):
        if self.conn:
            self.conn.close()
            self.conn = None

    def close(self):
        self.close_conn()
        self.listener.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass


def raw_exchange(port, data, timeout=5.0, half_close=False):
    """Sends `data` on a fresh connection (then ends the sending side with `half_close`) and
    reads until the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        out = b""
        try:
            while chunk := s.recv(65536):
                out += chunk
        except ConnectionResetError:
            # Closing with request bytes still unread makes the server's kernel send a reset
            # after the response; what arrived before it is the answer.
            pass
    return out


def http_request(port, method="GET", path="/", headers=None, timeout=5.0, version="1.1"):
    """Sends one request on a fresh connection; returns (status, headers dict lower-cased, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        lines = [f"{method} {path} HTTP/{version}", f"Host: 127.0.0.1:{port}", "Connection: close"]
        for k, v in (headers or {}).items():
            lines.append(f"{k}: {v}")
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if method == "GET" and b"\r\n\r\n" in data:
                head, _, rest = data.partition(b"\r\n\r\n")
                m = re.search(rb"(?i)content-length: *(\d+)", head)
                if m and len(rest) >= int(m.group(1)):
                    break
            if method != "GET" and b"\r\n\r\n" in data:
                break
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("latin-1").split("\r\n")
    status = int(status_line.split()[1])
    hdrs = {}
    for h in header_lines:
        k, _, v = h.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, body


def replay_header(sub):
    """The Vantrel-Replay header of a RawSubscriber's 101, or None."""
    for line in sub.response_head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "vantrel-replay":
            return value.strip()
    return None


def scrape(port):
    """GET /metrics; returns {'name{labels}': value} for every series line."""
    status, _, body = http_request(port, "GET", "/metrics")
    assert status == 200
    series = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            # The process series (CPU seconds, start time) are not integers.
            series[key] = int(value) if value.lstrip("-").isdigit() else float(value)
    return series


UPGRADE_HEADERS = {
    "Connection": "Upgrade",
    "Upgrade": "websocket",
    "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
}


class RawSubscriber:
    """A minimal WebSocket client on a plain socket, for exact bytes and for clients that
    stop reading or only send."""

    def __init__(self, port, query="", rcvbuf=None, timeout=10.0, source="127.0.0.1", prefix=b""):
        """Connects from `source` and sends `prefix` (such as a PROXY header) before the request."""
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        req = [f"GET /subscribe{('?' + query) if query else ''} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
        req += [f"{k}: {v}" for k, v in UPGRADE_HEADERS.items()]
        self.sock.sendall(prefix + ("\r\n".join(req) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed during handshake: %r" % self.buf)
            self.buf += chunk
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        self.response_head = head.decode("latin-1")
        self.status = int(self.response_head.split()[1])

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def recv_frame(self):
        """Returns (opcode, payload) of the next frame; raises EOFError at end of stream."""
        self._fill(2)
        b0, b1 = self.buf[0], self.buf[1]
        assert b0 & 0x80, "every message is one final frame"
        assert b1 & 0x80 == 0, "server frames are not masked"
        n, off = b1 & 0x7F, 2
        if n == 126:
            self._fill(4)
            n, off = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._fill(10)
            n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._fill(off + n)
        payload = self.buf[off:off + n]
        self.buf = self.buf[off + n:]
        return b0 & 0x0F, payload

    def send_frame(self, opcode, payload=b""):
        mask = os.urandom(4)
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        n = len(payload)
        assert n < 126
        self.sock.sendall(bytes([0x80 | opcode, 0x80 | n]) + mask + data)

    def close(self):
        self.sock.close()


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="vantrel-e2e-") as d:
        yield Path(d)


@pytest.fixture(scope="module")
def idle():
    """A server that never sees a translator, shared by the tests of one module."""
    with tempfile.TemporaryDirectory(prefix="vantrel-e2e-") as d:
        s = Server(Path(d)).start()
        yield s
        s.stop()


@pytest.fixture
def server(workdir):
    s = Server(workdir)
    yield s
    s.stop()


@pytest.fixture
def translator(server):
    t = Translator(server.socket_path)
    yield t
    t.close()


@pytest.fixture
def live(server, translator):
    """Starts the server (configured by the test through live(...)) attached to the translator."""
    def start(**config):
        server.start(**config)
        translator.accept()
        server.wait_for("connected to translator")
        return server
    return start


# ---------------------------------------------------------------------------------------------
# External processes beside the server: the message stream (one node or a cluster of three) and
# a load balancer in front of several nodes. Each runs in its own temp dir on free loopback
# ports, logs to a file there, and is ended by its own pid.

def find_binary(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/local/sbin:/sbin")


def require_binary(name):
    path = find_binary(name)
    if path is None:
        pytest.skip(f"{name} is not installed (needed to run these tests)")
    return path


def http_get(port, path, timeout=2.0):
    """GET on loopback; (status, body), or (None, b"") when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except (OSError, http.client.HTTPException):
        return None, b""


def wait_until(check, timeout, what):
    """Calls check() until it returns a true value (returned); fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"not within {timeout}s: {what}")
        time.sleep(0.05)


class NatsNode:
    """One message-stream server with persistent (file) storage. stop() and start() again keep
    its port, its cluster port and its store."""

    def __init__(self, workdir: Path, name="n1"):
        self.binary = require_binary("nats-server")
        self.dir = workdir / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.port = free_port()
        self.http_port = free_port()
        self.cluster_port = None
        self.routes = None
        self.proc = None
        self.log_path = self.dir / "server.log"

    @property
    def url(self):
        return f"nats://127.0.0.1:{self.port}"

    def command(self):
        if self.routes is None:
            return [self.binary, "-js", "-a", "127.0.0.1", "-p", str(self.port),
                    "-sd", str(self.dir / "store"), "-m", str(self.http_port)]
        conf = self.dir / "server.conf"
        routes = ", ".join(f'"nats-route://127.0.0.1:{p}"' for p in self.routes)
        conf.write_text(f'''server_name: "{self.name}"
listen: "127.0.0.1:{self.port}"
http: "127.0.0.1:{self.http_port}"
jetstream {{ store_dir: "{self.dir / 'store'}" }}
cluster {{
  name: "vantrel-test"
  listen: "127.0.0.1:{self.cluster_port}"
  routes: [{routes}]
}}
''')
        return [self.binary, "-c", str(conf)]

    def start(self, wait=True):
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(self.command(), stdout=log, stderr=subprocess.STDOUT)
        if wait:
            self.wait_ready()
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def healthy(self):
        assert self.running(), "nats-server exited; log:\n" + self.log_path.read_text()[-3000:]
        status, _ = http_get(self.http_port, "/healthz")
        return status == 200

    def wait_ready(self, timeout=20.0):
        wait_until(self.healthy, timeout, f"nats-server {self.name} healthy")

    def jsz(self):
        """The monitoring view of the stream store, with every stream and its state."""
        status, body = http_get(self.http_port, "/jsz?accounts=true&streams=true&config=true")
        return json.loads(body) if status == 200 else None

    def streams(self):
        """{stream name: its detail} as this node reports them."""
        out = {}
        for account in (self.jsz() or {}).get("account_details", []):
            for stream in account.get("stream_detail", []):
                out[stream["name"]] = stream
        return out

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        if self.running():
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class NatsCluster:
    """Three stream servers routed to each other; each with its own store and server name."""

    def __init__(self, workdir: Path, size=3):
        self.nodes = [NatsNode(workdir, f"n{i + 1}") for i in range(size)]
        for n in self.nodes:
            n.cluster_port = free_port()
        for n in self.nodes:
            n.routes = [m.cluster_port for m in self.nodes]

    @property
    def urls(self):
        return ",".join(n.url for n in self.nodes)

    def meta_leader(self, node):
        info = node.jsz() or {}
        return (info.get("meta_cluster") or {}).get("leader")

    def start(self, timeout=30.0):
        for n in self.nodes:
            n.start(wait=False)
        self.wait_ready(timeout)
        return self

    def wait_ready(self, timeout=30.0, nodes=None):
        """Until every running node is healthy and all agree on one leader of the cluster."""
        nodes = nodes or [n for n in self.nodes if n.running()]

        def ready():
            if not all(n.healthy() for n in nodes):
                return False
            leaders = {self.meta_leader(n) for n in nodes}
            return len(leaders) == 1 and leaders <= {n.name for n in nodes}

        wait_until(ready, timeout, "a stream cluster with a leader")

    def node(self, name):
        return next(n for n in self.nodes if n.name == name)

    def stop(self):
        for n in self.nodes:
            n.stop()


class LoadBalancer:
    """HAProxy in front of several HTTP/WebSocket backends: fewest connections first, health
    checked on GET /health every 500 ms (out after two failures, back after one success)."""

    def __init__(self, workdir: Path, backend_ports, send_proxy=False, tls_cert=None):
        self.binary = require_binary("haproxy")
        self.send_proxy = send_proxy  # a PROXY v2 header before each connection's bytes, checks too
        self.tls_cert = tls_cert  # a PEM (certificate and key): the frontend takes TLS only
        self.dir = workdir / "haproxy"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.stats_port = free_port()
        self.backend_ports = list(backend_ports)
        self.proc = None
        self.log_path = self.dir / "haproxy.log"

    def config_text(self):
        servers = "\n".join(f"    server b{i} 127.0.0.1:{p}" for i, p in enumerate(self.backend_ports))
        proxy = " send-proxy-v2 check-send-proxy" if self.send_proxy else ""
        tls = f" ssl crt {self.tls_cert} alpn http/1.1" if self.tls_cert else ""
        return f"""global
    maxconn 2000
    log stderr format raw local0 info

defaults
    mode http
    log global
    option httplog
    timeout connect 2s
    timeout http-request 10s
    timeout client 30s
    timeout server 30s
    timeout tunnel 1h
    timeout client-fin 5s
    timeout server-fin 5s
    retries 3
    option redispatch

frontend subscribers
    bind 127.0.0.1:{self.port}{tls}
    maxconn 2000
    default_backend nodes

backend nodes
    balance leastconn
    option httpchk GET /health
    http-check expect status 200
    default-server check inter 500ms fall 2 rise 1{proxy}
{servers}

frontend stats
    bind 127.0.0.1:{self.stats_port}
    stats enable
    stats uri /stats
"""

    def start(self, timeout=10.0):
        cfg = self.dir / "haproxy.cfg"
        cfg.write_text(self.config_text())
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen([self.binary, "-f", str(cfg), "-db"],
                                         stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: self.states() is not None, timeout, "haproxy answering")
        return self

    def states(self):
        """{backend port: 'UP' | 'DOWN' | ...} from the statistics page."""
        assert self.proc.poll() is None, "haproxy exited; log:\n" + self.log_path.read_text()[-3000:]
        status, body = http_get(self.stats_port, "/stats;csv")
        if status != 200:
            return None
        rows = list(csv.reader(body.decode().lstrip("# ").splitlines()))
        header, out = rows[0], {}
        for row in rows[1:]:
            rec = dict(zip(header, row))
            if rec.get("pxname") == "nodes" and rec.get("svname", "").startswith("b"):
                out[self.backend_ports[int(rec["svname"][1:])]] = rec["status"].split()[0]
        return out

    def wait_states(self, wanted, timeout=10.0):
        """Waits until each backend port in `wanted` has the given state ('UP' or 'DOWN')."""
        wait_until(lambda: all((self.states() or {}).get(p) == s for p, s in wanted.items()),
                   timeout, f"backends {wanted}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


@pytest.fixture
def nats_node(workdir):
    """One stream server, not yet started (start() it; stop() and start() again as needed)."""
    node = NatsNode(workdir / "nats")
    yield node
    node.stop(signal.SIGKILL)


@pytest.fixture
def nats_cluster(workdir):
    """Three stream servers in one cluster, started, with a leader."""
    cluster = NatsCluster(workdir / "nats-cluster")
    try:
        cluster.start()
        yield cluster
    finally:
        for n in cluster.nodes:
            n.stop(signal.SIGKILL)


@pytest.fixture
def load_balancer(workdir):
    """load_balancer(ports) starts HAProxy in front of those backends (send_proxy=True: with a
    PROXY v2 header on every connection to them; tls_cert=PEM: TLS on the frontend)."""
    started = []

    def start(ports, send_proxy=False, tls_cert=None):
        lb = LoadBalancer(workdir, ports, send_proxy, tls_cert)
        started.append(lb)
        return lb.start()

    yield start
    for lb in started:
        lb.stop()


@pytest.fixture
def servers(workdir):
    """servers(name) makes another server process in its own dir; all are killed at the end."""
    made = []

    def make(name):
        d = workdir / name
        d.mkdir()
        s = Server(d)
        made.append(s)
        return s

    yield make
    for s in made:
        s.stop()
