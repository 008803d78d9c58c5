"""vantrel_client against the real server: typed events and notices, filters in the options
message and changed on the open connection, compressed messages, resuming across a restart
(exact with a history, a gap without one or past retention), refusals. Each test runs its own
event loop; the blocking fixtures are called from a thread so the client keeps reading."""

import asyncio
import json

import pytest
import zstandard

from conftest import SOURCE_DIR, e2e, reload, restart_on_same_port
from vantrel_client import (Ack, AccountEvent, CommitEvent, Decoder, Event, Gap, IdentityEvent, Open, Reconnecting,
                            Replay, SubscriptionError, Switched, backoff_delay, check_dictionary, options_message,
                            subscribe, subscribe_url)

commit, identity, account = e2e.commit, e2e.identity, e2e.account
FAST = (0.1, 1.0)  # back-off for the tests: a refused client tries again soon


def ev(t):
    return commit("did:plc:b" if t % 2 else "did:plc:a", "app.post", t)


def url(server):
    return f"ws://127.0.0.1:{server.ws_port}"


def run(coro):
    asyncio.run(asyncio.wait_for(coro, 90))


async def blocking(fn, *args, **kw):
    return await asyncio.to_thread(fn, *args, **kw)


async def send(translator, bodies):
    await blocking(translator.send, *bodies)


async def items_until(sub, stop, timeout=15.0):
    """Items until one satisfies `stop` (included), within `timeout` in all."""
    out = []

    async def take():
        async for item in sub:
            out.append(item)
            if stop(item):
                return
        raise AssertionError(f"the subscription ended after {out[-5:]}")

    try:
        await asyncio.wait_for(take(), timeout)
    except asyncio.TimeoutError:
        raise AssertionError(f"not within {timeout}s; last items: {out[-5:]}") from None
    return out


def event_at(t):
    return lambda item: isinstance(item, Event) and item.time_us == t


def times(items):
    return [i.time_us for i in items if isinstance(i, Event)]


async def attached(sub):
    """Until the first acknowledgement: from there on, what is published reaches `sub`."""
    return (await items_until(sub, lambda i: isinstance(i, Replay)))[-1]


async def wait_metric(server, name, value, timeout=10.0):
    await blocking(e2e.wait_until, lambda: e2e.scrape(server.ws_port).get(name) == value, timeout, f"{name} == {value}")


# --- what the client decides without a server --------------------------------------------------

@pytest.mark.parametrize("attempt,r,delay", [
    (0, 0.0, 0.0), (0, 0.999, 0.4995), (1, 0.5, 0.5), (2, 0.999, 1.998), (5, 0.5, 8.0), (6, 0.5, 15.0),
    (60, 0.5, 15.0),  # capped at 30 s however many attempts
])
def test_backoff_is_full_jitter_under_a_doubling_ceiling(attempt, r, delay):
    assert backoff_delay(attempt, rand=lambda: r) == pytest.approx(delay)


def test_the_url_carries_requirehello_compress_and_cursor_never_the_filters():
    cases = [
        ("ws://127.0.0.1:6008", {}, "ws://127.0.0.1:6008/subscribe?requireHello=true"),
        ("ws://127.0.0.1:6008/", {"compress": True, "cursor": 17},
         "ws://127.0.0.1:6008/subscribe?requireHello=true&compress=true&cursor=17"),
        ("wss://edge.example/feed/subscribe?x=1&cursor=3", {"cursor": 0},
         "wss://edge.example/feed/subscribe?x=1&requireHello=true&cursor=0"),
    ]
    for base, kw, want in cases:
        assert subscribe_url(base, **kw) == want
    with pytest.raises(ValueError, match="^url must be ws:// or wss://, not http://x$"):
        subscribe_url("http://x")
    assert options_message({"wanted_dids": ["did:plc:a"], "wanted_collections": None}) == \
        '{"type":"options","wantedDids":["did:plc:a"]}'


