"""The event history: resuming with a cursor, retention, restarts and crashes, and a store that
cannot be opened. Every subscriber checks its events by the translator's time_us."""

import json
import os
import resource
import signal
import threading
import time

import pytest
import zstandard

from conftest import DICTIONARY, RawSubscriber, Server, commit, replay_header, scrape

COLLECTIONS = ["app.a", "app.b"]


def ev(t):
    return commit("did:plc:x", COLLECTIONS[t % 2], t)


def read_times(sub, n, compressed=False):
    dctx = zstandard.ZstdDecompressor(dict_data=zstandard.ZstdCompressionDict(DICTIONARY.read_bytes()))
    out = []
    for _ in range(n):
        opcode, payload = sub.recv_frame()
        if compressed:
            assert opcode == 2
            payload = dctx.decompressobj().decompress(payload)
        else:
            assert opcode == 1
        out.append(json.loads(payload)["time_us"])
    return out


def connect(server, query="", **kw):
    """A subscriber, once the server has attached it: what is sent next reaches it."""
    before = len(server.matching("subscriber connected"))
    sub = RawSubscriber(server.ws_port, query, **kw)
    server.wait_for("subscriber connected", count=before + 1)
    return sub


def history(workdir, **limits):
    return {"path": str(workdir / "history"), **limits}


def wait_stored(server, n, timeout=10.0):
    deadline = time.monotonic() + timeout
    while scrape(server.ws_port).get("vantrel_server_history_events") != n:
        assert time.monotonic() < deadline, scrape(server.ws_port)
        time.sleep(0.02)


# More events pass while a subscriber is away than the bus holds (1,024): its replay comes
# from the store, then from the bus, across the seam between them.
AWAY = 2000


@pytest.mark.parametrize("query,only,compressed", [
    ("", None, False),
    ("wantedCollections=app.b", "app.b", False),
    ("compress=true", None, True),
], ids=["plain", "filtered", "compressed"])
def test_reconnect_with_cursor_gets_every_event_in_between_once_then_live(
        live, translator, workdir, query, only, compressed):
    server = live(history=history(workdir))

    def wanted(ts):
        return [t for t in ts if only is None or COLLECTIONS[t % 2] == only]

    sub = connect(server, query)
    assert replay_header(sub) is None
    translator.send(*[ev(t) for t in range(1, 101)])
    first = read_times(sub, len(wanted(range(1, 101))), compressed)
    assert first == wanted(range(1, 101))
    sub.close()

    last = 100 + AWAY
    translator.send(*[ev(t) for t in range(101, last + 1)])
    sep = "&" if query else ""
    again = connect(server, f"{query}{sep}cursor={first[-1] + 1}")
    assert again.status == 101
    assert replay_header(again) == "complete"
    missed = wanted(range(first[-1] + 1, last + 1))
    assert read_times(again, len(missed), compressed) == missed
    # Then the live stream, with nothing repeated at the seam.
    translator.send(*[ev(t) for t in range(last + 1, last + 21)])
    assert read_times(again, len(wanted(range(last + 1, last + 21))), compressed) == wanted(range(last + 1, last + 21))
    assert scrape(server.ws_port)['vantrel_server_replays_total{outcome="complete"}'] == 1


def test_cursor_follows_stream_order_when_times_go_back(live, translator, workdir):
    server = live(history=history(workdir))
    times = [10, 50, 20, 60, 30]
    translator.send(*[ev(t) for t in times])
    wait_stored(server, len(times))
    for cursor, expected in [(40, [50, 20, 60, 30]), (55, [60, 30]), (10, times), (-5, times)]:
        sub = connect(server, f"cursor={cursor}")
        assert replay_header(sub) == ("truncated" if cursor < 10 else "complete"), cursor
        assert read_times(sub, len(expected)) == expected, cursor
        sub.close()
    # Later than everything stored: the live stream from now, complete.
    sub = connect(server, "cursor=1000")
    assert replay_header(sub) == "complete"
    translator.send(ev(70))
    assert read_times(sub, 1) == [70]


