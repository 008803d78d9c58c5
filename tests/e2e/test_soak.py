"""A short soak: subscribers come and go for 60 s (bench/soak); counters stay consistent,
memory flat, descriptors released. The long run (30 min, 5,000 subscribers) is bench/soak
itself, outside the tests."""

import os
import subprocess

from conftest import BIN_DIR, SOURCE_DIR


def test_soak_60_seconds():
    seconds = os.environ.get("VANTREL_SOAK_SECONDS", "60")
    r = subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "bench" / "soak"), "--bin-dir", str(BIN_DIR),
                        "--seconds", seconds, "--subscribers", "500", "--rate", "200"],
                       capture_output=True, text=True, timeout=int(seconds) + 180)
    print(r.stdout)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.rstrip().endswith("OK")
