"""Several relay nodes fed through one NATS stream: a publishing node reads the translator, edges
read the stream. Subscribers anywhere get the same bytes in the same order, and keep them
(nothing lost, nothing repeated) across an edge dying behind a load balancer, a NATS restart, a
NATS node failing in a cluster, and NATS missing at start. Every event is checked by its time_us."""

import json
import queue
import re
import selectors
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import zstandard

from conftest import (DICTIONARY, RawSubscriber, Translator, account, commit, http_get, http_request,
                      identity, replay_header, scrape, wait_until)

DIDS = ["did:plc:a", "did:plc:b", "did:plc:c"]
COLLECTIONS = ["app.post", "app.like", "app.follow"]


def event(t):
    """The translator's event with time_us t: mostly commits, some identity and account events."""
    did = DIDS[t % 3]
    if t % 13 == 0:
        return identity(did, t)
    if t % 17 == 0:
        return account(did, t)
    return commit(did, COLLECTIONS[(t // 3) % 3], t, record='{"text":"event %d"}' % t)


def is_commit(t):
    return t % 13 != 0 and t % 17 != 0


# Subscriptions every node is asked for: (name, query, which events it gets).
QUERIES = [
    ("plain", "", lambda t: True),
    ("collection", "wantedCollections=app.like", lambda t: is_commit(t) and COLLECTIONS[(t // 3) % 3] == "app.like"),
    ("did", "wantedDids=did:plc:b", lambda t: DIDS[t % 3] == "did:plc:b"),
    ("compressed", "compress=true", lambda t: True),
]


# ------------------------------------------------------------------------------------------------
# Subscribers read on one thread for all of them: a few hundred clients and thousands of events
# each stay cheap.

class Feed:
    """What one subscriber connection has received: the payloads as sent, and their time_us."""

    def __init__(self, sub, compressed):
        self.sub = sub
        self.compressed = compressed
        self.buf = bytearray(sub.buf)
        self.raw = []
        self.times = []
        self.ended = None  # why reading stopped: "eof", "close", or a fault in what was read

    def parse(self, dctx):
        off = 0
        buf = self.buf
        while len(buf) - off >= 2:
            b0, b1 = buf[off], buf[off + 1]
            n, head = b1 & 0x7F, 2
            if n == 126:
                if len(buf) - off < 4:
                    break
                n, head = int.from_bytes(buf[off + 2:off + 4], "big"), 4
            elif n == 127:
                if len(buf) - off < 10:
                    break
                n, head = int.from_bytes(buf[off + 2:off + 10], "big"), 10
            if len(buf) - off < head + n:
                break
            payload = bytes(buf[off + head:off + head + n])
            off += head + n
            opcode = b0 & 0x0F
            if opcode == 8:
                self.ended = "close"
                break
            if opcode in (9, 10):
                continue
            if not b0 & 0x80 or b1 & 0x80 or opcode != (2 if self.compressed else 1):
                self.ended = f"unexpected frame header {b0:#x} {b1:#x}"
                break
            text = dctx.decompressobj().decompress(payload) if self.compressed else payload
            self.raw.append(payload)
            self.times.append(json.loads(text)["time_us"])
        del buf[:off]


class Readers:
    """Reads every added subscriber until it ends or the test is over."""

    def __init__(self):
        self.dctx = zstandard.ZstdDecompressor(dict_data=zstandard.ZstdCompressionDict(DICTIONARY.read_bytes()))
        self.sel = selectors.DefaultSelector()
        self.pending = queue.SimpleQueue()  # added, not yet read
        self.feeds = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def add(self, sub, compressed=False):
        feed = Feed(sub, compressed)
        self.feeds.append(feed)
        self.pending.put(feed)
        return feed

    def _run(self):
        while not self.done.is_set():
            while not self.pending.empty():
                feed = self.pending.get()
                feed.parse(self.dctx)  # what came with the handshake
                feed.sub.sock.setblocking(False)
                self.sel.register(feed.sub.sock, selectors.EVENT_READ, feed)
            if not self.sel.get_map():
                time.sleep(0.01)
                continue
            for key, _ in self.sel.select(0.01):
                feed = key.data
                try:
                    data = key.fileobj.recv(1 << 20)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    feed.buf += data
                    feed.parse(self.dctx)
                else:
                    feed.ended = feed.ended or "eof"
                if feed.ended:
                    self.sel.unregister(key.fileobj)

    def close(self):
        self.done.set()
        self.thread.join(timeout=10)
        for f in self.feeds:
            f.sub.close()


def wait_received(feeds, last, timeout=30.0):
    """Until every feed has received the event with time_us `last` (feeds that ended fail)."""
    def ready():
        for f in feeds:
            assert f.ended is None, f"subscriber ended ({f.ended}) after {f.times[-3:]}"
        return all(last in f.times[-50:] for f in feeds)
    wait_until(ready, timeout, f"every subscriber received {last}: "
               + str(sorted({f.times[-1] if f.times else None for f in feeds}, key=str)[:10]))


# ------------------------------------------------------------------------------------------------
# Relay nodes.

class Relay:
    """Starts publishing nodes (each with the test as its translator) and edges, all on the same
    NATS stream; closes the translators at the end (the servers fixture kills the processes)."""

    def __init__(self, servers):
        self.servers = servers
        self.translators = []
        self.senders = []
        self.readers = Readers()

    def nats(self, urls, role, **settings):
        return {"url": urls, "role": role, **settings}

    def publisher(self, urls, name="publisher", **settings):
        node = self.servers(name)
        node.translator = Translator(node.socket_path)
        self.translators.append(node.translator)
        node.start(nats=self.nats(urls, "publish", **settings))
        node.translator.accept()
        node.wait_for("connected to translator")
        return node

    def edge(self, urls, name, attached=True, server=None, **settings):
        node = self.servers(name)
        node.start(nats=self.nats(urls, "subscribe", **settings),
                   server={"ipc_socket_path": None, **(server or {})})
        if attached:
            node.wait_for("attached to NATS stream", timeout=20)
        return node

    def subscribe(self, node, query="", compressed=False, **kw):
        """A subscriber on `node`, once attached there: what the node gets next reaches it."""
        before = len(node.matching("subscriber connected"))
        sub = RawSubscriber(node.ws_port, query, **kw)
        assert sub.status == 101, sub.response_head
        node.wait_for("subscriber connected", count=before + 1)
        return self.readers.add(sub, compressed or "compress=true" in query)

    def sender(self, node, **pace):
        s = Sender(node.translator, **pace)
        self.senders.append(s)
        return s

    def close(self):
        for s in self.senders:
            s.stop.set()
            s.thread.join(timeout=10)
        self.readers.close()
        for t in self.translators:
            t.close()


@pytest.fixture
def relay(servers):
    r = Relay(servers)
    yield r
    r.close()


def metric(node, name):
    """A series of the node's /metrics; a counter nothing has touched yet is not listed: 0."""
    m = scrape(node.ws_port)
    return m.get(name, 0) if name.endswith("_total") else m.get(name)


def wait_metric(node, name, value, timeout=20.0):
    wait_until(lambda: metric(node, name) == value, timeout,
               f"{name} == {value} (now {metric(node, name)})")


def health(node):
    status, _, body = http_request(node.ws_port, "GET", "/health")
    return status, body


class Sender:
    """Feeds the publishing node's translator on a thread: batches of `batch` events with
    consecutive time_us from 1, until finish() or `limit` events."""

    def __init__(self, translator, batch=20, pause=0.01, limit=20000):
        self.translator = translator
        self.batch, self.pause, self.limit = batch, pause, limit
        self.sent = 0
        self.fault = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while not self.stop.is_set() and self.sent < self.limit:
                n = min(self.batch, self.limit - self.sent)
                self.translator.send(*[event(t) for t in range(self.sent + 1, self.sent + n + 1)])
                self.sent += n
                time.sleep(self.pause)
        except OSError as e:
            self.fault = e

    def wait_sent(self, n, timeout=30.0):
        wait_until(lambda: self.sent >= n or self.fault, timeout, f"{n} events sent")
        assert self.fault is None, self.fault

    def finish(self):
        """Stops sending; returns how many events were sent (time_us 1 to that)."""
        self.stop.set()
        self.thread.join(timeout=10)
        assert not self.thread.is_alive() and self.fault is None, self.fault
        return self.sent


def stream_messages(nats_nodes, name="VANTREL"):
    """The number of messages in the stream, as the running NATS node leading it reports."""
    for n in nats_nodes:
        if n.running():
            st = n.streams().get(name)
            if st and (n.routes is None or (st.get("cluster") or {}).get("leader") == n.name):
                return st["state"]["messages"]
    return None


def assert_stream_holds(relay, edge, expected, timeout=30.0):
    """The stream holds exactly `expected` (time_us, in order), each once: read back by a replay
    on `edge` from the start (a batch stored twice would bring its events twice). A replay the
    edge refuses or ends (the stream still settling after a failure) is asked again, as a client
    would."""
    deadline = time.monotonic() + timeout
    while True:
        sub = RawSubscriber(edge.ws_port, "cursor=1")
        if sub.status == 101:
            feed = relay.readers.add(sub)
            wait_until(lambda: feed.ended or expected[-1] in feed.times[-50:], deadline - time.monotonic(),
                       f"a replay up to {expected[-1]}")
            if feed.ended is None:
                break
        else:
            sub.close()  # 503 history unavailable: not attached again yet
        assert time.monotonic() < deadline, f"no replay went through ({sub.response_head})"
        time.sleep(0.2)
    assert feed.times == expected, ([t for t in feed.times if feed.times.count(t) > 1][:5],
                                    sorted(set(expected) - set(feed.times))[:5])


def publish_raw_marked(nats_node, subject, body, max_time_us):
    """Publishes one message with the marks an older publishing node gave each event (one per
    message, no event number)."""
    import socket
    head = b"NATS/1.0\r\nVantrel-Max-Time-Us: %d\r\n\r\n" % max_time_us
    with socket.create_connection(("127.0.0.1", nats_node.port), timeout=5) as s:
        f = s.makefile("rb")
        f.readline()  # INFO
        s.sendall(b'CONNECT {"verbose":false,"headers":true}\r\nHPUB %s %d %d\r\n%s%s\r\nPING\r\n'
                  % (subject.encode(), len(head), len(head) + len(body), head, body))
        while not f.readline().startswith(b"PONG"):
            pass


# ------------------------------------------------------------------------------------------------

def test_every_node_delivers_the_same_bytes_in_the_same_order(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    pub.wait_for("NATS stream ready")
    edges = [relay.edge(nats_node.url, f"edge{i}") for i in (1, 2)]
    nodes = [pub] + edges
    feeds = {(node.workdir.name, name): relay.subscribe(node, query)
             for node in nodes for name, query, _ in QUERIES}

    total = 600
    for first in range(1, total + 1, 50):
        pub.translator.send(*[event(t) for t in range(first, first + 50)])
    wait_received([feeds[(n.workdir.name, "plain")] for n in nodes], total)
    assert all(replay_header(f.sub) is None for f in feeds.values())  # no cursor, no replay

    for name, query, wanted in QUERIES:
        expected = [t for t in range(1, total + 1) if wanted(t)]
        wait_received([feeds[(n.workdir.name, name)] for n in nodes], expected[-1])
        on_pub = feeds[("publisher", name)]
        assert on_pub.times == expected, name
        for edge in edges:
            on_edge = feeds[(edge.workdir.name, name)]
            assert on_edge.times == expected, (edge.workdir.name, name)
            assert on_edge.raw == on_pub.raw, (edge.workdir.name, name)

    # Replayed from the stream, on any node: the same bytes as they went out live.
    for node in nodes:
        for name, query, wanted in QUERIES:
            replay = relay.subscribe(node, "&".join(filter(None, [query, "cursor=1"])))
            assert replay_header(replay.sub) == "complete"
            live = feeds[(node.workdir.name, name)]
            wait_received([replay], live.times[-1])
            assert replay.raw == live.raw, (node.workdir.name, name)

    wait_metric(pub, "vantrel_server_nats_published_total", total)
    assert 0 < stream_messages([nats_node]) < total  # events share messages
    assert metric(pub, "vantrel_server_nats_connected") == 1
    assert metric(pub, "vantrel_server_nats_publish_errors_total") == 0
    for edge in edges:
        assert metric(edge, "vantrel_server_nats_received_total") == total
        assert metric(edge, "vantrel_server_nats_connected") == 1
        assert metric(edge, "vantrel_server_translator_connected") == 1
        assert health(edge) == (200, b"ok")


def test_cursor_on_any_node_starts_at_the_first_event_in_stream_order_that_reached_it(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge")
    times = [10, 50, 20, 60, 30]
    pub.translator.send(*[event(t) for t in times])
    wait_metric(edge, "vantrel_server_nats_received_total", len(times))
    # did:plc:b has 10, did:plc:c 50 and 20, did:plc:a 60 and 30.
    cases = [("cursor=40", [50, 20, 60, 30]), ("cursor=55", [60, 30]), ("cursor=10", times),
             ("cursor=30", [50, 20, 60, 30]), ("compress=true&cursor=40", [50, 20, 60, 30]),
             ("wantedDids=did:plc:a&cursor=40", [60, 30]), ("cursor=25&wantedDids=did:plc:c", [50, 20])]
    for node in (pub, edge):
        for query, expected in cases:
            feed = relay.subscribe(node, query)
            assert replay_header(feed.sub) == "complete", (node.workdir.name, query)
            wait_received([feed], expected[-1])
            assert feed.times == expected, (node.workdir.name, query)
    # Later than everything in the stream: the live stream, from the first event that reaches it.
    for node, cursor in [(pub, 1000), (edge, 2000)]:
        later = relay.subscribe(node, f"cursor={cursor}")
        assert replay_header(later.sub) == "complete"
        pub.translator.send(event(cursor + 1), event(cursor + 2))
        wait_received([later], cursor + 2)
        assert later.times == [cursor + 1, cursor + 2], node.workdir.name


def test_cursor_older_than_the_stream_keeps_is_truncated(nats_node, relay):
    nats_node.start()
    # The stream keeps a few dozen of these events, each alone in its message.
    pub = relay.publisher(nats_node.url, max_bytes=8000, batch_window_ms=0)
    edge = relay.edge(nats_node.url, "edge")
    total = 300
    pub.translator.send(*[event(t) for t in range(1, total + 1)])
    # (The edge itself may fall behind so small a stream: it skips what is gone and goes on.)
    wait_metric(pub, "vantrel_server_nats_published_total", total)
    state = nats_node.streams()["VANTREL"]["state"]
    # Stream sequence n holds the event with time_us n.
    assert 1 < state["first_seq"] and state["last_seq"] == total == state["first_seq"] + state["messages"] - 1
    oldest = state["first_seq"]
    for node in (pub, edge):
        for cursor, header, expected in [(1, "truncated", range(oldest, total + 1)),
                                         (oldest - 1, "truncated", range(oldest, total + 1)),
                                         (oldest + 1, "complete", range(oldest + 1, total + 1)),
                                         (total - 4, "complete", range(total - 4, total + 1))]:
            feed = relay.subscribe(node, f"cursor={cursor}")
            assert replay_header(feed.sub) == header, (node.workdir.name, cursor)
            wait_received([feed], total)
            assert feed.times == list(expected), (node.workdir.name, cursor)


def test_subscribers_of_a_killed_edge_resume_through_the_load_balancer(nats_node, relay, load_balancer):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    # Either edge can take every subscriber.
    edges = [relay.edge(nats_node.url, f"edge{i}", server={"max_subscribers": 400}) for i in (1, 2)]
    lb = load_balancer([e.ws_port for e in edges])
    lb.wait_states({e.ws_port: "UP" for e in edges})

    clients = 200
    kinds = [QUERIES[i % len(QUERIES)] for i in range(clients)]  # every kind of subscription
    subs = [RawSubscriber(lb.port, query) for _, query, _ in kinds]
    assert all(s.status == 101 for s in subs)
    on_edge = lambda e: len(e.matching("subscriber connected"))
    wait_until(lambda: sum(map(on_edge, edges)) == clients, 20, "every subscriber attached")
    victim, survivor = edges
    on_victim = on_edge(victim)
    assert 0 < on_victim < clients  # fewest connections first: spread over both
    first = [relay.readers.add(s, "compress=true" in query) for s, (_, query, _) in zip(subs, kinds)]

    sender = relay.sender(pub, batch=5, pause=0.02)
    sender.wait_sent(400)
    victim.proc.send_signal(signal.SIGKILL)
    victim.proc.wait(timeout=10)
    wait_until(lambda: sum(f.ended is not None for f in first) == on_victim, 15,
               "the killed edge's subscribers see their connections end")

    def reconnect(i):
        """As a client would: again through the balancer, from just after its last event."""
        feed = first[i]
        assert feed.ended == "eof", feed.ended
        query = "&".join(filter(None, [kinds[i][1], f"cursor={feed.times[-1] + 1 if feed.times else 1}"]))

        def attempt():
            try:
                sub = RawSubscriber(lb.port, query)
            except (OSError, AssertionError):
                return None
            if sub.status != 101:  # the balancer may not know yet that the edge is gone
                sub.close()
                return None
            return sub
        return wait_until(attempt, 20, "a reconnection through the load balancer")

    cut = [i for i, f in enumerate(first) if f.ended is not None]
    with ThreadPoolExecutor(len(cut)) as pool:  # all at once, as after an edge dies
        again = dict(zip(cut, pool.map(reconnect, cut)))
    for sub in again.values():
        assert replay_header(sub) == "complete", sub.response_head
    resumed = {i: relay.readers.add(sub, first[i].compressed) for i, sub in again.items()}
    lb.wait_states({victim.ws_port: "DOWN", survivor.ws_port: "UP"})

    sender.wait_sent(sender.sent + 400)
    total = sender.finish()
    for name, _, wanted in QUERIES:
        expected = [t for t in range(1, total + 1) if wanted(t)]
        wait_received([resumed.get(i, f) for i, f in enumerate(first) if kinds[i][0] == name],
                      expected[-1], timeout=60)
        for i, f in enumerate(first):
            if kinds[i][0] == name:
                got = f.times + (resumed[i].times if i in resumed else [])
                assert got == expected, (i, name, [t for t in got if got.count(t) > 1][:5],
                                         sorted(set(expected) - set(got))[:5])
    assert survivor.proc.poll() is None


def run_through_outage(relay, pub, edges, outage, **pace):
    """Subscribers on the publishing node and on every edge while events flow; outage(sender)
    runs mid-stream. Every subscriber then has every event once, in order; the stream holds
    each once."""
    feeds = [relay.subscribe(n, q) for n in [pub] + edges for _, q, _ in QUERIES[::3]]
    sender = relay.sender(pub, **pace)
    sender.wait_sent(400)
    outage(sender)
    sender.wait_sent(sender.sent + 400)
    total = sender.finish()
    wait_received(feeds, total, timeout=60)
    everything = list(range(1, total + 1))
    for f in feeds:
        assert f.times == everything, (
            [t for t in f.times if f.times.count(t) > 1][:5], sorted(set(everything) - set(f.times))[:5])
    wait_metric(pub, "vantrel_server_nats_published_total", total, timeout=30)
    for e in edges:
        assert metric(e, "vantrel_server_nats_received_total") == total
    return total


def test_edges_resume_after_nats_restarts(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    edges = [relay.edge(nats_node.url, f"edge{i}") for i in (1, 2)]

    def restart(sender):
        nats_node.stop()
        for e in edges:
            e.wait_for("detached from NATS stream", timeout=15)
        pub.wait_for("NATS disconnected", timeout=15)
        for node in edges + [pub]:
            wait_metric(node, "vantrel_server_nats_connected", 0)
        for e in edges:
            wait_until(lambda: health(e) == (503, b"translator disconnected"), 10, "edge unhealthy")
            assert metric(e, "vantrel_server_translator_connected") == 0
        # A cursor cannot be served meanwhile: it is answered at once, for the client to retry.
        refused = RawSubscriber(edges[0].ws_port, "cursor=1")
        assert refused.status == 503
        refused.close()
        sender.wait_sent(sender.sent + 200)  # held by the publishing node meanwhile
        nats_node.start()
        pub.wait_for("NATS reconnected|connected to NATS", count=2, timeout=30)
        for e in edges:
            e.wait_for("attached to NATS stream", count=2, timeout=30)
            wait_until(lambda: health(e) == (200, b"ok"), 10, "edge healthy")

    total = run_through_outage(relay, pub, edges, restart)
    assert_stream_holds(relay, edges[0], list(range(1, total + 1)))
    assert metric(pub, "vantrel_server_nats_publish_errors_total") == 0


def connected_url(node):
    """The NATS server `node` last connected to, from its log."""
    line = node.matching("connected to NATS|NATS reconnected")[-1]
    return re.search(r'url="([^"]+)"', line).group(1)


def test_edges_lose_nothing_when_nats_cluster_nodes_stop(nats_cluster, relay):
    urls = nats_cluster.urls
    pub = relay.publisher(urls, replicas=3)
    pub.wait_for("NATS stream ready", timeout=20)
    edges = [relay.edge(urls, f"edge{i}") for i in (1, 2)]

    def stream_leader():
        """The running node leading the stream, once the running nodes agree on one."""
        def leader():
            running = [n for n in nats_cluster.nodes if n.running()]
            seen = {(n.streams().get("VANTREL", {}).get("cluster") or {}).get("leader") for n in running}
            return len(seen) == 1 and seen <= {n.name for n in running} and seen.pop()
        return nats_cluster.node(wait_until(leader, 20, "the stream has a leader"))

    def fail_over(sender):
        # The node the publishing node is connected to goes away: it moves to another.
        first = next(n for n in nats_cluster.nodes if n.url == connected_url(pub))
        first.stop()
        nats_cluster.wait_ready()
        pub.wait_for("NATS reconnected", timeout=30)
        sender.wait_sent(sender.sent + 200)
        first.start(wait=False)
        nats_cluster.wait_ready(nodes=nats_cluster.nodes)
        # Then the node leading the stream fails: the other two elect another.
        second = stream_leader()
        second.stop(signal.SIGKILL)
        nats_cluster.wait_ready()
        assert stream_leader() is not second

    # (An election after a failure takes seconds: events flow more slowly meanwhile.)
    total = run_through_outage(relay, pub, edges, fail_over, batch=10, pause=0.02)
    assert_stream_holds(relay, edges[0], list(range(1, total + 1)))
    for n in nats_cluster.nodes:
        if n.running():
            assert n.streams()["VANTREL"]["config"]["num_replicas"] == 3


def test_nats_missing_at_start(nats_node, relay):
    edge = relay.edge(nats_node.url, "edge", attached=False)
    edge.wait_for("NATS connect failed, retrying after backoff", count=2, timeout=20)
    assert health(edge) == (503, b"translator disconnected")
    m = scrape(edge.ws_port)
    assert m["vantrel_server_translator_connected"] == 0 and m["vantrel_server_nats_connected"] == 0

    # A publishing node serves its own subscribers all the same.
    pub = relay.publisher(nats_node.url)
    local = relay.subscribe(pub)
    held = 300
    pub.translator.send(*[event(t) for t in range(1, held + 1)])
    wait_received([local], held)
    assert local.times == list(range(1, held + 1))
    assert metric(pub, "vantrel_server_nats_published_total") == 0
    assert metric(pub, "vantrel_server_nats_connected") == 0
    assert health(edge)[0] == 503

    nats_node.start()
    pub.wait_for("NATS stream ready", timeout=30)
    edge.wait_for("attached to NATS stream", timeout=30)
    assert health(edge) == (200, b"ok")
    wait_metric(pub, "vantrel_server_nats_published_total", held, timeout=30)
    assert metric(pub, "vantrel_server_nats_publish_errors_total") == 0
    from_start = relay.subscribe(edge, "cursor=1")
    assert replay_header(from_start.sub) == "complete"
    pub.translator.send(*[event(t) for t in range(held + 1, held + 51)])
    wait_received([local, from_start], held + 50)
    assert local.times == list(range(1, held + 51))
    assert from_start.times == list(range(1, held + 51))
    m = scrape(edge.ws_port)
    assert m["vantrel_server_translator_connected"] == 1 and m["vantrel_server_nats_connected"] == 1


def test_events_over_the_hold_bound_are_dropped_and_counted_while_nats_is_missing(nats_node, relay):
    pub = relay.publisher(nats_node.url)
    local = relay.subscribe(pub)
    # 140 events of 512 KiB: more than the 64 MiB a publishing node holds for the stream.
    big = '"' + "x" * (512 << 10) + '"'
    total = 140
    for t in range(1, total + 1):
        pub.translator.send(commit("did:plc:a", "app.post", t, record=big))
    wait_received([local], total)
    assert local.times == list(range(1, total + 1))  # local delivery does not wait for the stream
    pub.wait_for("NATS stream unreachable, events not published")
    dropped = metric(pub, "vantrel_server_nats_publish_errors_total")
    assert 0 < dropped < total // 2

    nats_node.start()
    wait_metric(pub, "vantrel_server_nats_published_total", total - dropped, timeout=30)
    assert len(pub.matching("NATS stream unreachable, events not published")) == 1  # once, not per event
    assert metric(pub, "vantrel_server_nats_publish_errors_total") == dropped
    # What was held went out in order; what came past the bound did not; then all is published.
    # An edge started now serves what comes next to its live subscribers, the rest by cursor.
    edge = relay.edge(nats_node.url, "edge")
    live = relay.subscribe(edge)
    pub.translator.send(*[commit("did:plc:a", "app.post", t) for t in range(total + 1, total + 6)])
    wait_metric(pub, "vantrel_server_nats_published_total", total - dropped + 5)
    replay = relay.subscribe(edge, "cursor=1")
    wait_received([replay, live], total + 5)
    assert replay.times == list(range(1, total - dropped + 1)) + list(range(total + 1, total + 6))
    assert live.times == list(range(total + 1, total + 6))
    # The stream does not hold everything since a cursor before the dropped events; it does
    # since one after them.
    after = relay.subscribe(edge, f"cursor={total + 1}")
    wait_received([after], total + 5)
    assert after.times == list(range(total + 1, total + 6))
    assert replay_header(after.sub) == "complete"
    assert replay_header(replay.sub) == "truncated"


def test_sigint_publishes_what_the_publishing_node_holds_before_it_exits(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    pub.wait_for("NATS stream ready")
    local = relay.subscribe(pub)
    pub.translator.send(*[event(t) for t in range(1, 2001)])
    # Read by the node (its local subscriber has them all), then at once SIGINT.
    wait_received([local], 2000)
    assert pub.sigint() == 0
    assert_stream_holds(relay, relay.edge(nats_node.url, "edge"), list(range(1, 2001)))
    # Without nats.state_dir a loss at exit could not be carried: said at start.
    assert pub.matching("WARN.*nats.state_dir is not set: events not published at exit cannot be carried")

    # With NATS gone, it still exits, within its bound.
    pub.translator.close_conn()
    pub.start(nats={"url": nats_node.url, "role": "publish"})
    pub.translator.accept()
    pub.wait_for("NATS stream ready", count=2)
    nats_node.stop()
    pub.wait_for("NATS disconnected")
    pub.translator.send(*[event(t) for t in range(2001, 2101)])
    assert pub.sigint(timeout=30) == 0


def test_an_event_nats_refuses_does_not_hold_up_the_ones_after_it(nats_node, relay):
    # The translator link takes events up to 4 MiB; a NATS server takes messages up to 1 MiB
    # unless told otherwise.
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge")
    on_pub, on_edge = relay.subscribe(pub), relay.subscribe(edge)
    huge = '"' + "x" * (2 << 20) + '"'
    pub.translator.send(event(1), commit("did:plc:a", "app.post", 2, record=huge), *[event(t) for t in range(3, 51)])
    wait_received([on_pub], 50)
    assert on_pub.times == list(range(1, 51))
    wait_received([on_edge], 50, timeout=15)
    assert on_edge.times == [1] + list(range(3, 51))
    wait_metric(pub, "vantrel_server_nats_published_total", 49)
    assert metric(pub, "vantrel_server_nats_publish_errors_total") == 1


@pytest.mark.parametrize("settings,fault", [
    ({"nats": {"role": "both"}}, 'unknown variant "both", expected `publish` or `subscribe`'),
    ({"nats": {"role": "publish"}, "history": True},
     "`history` cannot be set together with `nats`: cursors are served from the NATS stream"),
    ({"nats": {"role": "publish"}, "no_ipc": True}, "missing field `ipc_socket_path`"),
    ({"nats": {"role": "subscribe"}, "no_ipc": True}, None),
    ({"nats": {}}, "missing field `role`"),
], ids=["unknown-role", "with-history", "publish-without-translator", "subscribe-without-translator",
        "no-role"])
def test_nats_table(servers, closed_port, settings, fault):
    node = servers("node")
    nats = {"url": f"nats://127.0.0.1:{closed_port}", **settings["nats"]}  # nothing listens there
    text = node.config_text(
        nats=nats,
        history={"path": str(node.workdir / "history")} if settings.get("history") else None,
        server={"ipc_socket_path": None} if settings.get("no_ipc") else {})
    node.start(config=text, wait_listening=fault is None)
    if fault is None:
        assert health(node) == (503, b"translator disconnected")
        return
    assert node.proc.wait(timeout=10) == 1
    wait_until(lambda: node.stderr, 5, "the error report")
    err = node.stderr.decode()
    path = node.workdir / "server.toml"
    assert err.startswith(f"Error: load config from {path}\n\nCaused by:\n    TOML parse error at line "), err
    assert err.endswith(f"    {fault}\n"), err
    assert not node.lines


def publish_raw(nats_node, subject, body):
    """Publishes one message straight to the NATS subject, as a client other than a node would."""
    import socket
    with socket.create_connection(("127.0.0.1", nats_node.port), timeout=5) as s:
        f = s.makefile("rb")
        f.readline()  # INFO
        s.sendall(b'CONNECT {"verbose":false}\r\nPUB %s %d\r\n%s\r\nPING\r\n' % (subject.encode(), len(body), body))
        while not f.readline().startswith(b"PONG"):
            pass


def test_a_message_that_holds_no_event_does_not_stop_cursors(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge")
    pub.translator.send(*[event(t) for t in range(1, 11)])
    wait_metric(edge, "vantrel_server_nats_received_total", 10)
    publish_raw(nats_node, "vantrel.events", b"not an event")  # stream sequence 11
    pub.translator.send(*[event(t) for t in range(11, 21)])
    wait_metric(edge, "vantrel_server_nats_received_total", 21)
    for node in (pub, edge):
        for cursor in (5, 15):
            sub = RawSubscriber(node.ws_port, f"cursor={cursor}")
            assert sub.status == 101, (node.workdir.name, cursor, sub.response_head, sub.buf)
            feed = relay.readers.add(sub)
            wait_received([feed], 20)
            assert feed.times == list(range(cursor, 21)), (node.workdir.name, cursor)


def test_cursor_on_a_stream_that_never_held_a_message(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    pub.wait_for("NATS stream ready")
    edge = relay.edge(nats_node.url, "edge")
    for node in (pub, edge):
        sub = RawSubscriber(node.ws_port, "cursor=1")
        assert sub.status == 101, (node.workdir.name, sub.response_head, sub.buf)
        assert replay_header(sub) == "complete"
        sub.close()


def test_events_not_published_at_exit_are_marked_in_the_stream_after_the_restart(nats_node, relay):
    nats_node.start()
    settings = {"state_dir": str(nats_node.dir.parent / "ingest-state")}
    pub = relay.publisher(nats_node.url, **settings)
    edge = relay.edge(nats_node.url, "edge")
    pub.translator.send(*[event(t) for t in range(1, 51)])
    wait_metric(pub, "vantrel_server_nats_published_total", 50)
    nats_node.stop()
    pub.wait_for("NATS disconnected")
    local = relay.subscribe(pub)
    pub.translator.send(*[event(t) for t in range(51, 151)])
    wait_received([local], 150)  # in the node's hands, not in the stream
    pub.proc.send_signal(signal.SIGTERM)
    assert pub.proc.wait(timeout=30) == 0
    assert pub.matching("events not published at exit events=100")

    nats_node.start()
    pub.translator.close_conn()
    pub.start(nats={"url": nats_node.url, "role": "publish", **settings})
    pub.translator.accept()
    pub.wait_for("NATS stream ready", count=2, timeout=30)
    edge.wait_for("attached to NATS stream", count=2, timeout=30)
    pub.translator.send(*[event(t) for t in range(151, 161)])
    wait_metric(edge, "vantrel_server_nats_received_total", 60)
    published = list(range(1, 51)) + list(range(151, 161))
    for node in (pub, edge):
        for cursor, header in [(1, "truncated"), (51, "truncated"), (150, "truncated"), (151, "complete")]:
            feed = relay.subscribe(node, f"cursor={cursor}")
            assert replay_header(feed.sub) == header, (node.workdir.name, cursor)
            wait_received([feed], 160)
            assert feed.times == [t for t in published if t >= cursor], (node.workdir.name, cursor)
    assert pub.matching("events not published at the last exit, marked in the next message published lost=100")
    pub.wait_for("events not published at the last exit are marked in the stream lost=100")

    # Marked once: after a clean exit with nothing lost, nothing is carried again.
    assert pub.sigint() == 0
    pub.translator.close_conn()
    pub.start(nats={"url": nats_node.url, "role": "publish", **settings})
    pub.translator.accept()
    pub.wait_for("NATS stream ready", count=3, timeout=30)
    assert len(pub.matching("events not published at the last exit, marked")) == 1
    pub.translator.send(event(161))
    wait_metric(edge, "vantrel_server_nats_received_total", 61)
    after = relay.subscribe(edge, "cursor=151")
    assert replay_header(after.sub) == "complete"
    wait_received([after], 161)


class Follower:
    """Reads one replay on a thread of its own at a client's pace (`pace` seconds per message),
    keeping only the first and last time_us and whether each came right after the one before."""

    def __init__(self, sub, pace):
        self.sub, self.pace = sub, pace
        self.first = self.last = self.fault = None
        self.count = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                opcode, payload = self.sub.recv_frame()
                t = int(re.search(rb'"time_us":(\d+)', payload[:200]).group(1))
                if opcode != 1 or (self.last is not None and t != self.last + 1):
                    self.fault = f"opcode {opcode}, {t} after {self.last}"
                    return
                self.first = self.first or t
                self.last, self.count = t, self.count + 1
                time.sleep(self.pace)
        except (EOFError, OSError) as e:
            self.fault = self.fault or f"ended: {e!r}"


def nats_bytes_out(nats_node):
    status, body = http_get(nats_node.http_port, "/varz")
    assert status == 200
    return json.loads(body)["out_bytes"]


def test_many_replays_on_one_edge_read_the_stream_about_once(nats_node, relay):
    # 47 MB of 16 KB events: more than the 32 MiB of chunks an edge keeps for replays.
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge")
    total, record = 2900, '"' + "x" * 16000 + '"'
    for first in range(1, total + 1, 100):
        pub.translator.send(*[commit("did:plc:a", "app.post", t, record=record)
                              for t in range(first, min(total, first + 99) + 1)])
    wait_metric(edge, "vantrel_server_nats_received_total", total, timeout=60)
    stream = nats_node.streams()["VANTREL"]["state"]["bytes"]

    # 30 clients reading ~5 MB/s each, from cursors spread over the stream.
    before = nats_bytes_out(nats_node)
    cursors = [1 + i * total // 30 for i in range(30)]
    followers = [Follower(RawSubscriber(edge.ws_port, f"cursor={c}", timeout=60), 0.003) for c in cursors]
    wait_until(lambda: all(f.last == total or f.fault for f in followers), 180, "every replay at the stream's end")
    read = nats_bytes_out(nats_node) - before
    for c, f in zip(cursors, followers):
        assert (f.fault, f.first, f.count) == (None, c, total - c + 1), c
    print(f"30 replays: {read} bytes out of NATS for a stream of {stream} bytes ({read / stream:.2f}x)")
    assert read <= 2 * stream


def test_a_foreign_publisher_on_the_subject_is_one_warning_per_episode(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge")
    live = relay.subscribe(edge)
    sender = relay.sender(pub, batch=5, pause=0.01)
    sender.wait_sent(200)
    # Each foreign message breaks the node's next publish (it expects its own message last),
    # and may come after messages the stream stored but did not acknowledge yet: sent again,
    # they are duplicates, and the node's publishing must not stop there.
    with __import__("socket").create_connection(("127.0.0.1", nats_node.port), timeout=5) as s:
        s.recv(4096)  # INFO
        s.sendall(b'CONNECT {"verbose":false}\r\n')
        for _ in range(200):
            s.sendall(b"PUB vantrel.events 12\r\nnot an event\r\n")
            time.sleep(0.01)
    pub.wait_for("NATS stream publishing recovered failures=", timeout=30)
    total = sender.finish()
    wait_metric(pub, "vantrel_server_nats_published_total", total)
    wait_received([live], total)
    assert live.times == list(range(1, total + 1))  # each once, in order
    failed = pub.matching("WARN.*NATS stream publish failed")
    assert len(failed) == 1, failed[:5]
    assert "wrong last msg ID" in failed[0], failed[0]
    failures = int(re.search(r"failures=(\d+)", pub.matching("publishing recovered")[0]).group(1))
    assert failures >= 2


def test_the_first_cursor_on_a_fresh_edge_does_not_wait_on_the_stream(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    pub.translator.send(*[event(t) for t in range(1, 11)])
    wait_metric(pub, "vantrel_server_nats_published_total", 10)
    edge = relay.edge(nats_node.url, "edge")
    # A client that gives up after 1 s without a message: the stream holds all ten events, and
    # a read of them never waits for more (a fetch request's expiry is 2 s).
    sub = RawSubscriber(edge.ws_port, "cursor=1", timeout=1.0)
    assert replay_header(sub) == "complete"
    got = [json.loads(sub.recv_frame()[1])["time_us"] for _ in range(10)]
    assert got == list(range(1, 11))
    sub.close()


def test_a_frozen_nats_server_turns_cursors_away_and_edges_unhealthy(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge", server={"max_subscribers": 2})
    pub.translator.send(*[event(t) for t in range(1, 101)])
    wait_metric(edge, "vantrel_server_nats_received_total", 100)
    nats_node.proc.send_signal(signal.SIGSTOP)  # the connection stays up; nothing answers
    try:
        answers = []

        def cursor():
            sub = RawSubscriber(edge.ws_port, "cursor=5", timeout=30)
            answers.append((sub.status, sub.buf, health(edge)))
            sub.close()
        with ThreadPoolExecutor(4) as ex:
            list(ex.map(lambda _: cursor(), range(4)))
        # Each was turned away, for the stream (or for the places the others held); turned
        # away for the stream, it found the edge's health saying it cannot serve.
        for status, body, healthz in answers:
            assert status == 503 and body in (b"history unavailable", b"at subscriber capacity"), answers
            if body == b"history unavailable":
                assert healthz == (503, b"translator disconnected"), answers
        assert any(body == b"history unavailable" for _, body, _ in answers)
        edge.wait_for("NATS server not answering")
        # Now a cursor is turned away without waiting on the stream, and holds no place.
        for _ in range(3):
            refused = RawSubscriber(edge.ws_port, "cursor=5", timeout=30)
            assert (refused.status, refused.buf) == (503, b"history unavailable")
            refused.close()
        # (Or, once the client's own pings gave the connection up, not connected.)
        assert edge.matching("history read failed err=NATS stream unreachable: "
                             "(the NATS server did not answer|not connected)")
    finally:
        nats_node.proc.send_signal(signal.SIGCONT)
    wait_until(lambda: health(edge) == (200, b"ok"), 20, "edge healthy again")
    feed = relay.subscribe(edge, "cursor=5")
    assert replay_header(feed.sub) == "complete"
    wait_received([feed], 100)
    assert feed.times == list(range(5, 101))


def with_max_payload(nats_node, size):
    """Starts `nats_node` with a larger message limit than the default 1 MiB."""
    conf = nats_node.dir / "max_payload.conf"
    conf.write_text(f"max_payload: {size}\n")
    command = nats_node.command
    nats_node.command = lambda: command() + ["-c", str(conf)]
    return nats_node.start()


def test_stream_messages_over_the_link_limit_reach_no_subscriber(nats_node, relay):
    with_max_payload(nats_node, 8 << 20)
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge")
    live = relay.subscribe(edge)
    pub.translator.send(*[event(t) for t in range(1, 6)])
    wait_metric(edge, "vantrel_server_nats_received_total", 5)
    # An event of 5 MiB, over the translator link's 4 MiB frames, from a foreign publisher.
    big = commit("did:plc:a", "app.post", 6, record='"' + "x" * (5 << 20) + '"')
    publish_raw(nats_node, "vantrel.events", big)
    pub.translator.send(*[event(t) for t in range(7, 11)])
    wait_metric(edge, "vantrel_server_nats_received_total", 10)
    expected = [1, 2, 3, 4, 5, 7, 8, 9, 10]
    wait_received([live], 10)
    assert live.times == expected
    refused = (f"failed to deserialise event from the NATS stream err=frame {len(big)} bytes exceeds "
               r"MAX_FRAME_BYTES=4194304 seq=\d+")
    assert edge.matching(refused)
    # Read back from the stream by a replay on an edge started after it: a message without
    # event numbers among numbered ones has none, and a replay passes over it.
    later = relay.edge(nats_node.url, "later")
    feed = relay.subscribe(later, "cursor=1")
    wait_received([feed], 10)
    assert feed.times == expected


def test_an_edge_names_its_source_where_a_node_names_its_translator(servers, closed_port):
    """An edge has no translator: its start line and its status page name the stream it reads.
    No NATS server listens: the client's error is said once, without its source location."""
    edge = servers("edge")
    edge.start(nats={"url": f"nats://127.0.0.1:{closed_port}", "role": "subscribe", "stream": "EDGES"},
               server={"ipc_socket_path": None})
    start = edge.wait_for("vantrel-server starting")[0]
    assert start.endswith(f'vantrel-server starting source="NATS stream EDGES" '
                          f'ws_bind="{edge.ws_bind}" dict_available=true'), start
    data = json.loads(http_request(edge.metrics_port, "GET", "/status.json")[2])
    assert (data["node"]["role"], data["node"]["source"]) == ("edge", "NATS stream EDGES")
    # The page takes its words for the source from there: it names no translator itself.
    page = http_request(edge.metrics_port, "GET", "/status")[2].decode()
    assert not re.search(r"translator (connected|disconnected|unknown)", page, re.IGNORECASE)
    failed = edge.wait_for("NATS connect failed", timeout=20)[0]
    assert "NATS connect failed, retrying after backoff err=No server available for connection url=" in failed, failed


def test_a_nats_server_without_jetstream_is_named_as_such(nats_node, relay):
    """nats-server started without -js: nobody answers the stream's requests, and every node
    says that JetStream must be enabled, in one sentence without the client's source places."""
    command = nats_node.command
    nats_node.command = lambda: [a for a in command() if a != "-js"]
    nats_node.start(wait=False)
    pub = relay.publisher(nats_node.url)
    edge = relay.edge(nats_node.url, "edge", attached=False)
    text = "err=no response from JetStream: it must be enabled on the NATS server (nats-server -js) "
    for node in (pub, edge):
        line = node.wait_for("NATS stream not available, retrying", timeout=20)[0]
        assert text in line, line
    for line in pub.lines + edge.lines:
        assert not re.search(r"\(\w+\.c:\d+\)|No responders", line), line
    assert health(edge) == (503, b"translator disconnected")


# ------------------------------------------------------------------------------------------------
# Batches: the events of a window share one stream message.

def test_a_resume_inside_a_batch_starts_at_the_first_event_that_reached_the_cursor(nats_node, relay):
    nats_node.start()
    # A window long enough that each burst below is one message.
    pub = relay.publisher(nats_node.url, batch_window_ms=300)
    edge = relay.edge(nats_node.url, "edge")
    live = relay.subscribe(edge)
    # Times step back inside the batches: the first that reached the cursor starts the replay.
    first = [1, 2, 3, 9, 4, 5, 6, 7, 8, 10]
    second = list(range(11, 21))
    for burst in (first, second):
        pub.translator.send(*[event(t) for t in burst])
        wait_metric(edge, "vantrel_server_nats_received_total", len(first) + (len(second) if burst is second else 0))
    assert stream_messages([nats_node]) == 2
    wait_received([live], 20)
    assert live.times == first + second
    for node in (pub, edge):
        # A subscriber that had the events up to 9 (the fourth) comes back with 9 + 1: the
        # rest of the batch after the first event that reached 10, then the next batch.
        for cursor, expected in [(10, [10] + second), (5, [9, 4, 5, 6, 7, 8, 10] + second),
                                 (3, first[2:] + second), (15, list(range(15, 21))), (1, first + second)]:
            feed = relay.subscribe(node, f"cursor={cursor}")
            assert replay_header(feed.sub) == "complete", (node.workdir.name, cursor)
            wait_received([feed], 20)
            assert feed.times == expected, (node.workdir.name, cursor)
            assert feed.raw == live.raw[len(live.raw) - len(expected):], (node.workdir.name, cursor)


def test_a_batch_resent_after_a_lost_acknowledgement_is_stored_once(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url, batch_window_ms=100)
    pub.wait_for("NATS stream ready")
    edge = relay.edge(nats_node.url, "edge")
    live = relay.subscribe(edge)
    pub.translator.send(*[event(t) for t in range(1, 11)])
    wait_received([live], 10)
    # The server stops answering while the next batch is published: its acknowledgement does
    # not come in time, and the batch is resent; the first copy is stored meanwhile.
    nats_node.proc.send_signal(signal.SIGSTOP)
    try:
        pub.translator.send(*[event(t) for t in range(11, 41)])
        pub.wait_for("NATS stream publish failed, resending from the first unacknowledged event "
                     "err=no acknowledgement within 3000 ms", timeout=15)
    finally:
        nats_node.proc.send_signal(signal.SIGCONT)
    wait_metric(pub, "vantrel_server_nats_published_total", 40, timeout=30)
    pub.translator.send(*[event(t) for t in range(41, 51)])
    wait_received([live], 50, timeout=30)
    assert live.times == list(range(1, 51))
    assert stream_messages([nats_node]) == 3  # one message per batch, the resent one once
    assert_stream_holds(relay, edge, list(range(1, 51)))
    assert metric(edge, "vantrel_server_nats_received_total") == 50


def test_an_edge_reads_a_stream_whose_older_part_holds_single_events(nats_node, relay):
    nats_node.start()
    pub = relay.publisher(nats_node.url)
    pub.wait_for("NATS stream ready")
    edge = relay.edge(nats_node.url, "edge")
    live = relay.subscribe(edge)
    assert pub.sigint() == 0
    # What an older publishing node wrote: one event per message, marks but no event number.
    for t in range(1, 21):
        publish_raw_marked(nats_node, "vantrel.events", event(t), t)
    wait_received([live], 20)
    # A publishing node of today goes on after them, in batches.
    pub.translator.close_conn()
    pub.start(nats={"url": nats_node.url, "role": "publish"})
    pub.translator.accept()
    pub.wait_for("NATS stream ready", count=2)
    assert pub.matching("NATS stream ready .*next_seq=21 next_event=21")
    pub.translator.send(*[event(t) for t in range(21, 61)])
    wait_received([live], 60)
    assert live.times == list(range(1, 61))
    assert stream_messages([nats_node]) < 60
    later = relay.edge(nats_node.url, "later")
    for node in (edge, later, pub):
        for cursor in (1, 15, 21, 40):
            feed = relay.subscribe(node, f"cursor={cursor}")
            assert replay_header(feed.sub) == "complete", (node.workdir.name, cursor)
            wait_received([feed], 60)
            assert feed.times == list(range(cursor, 61)), (node.workdir.name, cursor)
            assert feed.raw == live.raw[cursor - 1:], (node.workdir.name, cursor)