def test_the_package_carries_the_server_dictionary_and_checks_its_id():
    from importlib import resources
    carried = resources.files("vantrel_client").joinpath("vantrel-events.zdict").read_bytes()
    assert carried == (SOURCE_DIR / "dictionary" / "vantrel-events.zdict").read_bytes()
    wrong_id = carried[:4] + (1).to_bytes(4, "little") + carried[8:]
    for data, message in [(wrong_id, "dictionary: dictionary ID 1, the server's is 1447120468"),
                          (b"not a dictionary", "dictionary: not a zstd dictionary (no magic number)"),
                          (carried[:4], "dictionary: 4 bytes, too short for a zstd dictionary")]:
        with pytest.raises(ValueError) as e:
            check_dictionary(data)
        assert str(e.value) == message


def test_a_message_that_cannot_be_decompressed_says_why():
    d = zstandard.ZstdCompressionDict((SOURCE_DIR / "dictionary" / "vantrel-events.zdict").read_bytes())
    text = '{"did":"did:plc:a","time_us":1,"kind":"commit"}'
    frame = zstandard.ZstdCompressor(dict_data=d, write_content_size=False, write_checksum=False).compress(text.encode())
    decoder = Decoder()
    assert decoder.decode(frame) == text
    for data, why in [(frame[:-3], "truncated frame"), (frame + frame[:4], "4 bytes after its frame")]:
        with pytest.raises(ValueError) as e:
            decoder.decode(data)
        assert why in str(e.value) and str(e.value).startswith(f"compressed message of {len(data)} bytes")
    with pytest.raises(ValueError, match="^compressed message of 14 bytes cannot be decompressed: "):
        decoder.decode(b'{"not":"zstd"}')


def test_options_are_checked_before_anything_is_sent():
    async def body():
        for kw, message in [({"wanted_dids": "did:plc:a"}, "wanted_dids must be a list of strings"),
                            ({"cursor": "17"}, "cursor must be an integer (microseconds)"),
                            ({"max_message_bytes": 0}, "max_message_bytes must be a positive integer")]:
            with pytest.raises(TypeError) as e:
                subscribe("ws://127.0.0.1:1", **kw)
            assert str(e.value) == message
        with pytest.raises(TypeError):
            subscribe("ws://127.0.0.1:1", wantedDID=["did:plc:a"])
    run(body())


# --- against the server -------------------------------------------------------------------------

def test_events_arrive_in_order_typed_after_the_open_and_replay_notices(live, translator):
    server = live()

    async def body():
        bodies = [commit("did:plc:a", "app.post", 1, record='{"text":"héllo ✓"}'), identity("did:plc:b", 2),
                  account("did:plc:c", 3)]
        async with subscribe(url(server)) as sub:
            assert isinstance(await sub.__anext__(), Open)
            assert await sub.__anext__() == Replay("none", None, Ack(1, 0, 0, 4194304, "none"))
            await send(translator, bodies)
            got = await items_until(sub, event_at(3))
        assert [type(i) for i in got] == [CommitEvent, IdentityEvent, AccountEvent]
        assert [i.raw for i in got] == [json.loads(b) for b in bodies]
        assert got[0].collection == "app.post" and got[0].commit["record"] == {"text": "héllo ✓"}
        assert got[2].account["active"] is True
        assert sub.last_time_us == 3
        with pytest.raises(StopAsyncIteration):
            await sub.__anext__()
        await wait_metric(server, "vantrel_server_subscribers_connected", 0)
    run(body())


def test_the_filters_go_in_the_options_message_however_long(live, translator):
    server = live()
    dids = ["did:plc:%040d" % i for i in range(10000)]  # about 490 KB: far past what a URL may hold

    async def body():
        async with subscribe(url(server), wanted_dids=dids, wanted_collections=["app.post"],
                             max_message_bytes=2048) as sub:
            ack = (await attached(sub)).ack
            assert (ack.seq, ack.wanted_collections, ack.wanted_dids, ack.replay) == (1, 1, 10000, "none")
            await send(translator, [commit(dids[1234], "app.post", 1), commit("did:plc:other", "app.post", 2),
                                    commit(dids[9999], "app.like", 3),
                                    commit(dids[7], "app.post", 4, record='"%s"' % ("x" * 3000)),
                                    commit(dids[9999], "app.post", 5)])
            assert times(await items_until(sub, event_at(5))) == [1, 5]
    run(body())


