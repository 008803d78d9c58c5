"""The server under pressure from its producer and its clients: bursts larger than the bus,
clients that leave without a word or flood the socket, a reset after lag, a reconnect storm
against the cap, and frames at the size limit."""

import os
import socket
import struct
import threading
import time

from conftest import RawSubscriber, commit, frame, scrape

from test_subscribe import eventually


def test_burst_larger_than_the_bus_reaches_subscribers_that_keep_up(live, translator):
    # 1,500 events in one write: more than the 1,024 the bus holds, and more than one read
    # of the link takes.
    server = live()
    burst = [commit("did:plc:burst", "app.post", t) for t in range(1500)]
    reader = RawSubscriber(server.ws_port)
    narrow = RawSubscriber(server.ws_port, "wantedDids=did:plc:nobody")
    server.wait_for("subscriber connected", count=2)
    got = []

    def read_all():
        while len(got) < len(burst):
            got.append(reader.recv_frame())

    t = threading.Thread(target=read_all)
    t.start()
    translator.conn.sendall(b"".join(map(frame, burst)))
    t.join(30)
    assert [p for _, p in got] == burst
    # The one whose filter matched nothing is connected and caught up too.
    translator.send(commit("did:plc:nobody", "app.post", 9))
    assert narrow.recv_frame() == (0x1, commit("did:plc:nobody", "app.post", 9))
    assert not server.matching("lagged")
    reader.close()
    narrow.close()


def test_a_subscriber_that_leaves_frees_its_place_at_once(live, translator):
    # Nothing ever matches their filter: no write could tell the server they are gone.
    server = live(server={"max_subscribers": 20})
    clients = [RawSubscriber(server.ws_port, "wantedDids=did:plc:nobody") for _ in range(20)]
    server.wait_for("subscriber connected", count=20)
    assert RawSubscriber(server.ws_port).status == 503
    for c in clients:
        c.close()
    eventually(server, {"vantrel_server_subscribers_connected": 0,
                        'vantrel_server_subscriber_dropouts_total{reason="send_error"}': 20})
    assert len(server.matching(
        'DEBUG vantrel_server::ws_server: subscriber send failed, closing err=connection closed by peer$')) == 20
    again = RawSubscriber(server.ws_port)
    assert again.status == 101
    again.close()


def test_a_flooding_client_is_read_at_a_bounded_rate_and_still_served(live, translator):
    server = live()
    flood = RawSubscriber(server.ws_port)
    server.wait_for("subscriber connected")
    # One endless binary message (the server reads what clients send, and ignores messages).
    flood.sock.sendall(bytes([0x82, 0x80 | 127]) + struct.pack(">Q", 2**40) + os.urandom(4))
    flood.sock.setblocking(False)
    junk = os.urandom(65536)
    sent, deadline = 0, time.monotonic() + 3
    while time.monotonic() < deadline:
        try:
            sent += flood.sock.send(junk)
        except BlockingIOError:
            time.sleep(0.01)
    # A server that read everything would take gigabytes from loopback in 3 s; this one
    # takes its budget and leaves the rest to the socket buffers.
    assert sent < 48 * 2**20, sent
    flood.sock.setblocking(True)
    flood.sock.settimeout(10)
    translator.send(commit("did:plc:a", "app.post", 1))
    assert flood.recv_frame() == (0x1, commit("did:plc:a", "app.post", 1))
    assert scrape(server.metrics_port)["vantrel_server_subscribers_connected"] == 1
    flood.close()


def test_a_reset_after_lag_ends_with_send_error(live, translator):
    server = live(server={"per_subscriber_buffer": 0})  # a bus of 1024 events
    stalled = RawSubscriber(server.ws_port, rcvbuf=4096)  # never reads
    server.wait_for("subscriber connected")
    pad = "x" * 2000
    for start in range(0, 6000, 500):
        translator.conn.sendall(b"".join(
            frame(commit("did:s", "c", t, record='{"p":"%s"}' % pad)) for t in range(start, start + 500)))
        if server.matching("subscriber lagged"):
            break
    server.wait_for("subscriber lagged", timeout=10)
    # Reset while the lagged write is still in flight, well within its grace.
    stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    stalled.close()
    gone = server.wait_for("subscriber disconnected", timeout=4)[0]
    assert gone.endswith('subscriber disconnected reason="send_error"'), gone
    assert server.matching("DEBUG vantrel_server::ws_server: subscriber send failed, closing err=")
    eventually(server, {'vantrel_server_subscriber_dropouts_total{reason="send_error"}': 1,
                        'vantrel_server_subscriber_dropouts_total{reason="lagged"}': None})


def test_concurrent_handshakes_never_exceed_the_cap(live, translator):
    server = live(server={"max_subscribers": 10})
    request = ("GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode()
    socks = [socket.create_connection(("127.0.0.1", server.ws_port), timeout=20) for _ in range(400)]
    for s in socks:  # all 400 in flight before any answer is read
        s.sendall(request)
    statuses = []
    for s in socks:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            assert chunk, head
            head += chunk
        statuses.append(int(head.split()[1]))
    assert statuses.count(101) == 10 and statuses.count(503) == 390, statuses
    eventually(server, {"vantrel_server_subscribers_connected": 10,
                        'vantrel_server_subscribers_total{outcome="opened"}': 10,
                        'vantrel_server_subscribers_total{outcome="rejected_capacity"}': 390})
    for s in socks:
        s.close()


def small_sanitizer_quarantine():
    """Under AddressSanitizer freed memory waits in a quarantine (256 MiB by default) before
    it can be reused; a small one keeps RSS close to what is live. No effect otherwise."""
    opts = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    return {"ASAN_OPTIONS": ":".join(opts + ["quarantine_size_mb=8"])}


def rss_bytes(pid):
    with open(f"/proc/{pid}/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_held_events_cost_their_bytes_not_a_decoded_tree(live, translator):
    # Frames just under the 4 MiB limit whose record is a million empty arrays: decoded as a
    # tree each would take tens of MiB; held as bytes, about 4 MiB.
    server = live(env=small_sanitizer_quarantine())
    reader = RawSubscriber(server.ws_port, "wantedDids=did:plc:nobody")  # keeps hubs attached
    server.wait_for("subscriber connected")
    record = "[" + ",".join(["[]"] * 1_390_000) + "]"
    body = commit("did:plc:big", "app.post", 1, record=record)
    assert len(body) < 4 * 2**20
    before = rss_bytes(server.proc.pid)
    frames = 12
    for _ in range(frames):
        translator.conn.sendall(frame(body))
    # The marker comes after them, so once it arrives all 12 are decoded and held.
    translator.send(commit("did:plc:nobody", "c", 2))
    reader.sock.settimeout(120)
    assert reader.recv_frame() == (0x1, commit("did:plc:nobody", "c", 2))
    grown = rss_bytes(server.proc.pid) - before
    assert grown < frames * 12 * 2**20, grown
    assert not server.matching("failed to deserialise")
    reader.close()
