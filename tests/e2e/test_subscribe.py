"""The subscriber service from outside: /subscribe admission and refusals on raw sockets,
filters, compression, capacity, clients that only send or stop reading, and SIGINT, with the
test playing the translator."""

import asyncio
import datetime
import json
import socket
import struct
import time

import pytest
import websockets
import zstandard

from conftest import (DICTIONARY, UPGRADE_HEADERS, RawSubscriber, Server, account, commit, frame, identity,
                      scrape)

TEXT = "text/plain; charset=utf-8"
NO_UPGRADE = b"Connection header did not include 'upgrade'"
BAD_QUERY = b"Failed to deserialize query string: "
NOT_BOOL = b"provided string was not `true` or `false`"
CAPACITY = b"at subscriber capacity"
NO_DICT = b"compress=true is unavailable: zstd dictionary not vendored in this build"


def request(port, target="/subscribe", method="GET", headers=None, version="1.1"):
    """One request with exactly the given headers (UPGRADE_HEADERS by default, a value of None
    removes one); returns (status, lower-cased headers, body)."""
    fields = {**UPGRADE_HEADERS, **(headers or {})}
    lines = [f"{method} {target} HTTP/{version}", f"Host: 127.0.0.1:{port}"]
    lines += [f"{k}: {v}" for k, v in fields.items() if v is not None]
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        hdrs = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in header_lines)}
        status = int(status_line.split()[1])
        if method == "HEAD":
            s.settimeout(0.3)  # nothing may follow the head
            try:
                body += s.recv(65536)
            except socket.timeout:
                pass
        elif status != 101:
            while len(body) < int(hdrs.get("content-length", 0)):
                body += s.recv(65536)
    return status, hdrs, body


def url(server, query=""):
    return f"ws://127.0.0.1:{server.ws_port}/subscribe" + (f"?{query}" if query else "")


async def connect(server, query=""):
    return await asyncio.wait_for(websockets.connect(
        url(server, query), compression=None, max_size=None, close_timeout=0.2), 5)


async def attached(server, count):
    """Waits until `count` connections have started (and so receive what is sent next)."""
    await asyncio.to_thread(server.wait_for, "subscriber connected", 10.0, count)


def log_time(line):
    ts = line.split(" ", 1)[0]
    return datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()


def eventually(server, expected, timeout=5.0):
    """Polls /metrics until the given series hold the given values (None: absent)."""
    deadline = time.monotonic() + timeout
    while True:
        series = scrape(server.metrics_port)
        seen = {k: series.get(k) for k in expected}
        if seen == expected or time.monotonic() > deadline:
            assert seen == expected
            return series
        time.sleep(0.05)


