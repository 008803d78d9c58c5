"""The options protocol (requireHello=true): nothing is sent before an options message was
accepted; each accepted message is acknowledged exactly at the point where its filters take
over, under a steady stream and during a replay; every refusal closes with its code; the
limits hold."""

import json
import os
import struct
import threading
import time

import pytest

from conftest import RawSubscriber, commit, scrape
from test_history import history, wait_stored
from test_subscribe import eventually

ACCOUNTS = ["did:plc:a", "did:plc:b"]


def ev(t):
    """Event t: account a for even t, b for odd t; time_us is t."""
    return commit(ACCOUNTS[t % 2], "app.post", t)


def hello(sub, **options):
    send_text(sub, json.dumps({"type": "options", **options}).encode())


def send_text(sub, payload, opcode=0x1, fin=True):
    sub.sock.sendall(masked_frame(payload, opcode, fin))


def masked_frame(payload, opcode=0x1, fin=True):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))


def next_message(sub):
    """('ack', dict) or ('event', time_us)."""
    opcode, payload = sub.recv_frame()
    assert opcode == 0x1, (opcode, payload)
    doc = json.loads(payload)
    if doc.get("kind") == "options_ack":
        return "ack", doc
    return "event", doc["time_us"]


def expect_ack(sub, seq):
    kind, doc = next_message(sub)
    assert kind == "ack" and doc["seq"] == seq, doc
    return doc


def one_switch_point(before, after, sent):
    """Events of account a before the switch, of account b after it: there is one point S in
    the stream such that exactly the a-events below S and the b-events from S on arrived."""
    a = [t for t in sent if t % 2 == 0]
    b = [t for t in sent if t % 2 == 1]
    assert all(t % 2 == 0 for t in before) and all(t % 2 == 1 for t in after), (before, after)
    assert before == a[:len(before)], "the old options' events form a prefix, none missing"
    assert after == b[len(b) - len(after):], "the new options' events form a suffix, none missing"
    below = max(before + [t for t in b if t not in after], default=-1)
    above = min(after + [t for t in a if t not in before], default=10**12)
    assert below < above, (below, above)


def test_hello_then_a_change_under_a_steady_stream(live, translator):
    server = live()
    sub = RawSubscriber(server.ws_port, "requireHello=true&wantedDids=did:plc:zzz")
    server.wait_for("subscriber connected")
    # Nothing before the hello, not even what the query's filters would take.
    translator.send(*[commit("did:plc:zzz", "x", t) for t in range(3)])
    sub.sock.settimeout(0.5)
    with pytest.raises(TimeoutError):
        sub.recv_frame()
    sub.sock.settimeout(10)

    hello(sub, wantedDids=[ACCOUNTS[0]])
    assert expect_ack(sub, 1) == {"kind": "options_ack", "seq": 1, "wantedCollections": 0, "wantedDids": 1,
                                  "maxMessageBytes": 4194304, "replay": "none"}
    sent, stop = [], threading.Event()

    def stream():
        t = 100
        while not stop.is_set() and t < 100 + 20000:
            translator.send(ev(t))
            sent.append(t)
            t += 1
            if t % 50 == 0:
                time.sleep(0.002)

    sender = threading.Thread(target=stream)
    sender.start()
    before, after = [], []
    try:
        while len(before) < 200:
            kind, t = next_message(sub)
            assert kind == "event"
            before.append(t)
        hello(sub, wantedDids=[ACCOUNTS[1]])
        while True:
            kind, t = next_message(sub)
            if kind == "ack":
                assert t["seq"] == 2 and "replay" not in t
                break
            before.append(t)
        while len(after) < 200:
            kind, t = next_message(sub)
            assert kind == "event"
            after.append(t)
    finally:
        stop.set()
        sender.join()
    sent_until = [t for t in sent if t <= after[-1]]
    one_switch_point(before, after, sent_until)
    server.wait_for("DEBUG vantrel_server::ws_server: subscriber options accepted seq=2 collections=0 dids=1")
    sub.close()


