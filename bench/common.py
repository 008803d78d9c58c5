"""Shared pieces of the benchmarks, the soak and the robustness scenarios: the start-up every
one of them needs (Stack: the synthetic translator, the real server on it with its log
collected, the wait for their link, load generators), raw HTTP/WebSocket clients, /metrics
and /proc figures. Loopback only; every wait has a deadline."""

import bisect
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
DEFAULT_BIN_DIR = ROOT / "build-release" / "bin"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def listening_ports(pid):
    """The TCP ports process `pid` listens on: its sockets in the LISTEN state (/proc)."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:  # closed meanwhile
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        try:
            rows = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            f = row.split()
            if f[3] == "0A" and f[9] in inodes:  # 0A: LISTEN
                ports.add(int(f[1].rsplit(":", 1)[1], 16))
    return ports


def server_ports(proc, timeout, what="the server"):
    """(ws port, metrics port) of a vantrel-server whose listeners are bound to port 0, once
    both listen: found in /proc rather than in the log, which says nothing at level "warn". The
    metrics listener is the one that answers 404 to /health."""
    deadline = time.monotonic() + timeout
    while True:
        ports = listening_ports(proc.pid) if proc.poll() is None else set()
        if len(ports) == 2:
            ws = [p for p in ports if http_get(p, "/health", timeout=2.0)[0] != 404]
            if len(ws) == 1:
                return ws[0], (ports - set(ws)).pop()
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"{what} did not listen on its two ports within {timeout}s")
        time.sleep(0.05)


def nats_ports(work, proc, timeout):
    """(client port, monitoring port) of a nats-server started with both on port -1 and
    --ports_file_dir `work`, from the ports file it writes once it listens."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            ports = json.loads(next(Path(work).glob(f"*_{proc.pid}.ports")).read_text())
            return (int(ports["nats"][0].rsplit(":", 1)[1]), int(ports["monitoring"][0].rsplit(":", 1)[1]))
        except (StopIteration, OSError, ValueError, KeyError):  # not written yet, or half-way
            pass
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"nats-server wrote no ports file in {work} within {timeout}s")
        time.sleep(0.05)


def frame(body: bytes) -> bytes:
    """One translator frame: 4-byte little-endian length, then the body."""
    return struct.pack("<I", len(body)) + body


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime, all threads


