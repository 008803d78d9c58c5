#!/usr/bin/python3
"""SIGINT under load: 1,000 subscribers (vantrel-loadgen) receive the synthetic translator's
stream at 1,000 events/s; 10 s after they are all connected the server gets SIGINT. Reports
the delivery rate just before, the time from the signal to the server's exit and its exit
status (expected: 0, within 2 s).

Loopback only; the run takes about 25 s and every loop stops by itself."""

import argparse
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import common  # noqa: E402

SUBSCRIBERS, RATE, LOAD_SECONDS, PROMPT = 1000, 1000, 10.0, 2.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(common.DEFAULT_BIN_DIR))
    a = ap.parse_args()
    checks = common.Checks()
    work = common.workdir("vantrel-sigint-")
    stack = None
    try:
        stack = common.Stack(a.bin_dir, work, RATE, max_subscribers=SUBSCRIBERS + 100)
        server = stack.server
        stack.loadgen(SUBSCRIBERS, "--duration", 60, "--json")
        if not common.wait_metric(server.metrics_port, "vantrel_server_subscribers_connected", SUBSCRIBERS, 60):
            raise SystemExit("the subscribers did not all connect")
        time.sleep(LOAD_SECONDS - 3)
        sent0, c0, t0 = (common.metric(server.metrics_port, "vantrel_server_events_sent_total"),
                         common.cpu_seconds(server.pid), time.monotonic())
        time.sleep(3)
        sent1, c1, t1 = (common.metric(server.metrics_port, "vantrel_server_events_sent_total"),
                         common.cpu_seconds(server.pid), time.monotonic())
        connected = common.metric(server.metrics_port, "vantrel_server_subscribers_connected")

        t_sig = time.monotonic()
        server.proc.send_signal(signal.SIGINT)
        try:
            status = server.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        took = time.monotonic() - t_sig
        sigint_logged = server.count("SIGINT received, shutting down")

        print("\n== sigint_under_load ==")
        print(f"{connected} subscribers connected; last {t1 - t0:.1f} s before the signal: "
              f"{(sent1 - sent0) / (t1 - t0):,.0f} deliveries/s (expected {SUBSCRIBERS * RATE:,}), "
              f"server CPU {(c1 - c0) / (t1 - t0):.2f} cores")
        print(f"SIGINT -> exit in {took:.3f} s, exit status {status}, "
              f"'SIGINT received, shutting down' logged {sigint_logged}x")
        checks.expect(connected == SUBSCRIBERS, f"{SUBSCRIBERS} subscribers connected at the signal")
        checks.expect(status == 0, "exit status 0")
        checks.expect(took <= PROMPT, f"exited within {PROMPT:.0f} s")
        checks.expect(sigint_logged == 1, "'SIGINT received, shutting down' logged once")
    finally:
        if stack is not None:
            stack.stop()
        common.cleanup(work)
    checks.exit()


if __name__ == "__main__":
    main()
