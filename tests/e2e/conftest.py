"""Fixtures for end-to-end tests: the real server binary, a translator played by the test,
raw HTTP and WebSocket clients. Every wait has a deadline; only loopback is used."""

import os
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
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
        assert not overrides, overrides

        def value(v):
            return str(v).lower() if isinstance(v, bool) else (str(v) if isinstance(v, int) else '"%s"' % v)

        out = ["[server]"] + [f"{k} = {value(v)}" for k, v in server.items()]
        out += ["[server.metrics]", f"bind = {value(metrics_bind)}", "[logging]"]
        out += [f"{k} = {value(v)}" for k, v in logging.items()]
        if history is not None:
            out += ["[history]"] + [f"{k} = {value(v)}" for k, v in history.items()]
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


def scrape(port):
    """GET /metrics; returns {'name{labels}': value} for every series line."""
    status, _, body = http_request(port, "GET", "/metrics")
    assert status == 200
    series = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            series[key] = int(value)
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

    def __init__(self, port, query="", rcvbuf=None, timeout=10.0):
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", port))
        req = [f"GET /subscribe{('?' + query) if query else ''} HTTP/1.1", f"Host: 127.0.0.1:{port}"]
        req += [f"{k}: {v}" for k, v in UPGRADE_HEADERS.items()]
        self.sock.sendall(("\r\n".join(req) + "\r\n\r\n").encode())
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
