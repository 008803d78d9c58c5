#!/usr/bin/python3
"""Options messages sent at the same moment by many subscribers: each is read whole and intact.
--subscribers subscribers (one vantrel-loadgen, no connect-rate limit) ask with
requireHello=true and each sends, as soon as it is upgraded, an options message naming
--accounts accounts (about 35 bytes each, so several reads per message), while the synthetic
translator runs at --rate events/s; with --change-every they go on replacing them.
Expectations: the server accepts every message and refuses none (vantrel_server_options_total),
every subscriber gets the acknowledgement of each message it sent, in sequence, and no event of
an account its options do not name; none is closed.

  bench/scenarios/simultaneous_options.py [--bin-dir DIR] [--server-bin PATH] [--subscribers 200]
                                          [--accounts 1000] [--rate 200] [--change-every 0] [--duration 5]"""

import argparse
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from common import DEFAULT_BIN_DIR, Checks, Stack, cleanup, metrics, workdir  # noqa: E402

SEED = 7


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin-dir", default=str(DEFAULT_BIN_DIR))
    ap.add_argument("--server-bin", type=Path, help="the vantrel-server to run (default: the one in --bin-dir)")
    ap.add_argument("--subscribers", type=int, default=200)
    ap.add_argument("--accounts", type=int, default=1000)
    ap.add_argument("--rate", type=int, default=200)
    ap.add_argument("--change-every", type=float, default=0)
    ap.add_argument("--duration", type=float, default=5)
    a = ap.parse_args()
    work = workdir("vantrel-options-at-once-")
    stack = None
    checks = Checks()
    try:
        stack = Stack(Path(a.bin_dir), work, a.rate, max_subscribers=a.subscribers + 10, seed=SEED, keep_lines=False,
                      server_bin=a.server_bin)
        lg = stack.loadgen(a.subscribers, "--require-hello", "--options-dids", a.accounts, "--pool-dids", 10,
                           "--pool-seed", SEED, "--change-every", a.change_every, "--connect-rate", 1e6,
                           "--warmup", 0, "--duration", a.duration, "--json")
        out, err = lg.communicate(timeout=a.duration + 120)
        if lg.returncode != 0:
            raise SystemExit(f"loadgen failed ({lg.returncode}): {err.decode()}")
        r = json.loads(out)
        m = {k: v for k, v in metrics(stack.server.metrics_port).items() if k.startswith("vantrel_server_options_total")}
        o = r["options"]
        print(f"{r['upgraded']} upgraded; options sent {o['sent']}, acknowledged {o['acked']} "
              f"(p50 {o['ack_us']['p50'] / 1000:.1f} ms, p99 {o['ack_us']['p99'] / 1000:.1f} ms); "
              f"closed {r['closed']} {r['close_reasons']}; errors {r['errors']} {r['error_kinds']}")
        print("server:", m)
        accepted = m.get('vantrel_server_options_total{outcome="accepted"}', 0)
        checks.expect(r["upgraded"] == a.subscribers, f"every subscriber upgraded ({r['upgraded']})")
        checks.expect(accepted == o["sent"] and sum(m.values()) == accepted,
                      f"every options message accepted, none refused ({accepted} of {o['sent']})")
        checks.expect(o["acked"] == o["sent"], f"every message acknowledged ({o['acked']} of {o['sent']})")
        checks.expect(r["closed"] == 0 and r["errors"] == 0, "no subscriber closed, no error")
    finally:
        if stack is not None:
            stack.stop()
        cleanup(work)
    checks.exit()


if __name__ == "__main__":
    main()