def test_a_change_during_a_replay_applies_from_its_position(live, translator, workdir):
    server = live(history=history(workdir))
    translator.send(*[ev(t) for t in range(1, 3001)])
    wait_stored(server, 3000)
    sub = RawSubscriber(server.ws_port, "requireHello=true&cursor=1", rcvbuf=8192)
    assert "Vantrel-Replay: complete" in sub.response_head
    hello(sub, wantedDids=[ACCOUNTS[0]])
    assert expect_ack(sub, 1)["replay"] == "complete"
    before = [next_message(sub)[1] for _ in range(300)]
    hello(sub, wantedDids=[ACCOUNTS[1]], wantedCollections=["app.post"])
    after = []
    while True:
        kind, t = next_message(sub)
        if kind == "ack":
            assert t == {"kind": "options_ack", "seq": 2, "wantedCollections": 1, "wantedDids": 1,
                         "maxMessageBytes": 4194304}
            break
        before.append(t)
    # To the end of the stored events, then live.
    while not after or after[-1] < 2999:
        after.append(next_message(sub)[1])
    translator.send(ev(3001), ev(3002))
    assert next_message(sub) == ("event", 3001)
    one_switch_point(before, after, list(range(1, 3000)))
    sub.close()


def test_a_filtered_subscriber_that_widens_its_filter(live, translator):
    """A filed subscriber (in the hub's index) that changes to no filter at all: the switch
    takes it out of the index and it reads every event from there on."""
    server = live()
    sub = RawSubscriber(server.ws_port, "requireHello=true")
    server.wait_for("subscriber connected")
    hello(sub, wantedDids=[ACCOUNTS[1]], maxMessageBytes=100000)
    expect_ack(sub, 1)
    translator.send(*[ev(t) for t in range(10)])
    assert [next_message(sub) for _ in range(5)] == [("event", t) for t in (1, 3, 5, 7, 9)]
    hello(sub)
    assert expect_ack(sub, 2)["wantedDids"] == 0
    translator.send(*[ev(t) for t in range(10, 14)])
    assert [next_message(sub) for _ in range(4)] == [("event", t) for t in range(10, 14)]
    sub.close()


def test_max_message_bytes_skips_larger_events_and_counts_them(live, translator):
    server = live()
    sub = RawSubscriber(server.ws_port, "requireHello=true")
    server.wait_for("subscriber connected")
    hello(sub, maxMessageBytes=1024)
    expect_ack(sub, 1)
    translator.send(commit("did:plc:a", "c", 1, record='"%s"' % ("x" * 2000)), commit("did:plc:a", "c", 2))
    assert next_message(sub) == ("event", 2)
    eventually(server, {'vantrel_server_events_skipped_total{reason="max_message_bytes"}': 1})
    sub.close()


def test_a_large_hello_is_taken(live, translator):
    """10,000 accounts in one message of about half a MiB."""
    server = live()
    sub = RawSubscriber(server.ws_port, "requireHello=true")
    server.wait_for("subscriber connected")
    dids = ["did:plc:%040d" % i for i in range(10000)]
    payload = json.dumps({"type": "options", "wantedDids": dids}).encode()
    assert 450_000 < len(payload) <= 524288
    # In fragments, as a browser may send it.
    third = len(payload) // 3
    send_text(sub, payload[:third], fin=False)
    send_text(sub, payload[third:2 * third], opcode=0x0, fin=False)
    send_text(sub, payload[2 * third:], opcode=0x0)
    assert expect_ack(sub, 1)["wantedDids"] == 10000
    translator.send(commit(dids[1234], "c", 1), commit("did:plc:other", "c", 2), commit(dids[9999], "c", 3))
    assert [next_message(sub) for _ in range(2)] == [("event", 1), ("event", 3)]
    sub.close()


