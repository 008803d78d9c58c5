#!/usr/bin/python3
"""The client's cost per message: the real server replays N stored events (the translator's
synthetic ones, about 500 bytes of JSON each) to one subscription as fast as it takes them;
this process's CPU time (time.process_time: the WebSocket, decompression, JSON parsing, the
typed items and the iterator) and wall time from the replay's acknowledgement to the last
event, per message, with compress=false and compress=true. The server runs in its own process.
Loopback only; each run stops after N events.

    /usr/bin/python3 clients/python/bench/cost.py [--events 20000] [--runs 3]

Needs build/bin (VANTREL_BIN_DIR) with vantrel-server and vantrel-translator."""

import argparse
import asyncio
import os
import runpy
import statistics
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("VANTREL_SOURCE_DIR", Path(__file__).resolve().parents[3]))
sys.path.insert(0, str(SOURCE_DIR / "clients" / "python"))
e2e = types.SimpleNamespace(**runpy.run_path(str(SOURCE_DIR / "tests" / "e2e" / "conftest.py"),
                                             run_name="e2e_fixtures"))

from vantrel_client import Event, Replay, subscribe  # noqa: E402


async def once(url, n, compress):
    count = 0
    cpu0 = t0 = None
    async with subscribe(url, compress=compress, cursor=0, reconnect=False) as sub:
        async for item in sub:
            if isinstance(item, Replay):
                cpu0, t0 = time.process_time(), time.perf_counter()
            elif isinstance(item, Event):
                count += 1
                if count == n:
                    break
        cpu, wall = time.process_time() - cpu0, time.perf_counter() - t0
    return cpu / n * 1e6, wall / n * 1e6


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--events", type=int, default=20000)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    dump = subprocess.run([str(e2e.BIN_DIR / "vantrel-translator"), "--synthetic", "--seed", "7", "--dump", str(a.events)],
                          check=True, capture_output=True).stdout.splitlines()
    with tempfile.TemporaryDirectory(prefix="vantrel-bench-") as d:
        server = e2e.Server(Path(d))
        translator = e2e.Translator(server.socket_path)
        try:
            server.start(history={"path": str(Path(d) / "history")}, logging={"level": "info"})
            translator.accept()
            server.wait_for("connected to translator")
            translator.send(*dump)
            e2e.wait_until(lambda: e2e.scrape(server.ws_port).get("vantrel_server_history_events") == len(dump), 60,
                           "every event stored")
            url = f"ws://127.0.0.1:{server.ws_port}"
            size = sum(len(x) for x in dump) // len(dump)
            print(f"vantrel_client (Python {sys.version.split()[0]}): {len(dump)} events of {size} bytes on average, "
                  f"median of {a.runs} runs")
            for compress in (False, True):
                asyncio.run(once(url, len(dump), compress))  # warm-up
                runs = [asyncio.run(once(url, len(dump), compress)) for _ in range(a.runs)]
                cpu = statistics.median(r[0] for r in runs)
                wall = statistics.median(r[1] for r in runs)
                print(f"compress={str(compress).lower()}: {cpu:.1f} µs CPU per message, {wall:.1f} µs wall "
                      f"({1e6 / wall:.0f} messages/s)")
        finally:
            translator.close()
            server.stop()


if __name__ == "__main__":
    main()