def test_set_options_changes_the_filters_at_its_acknowledgement(live, translator):
    server = live()

    async def body():
        async with subscribe(url(server), wanted_dids=["did:plc:a"]) as sub:
            await attached(sub)
            await send(translator, [ev(t) for t in range(1, 5)])
            assert times(await items_until(sub, event_at(4))) == [2, 4]
            ack = await asyncio.wait_for(sub.set_options(wanted_dids=["did:plc:b"]), 10)
            assert ack == Ack(2, 0, 1, 4194304)
            assert await sub.__anext__() == Switched(ack)
            await send(translator, [ev(t) for t in range(5, 9)])
            assert times(await items_until(sub, event_at(7))) == [5, 7]
            # None removes a filter; what is not given stays.
            ack = await asyncio.wait_for(sub.set_options(wanted_dids=None, wanted_collections=["app.post"]), 10)
            assert (ack.wanted_dids, ack.wanted_collections) == (0, 1)
            await send(translator, [ev(9), ev(10), commit("did:plc:a", "app.like", 11), ev(12)])
            assert times(await items_until(sub, event_at(12))) == [9, 10, 12]
            with pytest.raises(TypeError):
                await sub.set_options(wanted_did=["did:plc:a"])
    run(body())


def test_compressed_messages_give_the_same_events_large_ones_included(live, translator):
    server = live()
    large = json.dumps({"text": "ü" * 300_000 + "x" * 1_200_000})  # past 1 MiB of JSON

    async def body():
        bodies = [commit("did:plc:a", "app.post", 1, record='{"text":"small"}'), identity("did:plc:b", 2),
                  commit("did:plc:a", "app.post", 3, record=large), account("did:plc:c", 4)]
        async with subscribe(url(server)) as plain, subscribe(url(server), compress=True) as packed:
            await attached(plain)
            await attached(packed)
            await send(translator, bodies)
            a = [i for i in await items_until(plain, event_at(4)) if isinstance(i, Event)]
            b = [i for i in await items_until(packed, event_at(4)) if isinstance(i, Event)]
        assert b == a
        assert [i.raw for i in b] == [json.loads(x) for x in bodies]
    run(body())


def test_a_resume_across_a_server_restart_delivers_every_event_once_in_order(live, server, translator, workdir):
    settings = {"history": {"path": str(workdir / "history")}}
    live(**settings)

    async def body():
        async with subscribe(url(server), compress=True, backoff=FAST) as sub:
            items = await items_until(sub, lambda i: isinstance(i, Replay))
            await send(translator, [ev(t) for t in range(1, 301)])
            items += await items_until(sub, event_at(300))
            await send(translator, [ev(t) for t in range(301, 601)])
            await wait_metric(server, "vantrel_server_history_events", 600)
            # Back with no room for subscribers: what is published now can only come by the replay.
            restarted = await blocking(restart_on_same_port, server, translator,
                                       {**settings, "server": {"max_subscribers": 0}})
            await send(translator, [ev(t) for t in range(601, 901)])
            await wait_metric(server, "vantrel_server_history_events", 900)
            await blocking(reload, server, {**restarted, "server": {**restarted["server"], "max_subscribers": 100}})
            items += await items_until(sub, event_at(900), timeout=20)
            await send(translator, [ev(t) for t in range(901, 951)])
            items += await items_until(sub, event_at(950))
        assert times(items) == list(range(1, 951)), "every event once, in order"
        replays = [i for i in items if isinstance(i, Replay)]
        assert [r.replay for r in replays] == ["none", "complete"]
        before = times(items[:items.index(replays[1])])
        assert replays[1].cursor == before[-1] + 1, "resumed after the greatest time_us received"
        assert any(isinstance(i, Reconnecting) for i in items)
        assert not any(isinstance(i, Gap) for i in items)
    run(body())


