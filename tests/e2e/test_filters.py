"""Subscriber filters end to end: subscribers of every wantedDids / wantedCollections shape,
plain and compressed, against a long mixed stream, while subscribers come and go, and narrow
subscribers against the bus capacity. What each subscriber must receive comes from the filter
rule as written below (Event.passes), never from the server: the same bytes the translator
sent, in the order it sent them, exactly the ones the rule admits."""

import asyncio
import random
import time
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple, Optional

import websockets
import zstandard

from conftest import DICTIONARY, RawSubscriber, account, commit, frame, identity, scrape

# The bus of the default per_subscriber_buffer (1000): the next power of two >= 1024.
BUS_CAPACITY = 1024

DIDS = ["did:plc:acct%04d" % i for i in range(50)]
COLLECTIONS = ["app.vantrel.feed.post", "app.vantrel.feed.like", "app.vantrel.feed.repost",
               "app.vantrel.graph.follow", "app.vantrel.graph.block", "app.vantrel.actor.profile"]


class Event(NamedTuple):
    body: bytes
    did: str
    collection: Optional[str]  # what a collection filter sees: set on commit events with a commit only

    def passes(self, dids, collections):
        """The filter rule: each non-empty set must hold the event's value, by exact bytes."""
        return (not dids or self.did in dids) and (not collections or self.collection in collections)


def mixed_stream(count, seed, start=0):
    """`count` events over DIDS and COLLECTIONS, a few accounts much busier than the rest;
    time_us numbers them from `start`."""
    rng = random.Random(seed)
    weights = [12 if i < 4 else 1 for i in range(len(DIDS))]
    out = []
    for t in range(start, start + count):
        did = rng.choices(DIDS, weights)[0]
        col = rng.choice(COLLECTIONS)
        roll = rng.random()
        if roll < 0.07:
            out.append(Event(identity(did, t), did, None))
        elif roll < 0.14:
            out.append(Event(account(did, t), did, None))
        elif roll < 0.17:  # a commit event without a commit
            out.append(Event(b'{"did":"%s","time_us":%d,"kind":"commit"}' % (did.encode(), t), did, None))
        elif roll < 0.20:  # a commit on an event of another kind
            out.append(Event(commit(did, col, t, kind="account"), did, None))
        else:
            record = '{"text":"%s"}' % ("w" * rng.randrange(0, 400))
            out.append(Event(commit(did, col, t, record=record), did, col))
    return out


def commit_event(did, col, t, record=None):
    return Event(commit(did, col, t, record=record), did, col)


@dataclass
class Sub:
    dids: tuple = ()
    collections: tuple = ()
    compress: bool = False
    encode: bool = False  # every value percent-encoded in the query
    ws: object = None
    got: list = field(default_factory=list)        # payloads received, decompressed
    expected: list = field(default_factory=list)   # what the rule admits of what was sent while attached
    reader: object = None
    checked: int = 0  # how much of `got` caught_up has compared

    def query(self):
        def values(vs):
            return ",".join(urllib.parse.quote(v, safe="") if self.encode else v for v in vs)
        fields = [("wantedDids", self.dids), ("wantedCollections", self.collections)]
        q = [f"{k}={values(v)}" for k, v in fields if v]
        return "&".join(q + (["compress=true"] if self.compress else []))

    def copy(self):
        return Sub(self.dids, self.collections, self.compress, self.encode)

    def __repr__(self):
        return f"Sub({self.query()[:120]!r}, got {len(self.got)}, expected {len(self.expected)})"