def thread_cpu_seconds(pid):
    """CPU seconds (utime + stime) of each thread of `pid`, summed by thread name
    (/proc/<pid>/task/*/stat): {"link": ..., "history": ..., "loop-0": ...}. Threads that ended
    are no longer listed; the process total (cpu_seconds) still counts them."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            text = (task / "stat").read_text()
        except OSError:  # the thread ended meanwhile
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / TICKS
    return out


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_bytes(pid):
    return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE


class Checks:
    """Collects expectation outcomes; the script exits 1 when one failed."""

    def __init__(self):
        self.failed = []

    def expect(self, ok, what):
        print(f"  [{'ok' if ok else 'FAIL'}] {what}", flush=True)
        if not ok:
            self.failed.append(what)
        return ok

    def exit(self):
        if self.failed:
            print(f"\n{len(self.failed)} expectation(s) failed")
            raise SystemExit(1)
        print("\nall expectations held")
        raise SystemExit(0)


def write_server_config(path, socket_path, max_subscribers, level="info", history=None):
    """A server configuration with both listeners on loopback port 0 (see server_ports), text
    log lines; `history`, a dict of the [history] table's keys (path, max_age_secs, max_bytes),
    turns the event history on."""
    text = (f'[server]\nipc_socket_path = "{socket_path}"\nws_bind = "127.0.0.1:0"\n'
            f"max_subscribers = {max_subscribers}\n"
            f'[server.metrics]\nbind = "127.0.0.1:0"\n'
            f'[logging]\nlevel = "{level}"\nformat = "pretty"\n')
    if history:
        text += "[history]\n" + "".join(
            f"{k} = {json.dumps(str(v)) if isinstance(v, (str, Path)) else v}\n" for k, v in history.items())
    Path(path).write_text(text)


class Server:
    """The real vantrel-server, returned once both its listeners answer. Its log lines are kept
    with the monotonic time they arrived (for wait_for, matching and count) or, with
    keep_lines=False, only written to server.log in `work` (long runs, or runs at a level that
    logs little, where nothing reads them while the run lasts). `history`: see
    write_server_config."""

    def __init__(self, bin_dir, work: Path, max_subscribers=1000, level="info", wrapper=(),
                 server_bin=None, keep_lines=True, timeout=10.0, history=None):
        self.work = work
        self.socket_path = str(work / "translator.sock")
        write_server_config(work / "server.toml", self.socket_path, max_subscribers, level, history)
        env = {k: v for k, v in os.environ.items() if k not in ("VANTREL_LOG", "VANTREL_CONFIG")}
        env["NO_COLOR"] = "1"
        self.lines = []  # (monotonic time, text)
        self._cond = threading.Condition()
        server_bin = server_bin or Path(bin_dir) / "vantrel-server"
        out = subprocess.PIPE if keep_lines else open(work / "server.log", "w")
        self.proc = subprocess.Popen([*wrapper, str(server_bin), "--config", str(work / "server.toml")],
                                     stdout=out, stderr=subprocess.STDOUT, env=env)
        if keep_lines:
            threading.Thread(target=self._read, daemon=True).start()
        else:
            out.close()  # the server holds its own copy
        # Asked rather than read from the log, which says nothing at level "warn".
        try:
            self.ws_port, self.metrics_port = server_ports(self.proc, timeout)
        except SystemExit:
            self.stop()
            raise
        self._wait_answering(self.ws_port, "/health", timeout)
        self._wait_answering(self.metrics_port, "/metrics", timeout)

    def _wait_answering(self, port, path, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                http_get(port, path, timeout=1.0)
                return
            except (OSError, IndexError, ValueError):  # not listening yet, or closed without an answer
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise SystemExit(f"the server did not answer {path} on port {port} within {timeout}s")
            time.sleep(0.05)

    @property
    def pid(self):
        return self.proc.pid

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))
                self._cond.notify_all()

    def wait_for(self, pattern, timeout=10.0, count=1):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for _, l in self.lines if rx.search(l)]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    tail = "\n".join(l for _, l in self.lines[-20:])
                    raise SystemExit(f"no {count} log line(s) matching {pattern!r} within {timeout}s:\n{tail}")
                self._cond.wait(min(left, 0.2))

    def matching(self, pattern, since=None, until=None):
        rx = re.compile(pattern)
        with self._cond:
            return [(t, l) for t, l in self.lines
                    if rx.search(l) and (since is None or t >= since) and (until is None or t < until)]

    def count(self, pattern):
        return len(self.matching(pattern))

    def stop(self, timeout=10):
        stop_process(self.proc, timeout)


def start_translator(bin_dir, socket_path, rate, seed=7, timeout=10.0):
    """The synthetic translator, returned once its socket exists (a server started before that
    would log a failed connect)."""
    p = subprocess.Popen([str(Path(bin_dir) / "vantrel-translator"), "--socket", str(socket_path),
                          "--synthetic", "--seed", str(seed), "--rate", str(rate)],
                         stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while not os.path.exists(socket_path):
        if p.poll() is not None or time.monotonic() > deadline:
            stop_process(p)
            raise SystemExit(f"the translator did not create {socket_path}")
        time.sleep(0.02)
    return p


def stop_process(p, timeout=10):
    if p is not None and p.poll() is None:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=timeout)


def http_get(port, path, timeout=5.0):
    """One GET on a fresh connection; returns (status, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def metrics(port, timeout=5.0):
    """Every series on /metrics: {'name{labels}': value}."""
    _, body = http_get(port, "/metrics", timeout)
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            k, v = line.rsplit(" ", 1)
            out[k] = float(v) if any(c in v for c in ".eE") else int(v)  # the process series
    return out


def metric(port, name, timeout=5.0):
    """Sum of every series of `name` on /metrics (0 when absent)."""
    return sum(v for k, v in metrics(port, timeout).items() if k == name or k.startswith(name + "{"))


def wait_metric(port, name, at_least, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if metric(port, name) >= at_least:
                return True
        except OSError:
            pass
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


UPGRADE = ("Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


def open_subscriber(port, timeout=5.0, query=""):
    """A raw WebSocket subscriber: returns (socket, status, bytes after the response head).
    Raises socket.timeout / OSError when the server does not answer the handshake."""
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall((f"GET /subscribe{('?' + query) if query else ''} HTTP/1.1\r\n"
                   f"Host: 127.0.0.1:{port}\r\n{UPGRADE}\r\n").encode())
        buf = b""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in buf:
            if time.monotonic() > deadline:
                raise socket.timeout("handshake")
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionResetError("closed during handshake")
            buf += chunk
    except BaseException:
        s.close()
        raise
    head, _, rest = buf.partition(b"\r\n\r\n")
    return s, int(head.split()[1]), rest


class FrameReader:
    """Cuts server-to-client WebSocket frames out of a byte stream."""

    def __init__(self, initial=b""):
        self.buf = bytearray(initial)

    def feed(self, data):
        self.buf += data

    def frames(self):
        out = []
        while len(self.buf) >= 2:
            b0, b1 = self.buf[0], self.buf[1]
            n, off = b1 & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    break
                n, off = struct.unpack(">H", self.buf[2:4])[0], 4
            elif n == 127:
                if len(self.buf) < 10:
                    break
                n, off = struct.unpack(">Q", self.buf[2:10])[0], 10
            if len(self.buf) < off + n:
                break
            out.append((b0 & 0x0F, bytes(self.buf[off:off + n])))
            del self.buf[:off + n]
        return out


def workdir(prefix):
    return Path(tempfile.mkdtemp(prefix=prefix))


def cleanup(work):
    shutil.rmtree(work, ignore_errors=True)


class Stack:
    """What the benchmarks start with: the synthetic translator at `rate`, then the server on
    its socket, returned once the server's link to the translator is up; load generators are
    started on the server's listener with loadgen(). stop() ends them all: load generators,
    server, translator. Server options (level, wrapper, server_bin, keep_lines, history, timeout,
    which also bounds each start-up wait) are passed on."""

    def __init__(self, bin_dir, work: Path, rate, max_subscribers=1000, seed=7, timeout=10.0, **server_options):
        self.bin_dir = Path(bin_dir)
        self.server = None
        self.loadgens = []
        self.translator = start_translator(bin_dir, work / "translator.sock", rate, seed=seed, timeout=timeout)
        try:
            self.server = Server(bin_dir, work, max_subscribers, timeout=timeout, **server_options)
            if not wait_metric(self.server.metrics_port, "vantrel_server_translator_connected", 1, timeout):
                raise SystemExit("server did not connect to the translator")
        except BaseException:
            self.stop()
            raise

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.server.ws_port}"

    def loadgen(self, subscribers, *args, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
        """vantrel-loadgen with `subscribers` subscribers on the server; `args` follow."""
        self.loadgens = [p for p in self.loadgens if p.poll() is None]
        p = subprocess.Popen([str(self.bin_dir / "vantrel-loadgen"), "--url", self.url,
                              "--subscribers", str(subscribers), *map(str, args)], stdout=stdout, stderr=stderr)
        self.loadgens.append(p)
        return p

    def stop(self):
        for p in self.loadgens:
            if p.poll() is None:
                p.kill()  # also ends one stopped with SIGSTOP
            p.wait()
        if self.server is not None:
            self.server.stop()
        stop_process(self.translator)


def loadgen_result(p, timeout):
    out, err = p.communicate(timeout=timeout)
    if p.returncode != 0:
        raise SystemExit(f"loadgen failed ({p.returncode}): {err.decode()}")
    return json.loads(out)


def raise_nofile(need):
    """Raises this process's descriptor limit to at least `need` (soft to hard, and the hard one
    too, up to fs.nr_open, when root); children started afterwards inherit it. Returns the soft
    limit reached."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < need:
        nr_open = int(Path("/proc/sys/fs/nr_open").read_text())
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(need, nr_open), min(need, nr_open)))
        except (ValueError, OSError):
            pass  # not root: the soft limit can still go up to the hard one
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        soft = hard
    return soft


class KernelSettings:
    """Raises sysctls (name -> least value, e.g. {"net.core.somaxconn": 8192}) for the length of
    a `with` block and puts back the values found on the way out, also after an exception or
    SIGINT/SIGTERM. A value already high enough is left alone; one that cannot be written (not
    root, not present) is reported in `missing` as (name, current, wanted)."""

    def __init__(self, least):
        self.least = least
        self.saved = {}    # name -> text found
        self.missing = []

    @staticmethod
    def _path(name):
        return Path("/proc/sys") / name.replace(".", "/")

    def __enter__(self):
        for name, want in self.least.items():
            path = self._path(name)
            try:
                text = path.read_text().strip()
            except OSError:
                self.missing.append((name, None, want))
                continue
            if int(text.split()[0]) >= want:
                continue
            try:
                path.write_text(str(want))
                self.saved[name] = text
            except OSError:
                self.missing.append((name, text, want))
        self._previous = {}
        for sig in (signal.SIGINT, signal.SIGTERM):
            self._previous[sig] = signal.getsignal(sig)
            signal.signal(sig, self._on_signal)
        return self

    def _on_signal(self, signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")

    def restore(self):
        for name, text in self.saved.items():
            try:
                self._path(name).write_text(text)
            except OSError as e:
                print(f"could not put back {name} = {text}: {e}", file=sys.stderr)
        self.saved = {}

    def __exit__(self, *exc):
        self.restore()
        for sig, handler in self._previous.items():
            signal.signal(sig, handler)
        return False


# ---------------------------------------------------------------------------------------------
# Completeness: a reference reader that sees the whole stream, and the per-subscriber sequences
# of the load generator (--sequence-file) checked against it.

TIME_US = re.compile(rb'"time_us":(-?\d+)')


class ReferenceReader:
    """One plain subscriber (Python, independent of the load generator) that keeps every
    time_us it receives: the stream, for the completeness checks."""

    def __init__(self, port):
        self.times = []
        self.error = None
        self.sock, status, rest = open_subscriber(port, timeout=5.0)
        if status != 101:
            raise SystemExit(f"reference reader refused: {status}")
        self.reader = FrameReader(rest)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.sock.settimeout(0.2)
        try:
            while not self.stop.is_set():
                try:
                    data = self.sock.recv(1 << 16)
                except socket.timeout:
                    continue
                if not data:
                    self.error = "closed by the server"
                    return
                self.reader.feed(data)
                for op, payload in self.reader.frames():
                    if op == 1:
                        self.times.append(int(TIME_US.search(payload[:200]).group(1)))
                    elif op == 8:
                        self.error = "close frame"
                        return
        except OSError as e:
            self.error = str(e)

    def finish(self):
        self.stop.set()
        self.thread.join(5)
        self.sock.close()


def read_sequences(path):
    rows = []
    for line in Path(path).read_text().splitlines():
        if line.startswith("#"):
            continue
        f = [int(x) for x in line.split()]
        rows.append(dict(zip(("i", "upgraded_us", "live_us", "last_message_us", "messages", "without_time_us",
                              "first", "last", "sum", "out_of_order"), f)))
    return rows


def prefix_sums(times):
    """prefix[k] = sum of times[:k], for check_against."""
    prefix = [0]
    for x in times:
        prefix.append(prefix[-1] + x)
    return prefix


def check_against(ref, prefix, row, cursor=None):
    """What is wrong with one subscriber's sequence, compared with the reference stream."""
    if row["messages"] == 0:
        return "received nothing"
    if row["out_of_order"]:
        return f"{row['out_of_order']} out of order"
    if row["without_time_us"]:
        return f"{row['without_time_us']} without time_us"
    if cursor is not None:
        k = bisect.bisect_left(ref, cursor)
        if k == len(ref) or ref[k] != row["first"]:
            return f"first {row['first']} is not the first event at or after the cursor"
    lo, hi = bisect.bisect_left(ref, row["first"]), bisect.bisect_right(ref, row["last"])
    if lo == len(ref) or ref[lo] != row["first"] or hi == 0 or ref[hi - 1] != row["last"]:
        return "first or last event not in the reference stream"
    count = hi - lo
    total = (prefix[hi] - prefix[lo]) % (1 << 64)
    if row["messages"] != count:
        return f"{row['messages']} messages where the stream has {count} ({count - row['messages']:+d} missing)"
    if row["sum"] != total:
        return "same count as the stream, but other events"
    return None