def test_cursor_older_than_retention_is_truncated(live, translator, workdir):
    # About 25 records fit in 6,000 bytes.
    server = live(history=history(workdir, max_bytes=6000))

    def retained(last):
        """Waits until everything up to `last` is stored; returns the oldest time kept."""
        deadline = time.monotonic() + 10
        while True:
            m = scrape(server.ws_port)
            oldest = m.get("vantrel_server_history_oldest_time_us", 0)
            if oldest > 1 and m["vantrel_server_history_events"] == last + 1 - oldest:
                assert m["vantrel_server_history_bytes"] <= 6000
                return oldest
            assert time.monotonic() < deadline, m
            time.sleep(0.02)

    translator.send(*[ev(t) for t in range(1, 201)])
    oldest = retained(200)
    sub = connect(server, "cursor=1")
    assert replay_header(sub) == "truncated"
    assert read_times(sub, 201 - oldest) == list(range(oldest, 201))
    translator.send(ev(201))
    assert read_times(sub, 1) == [201]

    oldest = retained(201)
    at_oldest = connect(server, f"cursor={oldest}")
    assert replay_header(at_oldest) == "complete"
    assert read_times(at_oldest, 202 - oldest) == list(range(oldest, 202))
    m = scrape(server.ws_port)
    assert m['vantrel_server_replays_total{outcome="truncated"}'] == 1
    assert m['vantrel_server_replays_total{outcome="complete"}'] == 1


def test_replay_overtaken_by_retention_ends_lagged(live, translator, workdir):
    # 700 events of 8 KB (three pages each) fit, 2,000 do not.
    server = live(history=history(workdir, max_bytes=12_000_000))
    big = '"' + "x" * 8000 + '"'
    translator.send(*[commit("did:plc:x", "app.a", t, record=big) for t in range(1, 701)])
    wait_stored(server, 700)
    # A replaying client that never reads: its socket fills while most of its history is
    # still to be read, and retention then drops that part.
    stalled = connect(server, "cursor=1", rcvbuf=4096)
    assert replay_header(stalled) == "complete"
    for t in range(701, 2001):
        translator.send(commit("did:plc:x", "app.a", t, record=big))
    server.wait_for(r"subscriber lagged .* lag=\d+", timeout=15)
    server.wait_for('subscriber disconnected reason="lagged"', timeout=15)


def restart(server, translator, workdir, starts=2, **limits):
    """Starts the server again on the same store; `starts`: the how-manieth start this is."""
    translator.close_conn()
    server.start(history=history(workdir, **limits), wait_listening=False)
    translator.accept()
    for line in ("connected to translator", "WS server listening"):
        server.wait_for(line, count=starts)


def header_of(server, cursor):
    """The Vantrel-Replay header the 101 to `cursor` carries."""
    sub = connect(server, f"cursor={cursor}")
    sub.close()
    return replay_header(sub)


def replays_nothing(server, translator, cursor, live_time):
    """A subscriber with `cursor` whose first message is a live event sent once it is attached:
    nothing was replayed. Returns its Vantrel-Replay header."""
    sub = connect(server, f"cursor={cursor}")
    translator.send(ev(live_time))
    assert read_times(sub, 1) == [live_time]
    sub.close()
    return replay_header(sub)


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
def test_history_survives_a_clean_stop(live, translator, server, workdir, stop):
    live(history=history(workdir), server={"drain_secs": 1})
    watcher = connect(server)
    translator.send(*[ev(t) for t in range(1, 301)])
    assert read_times(watcher, 300) == list(range(1, 301))  # published
    server.proc.send_signal(stop)  # at once: what is queued is stored first
    assert server.proc.wait(timeout=15) == 0
    restart(server, translator, workdir)
    assert not server.matching("not stopped cleanly")
    sub = connect(server, "cursor=1")
    assert replay_header(sub) == "complete"
    assert read_times(sub, 300) == list(range(1, 301))
    translator.send(*[ev(t) for t in range(301, 331)])
    assert read_times(sub, 30) == list(range(301, 331))


@pytest.mark.parametrize("limits", [{"max_age_secs": 2}, {"max_bytes": 100}], ids=["age", "size"])
def test_what_retention_dropped_keeps_replays_truncated(live, translator, server, workdir, limits):
    live(history=history(workdir, **limits))
    watcher = connect(server)
    translator.send(*[ev(t) for t in range(1, 21)])
    assert read_times(watcher, 20) == list(range(1, 21))
    # A clean stop stores everything (and drops it at once when it is too large); the next
    # start drops the rest by age.
    assert server.sigint() == 0
    restart(server, translator, workdir, **limits)
    wait_stored(server, 0)
    # Every cursor the dropped events reach is truncated, one above them all complete.
    assert header_of(server, 20) == "truncated"
    assert header_of(server, 21) == "complete"
    assert replays_nothing(server, translator, 1, 1000) == "truncated"
    # Known across a restart, whatever is stored since.
    assert server.sigint() == 0
    restart(server, translator, workdir, starts=3, **limits)
    for cursor, header in [(1, "truncated"), (20, "truncated"), (1001, "complete")]:
        assert header_of(server, cursor) == header, cursor