class Relay:
    """Plays the translator for attached subscribers. Events go out in chunks; a chunk is sent
    only once every attached subscriber has received what it is owed of the chunks before, so
    that no subscriber falls a bus capacity behind because this process read slowly."""

    def __init__(self, server, translator):
        self.server, self.translator = server, translator
        self.live = []
        self.connected = 0      # "subscriber connected" lines owed so far
        self.disconnected = 0   # "subscriber disconnected" lines owed so far
        self.dictionary = zstandard.ZstdCompressionDict(DICTIONARY.read_bytes())

    async def _read(self, sub):
        dctx = zstandard.ZstdDecompressor(dict_data=self.dictionary)
        try:
            async for msg in sub.ws:
                if sub.compress and isinstance(msg, bytes):
                    sub.got.append(dctx.decompressobj().decompress(msg))
                elif not sub.compress and isinstance(msg, str):
                    sub.got.append(msg.encode())
                else:
                    sub.got.append(b"unexpected frame type: %r" % type(msg))
        except websockets.ConnectionClosed:
            pass

    async def join(self, *subs):
        """Connects the subscribers; returns once the server has attached all of them, so that
        they are owed exactly what is sent from now on."""
        for s in subs:
            s.ws = await asyncio.wait_for(websockets.connect(
                f"ws://127.0.0.1:{self.server.ws_port}/subscribe?{s.query()}",
                compression=None, max_size=None, close_timeout=0.2), 5)
        self.connected += len(subs)
        await asyncio.to_thread(self.server.wait_for, "subscriber connected", 10.0, self.connected)
        for s in subs:
            s.reader = asyncio.create_task(self._read(s))
        self.live += subs

    async def leave(self, *subs, abort=False, confirm=True):
        """Closes the subscribers (a close frame, or with `abort` none: the socket just goes);
        with `confirm`, waits until the server has let them go. Returns what each had received
        by then."""
        for s in subs:
            self.live.remove(s)
        snapshot = [list(s.got) for s in subs]
        for s in subs:
            if abort:
                s.ws.transport.abort()
        await asyncio.gather(*(s.ws.close() for s in subs))
        await asyncio.gather(*(asyncio.wait_for(s.reader, 5) for s in subs))
        self.disconnected += len(subs)
        if confirm:
            await asyncio.to_thread(self.server.wait_for, "subscriber disconnected", 10.0, self.disconnected)
        return snapshot

    async def push(self, events):
        """Sends the events; each attached subscriber is owed those its filter admits."""
        for s in self.live:
            s.expected += [e.body for e in events if e.passes(s.dids, s.collections)]
        await asyncio.to_thread(self.translator.conn.sendall, b"".join(frame(e.body) for e in events))

    async def send(self, events, chunk=200):
        for i in range(0, len(events), chunk):
            await self.push(events[i:i + chunk])
            await self.caught_up()

    async def caught_up(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            for s in self.live:
                n = len(s.got)
                assert s.got[s.checked:n] == s.expected[s.checked:n], f"received other than admitted: {s}"
                s.checked = n
            behind = [s for s in self.live if len(s.got) < len(s.expected)]
            if not behind:
                return
            assert time.monotonic() < deadline, f"not caught up within {timeout}s: {behind}"
            await asyncio.sleep(0.005)

    async def settle(self, subs):
        """Gives late extras half a second to arrive, then closes the subscribers."""
        await asyncio.sleep(0.5)
        return await self.leave(*subs, confirm=False)


def both_ways(*shapes):
    """Each shape once plain and once compressed."""
    return [Sub(*shape, compress=c, encode=enc) for *shape, enc in shapes for c in (False, True)]


NEVER_DIDS = ("did:plc:acct000", DIDS[1] + "x", DIDS[1].upper(), COLLECTIONS[0])
NEVER_COLLECTIONS = ("app.vantrel.feed", COLLECTIONS[0] + ".x", COLLECTIONS[0].upper(), "*", DIDS[0])

# (wantedDids, wantedCollections, percent-encoded): the shapes every stream is read through.
SHAPES = [
    ((), (), False),                                          # no filter
    ((DIDS[2],), (), False),                                  # one busy DID
    ((DIDS[2],), (), True),                                   # the same, written %3A
    ((DIDS[40],), (), False),                                 # one quiet DID
    (tuple(DIDS[10:30]) + tuple("did:plc:none%04d" % i for i in range(280)), (), False),  # 300
    (NEVER_DIDS, (), False),                                  # near misses only
    ((DIDS[2], DIDS[3], DIDS[2]), (), False),                 # one DID named twice
    (tuple(DIDS[1:6]), (), False),                            # overlapping DID sets
    (tuple(DIDS[4:9]), (), False),
    ((), (COLLECTIONS[0],), False),                           # one collection
    ((), tuple(COLLECTIONS[1:4]), True),                      # several
    ((), NEVER_COLLECTIONS, False),                           # near misses only
    (tuple(DIDS[:10]), tuple(COLLECTIONS[:2]), False),        # both
    ((DIDS[2],), (COLLECTIONS[5],), False),
    (tuple(DIDS), tuple(COLLECTIONS), False),                 # every commit, nothing else
]


def test_every_shape_receives_exactly_what_its_filter_admits(live, translator):
    server = live()
    stream = mixed_stream(3000, seed=1)
    subs = both_ways(*SHAPES)

    async def run():
        relay = Relay(server, translator)
        await relay.join(*subs)
        await relay.send(stream)
        return await relay.settle(subs), scrape(server.metrics_port)

    finals, series = asyncio.run(run())
    for s, got in zip(subs, finals):
        assert got == [e.body for e in stream if e.passes(s.dids, s.collections)], s
    # The stream exercises every branch of the rule.
    for s in subs:
        if not s.dids and not s.collections:
            assert len(s.got) == len(stream)
        elif set(s.dids) <= set(NEVER_DIDS) and set(s.collections) <= set(NEVER_COLLECTIONS):
            assert s.got == []
        else:
            assert 0 < len(s.got) < len(stream), s
    assert {e.collection for e in stream if e.did == DIDS[2]} == {None, *COLLECTIONS}
    # What the server counts as sent is what the subscribers received.
    for compressed in (False, True):
        assert series[f'vantrel_server_events_sent_total{{compressed="{str(compressed).lower()}"}}'] == \
            sum(len(s.got) for s in subs if s.compress == compressed)


def test_subscribers_coming_and_going_mid_stream(live, translator):
    server = live()
    rounds = [mixed_stream(800, seed=2 + i, start=800 * i) for i in range(3)]
    # Always attached: it has received an event only once the bus holds it, so what the others
    # are owed from their attachment on is known.
    anchor = Sub()
    first = both_ways(SHAPES[1], SHAPES[4], SHAPES[9], SHAPES[12])
    stays, leaves_clean, leaves_abruptly = first[0:2], first[2:5], first[5:8]

    async def run():
        relay = Relay(server, translator)
        await relay.join(anchor, *first)
        await relay.send(rounds[0])

        # Some leave, and the server lets them go before the next events.
        gone = await relay.leave(*leaves_clean)
        for s, got in zip(leaves_clean, gone):
            assert got == s.expected and got, s
        # Newcomers, among them one with the filters of each that left.
        late = both_ways(SHAPES[0], SHAPES[5], SHAPES[13], SHAPES[6]) + [s.copy() for s in leaves_clean]
        await relay.join(*late)
        await relay.send(rounds[1][:400])

        # Others drop while events are on their way to them, and their filters come back at
        # once, before the server may have seen them go.
        await relay.push(rounds[1][400:500])
        cut = await relay.leave(*leaves_abruptly, abort=True, confirm=False)
        for s, got in zip(leaves_abruptly, cut):
            assert got == s.expected[:len(got)], s
        await relay.caught_up()  # the bus holds what was pushed
        again = [s.copy() for s in leaves_abruptly]
        await relay.join(*again)
        await relay.send(rounds[1][500:] + rounds[2])
        # The abrupt ones are gone by now.
        await asyncio.to_thread(server.wait_for, "subscriber disconnected", 10.0, relay.disconnected)
        final = [anchor, *stays, *late, *again]
        return final, await relay.settle(final), late, again

    final, finals, late, again = asyncio.run(run())
    everything = [e for p in rounds for e in p]
    assert finals[0] == [e.body for e in everything]
    for s, got in zip(final, finals):
        assert got == s.expected, s
    # Those attached from the start were owed the whole stream; the newcomers what came after
    # they joined; the returning ones what came after the abrupt leavers' last events.
    for s in stays:
        assert s.got == [e.body for e in everything if e.passes(s.dids, s.collections)]
    for s in late:
        assert s.got == [e.body for e in everything[800:] if e.passes(s.dids, s.collections)]
    for s in again:
        assert s.got == [e.body for e in everything[1300:] if e.passes(s.dids, s.collections)]
        assert s.got, s


def test_narrow_subscribers_against_the_bus_capacity(live, translator):
    """Subscribers whose filters match nothing for many bus laps stay caught up; one whose
    socket is full is dropped as lagged once the bus moves its capacity past the event it is
    stuck on, and only then, while a reader on another DID gets all of its own."""
    server = live()
    quiet_did, quiet_col = "did:plc:quiet", "app.vantrel.quiet"
    stall_did, fast_did = "did:plc:stall", "did:plc:fast"
    quiet = [Sub((quiet_did,)), Sub((), (quiet_col,), compress=True), Sub((quiet_did,), (quiet_col,))]
    fast = Sub((fast_did,))
    # Each larger than a gather write, together far more than the kernel buffers hold.
    big = 256 * 1024
    send_buffer_max = int(Path("/proc/sys/net/ipv4/tcp_wmem").read_text().split()[2])
    stalled_events = [commit_event(stall_did, "c", t, record='{"p":"%s"}' % ("s" * big))
                      for t in range(max(48, 3 * send_buffer_max // big))]

    # What the quiet ones are finally owed, among other events.
    late = [commit_event(quiet_did, quiet_col, 50000), Event(identity(quiet_did, 50001), quiet_did, None),
            commit_event(DIDS[0], quiet_col, 50002), commit_event(quiet_did, "c", 50003),
            commit_event(fast_did, "c", 50004)]

    def filler(count, start):
        # Other accounts, and every tenth event the fast reader's.
        return [commit_event(fast_did if t % 10 == 0 else DIDS[t % 50], COLLECTIONS[t % 6], t)
                for t in range(start, start + count)]

    async def run():
        relay = Relay(server, translator)
        stalled = RawSubscriber(server.ws_port, f"wantedDids={stall_did}", rcvbuf=4096)  # never read
        relay.connected += 1
        await relay.join(*quiet, fast)
        await relay.send(stalled_events)
        # The bus moves up to its capacity past the first event the stalled one was given:
        # not yet lagged, whichever of its events it is stuck on.
        await relay.send(filler(BUS_CAPACITY - len(stalled_events), 100))
        series = scrape(server.metrics_port)
        assert series["vantrel_server_subscribers_connected"] == 5
        assert 'vantrel_server_subscriber_dropouts_total{reason="lagged"}' not in series
        # Then five times the capacity more.
        await relay.send(filler(5 * BUS_CAPACITY, 10000))
        await asyncio.to_thread(server.wait_for, 'subscriber disconnected reason="lagged"', 20.0)
        await relay.send(late)
        series = scrape(server.metrics_port)
        finals = await relay.settle([*quiet, fast])
        received = []
        try:
            while True:
                received.append(stalled.recv_frame())
        except (EOFError, ConnectionResetError):
            pass
        stalled.close()
        return finals, series, received

    finals, series, received = asyncio.run(run())
    for s, got in zip([*quiet, fast], finals):
        assert got == s.expected and got, s
    assert [len(f) for f in finals[:3]] == [sum(e.passes(s.dids, s.collections) for e in late) for s in quiet]
    assert series['vantrel_server_subscriber_dropouts_total{reason="lagged"}'] == 1
    assert 'vantrel_server_subscriber_dropouts_total{reason="send_error"}' not in series
    assert series["vantrel_server_subscribers_connected"] == 4
    assert len(server.matching("subscriber lagged")) == 1
    # What reached the stalled one before it went is its own events, in order, and not all.
    texts = [payload for opcode, payload in received if opcode == 0x1]
    assert texts == [e.body for e in stalled_events[:len(texts)]] and len(texts) < len(stalled_events)
    assert all(opcode in (0x1, 0x8) for opcode, _ in received)
