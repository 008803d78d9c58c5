"""The translator link seen from outside: the test plays the translator on the Unix socket and
watches the log, /health, /metrics and a subscriber. Back-off waits are compared with a
tolerance of 40 %; nothing here measures speed."""

import asyncio
import datetime
import struct
import time

import pytest
import websockets

from conftest import Translator, http_request, scrape

CONNECT_FAILED = "WARN vantrel_server::ipc_client: translator IPC connect failed, retrying after backoff"
UNREACHABLE = ("ERROR vantrel_server::ipc_client: translator IPC unreachable \u2014 "
               "is the translator running and RuntimeDirectory preserved?")
CLEAN_CLOSE = "WARN vantrel_server::ipc_client: translator IPC closed cleanly, reconnecting"
UNDECODABLE = "ERROR vantrel_server::ipc_client: failed to deserialise event from IPC err="
LINK_LINES = r"ipc_client: translator IPC"
STEPPED_BACK = ("WARN vantrel_server::ipc_client: translator time_us stepped back, "
                "cursors are not exact until it passes its greatest again")
PASSED = "WARN vantrel_server::ipc_client: translator time_us passed its greatest again"

# Bodies as a translator may write them, and the exact text a subscriber must receive.
EXACT = [
    # Members out of order, record keys unsorted (nested too), 1.50, arrays keep their order.
    (b'{"commit":{"record":{"b":1,"a":{"d":1.50,"c":[3,1]}},"rkey":"r1","collection":"app.x.post",'
     b'"operation":"create","rev":"rv","cid":"c1"},"kind":"commit","time_us":-1,"did":"did:x:1"}',
     b'{"did":"did:x:1","time_us":-1,"kind":"commit","commit":{"rev":"rv","operation":"create",'
     b'"collection":"app.x.post","rkey":"r1","cid":"c1","record":{"a":{"c":[3,1],"d":1.5},"b":1}}}'),
    # Escapes in, the minimal escapes out; slash and non-ASCII kept; null handle left out.
    (b' {"kind":"identity","did":"q\\"b\\\\s\\tt\\u0001/\\u00e9","time_us":0,\n'
     b'"identity":{"time":"T","handle":null,"did":"\\/","seq":-9223372036854775808}}\n',
     b'{"did":"q\\"b\\\\s\\tt\\u0001/\xc3\xa9","time_us":0,"kind":"identity",'
     b'"identity":{"seq":-9223372036854775808,"did":"/","time":"T"}}'),
    # Array forms, two payloads (commit written first), floating-point forms of the record.
    (b'{"did":"d3","time_us":9223372036854775807,"kind":"account","account":[7,"d3",'
     b'"2024-01-01T00:00:00.5+01:00",false,"deactivated"],"commit":["r",{"delete":null},"c","k",null,'
     b'[1e16,0.000001,0.00001,-0.0,18446744073709551615,-5,1.0,"x",null,true]],"extra":[{}]}',
     b'{"did":"d3","time_us":9223372036854775807,"kind":"account","commit":{"rev":"r",'
     b'"operation":"delete","collection":"c","rkey":"k","record":[1e+16,1e-6,0.00001,-0.0,'
     b'18446744073709551615,-5,1.0,"x",null,true]},"account":{"seq":7,"did":"d3",'
     b'"time":"2024-01-01T00:00:00.5+01:00","active":false,"status":"deactivated"}}'),
]


def good(i):
    return b'{"did":"did:g","time_us":%d,"kind":"commit"}' % i


def log_time(line):
    ts = line.split(" ", 1)[0]
    return datetime.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


def body_of(line):
    """The line without its timestamp and level padding."""
    return line.split(" ", 1)[1].lstrip()


def health(server):
    status, headers, body = http_request(server.ws_port, "GET", "/health")
    assert headers["content-type"] == "text/plain; charset=utf-8"
    return status, body


def gauge(server):
    return scrape(server.metrics_port)["vantrel_server_translator_connected"]


def assert_near(measured, expected):
    assert expected * 0.6 <= measured <= expected * 1.4, (measured, expected)


def relay(server, translator, bodies, count):
    """Connects a subscriber, then has the translator send `bodies`; returns the first
    `count` messages the subscriber receives, as bytes."""
    async def run():
        url = f"ws://127.0.0.1:{server.ws_port}/subscribe"
        before = len(server.matching("subscriber connected"))
        async with websockets.connect(url, compression=None, max_size=None, close_timeout=0.2) as ws:
            await asyncio.to_thread(server.wait_for, "subscriber connected", count=before + 1)
            translator.send(*bodies)
            return [(await asyncio.wait_for(ws.recv(), 15)).encode() for _ in range(count)]
    return asyncio.run(run())


def attach(server, translator):
    server.start()
    translator.accept()
    server.wait_for("connected to translator")


