#!/usr/bin/python3
"""A misbehaving translator: over about a minute the script (playing the translator on the Unix
socket) is killed and restarted 20 times, and in between sends undecodable frames, one
oversized length and frames cut in half. Between faults it sends good events whose `time_us`
is a strictly increasing sequence number. One raw WebSocket subscriber stays connected
throughout and records every event it receives.

Which good events must reach the subscriber. The server cuts frames out of the byte stream
and publishes each complete, decodable frame as soon as it has it; whatever ends the
connection afterwards does not take back what was already published. So a good event is
expected when
  - its whole frame was written (sendall returned) while the server was connected, and
  - no fatal frame preceded it on the same connection. The only fatal frame here is the
    oversized length: the server stops reading that connection at its length prefix, so good
    frames written behind it in the same connection are not expected (the script writes five
    to check that they are indeed dropped).
Not expected: the half-written event of a frame cut in half, and events written behind the
oversized length. Undecodable frames are skipped and the connection continues.
The subscriber must receive exactly the expected events, in order, with no duplicate.

Faults and the log lines they must cause:
  kill        close the connection and the listener at a frame boundary, recreate the
              listener 0.3 s later            -> "translator IPC closed cleanly"
  cut_body    half of a good frame (length and half the body), then close
                                              -> "early eof"
  cut_length  two bytes of a length prefix, then close: an end inside a length is a clean end
                                              -> "translator IPC closed cleanly"
  oversized   a 5 MiB length prefix (the limit is 4 MiB), five good frames, then close
                                              -> "exceeds MAX_FRAME_BYTES"
  garbage     three undecodable frames inside each connection
                                              -> "failed to deserialise event from IPC" each

Loopback only; the run takes about a minute and every loop stops by itself."""

import argparse
import json
import os
import re
import socket
import struct
import sys
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import common  # noqa: E402

KILLS = 20
EVENTS_PER_CYCLE = 300
EVENT_GAP = 0.005  # seconds between good events
GARBAGE = [
    b"{not json",
    b"\xff\xfe\xfd\x00",
    b'{"did":"did:plc:aaaaaaaaaaaaaaaaaaaaaaaa","time_us":"soon","kind":"commit"}',
    b"[1,2,3]",
    b'{"did":"did:plc:aaaaaaaaaaaaaaaaaaaaaaaa","time_us":1,"kind":"commit","commit":',
    b"null",
]
TEMPLATE = (common.ROOT / "examples" / "sample-events.ndjson").read_text().splitlines()[0]


def good_body(seq):
    body, n = re.subn(r'"time_us":\d+', f'"time_us":{seq}', TEMPLATE, count=1)
    assert n == 1
    return body.encode()


