#!/usr/bin/python3
"""Hostile HTTP clients next to real subscribers.

1,000 TCP connections to the subscriber listener send nothing, and 200 more trickle a request
header one byte per second, while 100 real subscribers (vantrel-loadgen) receive the synthetic
translator's stream at 200 events/s. Reports what the real subscribers got against what they
should have got, when the server dropped the idle and trickling connections (its request
header limit is 30 s), and the server's open descriptors at baseline, during and after.

Loopback only; the run takes about 50 s and every loop stops by itself."""

import argparse
import resource
import select
import socket
import statistics
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import common  # noqa: E402

IDLE, TRICKLE, SUBSCRIBERS, RATE = 1000, 200, 100, 200
HEADER_TIMEOUT = 30.0
# Long enough never to finish within the window: no blank line ever arrives.
TRICKLE_BYTES = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Trickle: " + b"a" * 200


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(common.DEFAULT_BIN_DIR))
    ap.add_argument("--duration", type=float, default=40, help="loadgen measurement, seconds (> 30)")
    a = ap.parse_args()
    checks = common.Checks()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < IDLE + TRICKLE + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = common.workdir("vantrel-hostile-")
    stack = None
    hostile = []
    try:
        stack = common.Stack(a.bin_dir, work, RATE, max_subscribers=SUBSCRIBERS + 50)
        server = stack.server
        time.sleep(0.5)
        fd_baseline = common.fd_count(server.pid)

        # The hostile connections: (socket, kind, connected at).
        ep = select.epoll()
        for i in range(IDLE + TRICKLE):
            s = socket.create_connection(("127.0.0.1", server.ws_port), timeout=5)
            s.setblocking(False)
            hostile.append([s, "idle" if i < IDLE else "trickle", time.monotonic(), None, 0])
            ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR)
        by_fd = {h[0].fileno(): h for h in hostile}
        t_open = time.monotonic()
        print(f"opened {IDLE} idle + {TRICKLE} trickling connections in {t_open - hostile[0][2]:.2f} s", flush=True)

        loadgen = stack.loadgen(SUBSCRIBERS, "--duration", a.duration, "--json")
        if not common.wait_metric(server.metrics_port, "vantrel_server_subscribers_connected", SUBSCRIBERS, 30):
            raise SystemExit("the real subscribers did not all connect")
        sent0, w0 = common.metric(server.metrics_port, "vantrel_server_events_sent_total"), time.monotonic()

        def dropped(h, now):
            if h[3] is None:
                h[3] = now
                try:
                    ep.unregister(h[0].fileno())
                except (OSError, ValueError):
                    pass

        fd_during = 0
        next_trickle = time.monotonic()
        deadline = t_open + HEADER_TIMEOUT + 15
        window_end = w0 + a.duration - 3
        sent1 = w1 = None
        while time.monotonic() < deadline:
            now = time.monotonic()
            if now >= next_trickle:
                next_trickle += 1.0
                for h in hostile:
                    if h[1] == "trickle" and h[3] is None and h[4] < len(TRICKLE_BYTES):
                        try:
                            h[0].send(TRICKLE_BYTES[h[4]:h[4] + 1])
                            h[4] += 1
                        except OSError:
                            dropped(h, now)
                fd_during = max(fd_during, common.fd_count(server.pid))
            if sent1 is None and now >= window_end:
                sent1, w1 = common.metric(server.metrics_port, "vantrel_server_events_sent_total"), now
            for fd, _ in ep.poll(0.2):
                h = by_fd[fd]
                try:
                    data = h[0].recv(4096)
                    if not data:
                        dropped(h, time.monotonic())
                except BlockingIOError:
                    pass
                except OSError:
                    dropped(h, time.monotonic())
            if all(h[3] is not None for h in hostile) and sent1 is not None:
                break

        lg = common.loadgen_result(loadgen, timeout=a.duration + 60)
        for h in hostile:
            h[0].close()
        # Subscribers the loadgen closed are noticed at the server's next write to them.
        fd_after = common.fd_count(server.pid)
        settle = time.monotonic() + 10
        while fd_after > fd_baseline and time.monotonic() < settle:
            time.sleep(0.2)
            fd_after = common.fd_count(server.pid)

        print("\n== hostile_http ==")
        if sent1 is None:
            sent1, w1 = common.metric(server.metrics_port, "vantrel_server_events_sent_total"), time.monotonic()
        expected_window = RATE * (w1 - w0) * SUBSCRIBERS
        expected_lg = RATE * lg["duration_s"] * SUBSCRIBERS
        print(f"server events_sent_total over {w1 - w0:.1f} s: {sent1 - sent0:,} of {expected_window:,.0f} expected "
              f"({100 * (sent1 - sent0) / expected_window:.2f}%)")
        print(f"loadgen messages over {lg['duration_s']:.1f} s: {lg['messages']:,} of {expected_lg:,.0f} expected "
              f"({100 * lg['messages'] / expected_lg:.2f}%), closed={lg['closed']} errors={lg['errors']}")
        for kind, n in (("idle", IDLE), ("trickle", TRICKLE)):
            times = [h[3] - h[2] for h in hostile if h[1] == kind and h[3] is not None]
            left = n - len(times)
            if times:
                print(f"{kind}: {len(times)}/{n} dropped by the server after min {min(times):.1f} / "
                      f"median {statistics.median(times):.1f} / max {max(times):.1f} s"
                      + (f" (trickled {max(h[4] for h in hostile if h[1] == kind)} bytes at most)" if kind == "trickle" else ""))
            else:
                print(f"{kind}: none dropped")
            checks.expect(left == 0, f"all {n} {kind} connections dropped by the server")
            checks.expect(times and HEADER_TIMEOUT - 1 <= min(times) and max(times) <= HEADER_TIMEOUT + 5,
                          f"{kind} connections dropped between {HEADER_TIMEOUT - 1:.0f} and {HEADER_TIMEOUT + 5:.0f} s")
        print(f"server open fds: baseline {fd_baseline}, during (max) {fd_during}, after {fd_after}")
        checks.expect(fd_during >= fd_baseline + IDLE + TRICKLE, "the hostile connections held server descriptors")
        checks.expect(fd_after <= fd_baseline, "server descriptors back to baseline")
        checks.expect(0.97 <= (sent1 - sent0) / expected_window <= 1.03, "server sent 97-103% of expected events")
        checks.expect(0.97 <= lg["messages"] / expected_lg <= 1.03 and lg["errors"] == 0,
                      "loadgen received 97-103% of expected events, no errors")
        checks.expect(server.proc.poll() is None, "server still running")
        checks.expect(server.count("subscriber lagged") == 0, "no real subscriber lagged")
    finally:
        for h in hostile:
            h[0].close()
        if stack is not None:
            stack.stop()
        common.cleanup(work)
    checks.exit()


if __name__ == "__main__":
    main()