@pytest.mark.parametrize("method,target,headers,version,status,body", [
    ("HEAD", "/subscribe", {}, "1.1", 405, b""),
    ("GET", "/subscribe?cursor=abc", {k: None for k in UPGRADE_HEADERS}, "1.1", 400, NO_UPGRADE),
    ("GET", "/subscribe", {"Connection": "keep-alive"}, "1.1", 400, NO_UPGRADE),
    ("GET", "/subscribe", {"Upgrade": "h2c"}, "1.1", 400, b"`Upgrade` header did not include 'websocket'"),
    ("GET", "/subscribe", {"Upgrade": None}, "1.1", 400, b"`Upgrade` header did not include 'websocket'"),
    ("GET", "/subscribe", {"Sec-WebSocket-Version": "8"}, "1.1", 400,
     b"`Sec-WebSocket-Version` header did not include '13'"),
    ("GET", "/subscribe", {"Sec-WebSocket-Version": None}, "1.1", 400,
     b"`Sec-WebSocket-Version` header did not include '13'"),
    ("GET", "/subscribe", {"Sec-WebSocket-Key": None}, "1.1", 400, b"`Sec-WebSocket-Key` header missing"),
    # The handshake is checked before the query.
    ("GET", "/subscribe?cursor=abc", {}, "1.0", 426,
     b"WebSocket request couldn't be upgraded since no upgrade state was present"),
    ("GET", "/subscribe?cursor=abc", {}, "1.1", 400, BAD_QUERY + b"invalid digit found in string"),
    ("GET", "/subscribe?cursor=%2B", {}, "1.1", 400, BAD_QUERY + b"invalid digit found in string"),
    ("GET", "/subscribe?cursor=9223372036854775808", {}, "1.1", 400,
     BAD_QUERY + b"number too large to fit in target type"),
    ("GET", "/subscribe?cursor=-9223372036854775809", {}, "1.1", 400,
     BAD_QUERY + b"number too small to fit in target type"),
    ("GET", "/subscribe?cursor=", {}, "1.1", 400, BAD_QUERY + b"cannot parse integer from empty string"),
    ("GET", "/subscribe?foo&cursor", {}, "1.1", 400, BAD_QUERY + b"cannot parse integer from empty string"),
    ("GET", "/subscribe?compress=TRUE", {}, "1.1", 400, BAD_QUERY + NOT_BOOL),
    ("GET", "/subscribe?compress=1", {}, "1.1", 400, BAD_QUERY + NOT_BOOL),
    ("GET", "/subscribe?requireHello=", {}, "1.1", 400, BAD_QUERY + NOT_BOOL),
    ("GET", "/subscribe?wantedDids=a&wantedDids=b", {}, "1.1", 400,
     BAD_QUERY + b"duplicate field `wantedDids`"),
    # Left to right, the first problem is the one reported.
    ("GET", "/subscribe?compress=yes&cursor=x", {}, "1.1", 400, BAD_QUERY + NOT_BOOL),
    ("GET", "/health", {}, "1.1", 503, b"translator disconnected"),
    ("HEAD", "/health", {}, "1.1", 503, b""),
])
def test_refusals(idle, method, target, headers, version, status, body):
    got_status, got_headers, got_body = request(idle.ws_port, target, method, headers, version)
    assert (got_status, got_body) == (status, body)
    assert got_headers["content-type"] == TEXT


@pytest.mark.parametrize("method,target", [("POST", "/subscribe"), ("PUT", "/health"), ("GET", "/subscribe/")])
def test_other_methods_and_paths_get_empty_answers(idle, method, target):
    status, headers, body = request(idle.ws_port, target, method)
    assert body == b"" and "content-type" not in headers
    assert (status, headers.get("allow")) == ((404, None) if method == "GET" else (405, "GET,HEAD"))


@pytest.mark.parametrize("query,headers", [
    ("cursor=-9223372036854775808&requireHello=false", {}),
    ("cursor=%2B5&compress=false&requireHello=true", {}),
    ("foo=bar&wantedcollections=x&Compress=1&cursors", {}),  # unknown keys are ignored, whatever their value
    ("wantedDids=a,b&wantedCollections=", {"Connection": "keep-alive, Upgrade", "Upgrade": "WebSocket"}),
])
def test_admitted(idle, query, headers):
    status, _, _ = request(idle.ws_port, "/subscribe?" + query, headers=headers)
    assert status == 101