def test_times_that_step_back_below_what_expired_keep_replays_truncated(live, translator, server, workdir):
    b = 1_000_000
    live(history=history(workdir, max_age_secs=2))
    translator.send(ev(b + 1000), ev(b + 2000))
    wait_stored(server, 2)
    wait_stored(server, 0)  # expired
    translator.send(ev(b + 500), ev(b + 600))
    wait_stored(server, 2)
    # b + 2000 reached the cursor and is gone: truncated, though nothing stored reaches it.
    assert header_of(server, b + 2001) == "complete"
    assert replays_nothing(server, translator, b + 1500, b + 3000) == "truncated"
    assert server.sigint() == 0
    restart(server, translator, workdir, max_age_secs=2)
    assert header_of(server, b + 1500) == "truncated"
    assert header_of(server, b + 3001) == "complete"


def test_a_crash_leaves_a_hole_that_replays_across_it_are_told_of(live, translator, server, workdir):
    live(history=history(workdir))
    watcher = connect(server)
    # 400 events over about a second, the live subscriber receiving each; killed 30 ms after
    # the last: what the writer had queued is lost.
    for first in range(1, 401, 10):
        translator.send(*[ev(t) for t in range(first, first + 10)])
        time.sleep(0.025)
    assert read_times(watcher, 400) == list(range(1, 401))
    time.sleep(0.03)
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait(timeout=10)

    restart(server, translator, workdir)
    assert len(server.matching(r"WARN \S+: history was not stopped cleanly")) == 1
    stored = scrape(server.ws_port)["vantrel_server_history_events"]
    translator.send(*[ev(t) for t in range(401, 501)])
    wait_stored(server, stored + 100)
    # Across the crash: truncated, what was stored, then what came after.
    across = connect(server, "cursor=1")
    assert replay_header(across) == "truncated"
    assert read_times(across, stored + 100) == list(range(1, stored + 1)) + list(range(401, 501))
    # The lost events came before the first one stored after the crash (401): a cursor above
    # it is complete.
    assert header_of(server, 401) == "truncated"
    after = connect(server, "cursor=402")
    assert replay_header(after) == "complete"
    assert read_times(after, 99) == list(range(402, 501))
    # A clean restart keeps all of it, and logs no crash.
    assert server.sigint() == 0
    restart(server, translator, workdir, starts=3)
    assert len(server.matching("history was not stopped cleanly")) == 1
    assert header_of(server, 1) == "truncated"
    assert header_of(server, 402) == "complete"


def test_history_survives_kill_during_heavy_traffic(live, translator, server, workdir):
    live(history=history(workdir))
    sent = []  # (monotonic time, last time_us sent by then)
    stop = threading.Event()

    def stream():
        t = 0
        try:
            while not stop.is_set():
                translator.send(*[ev(x) for x in range(t + 1, t + 201)])
                t += 200
                sent.append((time.monotonic(), t))
        except OSError:
            pass  # the server is gone

    sender = threading.Thread(target=stream)
    sender.start()
    time.sleep(2.5)
    server.proc.send_signal(signal.SIGKILL)
    killed_at = time.monotonic()
    server.proc.wait(timeout=10)
    stop.set()
    sender.join(timeout=10)
    published_before = max(t for at, t in sent if at <= killed_at - 1.0)

    restart(server, translator, workdir)
    stored = scrape(server.ws_port)["vantrel_server_history_events"]
    assert stored >= published_before
    sub = connect(server, "cursor=1")
    assert replay_header(sub) == "truncated"  # what was queued at the kill is lost
    assert read_times(sub, stored) == list(range(1, stored + 1))
    translator.send(ev(10**9))
    assert read_times(sub, 1) == [10**9]


