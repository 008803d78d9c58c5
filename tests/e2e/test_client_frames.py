"""What a subscriber's client may send, and what it gets back: a Ping is answered with a Pong
placed between event messages, a Close with a Close echoing its code (the connection then
ends, counted as client_closed), and a frame that breaks the protocol with Close 1002
(protocol_error). A real WebSocket client that keeps its connection alive with pings stays
connected while events flow."""

import asyncio
import os
import struct
import threading
import time

import pytest
import websockets

from conftest import RawSubscriber, commit, scrape
from test_subscribe import attached, eventually, url


def test_a_client_that_pings_while_events_flow_stays_connected(live, translator):
    server = live()
    events = [commit("did:p", "app.post", t) for t in range(40)]

    async def run():
        # Pings every 0.2 s, and the connection given up after 1 s without a Pong.
        async with websockets.connect(url(server), compression=None, ping_interval=0.2,
                                      ping_timeout=1, close_timeout=1) as ws:
            await attached(server, 1)
            got = []
            for e in events:
                translator.send(e)
                got.append(await asyncio.wait_for(ws.recv(), 5))
                await asyncio.sleep(0.075)  # three seconds in all: a dozen pings
            pong = await ws.ping(b"are you there")
            await asyncio.wait_for(pong, 2)
            assert ws.open
            return got

    assert [m.encode() for m in asyncio.run(run())] == events
    dropouts = scrape(server.metrics_port)
    assert not any(k.startswith("vantrel_server_subscriber_dropouts_total{") and k != (
        'vantrel_server_subscriber_dropouts_total{reason="client_closed"}') for k in dropouts), dropouts


def test_pongs_come_whole_between_event_messages(live, translator):
    server = live()
    client = RawSubscriber(server.ws_port)
    server.wait_for("subscriber connected")
    # Large events, sent while the client pings: writes carry many messages at once.
    events = [commit("did:p", "c", t, record='{"p":"%s"}' % ("x" * 20000)) for t in range(300)]
    sender = threading.Thread(target=lambda: translator.send(*events))
    sender.start()
    pings = [b"ping %d" % i for i in range(20)]
    got_events, got_pongs = [], []
    try:
        for p in pings:
            client.send_frame(0x9, p)
            for _ in range(15):
                opcode, payload = client.recv_frame()
                (got_events if opcode == 0x1 else got_pongs).append((opcode, payload))
        while len(got_events) < len(events) or (0xA, pings[-1]) not in got_pongs:
            opcode, payload = client.recv_frame()
            (got_events if opcode == 0x1 else got_pongs).append((opcode, payload))
    finally:
        sender.join()
    # Every message arrived whole and in order, and every Pong is one of the Pings' in order,
    # the last one answered (a Ping may go unanswered only when a later one is).
    assert got_events == [(0x1, e) for e in events]
    assert all(op == 0xA for op, _ in got_pongs), got_pongs
    answered = [p for _, p in got_pongs]
    assert answered == sorted(answered, key=pings.index) and answered[-1] == pings[-1], answered
    client.close()


@pytest.mark.parametrize("payload,reply", [
    (struct.pack(">H", 1000) + b"bye", struct.pack(">H", 1000)),
    (struct.pack(">H", 4000), struct.pack(">H", 4000)),
    (b"", b""),
])
def test_a_clients_close_is_echoed_and_ends_the_connection(live, translator, payload, reply):
    server = live()
    client = RawSubscriber(server.ws_port)
    server.wait_for("subscriber connected")
    translator.send(commit("did:c", "c", 1))
    assert client.recv_frame() == (0x1, commit("did:c", "c", 1))
    client.send_frame(0x8, payload)
    assert client.recv_frame() == (0x8, reply)
    with pytest.raises(EOFError):
        client.recv_frame()
    server.wait_for('subscriber disconnected reason="client_closed"')
    eventually(server, {'vantrel_server_subscriber_dropouts_total{reason="client_closed"}': 1,
                        'vantrel_server_subscriber_dropouts_total{reason="send_error"}': None,
                        "vantrel_server_subscribers_connected": 0})
    client.close()


def masked(first_byte, payload, length_bytes=None):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([first_byte]) + (length_bytes or bytes([0x80 | n]))
    return head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))


@pytest.mark.parametrize("frame_bytes,reason", [
    (b"\x81\x01x", b"unmasked frame from the client"),
    (masked(0x81 | 0x40, b"x"), b"reserved bits set in a frame header"),
    (masked(0x83, b"x"), b"unknown opcode"),
    (masked(0x89, b"p" * 126, bytes([0x80 | 126]) + struct.pack(">H", 126)), b"control frame longer than 125 bytes"),
    (masked(0x09, b"p"), b"fragmented control frame"),
    (masked(0x80, b"x"), b"continuation frame outside a message"),
    (masked(0x88, b"\x03\xed"), b"invalid close frame"),
], ids=["unmasked", "reserved", "opcode", "long-ping", "fragmented-ping", "continuation", "close-code"])
def test_a_frame_that_breaks_the_protocol_gets_close_1002(live, translator, frame_bytes, reason):
    server = live()
    client = RawSubscriber(server.ws_port)
    server.wait_for("subscriber connected")
    client.sock.sendall(frame_bytes)
    assert client.recv_frame() == (0x8, struct.pack(">H", 1002) + reason)
    with pytest.raises(EOFError):
        client.recv_frame()
    server.wait_for('subscriber disconnected reason="protocol_error"')
    eventually(server, {'vantrel_server_subscriber_dropouts_total{reason="protocol_error"}': 1,
                        "vantrel_server_subscribers_connected": 0})
    client.close()


def test_a_close_waits_for_the_write_in_flight(live, translator):
    """A Close that arrives while a large write is in flight is answered after it: the client
    reads every message it was sent whole, then the Close."""
    server = live()
    client = RawSubscriber(server.ws_port, rcvbuf=4096)
    server.wait_for("subscriber connected")
    big = commit("did:c", "c", 1, record='{"p":"%s"}' % ("x" * 2_000_000))
    translator.send(big)
    time.sleep(0.3)  # the write is in flight: the client has not read
    client.send_frame(0x8, struct.pack(">H", 1000))
    assert client.recv_frame() == (0x1, big)
    assert client.recv_frame() == (0x8, struct.pack(">H", 1000))
    server.wait_for('subscriber disconnected reason="client_closed"')
    client.close()