def test_switching_protocols_response(idle):
    status, headers, body = request(idle.ws_port, headers={
        "Sec-WebSocket-Extensions": "permessage-deflate; client_max_window_bits",
        "Sec-WebSocket-Protocol": "chat"})
    assert status == 101 and body == b""
    assert headers["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="  # the sample key's answer
    assert headers["connection"].lower() == "upgrade"
    assert headers["upgrade"].lower() == "websocket"
    assert "sec-websocket-extensions" not in headers
    assert "sec-websocket-protocol" not in headers


EVENTS = [
    commit("did:a", "app.post", 0),
    commit("did:b", "app.post", 1),
    commit("did:a", "app.like", 2),
    identity("did:a", 3),
    account("did:b", 4),
    commit("did:a", "App.Post", 5),
    commit("did:a", "app.*", 6),
    commit("did:c", "x", 7),
    commit("did:c", "y", 8),
    commit("did:c", "a,b", 9),
    commit("did:c", "a", 10),
    commit("did:c", "b", 11),
    b'{"did":"did:a","time_us":12,"kind":"commit"}',  # a commit event without a Commit
    commit("did:a", "app.post", 13, kind="account"),  # a Commit on an event of another kind
    commit("did:A", "app.post", 14),
]
ALL = list(range(len(EVENTS)))

FILTERS = {
    "": ALL,
    "compress=false&cursor=5&requireHello=false": ALL,
    "wantedCollections=,,&wantedDids=+,%09": ALL,
    "wantedCollections=app.post": [0, 1, 14],
    "wantedDids=did:a": [0, 2, 3, 5, 6, 12, 13],
    "wantedDids=+did:a+,did:b,did:a": [0, 1, 2, 3, 4, 5, 6, 12, 13],
    "wantedCollections=app.post&wantedDids=did:a": [0],
    "wantedDids=did:a,did:b&wantedCollections=app.like,x": [2],
    "wantedCollections=APP.POST": [],
    "wantedDids=DID:B": [],
    "wantedCollections=app.*": [6],
    "wantedCollections=+x+,+,%C2%A0y%E3%80%80,x": [7, 8],
    "wantedCollections=a%2Cb": [10, 11],
}


async def drain(ws, count):
    """The next `count` messages, then whatever else arrives within half a second."""
    msgs = [await asyncio.wait_for(ws.recv(), 5) for _ in range(count)]
    try:
        msgs.append(await asyncio.wait_for(ws.recv(), 0.5))
    except asyncio.TimeoutError:
        pass
    await ws.close()
    return msgs


def test_filters(live, translator):
    server = live()

    async def run():
        subs = [await connect(server, q) for q in FILTERS]
        await attached(server, len(subs))
        translator.send(*EVENTS)
        return await asyncio.gather(*(drain(ws, len(want)) for ws, want in zip(subs, FILTERS.values())))

    got = dict(zip(FILTERS, asyncio.run(run())))
    assert {q: [json.loads(m)["time_us"] for m in msgs] for q, msgs in got.items()} == FILTERS
    for q, msgs in got.items():
        assert [m.encode() for m in msgs] == [EVENTS[i] for i in FILTERS[q]]


def test_compressed_and_plain_side_by_side(live, translator):
    server = live()
    dictionary = DICTIONARY.read_bytes()
    dict_id = struct.unpack("<I", dictionary[4:8])[0]
    big = '{"n":[1,2,3],"text":"%s"}' % ("lorem ipsum " * 400)
    events = [commit("did:z", "app.post", 1, record=big), identity("did:z", 2), account("did:z", 3),
              commit("did:z", "app.post", 1, record=big)]

    async def run():
        plain, packed = await connect(server), await connect(server, "compress=true")
        await attached(server, 2)
        translator.send(*events)
        return await asyncio.gather(drain(plain, len(events)), drain(packed, len(events)))

    texts, frames = asyncio.run(run())
    assert all(isinstance(t, str) for t in texts) and all(isinstance(f, bytes) for f in frames)
    assert [t.encode() for t in texts] == events
    for text, data in zip(texts, frames):
        # Every frame decodes on its own, given only the dictionary.
        dctx = zstandard.ZstdDecompressor(dict_data=zstandard.ZstdCompressionDict(dictionary))
        assert dctx.decompressobj().decompress(data) == text.encode()
        params = zstandard.get_frame_parameters(data)
        assert params.dict_id == dict_id and not params.has_checksum
        assert params.content_size == zstandard.CONTENTSIZE_UNKNOWN
        descriptor = data[4]
        assert descriptor & 0xE4 == 0  # no content size field, not single-segment, no checksum
        assert descriptor & 0x03 == 3 and struct.unpack("<I", data[6:10])[0] == dict_id
        with pytest.raises(zstandard.ZstdError):
            zstandard.ZstdDecompressor().decompressobj().decompress(data)
    assert len(frames[0]) < len(texts[0]) // 4
    eventually(server, {
        'vantrel_server_events_sent_total{compressed="false"}': len(events),
        'vantrel_server_events_sent_total{compressed="true"}': len(events),
        'vantrel_server_bytes_sent_total{compressed="false"}': sum(len(t.encode()) for t in texts),
        'vantrel_server_bytes_sent_total{compressed="true"}': sum(map(len, frames)),
        'vantrel_server_subscribers_total{outcome="opened"}': 2,
        # Both clients are gone with the event loop, and the server noticed without a write.
        "vantrel_server_subscribers_connected": 0,
    })


@pytest.mark.parametrize("binary,dict_available,compress_refusal", [
    ("vantrel-server", "true", CAPACITY),
    ("vantrel-server-nodict", "false", NO_DICT),
])
def test_no_capacity_and_no_dictionary(workdir, binary, dict_available, compress_refusal):
    server = Server(workdir, binary=binary)
    try:
        server.start(server={"max_subscribers": 0})
        assert server.wait_for("vantrel-server starting")[0].endswith(f"dict_available={dict_available}")
        assert request(server.ws_port, "/subscribe?compress=true")[::2] == (503, compress_refusal)
        # Without the dictionary the refusal comes before the capacity check: nothing counted.
        rejected = 1 if compress_refusal == CAPACITY else None
        eventually(server, {'vantrel_server_subscribers_total{outcome="rejected_capacity"}': rejected})
        assert request(server.ws_port, "/subscribe?compress=false")[::2] == (503, CAPACITY)
        series = eventually(server, {
            'vantrel_server_subscribers_total{outcome="rejected_capacity"}': (rejected or 0) + 1,
            "vantrel_server_subscribers_connected": 0})
        assert 'vantrel_server_subscribers_total{outcome="opened"}' not in series
        assert not server.matching("subscriber")
    finally:
        server.stop()


def test_capacity_frees_when_a_subscriber_goes(live, translator):
    server = live(server={"max_subscribers": 2})

    async def run():
        stays = await connect(server)
        goes = RawSubscriber(server.ws_port)
        await attached(server, 2)
        assert request(server.ws_port)[::2] == (503, CAPACITY)
        goes.close()
        # The server learns of it from the closed stream, before any write.
        sent = 0
        while not server.matching("subscriber disconnected"):
            assert sent < 50, "no write failed"
            translator.send(commit("did:q", "c", sent))
            sent += 1
            await asyncio.sleep(0.05)
        assert server.matching("DEBUG vantrel_server::ws_server: subscriber send failed, closing err=")
        assert server.matching('INFO vantrel_server::ws_server: subscriber disconnected reason="send_error"$')
        eventually(server, {"vantrel_server_subscribers_connected": 1,
                            'vantrel_server_subscriber_dropouts_total{reason="send_error"}': 1,
                            'vantrel_server_subscribers_total{outcome="rejected_capacity"}': 1})
        assert request(server.ws_port)[0] == 101
        return await drain(stays, sent)

    got = asyncio.run(run())
    assert [m.encode() for m in got] == [commit("did:q", "c", i) for i in range(len(got))]


def test_client_messages_are_ignored(live, translator):
    """Text and binary messages from a client change nothing (Pings and Closes: see
    test_client_frames.py)."""
    server = live()
    client = RawSubscriber(server.ws_port)
    try:
        server.wait_for("subscriber connected")
        for opcode, payload in [(0x1, b"hello"), (0x2, b"\x00"), (0xA, b"unsolicited pong")]:
            client.send_frame(opcode, payload)
        time.sleep(0.2)
        translator.send(*EVENTS[:3])
        assert [client.recv_frame() for _ in range(3)] == [(0x1, e) for e in EVENTS[:3]]
        client.sock.settimeout(0.5)
        with pytest.raises(socket.timeout):
            client.recv_frame()
        assert scrape(server.metrics_port)["vantrel_server_subscribers_connected"] == 1
    finally:
        client.close()


def test_stalled_client_is_dropped_as_lagged_while_a_healthy_one_gets_everything(live, translator):
    server = live(server={"per_subscriber_buffer": 0})  # a bus of 1024 events
    count, window, pad = 20000, 512, "x" * 2000
    events = [commit("did:s", "c", i, record='{"p":"%s"}' % pad) for i in range(count)]

    async def run():
        healthy = await connect(server)
        stalled = RawSubscriber(server.ws_port, rcvbuf=4096)  # never read
        await attached(server, 2)
        got = []

        async def consume():
            while len(got) < count:
                got.append(await asyncio.wait_for(healthy.recv(), 10))

        consumer = asyncio.create_task(consume())
        # The healthy reader is kept within half a lap of the link.
        for start in range(0, count, 256):
            while len(got) < start - window and not consumer.done():
                await asyncio.sleep(0.002)
            await asyncio.to_thread(translator.conn.sendall, b"".join(map(frame, events[start:start + 256])))
        await consumer
        await asyncio.to_thread(server.wait_for, "subscriber disconnected", 15.0)
        series = scrape(server.metrics_port)
        stalled.close()
        await healthy.close()
        return got, series

    got, series = asyncio.run(run())
    assert len(got) == count and [g.encode() for g in got] == events
    [lag] = server.matching("subscriber lagged")
    [gone] = server.matching("subscriber disconnected reason=\"lagged\"")
    assert int(lag.rsplit("lag=", 1)[1]) > 0
    assert lag.split(" ", 1)[1].lstrip().startswith("WARN vantrel_server::ws_server: subscriber lagged \u2014 slow client lag=")
    assert gone.endswith('INFO vantrel_server::ws_server: subscriber disconnected reason="lagged"')
    assert server.lines.index(lag) < server.lines.index(gone)
    # The write in flight is given 5 s, then the transport is closed.
    assert log_time(gone) - log_time(lag) < 7
    # Taken while the healthy one was still connected.
    assert series['vantrel_server_subscriber_dropouts_total{reason="lagged"}'] == 1
    assert 'vantrel_server_subscriber_dropouts_total{reason="send_error"}' not in series
    assert series["vantrel_server_subscribers_connected"] == 1


def test_sigint_drops_subscribers_without_close_frames(live, translator):
    server = live()

    async def run():
        ws = await connect(server)
        raw = RawSubscriber(server.ws_port)
        await attached(server, 2)
        translator.send(EVENTS[0])
        assert await asyncio.wait_for(ws.recv(), 5) == EVENTS[0].decode()
        assert raw.recv_frame() == (0x1, EVENTS[0])
        assert await asyncio.to_thread(server.sigint, 5) == 0
        with pytest.raises(websockets.ConnectionClosedError) as closed:
            await asyncio.wait_for(ws.recv(), 5)
        assert closed.value.rcvd is None
        with pytest.raises((EOFError, ConnectionResetError)):
            raw.recv_frame()
        raw.close()

    asyncio.run(run())


def test_every_event_published_after_the_101_reaches_a_new_subscriber(live, translator):
    """The live stream of a subscription starts when it is admitted, before its 101 is
    written: events sent the moment the client has read its 101 all reach it."""
    server = live()
    for n in range(40):
        client = RawSubscriber(server.ws_port, timeout=3)
        count = 1 if n % 2 else 20
        sent = [commit("did:r", "c", n * 100 + i) for i in range(count)]
        translator.send(*sent)
        try:
            assert [client.recv_frame() for _ in sent] == [(0x1, e) for e in sent], f"subscriber {n}"
        finally:
            client.close()