def test_a_cursor_older_than_what_the_history_keeps_is_a_truncated_gap(live, translator, workdir):
    server = live(history={"path": str(workdir / "history"), "max_bytes": 6000})  # about 25 events

    def retained():
        m = e2e.scrape(server.ws_port)
        oldest = m.get("vantrel_server_history_oldest_time_us", 0)
        return oldest if oldest > 1 and m["vantrel_server_history_events"] == 201 - oldest else None

    async def body():
        await send(translator, [ev(t) for t in range(1, 201)])
        oldest = await blocking(e2e.wait_until, retained, 10, "retention settled")
        async with subscribe(url(server), cursor=1) as sub:
            items = await items_until(sub, event_at(200))
        assert [type(i) for i in items[:3]] == [Open, Replay, Gap]
        assert items[1].replay == "truncated" and items[1].cursor == 1
        assert items[2] == Gap("truncated", 1)
        assert times(items) == list(range(oldest, 201))
    run(body())


def test_without_a_history_a_resume_is_a_gap(live, server, translator):
    live()

    async def body():
        async with subscribe(url(server), backoff=FAST) as sub:
            await attached(sub)
            await send(translator, [ev(t) for t in range(1, 11)])
            assert times(await items_until(sub, event_at(10))) == list(range(1, 11))
            restarted = await blocking(restart_on_same_port, server, translator, {"server": {"max_subscribers": 0}})
            await send(translator, [ev(t) for t in range(11, 21)])  # lost to the subscriber
            # A change while disconnected is made by the next connection's first message.
            changed = asyncio.ensure_future(sub.set_options(wanted_collections=["app.post"]))
            await blocking(reload, server, {"server": {**restarted["server"], "max_subscribers": 100}})
            after = await items_until(sub, lambda i: isinstance(i, Gap), timeout=20)
            assert await asyncio.wait_for(changed, 10) == Ack(1, 1, 0, 4194304, "none")
            assert after[-1] == Gap("no-history", 11)
            assert isinstance(after[-2], Replay) and after[-2].replay == "none"
            assert not times(after)
            await send(translator, [ev(21)])
            assert times(await items_until(sub, event_at(21))) == [21]
    run(body())


def test_a_consumer_that_falls_behind_is_dropped_as_lagged_and_resumes_exactly(live, server, translator, workdir):
    live(history={"path": str(workdir / "history")}, server={"per_subscriber_buffer": 1024})
    count = 10_000
    record = json.dumps({"text": "x" * 4000})  # 40 MB in all: more than the socket buffers hold

    async def body():
        async with subscribe(url(server), backoff=FAST) as sub:
            await attached(sub)  # then nothing is taken until everything was sent
            for i in range(1, count + 1, 500):
                await send(translator, [commit("did:plc:a", "app.post", t, record=record) for t in range(i, i + 500)])
            await wait_metric(server, "vantrel_server_history_events", count, timeout=30)
            await blocking(server.wait_for, 'subscriber disconnected reason="lagged"', timeout=30)
            items = await items_until(sub, event_at(count), timeout=60)
        assert times(items) == list(range(1, count + 1))
        assert any(isinstance(i, Reconnecting) for i in items)
        assert not any(isinstance(i, Gap) for i in items)
    run(body())


@pytest.mark.parametrize("options,changes,code", [
    ({"wanted_collections": ["c%d" % i for i in range(101)]}, 0, 4400),
    ({}, 5, 4429),  # the first message and five changes: one more than the burst of five
], ids=["bad-options", "too-many-changes"])
def test_a_refused_subscription_ends_the_iteration_with_its_code(live, options, changes, code):
    server = live()

    async def body():
        sub = subscribe(url(server), **options)
        if changes:
            await attached(sub)
            for i in range(changes):
                asyncio.ensure_future(sub.set_options(wanted_dids=["did:plc:%d" % i]))
        with pytest.raises(SubscriptionError) as e:
            await items_until(sub, lambda i: False)
        assert e.value.code == code and e.value.reason
        assert str(e.value) == f"the server closed the subscription: {code} {e.value.reason}"
        with pytest.raises(SubscriptionError):  # it stays ended, and nothing reconnects
            await sub.__anext__()
        await sub.close()
        await wait_metric(server, "vantrel_server_subscribers_connected", 0)
    run(body())
