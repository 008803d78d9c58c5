"""vantrel-tail against the real server: what it prints for plain, compressed and filtered
subscriptions, and how it ends (exit status and message) when something goes wrong."""

import subprocess
import time

import pytest

from conftest import BIN_DIR, account, commit, free_port, identity, scrape

TAIL = str(BIN_DIR / "vantrel-tail")

EVENTS = [
    commit("did:a", "app.post", 1, record='{"text":"%s"}' % ("lorem ipsum " * 200)),
    identity("did:a", 2),
    commit("did:b", "app.post", 3),
    account("did:b", 4),
    commit("did:a", "app.like", 5),
    commit("did:a", "app.post", 6),
]


def start_tail(server, *args):
    return subprocess.Popen([TAIL, "--url", f"ws://127.0.0.1:{server.ws_port}", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("args,wanted", [
    ([], EVENTS),
    (["--compress"], EVENTS),  # with the checkout's dictionary, found without --dict
    (["--dids", "did:a", "--collections", "app.post"], [EVENTS[0], EVENTS[5]]),
])
def test_prints_each_event_as_sent(live, translator, args, wanted):
    server = live()
    tail = start_tail(server, "--count", str(len(wanted)), *args)
    try:
        server.wait_for("subscriber connected")
        translator.send(*EVENTS)
        out, err = tail.communicate(timeout=10)
    finally:
        tail.kill()
    assert (tail.returncode, err) == (0, b"")
    assert out.splitlines() == wanted


def test_server_going_away_without_close_frame(live, translator):
    server = live()
    tail = start_tail(server, "--quiet")
    try:
        server.wait_for("subscriber connected")
        translator.send(*EVENTS)
        deadline = time.monotonic() + 5
        while scrape(server.metrics_port).get('vantrel_server_events_sent_total{compressed="false"}') != 6:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert server.sigint() == 0
        out, err = tail.communicate(timeout=10)
    finally:
        tail.kill()
    assert tail.returncode == 3, err
    assert out.decode().startswith(f"6 events, {sum(map(len, EVENTS))} payload bytes")


@pytest.mark.parametrize("args,status,message", [
    (["--url", "ws://127.0.0.1:{closed}"], 1, "cannot connect to 127.0.0.1:{closed}: Connection refused"),
    (["--url", "ws://127.0.0.1:{ws}/nowhere"], 1, "server refused: HTTP/1.1 404 Not Found"),
    (["--compress", "--dict", "{work}/missing.zdict"], 1, "cannot open dictionary '{work}/missing.zdict'"),
    (["--compress", "--dict", "{work}/garbage.zdict"], 1, "'{work}/garbage.zdict' is not a zstd dictionary"),
    (["--count", "x"], 2, "--count"),
])
def test_failures(server, workdir, args, status, message):
    server.start()
    (workdir / "garbage.zdict").write_bytes(b"not a dictionary at all")
    values = {"closed": free_port(), "ws": server.ws_port, "work": workdir}
    argv = [TAIL] + ([] if "--url" in args else ["--url", f"ws://127.0.0.1:{server.ws_port}"])
    argv += [a.format(**values) for a in args]
    r = subprocess.run(argv, capture_output=True, timeout=10)
    assert r.returncode == status
    assert message.format(**values) in r.stderr.decode()
    assert r.stdout == b""
