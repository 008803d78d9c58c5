"""Fixtures for the client's tests: the end-to-end fixtures of tests/e2e (the real server on
loopback port 0, a translator played by the test), and a server that starts again on the port
it had, which a reconnecting client needs."""

import os
import runpy
import signal
import sys
import time
import types
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("VANTREL_SOURCE_DIR", Path(__file__).resolve().parents[3]))
sys.path.insert(0, str(SOURCE_DIR / "clients" / "python"))

e2e = types.SimpleNamespace(**runpy.run_path(str(SOURCE_DIR / "tests" / "e2e" / "conftest.py"),
                                             run_name="e2e_fixtures"))

# The fixtures this suite uses, under their names.
workdir, server, translator, live = e2e.workdir, e2e.server, e2e.translator, e2e.live

# A start on the port the previous process held tries again this often while it is taken.
BIND_ATTEMPTS = 40
BIND_RETRY_SECS = 0.25


def restart_on_same_port(server, translator, settings):
    """Stops the server (SIGINT: what it queued is stored) and starts it again on the same port
    with `settings` ({"server": {...}, "history": {...}}), attached to the translator."""
    port = server.ws_port
    assert server.sigint() == 0
    translator.close_conn()
    settings = {**settings, "server": {**settings.get("server", {}), "ws_bind": f"127.0.0.1:{port}"}}
    for attempt in range(1, BIND_ATTEMPTS + 1):
        server.start(wait_listening=False, **settings)
        try:
            assert server.bound_port("WS server listening") == port
            break
        except AssertionError:
            server.proc.wait(timeout=10)
            deadline = time.monotonic() + 2
            while b"in use" not in server.stderr and time.monotonic() < deadline:
                time.sleep(0.02)  # the reader thread takes the rest of standard error
            if b"in use" not in server.stderr or attempt == BIND_ATTEMPTS:
                raise
            time.sleep(BIND_RETRY_SECS)
    translator.accept()
    e2e.wait_until(lambda: any("connected to translator" in l for l in server.run_lines), 10,
                   "the server connects to the translator")
    return settings


def reload(server, settings):
    """Rewrites the configuration with `settings` and reloads it (SIGHUP)."""
    (server.workdir / "server.toml").write_text(server.config_text(**settings))
    before = len(server.matching("configuration reloaded"))
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for("configuration reloaded", count=before + 1)