class Subscriber(threading.Thread):
    """One raw WebSocket subscriber recording the time_us of every text message."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock, self.status, rest = common.open_subscriber(port)
        self.reader = common.FrameReader(rest)
        self.received = []
        self.closed = None
        self.stop = threading.Event()

    def run(self):
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + 300
        while not self.stop.is_set() and time.monotonic() < deadline:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError as e:
                self.closed = repr(e)
                return
            if not data:
                self.closed = "eof"
                return
            self.reader.feed(data)
            for op, payload in self.reader.frames():
                if op == 1:
                    self.received.append(json.loads(payload)["time_us"])
                elif op == 8:
                    self.closed = "close frame"
                    return


class ChaosTranslator:
    def __init__(self, path):
        self.path = path
        self.listener = None
        self.conn = None
        self.seq = 0
        self.expected = []       # good events the subscriber must get, in order
        self.not_expected = []   # good events written partly or behind a fatal frame
        self.garbage_sent = 0
        self.connections = 0
        self.listen()

    def listen(self):
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)

    def accept(self, timeout=15.0):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.connections += 1

    def send_good(self, count, garbage_at=()):
        for i in range(count):
            if i in garbage_at:
                self.conn.sendall(common.frame(GARBAGE[self.garbage_sent % len(GARBAGE)]))
                self.garbage_sent += 1
            self.seq += 1
            self.conn.sendall(common.frame(good_body(self.seq)))
            self.expected.append(self.seq)  # recorded only once sendall returned
            time.sleep(EVENT_GAP)

    def fault(self, kind):
        if kind == "kill":
            self.conn.close()
            self.listener.close()
            os.unlink(self.path)
            time.sleep(0.3)
            self.listen()
        elif kind == "final_kill":
            self.conn.close()
            self.listener.close()
            os.unlink(self.path)
        elif kind == "cut_body":
            self.seq += 1
            f = common.frame(good_body(self.seq))
            self.conn.sendall(f[:4 + (len(f) - 4) // 2])
            self.not_expected.append(self.seq)
            time.sleep(0.05)
            self.conn.close()
        elif kind == "cut_length":
            self.seq += 1
            self.conn.sendall(common.frame(good_body(self.seq))[:2])
            self.not_expected.append(self.seq)
            time.sleep(0.05)
            self.conn.close()
        elif kind == "oversized":
            behind = b""
            for _ in range(5):
                self.seq += 1
                behind += common.frame(good_body(self.seq))
                self.not_expected.append(self.seq)
            try:
                self.conn.sendall(struct.pack("<I", 5 * 1024 * 1024) + b"x" * 16 + behind)
            except OSError:
                pass  # the server may already have closed its end
            time.sleep(0.05)
            self.conn.close()
        self.conn = None


def plan():
    """20 kills; the other faults each come after a kill and are followed by one, so the
    server's reconnect back-off (reset by a clean close) stays short."""
    steps = []
    others = {1: "cut_body", 4: "oversized", 7: "cut_length", 10: "cut_body", 13: "cut_body"}
    for i in range(KILLS):
        steps.append("kill" if i < KILLS - 1 else "final_kill")
        if i in others:
            steps.append(others[i])
    return steps


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(common.DEFAULT_BIN_DIR))
    a = ap.parse_args()
    checks = common.Checks()
    work = common.workdir("vantrel-chaos-")
    server = sub = None
    try:
        tr = ChaosTranslator(str(work / "translator.sock"))
        server = common.Server(a.bin_dir, work, level="info")
        sub = Subscriber(server.ws_port)
        if sub.status != 101:
            raise SystemExit(f"subscriber refused: {sub.status}")
        sub.start()
        server.wait_for("subscriber connected")
        steps = plan()
        t0 = time.monotonic()
        for n, kind in enumerate(steps):
            tr.accept()
            tr.send_good(EVENTS_PER_CYCLE // 2, garbage_at=(10, 60, 110))
            tr.send_good(EVENTS_PER_CYCLE - EVENTS_PER_CYCLE // 2)
            tr.fault(kind)
        elapsed = time.monotonic() - t0

        # Let the subscriber take the last events: stop once its count is steady for 1 s.
        last, steady = -1, time.monotonic()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and time.monotonic() - steady < 1.0:
            if len(sub.received) != last:
                last, steady = len(sub.received), time.monotonic()
            time.sleep(0.1)

        counts = {m: server.count(re.escape(m)) for m in (
            "failed to deserialise event from IPC", "early eof", "exceeds MAX_FRAME_BYTES",
            "closed cleanly", "connected to translator")}
        want = {
            "failed to deserialise event from IPC": tr.garbage_sent,
            "early eof": steps.count("cut_body"),
            "exceeds MAX_FRAME_BYTES": steps.count("oversized"),
            "closed cleanly": steps.count("kill") + steps.count("final_kill") + steps.count("cut_length"),
            "connected to translator": len(steps),
        }
        got = sub.received
        exp = tr.expected
        print("\n== chaos_producer ==")
        print(f"{len(steps)} connections in {elapsed:.1f} s: " + ", ".join(
            f"{k} x{steps.count(k)}" for k in ("kill", "final_kill", "cut_body", "cut_length", "oversized")))
        print(f"good events: {len(exp) + len(tr.not_expected)} written, {len(exp)} expected, "
              f"{len(tr.not_expected)} not expected (cut or behind the oversized length); "
              f"garbage frames: {tr.garbage_sent}")
        print(f"subscriber received {len(got)} events (connection {'open' if sub.closed is None else sub.closed})")
        for m, c in counts.items():
            print(f"  log {m!r}: {c} (want {want[m]})")
        checks.expect(server.proc.poll() is None, "server still running")
        for m in counts:
            checks.expect(counts[m] == want[m], f"log count of {m!r} is {want[m]}")
        dup = len(got) - len(set(got))
        in_order = all(x < y for x, y in zip(got, got[1:]))
        missing = sorted(set(exp) - set(got))
        extra = sorted(set(got) - set(exp))
        print(f"duplicates {dup}, in order {in_order}, missing {len(missing)} {missing[:10]}, "
              f"unexpected {len(extra)} {extra[:10]}")
        checks.expect(got == exp, "subscriber received exactly the expected events, in order, no duplicate")
        checks.expect(sub.closed is None, "subscriber stayed connected")
    finally:
        if sub is not None:
            sub.stop.set()
            sub.sock.close()
        if server is not None:
            server.stop()
        common.cleanup(work)
    checks.exit()


if __name__ == "__main__":
    main()
