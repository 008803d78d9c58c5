#!/usr/bin/python3
"""Slow and stalled subscribers: 200 healthy subscribers read while 50 others stop reading
(their load generator is stopped with SIGSTOP) at a rate that laps the bus within a second.
Expectations: every stalled subscriber ends as "lagged" within one lap of the bus plus the
5 s grace of its pending write, counted from when its writes block (the kernel's socket
buffers absorb a few seconds of the stream first); the connected gauge returns to the healthy count; the
healthy subscribers receive every event (none closed, delivery = rate x time).

  bench/scenarios/stalled_subscribers.py [--bin-dir DIR] [--rate 2000] [--duration 15]
  bench/scenarios/stalled_subscribers.py --rate 100000 --healthy 2 --stalled 1 --duration 60
      (fast readers at a high rate beside one stalled reader)"""

import argparse
import json
import re
import signal
import subprocess
import sys
import time
from datetime import datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from common import DEFAULT_BIN_DIR, Stack, cleanup, metrics, workdir  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(DEFAULT_BIN_DIR))
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--healthy", type=int, default=200)
    ap.add_argument("--stalled", type=int, default=50)
    ap.add_argument("--duration", type=int, default=15, help="healthy subscribers' measurement, seconds")
    a = ap.parse_args()
    b = Path(a.bin_dir)
    work = workdir("vantrel-stall-")
    stack = None
    failures = []
    try:
        stack = Stack(b, work, a.rate, max_subscribers=1000, keep_lines=False)
        mp = stack.server.metrics_port
        duration = a.duration
        healthy = stack.loadgen(a.healthy, "--warmup", "1", "--duration", duration, "--json")
        stalled = stack.loadgen(a.stalled, "--warmup", "0", "--duration", str(duration + 60),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while metrics(mp).get("vantrel_server_subscribers_connected", 0) < a.healthy + a.stalled:
            if time.monotonic() > deadline:
                raise SystemExit("subscribers did not connect")
            time.sleep(0.1)
        time.sleep(1.0)
        stalled.send_signal(signal.SIGSTOP)
        stop_wall = time.time()
        lap_s = 1024 / a.rate
        bound = lap_s + 5 + 1  # one lap, the write grace, and a second of slack
        deadline = time.monotonic() + bound + 10
        while metrics(mp).get("vantrel_server_subscribers_connected", 0) > a.healthy:
            if time.monotonic() > deadline:
                break
            time.sleep(0.1)
        m = metrics(mp)
        out, _ = healthy.communicate(timeout=duration + 60)
        lg = json.loads(out)
        log = (work / "server.log").read_text()
        ends, warns = [], []
        for line in log.splitlines():
            ts = datetime.strptime(line[:26], "%Y-%m-%dT%H:%M:%S.%f").timestamp() - stop_wall
            if 'reason="lagged"' in line:
                ends.append(ts)
            elif "subscriber lagged" in line:
                warns.append(ts)
        lags = re.findall(r"subscriber lagged .* lag=(\d+)", log)
        expected = a.rate * lg["duration_s"] * a.healthy
        print(f"stalled subscribers ended lagged: {len(ends)}/{a.stalled}; "
              f"after SIGSTOP: first {min(ends, default=0):.2f} s, last {max(ends, default=0):.2f} s "
              f"(bound: one lap {lap_s:.2f} s + 5 s grace)")
        print(f"lag warnings: {len(lags)}, missed counts {min(map(int, lags), default=0)}..{max(map(int, lags), default=0)}, "
              f"first {min(warns, default=0):.2f} s after SIGSTOP (the kernel's socket buffers fill first: "
              f"until then the server's writes succeed)")
        lagged_key = 'vantrel_server_subscriber_dropouts_total{reason="lagged"}'
        print(f"gauge after: {m.get('vantrel_server_subscribers_connected')} (healthy {a.healthy}); "
              f"dropouts lagged={m.get(lagged_key, 0)}")
        print(f"healthy: {lg['messages']} messages of {expected:.0f} expected "
              f"({100.0 * lg['messages'] / expected:.2f} %), closed {lg['closed']}, errors {lg['errors']}, "
              f"latency p50/p99/max {lg['latency_us']['p50'] / 1000:.1f}/{lg['latency_us']['p99'] / 1000:.1f}/"
              f"{lg['latency_us']['max'] / 1000:.1f} ms")
        if len(ends) != a.stalled:
            failures.append("not every stalled subscriber ended as lagged")
        # Once the bus overtakes its blocked write, a connection has the grace and no more.
        if ends and warns and max(ends) > min(warns) + 5 + 1:
            failures.append("a stalled subscriber outlived its write grace after being lapped")
        if m.get("vantrel_server_subscribers_connected") != a.healthy:
            failures.append("gauge did not return to the healthy count")
        if lg["closed"] or lg["errors"] or lg["messages"] < 0.995 * expected:
            failures.append("healthy subscribers lost events")
    finally:
        if stack is not None:
            stack.stop()
        cleanup(work)
    print("FAIL: " + "; ".join(failures) if failures else "OK")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