REFUSALS = [
    ("not-json", lambda s: send_text(s, b"{"), 4400, b"bad options: EOF while parsing an object at line 1 column 1",
     "bad_options"),
    ("unknown-key", lambda s: hello(s, wantedDID=["x"]), 4400, b"bad options: unknown key `wantedDID`",
     "bad_options"),
    ("wrong-type", lambda s: hello(s, wantedDids="x"), 4400, b"bad options: `wantedDids` must be an array of strings",
     "bad_options"),
    ("too-many", lambda s: hello(s, wantedDids=["a", "b", "c", "d"]), 4400,
     b"bad options: 4 wantedDids values, at most 3", "bad_options"),
    ("budget", lambda s: hello(s, wantedCollections=["c" * 60]), 4400,
     b"bad options: the server's filter budget is exhausted", "bad_options"),
    ("too-large", lambda s: send_text(s, b" " * 2049), 1009, b"message too big", "too_large"),
    ("binary", lambda s: send_text(s, b"{}", opcode=0x2), 1003, b"binary messages are not accepted", "binary"),
    ("not-utf8", lambda s: send_text(s, b'{"type":"options","wantedDids":["\xff"]}'), 1007, b"text is not UTF-8",
     "invalid_utf8"),
    ("too-often", lambda s: [hello(s) for _ in range(6)], 4429, b"too many option changes", "too_many_changes"),
]


@pytest.mark.parametrize("send,code,reason,outcome", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_close_with_their_code(live, translator, send, code, reason, outcome):
    server = live(server={"max_wanted_dids": 3, "max_options_bytes": 2048, "max_filter_bytes": 50})
    sub = RawSubscriber(server.ws_port, "requireHello=true")
    server.wait_for("subscriber connected")
    send(sub)
    while True:
        opcode, payload = sub.recv_frame()
        if opcode == 0x8:
            break
        assert json.loads(payload)["kind"] == "options_ack"  # the accepted ones before a refusal
    assert payload == struct.pack(">H", code) + reason
    with pytest.raises(EOFError):
        sub.recv_frame()
    server.wait_for('subscriber disconnected reason="protocol_error"')
    eventually(server, {'vantrel_server_options_total{outcome="%s"}' % outcome: 1})
    sub.close()


def test_a_hello_that_never_comes(live, translator):
    server = live(server={"hello_timeout_secs": 1})
    sub = RawSubscriber(server.ws_port, "requireHello=true")
    server.wait_for("subscriber connected")
    translator.send(ev(1))
    assert sub.recv_frame() == (0x8, struct.pack(">H", 4408) + b"options timeout")
    eventually(server, {'vantrel_server_options_total{outcome="timeout"}': 1,
                        "vantrel_server_subscribers_connected": 0})
    sub.close()


def test_the_budget_is_given_back_when_a_subscriber_goes(live, translator):
    server = live(server={"max_filter_bytes": 100})
    first = RawSubscriber(server.ws_port, "requireHello=true")
    hello(first, wantedCollections=["c" * 60])
    expect_ack(first, 1)
    second = RawSubscriber(server.ws_port, "requireHello=true")
    hello(second, wantedCollections=["d" * 60])
    assert second.recv_frame()[0] == 0x8  # over the budget while the first holds it
    first.close()
    server.wait_for("subscriber disconnected", count=2)
    third = RawSubscriber(server.ws_port, "requireHello=true")
    hello(third, wantedCollections=["e" * 60])
    expect_ack(third, 1)
    third.close()


def test_options_of_many_subscribers_at_once_are_each_read_intact(live, translator):
    """Large options messages arriving together, each over many reads: every one is read whole
    and for its own connection (each is acknowledged with its own count, and each subscriber
    gets the event of its own account, no other)."""
    server = live()
    n = 40
    subs = [RawSubscriber(server.ws_port, "requireHello=true") for _ in range(n)]
    server.wait_for("subscriber connected", count=n)
    own = ["did:plc:own%03d" % i for i in range(n)]
    frames = [masked_frame(json.dumps({"type": "options", "wantedDids": [own[i]] + ["did:plc:%03d-%040d" % (i, k)
                                                                                  for k in range(1500 + i)]}).encode())
              for i in range(n)]
    # All at once, so that the server has many connections' bytes to read in the same turn.
    start = threading.Barrier(n)

    def send(sub, frame):
        start.wait()
        sub.sock.sendall(frame)
    senders = [threading.Thread(target=send, args=pair) for pair in zip(subs, frames)]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    for i, sub in enumerate(subs):
        assert expect_ack(sub, 1)["wantedDids"] == 1501 + i
    translator.send(*[commit(own[i], "c", i + 1) for i in range(n)])
    for i, sub in enumerate(subs):
        assert next_message(sub) == ("event", i + 1)
        sub.close()
