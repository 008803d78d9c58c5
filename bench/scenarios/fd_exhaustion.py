#!/usr/bin/python3
"""Descriptor exhaustion. The server runs under `prlimit --nofile=200:200` (its own raise of
the soft limit to the hard limit then gains nothing). Raw WebSocket subscribers are opened
one after another until the server stops answering handshakes: the next connection waits in
the kernel's accept queue while accepting fails for lack of descriptors. Then, over 10 s:
  - "accept error: Too many open files (os error 24)" is logged about once per second (the
    server retries accepting after 1 s), not in a loop;
  - the server's CPU stays low (from /proc/<pid>/stat, in cores);
  - every admitted subscriber still receives events (a reader thread drains them all).
Then half of the subscribers are closed; the server notices at its next write to each (the
synthetic translator runs at 20 events/s), the waiting connection is admitted, and new
subscribers are admitted again.

Loopback only; the run takes about 30 s and every loop stops by itself."""

import argparse
import os
import select
import socket
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import common  # noqa: E402

LIMIT = 200
RATE = 20
WINDOW = 10.0
ACCEPT_ERROR = "accept error: Too many open files (os error 24)"


class Drain(threading.Thread):
    """Reads every subscriber socket and counts the bytes each received."""

    def __init__(self):
        super().__init__(daemon=True)
        self.ep = select.epoll()
        self.bytes = {}
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def add(self, s):
        s.setblocking(False)
        with self.lock:
            self.bytes[s.fileno()] = 0
        self.ep.register(s.fileno(), select.EPOLLIN)

    def remove(self, s):
        try:
            self.ep.unregister(s.fileno())
        except (OSError, ValueError):
            pass

    def snapshot(self):
        with self.lock:
            return dict(self.bytes)

    def run(self):
        deadline = time.monotonic() + 300
        while not self.stop.is_set() and time.monotonic() < deadline:
            for fd, _ in self.ep.poll(0.2):
                try:
                    data = os.read(fd, 65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                with self.lock:
                    self.bytes[fd] = self.bytes.get(fd, 0) + len(data)
                if not data:
                    try:
                        self.ep.unregister(fd)
                    except (OSError, ValueError):
                        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(common.DEFAULT_BIN_DIR))
    a = ap.parse_args()
    checks = common.Checks()
    work = common.workdir("vantrel-fd-")
    stack = None
    subs, extra = [], []
    drain = Drain()
    try:
        stack = common.Stack(a.bin_dir, work, RATE, max_subscribers=1000,
                             wrapper=("prlimit", f"--nofile={LIMIT}:{LIMIT}", "--"))
        server = stack.server
        limits = Path(f"/proc/{server.pid}/limits").read_text()
        nofile = next(l for l in limits.splitlines() if l.startswith("Max open files")).split()[3:5]
        fd_baseline = common.fd_count(server.pid)
        drain.start()

        pending = None
        for _ in range(2 * LIMIT):
            try:
                s, status, _ = common.open_subscriber(server.ws_port, timeout=2.0)
            except (socket.timeout, OSError) as e:
                # Keep a connection waiting in the accept queue while the limit holds.
                pending = socket.create_connection(("127.0.0.1", server.ws_port), timeout=2)
                pending.sendall((f"GET /subscribe HTTP/1.1\r\nHost: 127.0.0.1\r\n{common.UPGRADE}\r\n").encode())
                failure = repr(e)
                break
            if status != 101:
                raise SystemExit(f"subscriber refused with {status}")
            subs.append(s)
            drain.add(s)
        if pending is None:
            raise SystemExit(f"the server admitted {len(subs)} subscribers without running out of descriptors")
        n = len(subs)
        fd_full = common.fd_count(server.pid)
        server.wait_for("accept error", timeout=5)

        t0, cpu0, b0 = time.monotonic(), common.cpu_seconds(server.pid), drain.snapshot()
        time.sleep(WINDOW)
        t1, cpu1, b1 = time.monotonic(), common.cpu_seconds(server.pid), drain.snapshot()
        errors = server.matching("accept error", since=t0, until=t1)
        exact = [l for _, l in errors if ACCEPT_ERROR in l]
        cores = (cpu1 - cpu0) / (t1 - t0)
        receiving = sum(1 for s in subs if b1.get(s.fileno(), 0) > b0.get(s.fileno(), 0))

        # Close half: the server finds out at its next write to each of them.
        disc0 = server.count("subscriber disconnected")
        half = subs[: n // 2]
        for s in half:
            drain.remove(s)
            s.close()
        subs = subs[n // 2:]
        t_close = time.monotonic()
        server.wait_for("subscriber disconnected", timeout=10, count=disc0 + len(half))
        t_noticed = time.monotonic() - t_close
        pending.settimeout(5)
        try:
            pending_answer = pending.recv(4096).split(b"\r\n", 1)[0].decode("latin-1")
        except OSError as e:
            pending_answer = repr(e)
        admitted = 0
        for _ in range(20):
            try:
                s, status, _ = common.open_subscriber(server.ws_port, timeout=3.0)
                extra.append(s)
                admitted += status == 101
            except (socket.timeout, OSError):
                pass
        time.sleep(0.5)
        errors_after = server.matching("accept error", since=t_close + t_noticed + 1.5)
        connected = common.metric(server.metrics_port, "vantrel_server_subscribers_connected")

        print("\n== fd_exhaustion ==")
        print(f"server limit (soft/hard): {'/'.join(nofile)}; fds at baseline {fd_baseline}, when full {fd_full}")
        print(f"subscribers admitted before accepting failed: {n} (next handshake: {failure})")
        print(f"over {t1 - t0:.1f} s: {len(errors)} 'accept error' lines ({len(exact)} exactly {ACCEPT_ERROR!r}), "
              f"server CPU {cores:.3f} cores, {receiving}/{n} subscribers received events")
        print(f"closed {len(half)} subscribers: the server noticed all in {t_noticed:.2f} s; waiting connection "
              f"answered {pending_answer!r}; {admitted}/20 new subscribers admitted; "
              f"{len(errors_after)} accept errors since; subscribers_connected={connected}")
        checks.expect(nofile == [str(LIMIT), str(LIMIT)], f"server ran with a {LIMIT}-descriptor limit")
        checks.expect(len(exact) == len(errors) and 1 <= len(errors) <= WINDOW + 2,
                      f"'{ACCEPT_ERROR}' at most about once per second")
        checks.expect(cores < 0.2, "server CPU below 0.2 cores while accepting fails")
        checks.expect(receiving == n, "every admitted subscriber kept receiving events")
        checks.expect(pending_answer.startswith("HTTP/1.1 101"), "the waiting connection was admitted")
        checks.expect(admitted == 20, "new subscribers admitted again")
        checks.expect(not errors_after, "no accept error after descriptors were freed")
        checks.expect(connected == n - len(half) + 1 + admitted, "subscribers_connected matches")
        checks.expect(server.proc.poll() is None, "server still running")
    finally:
        drain.stop.set()
        for s in subs + extra:
            s.close()
        if stack is not None:
            stack.stop()
        common.cleanup(work)
    checks.exit()


if __name__ == "__main__":
    main()
