"""A short soak: subscribers come and go for 60 s (bench/soak); counters stay consistent,
memory flat, descriptors released. The long run (30 min, 5,000 subscribers) is bench/soak
itself, outside the tests."""

import os
import subprocess

from conftest import BIN_DIR, SOURCE_DIR


def test_soak_60_seconds():
    seconds = os.environ.get("VANTREL_SOAK_SECONDS", "60")
    # Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) before it
    # is reused, which a minute of churn never fills: RSS would climb without any leak. A small
    # quarantine keeps the flat-memory check meaningful there; it changes nothing otherwise.
    opts = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    env = {**os.environ, "ASAN_OPTIONS": ":".join(opts + ["quarantine_size_mb=8"])}
    r = subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "bench" / "soak"), "--bin-dir", str(BIN_DIR),
                        "--seconds", seconds, "--subscribers", "500", "--rate", "200"],
                       capture_output=True, text=True, timeout=int(seconds) + 180, env=env)
    print(r.stdout)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.rstrip().endswith("OK")