def test_a_failing_disk_never_touches_live_delivery(server, translator, workdir):
    # Files of the server may not grow past 2 MiB: the store's writes fail as on a full disk.
    def limit_file_size():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (2 << 20, 2 << 20))

    server.start(history=history(workdir, max_bytes=100_000_000), preexec_fn=limit_file_size)
    translator.accept()
    server.wait_for("connected to translator")
    watcher = connect(server)
    big = '"' + "x" * 1500 + '"'
    for first in range(1, 3001, 100):
        translator.send(*[commit("did:plc:x", "app.a", t, record=big) for t in range(first, first + 100)])
        assert read_times(watcher, 100) == list(range(first, first + 100))
    server.wait_for("history write failed, events not recorded")
    m = scrape(server.ws_port)
    assert m["vantrel_server_history_write_errors_total"] >= 1
    # Once per failing stretch, not per event or batch: the writer's batches follow the
    # machine's pace, and after a large one failed a smaller one may still fit under the
    # limit, so writes may resume (and fail again) on a busy machine.
    said = ["failed" if "failed" in line else "resumed"
            for line in server.matching("history write failed|history writes resumed")]
    assert said[0] == "failed" and all(a != b for a, b in zip(said, said[1:])), said
    stored = m["vantrel_server_history_events"]
    assert 0 < stored < 3000

    # A replay across the lost part is told so, gets what was stored (at least what the gauge
    # showed, from the first event on, in order), then the live stream.
    resumed = connect(server, "cursor=1")
    assert replay_header(resumed) == "truncated"
    got = read_times(resumed, stored)
    assert got[0] == 1 and got == sorted(set(got)) and got[-1] <= 3000
    # One above every event published gets the live stream (complete once the writer has
    # recorded the last hole: the lost events lie below it).
    later = connect(server, "cursor=100000000")
    assert replay_header(later) in ("complete", "truncated")
    translator.send(*[commit("did:plc:x", "app.a", t, record=big) for t in range(3001, 3011)])
    assert read_times(watcher, 10) == list(range(3001, 3011))
    assert read_times(later, 10) == list(range(3001, 3011))
    rest = []
    while not rest or rest[-1] != 3010:
        rest += read_times(resumed, 1)
    assert rest == sorted(set(rest)) and rest[0] > got[-1]  # in order, no repeat, after the stored part
    assert server.proc.poll() is None


def start_failure(workdir, path, name):
    other = Server(workdir / name)
    (workdir / name).mkdir()
    other.start(history={"path": str(path)}, wait_listening=False)
    assert other.proc.wait(timeout=10) == 1
    deadline = time.monotonic() + 5
    while not other.stderr and time.monotonic() < deadline:
        time.sleep(0.01)
    return other.stderr


def test_a_store_that_cannot_be_opened_stops_the_start(live, translator, server, workdir):
    not_dir = workdir / "plain-file"
    not_dir.write_text("x")
    corrupt = workdir / "corrupt"
    corrupt.mkdir()
    garbage = b"not a store " * 1000
    (corrupt / "data.mdb").write_bytes(garbage)
    cases = [
        (not_dir, "Not a directory (os error 20)"),
        (corrupt, "MDB_INVALID: File is not an LMDB file"),
    ]
    for i, (path, cause) in enumerate(cases):
        err = start_failure(workdir, path, f"s{i}")
        assert err.decode() == f"Error: open history at {path}\n\nCaused by:\n    {cause}\n", path
    assert (corrupt / "data.mdb").read_bytes() == garbage  # never rewritten

    # A store held by a running server.
    server = live(history=history(workdir))
    err = start_failure(workdir, workdir / "history", "second")
    assert err.decode() == (f"Error: open history at {workdir / 'history'}\n\nCaused by:\n"
                            "    the store is in use by another process\n")
    assert server.proc.poll() is None

    # A store whose file lost its end (a restore cut short) is refused, not read past its end.
    big = '"' + "x" * 3000 + '"'
    translator.send(*[commit("did:plc:x", "app.a", t, record=big) for t in range(1, 3001)])
    wait_stored(server, 3000)
    assert server.sigint() == 0
    data = workdir / "history" / "data.mdb"
    size = data.stat().st_size
    assert size > 8 << 20
    os.truncate(data, size - (64 << 10))
    err = start_failure(workdir, workdir / "history", "cut")
    assert err.decode() == (f"Error: open history at {workdir / 'history'}\n\nCaused by:\n"
                            f"    data.mdb is shorter than the store it holds: {size - (64 << 10)} bytes, where the "
                            f"store reaches {size} (a copy or restore cut short?)\n")
    assert data.stat().st_size == size - (64 << 10)


def test_without_history_cursor_changes_nothing(live, translator, workdir):
    server = live()
    # Published before the cursor subscriber is admitted (a first subscriber has them).
    first = connect(server)
    translator.send(*[ev(t) for t in range(1, 6)])
    assert read_times(first, 5) == [1, 2, 3, 4, 5]
    sub = connect(server, "cursor=1")
    assert sub.status == 101 and replay_header(sub) is None
    translator.send(ev(6))
    assert read_times(sub, 1) == [6]
    assert not any(k.startswith(("vantrel_server_history", "vantrel_server_replays")) for k in scrape(server.ws_port))
