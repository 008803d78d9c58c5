"""Clients of the options protocol that misbehave: one that sends messages faster than their
switch points come (a message that waits behind another is taken once that one took over; a
client that keeps sending while it does not read is no longer read, rather than have the server
keep everything it sent), and clients that vanish right after their options message."""

import json
import socket
import struct
import time

from conftest import RawSubscriber, commit
from test_options import expect_ack, hello, masked_frame, next_message
from test_subscribe import eventually

RECORD = '"' + "x" * 100_000 + '"'


def fill(server, translator):
    """Sends more than the server's send buffer and a small receive buffer hold together, so that
    a subscriber taking everything that does not read has a write in flight; returns once a
    reading subscriber received all of it (the server holds it)."""
    wmem = int(open("/proc/sys/net/ipv4/tcp_wmem").read().split()[2])
    times = list(range(1, wmem * 2 // len(RECORD) + 8))
    witness = RawSubscriber(server.ws_port)
    server.wait_for("subscriber connected", count=2)
    translator.send(*[commit("did:plc:x", "app.post", t, record=RECORD) for t in times])
    got = [json.loads(witness.recv_frame()[1])["time_us"] for _ in times]
    assert got == times
    witness.close()
    return times


def taking_everything(server):
    sub = RawSubscriber(server.ws_port, "requireHello=true", rcvbuf=8192)
    server.wait_for("subscriber connected")
    hello(sub)
    expect_ack(sub, 1)
    return sub


def test_a_message_sent_behind_another_is_taken_after_its_switch(live, translator):
    server = live()
    sub = taking_everything(server)
    filled = fill(server, translator)
    # Both within the change burst, sent together while the first cannot take over yet.
    sub.sock.sendall(masked_frame(json.dumps({"type": "options", "wantedDids": ["did:plc:a"]}).encode())
                     + masked_frame(json.dumps({"type": "options", "wantedDids": ["did:plc:b"]}).encode()))
    got = []
    while True:
        kind, doc = next_message(sub)
        if kind == "ack":
            break
        got.append(doc)
    assert got == filled and doc["seq"] == 2
    # The client sends nothing more: the second message is acknowledged all the same.
    expect_ack(sub, 3)
    translator.send(commit("did:plc:a", "app.post", 10_000), commit("did:plc:b", "app.post", 10_001))
    assert next_message(sub) == ("event", 10_001)
    sub.close()


def test_a_client_that_sends_options_and_does_not_read_is_held_back(live, translator):
    server = live()
    sub = taking_everything(server)
    fill(server, translator)
    # Legal messages, one after another, while nothing is read: once one waits for the switch
    # of the one before, the server reads no more, and the client's sending stops for good.
    message = masked_frame(json.dumps({"type": "options", "wantedDids": ["did:plc:%044d" % i for i in range(1000)]})
                           .encode())
    sub.sock.setblocking(False)
    sent, progress_at, deadline = 0, time.monotonic(), time.monotonic() + 15
    while time.monotonic() - progress_at < 3:
        assert time.monotonic() < deadline, f"the server went on reading: {sent} bytes taken"
        try:
            n = sub.sock.send(message[sent % len(message):])
            sent += n
            progress_at = time.monotonic()
        except BlockingIOError:
            time.sleep(0.05)
    # Going away while held back gives its place back.
    sub.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sub.close()
    eventually(server, {"vantrel_server_subscribers_connected": 0})


def test_clients_gone_right_after_their_options_message_leave_the_server_serving(live, translator):
    server = live()
    # Each resets its connection at once: writing the acknowledgement finds it gone.
    for _ in range(5):
        sub = RawSubscriber(server.ws_port, "requireHello=true")
        sub.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        hello(sub)
        sub.close()
    eventually(server, {"vantrel_server_subscriber_dropouts_total{reason=\"send_error\"}": 5})
    sub = taking_everything(server)
    translator.send(commit("did:plc:a", "app.post", 1))
    assert next_message(sub) == ("event", 1)
    assert server.proc.poll() is None
    sub.close()