def test_backoff_without_socket_then_a_broken_connection_keeps_counting(server):
    server.start()
    # Four warnings, then the louder error; /health says disconnected all along.
    deadline = time.monotonic() + 15
    while not server.matching("consecutive_failures=5$"):
        assert time.monotonic() < deadline, "\n".join(server.lines[-20:])
        assert health(server) == (503, b"translator disconnected")
        time.sleep(0.4)
    assert gauge(server) == 0
    lines = server.matching(LINK_LINES)
    err = f'err=No such file or directory (os error 2) path="{server.socket_path}"'
    assert [body_of(l) for l in lines] == [
        f"{CONNECT_FAILED} {err} consecutive_failures={n}" for n in range(1, 5)] + [
        f"{UNREACHABLE} {err} consecutive_failures=5"]
    times = [log_time(l) for l in lines]
    for gap, expected in zip([b - a for a, b in zip(times, times[1:])], [0.5, 1, 2, 4]):
        assert_near(gap, expected)

    # The next attempt, 8 s later, finds a translator; a connect does not reset the count, so
    # the connection breaking inside a body is failure 6, at error level.
    translator = Translator(server.socket_path)
    try:
        translator.accept(timeout=14)
        assert_near(time.time() - times[-1], 8)
        server.wait_for("connected to translator")
        assert health(server) == (200, b"ok")
        assert gauge(server) == 1
        translator.conn.sendall(struct.pack("<I", 100) + b"{" * 50)
        translator.close_conn()
        line = server.wait_for("consecutive_failures=6")[0]
        assert body_of(line) == f'{UNREACHABLE} err=early eof path="{server.socket_path}" consecutive_failures=6'
    finally:
        translator.close()


def test_clean_close_publishes_exact_events_and_reconnects_after_half_a_second(server, translator):
    attach(server, translator)
    assert health(server) == (200, b"ok")
    assert gauge(server) == 1
    received = relay(server, translator, [body for body, _ in EXACT], len(EXACT))
    assert received == [text for _, text in EXACT]

    translator.close_conn()
    closed_at = time.monotonic()
    server.wait_for("translator IPC closed cleanly")
    # The gauge stays up during the wait that follows the loss of the connection.
    assert health(server) == (200, b"ok")
    translator.accept(timeout=5)
    assert_near(time.monotonic() - closed_at, 0.5)
    server.wait_for("connected to translator", count=2)
    assert [body_of(l) for l in server.matching(LINK_LINES)] == [CLEAN_CLOSE]


def test_time_steps_back_are_counted_and_announced_once_per_episode(server, translator):
    attach(server, translator)
    steps_back = "vantrel_server_translator_time_steps_back_total"
    assert scrape(server.metrics_port)[steps_back] == 0  # listed from the first connection on
    # Two episodes: 1500, 1400 and 1800 come below 2000 (two steps back), 2500 below 3000.
    times = [1000, 2000, 1500, 1400, 1800, 3000, 2500, 4000, 4000]
    assert relay(server, translator, [good(t) for t in times], len(times)) == [good(t) for t in times]
    assert scrape(server.metrics_port)[steps_back] == 3
    began = server.wait_for("translator time_us stepped back", count=2)
    ended = server.wait_for("translator time_us passed its greatest again", count=2)
    assert [body_of(l) for l in began] == [f"{STEPPED_BACK} time_us=1500 greatest=2000",
                                          f"{STEPPED_BACK} time_us=2500 greatest=3000"]
    assert [body_of(l) for l in ended] == [f"{PASSED} steps_back=2 events=3", f"{PASSED} steps_back=1 events=1"]

    # A translator that comes back with an earlier clock steps back too.
    translator.close_conn()
    translator.accept(timeout=5)
    server.wait_for("connected to translator", count=2)
    assert relay(server, translator, [good(10)], 1) == [good(10)]
    assert scrape(server.metrics_port)[steps_back] == 4
    assert body_of(server.wait_for("translator time_us stepped back", count=3)[2]) == (
        f"{STEPPED_BACK} time_us=10 greatest=4000")


@pytest.mark.parametrize("bad,err", [
    (b"", "EOF while parsing a value at line 1 column 0"),
    (b'{"did":"a","time_us":1,"kind":"Commit"}',
     "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 column 38"),
    (b'{"did":"a",\n"time_us":1.5,"kind":"commit"}',
     "invalid type: floating point `1.5`, expected i64 at line 2 column 13"),
    (b'["a",1,"account"]', "invalid length 3, expected struct Event with 6 elements at line 1 column 17"),
])
def test_undecodable_frame_is_logged_and_skipped(server, translator, bad, err):
    attach(server, translator)
    assert relay(server, translator, [good(1), bad, good(2)], 2) == [good(1), good(2)]
    assert [body_of(l) for l in server.matching("failed to deserialise")] == [UNDECODABLE + err]
    # The connection stayed up: no close, no failure, no second connect.
    assert not server.matching(LINK_LINES)
    assert len(server.matching("connected to translator")) == 1
    assert gauge(server) == 1


@pytest.mark.parametrize("data,outcome", [
    (struct.pack("<I", 5 * 1024 * 1024), "err=frame 5242880 bytes exceeds MAX_FRAME_BYTES=4194304"),
    (struct.pack("<I", 100) + b" " * 50, "err=early eof"),
    (b"\x05\x00", None),  # the stream ends inside the length: a clean close
])
def test_framing_end_of_connection(server, translator, data, outcome):
    attach(server, translator)
    conn = translator.conn
    conn.sendall(data)
    if data == struct.pack("<I", 5 * 1024 * 1024):
        # The server drops the connection on the length alone, without waiting for the body.
        conn.settimeout(5)
        assert conn.recv(1) == b""
    translator.close_conn()
    ended_at = time.monotonic()
    if outcome is None:
        line = server.wait_for("closed cleanly")[0]
        assert body_of(line) == CLEAN_CLOSE
    else:
        line = server.wait_for("consecutive_failures=1")[0]
        assert body_of(line) == f'{CONNECT_FAILED} {outcome} path="{server.socket_path}" consecutive_failures=1'
    translator.accept(timeout=5)
    assert_near(time.monotonic() - ended_at, 0.5)
    server.wait_for("connected to translator", count=2)
    assert len(server.matching(LINK_LINES)) == 1
