"""A cursor replay whose client takes nothing for server.replay_stall_secs ends as lagged and
gives its place back; one whose client reads slowly but keeps taking bytes is never cut."""

import time

from conftest import RawSubscriber, commit, scrape
from test_history import connect, history, read_times, wait_stored


def test_a_replay_that_takes_nothing_gives_its_place_back(live, translator, workdir):
    server = live(history=history(workdir), server={"replay_stall_secs": 2, "max_subscribers": 2})
    big = '"' + "x" * 8000 + '"'
    # About 12 MB: far more than the socket buffers hold (a send buffer may grow to 4 MiB; with
    # 5 MB the stalled replay's rest sometimes fit, it went live and nothing was left to stall).
    count = 1500
    translator.send(*[commit("did:plc:x", "app.a", t, record=big) for t in range(1, count + 1)])
    wait_stored(server, count)

    stalled = connect(server, "cursor=1", rcvbuf=4096)  # never reads
    slow = connect(server, "cursor=1", rcvbuf=4096)
    started = time.monotonic()
    got = []
    # The slow one takes an event every 50 ms: far longer than the stall limit in all, but
    # never 2 s without progress. It goes on reading until the stalled one is gone, cut after
    # the stall limit and then the close grace of its write in flight (5 s), however long a
    # busy machine takes for that.
    lagged = 'subscriber disconnected reason="lagged"'
    deadline = time.monotonic() + 60
    while len(got) < count and (len(got) < 120 or not server.matching(lagged)):
        assert time.monotonic() < deadline, "the stalled replay was never ended"
        got += read_times(slow, 1)
        time.sleep(0.05)
    assert time.monotonic() - started > 5
    assert len(server.wait_for(lagged)) == 1
    assert server.matching(r"WARN vantrel_server::ws_server: subscriber lagged .* lag=\d+")
    # Its place is free again, and the slow reader is still served, to the end.
    newcomer = RawSubscriber(server.ws_port)
    assert newcomer.status == 101
    newcomer.close()
    got += read_times(slow, count - len(got))
    assert got == list(range(1, count + 1))
    assert scrape(server.metrics_port)['vantrel_server_subscriber_dropouts_total{reason="lagged"}'] == 1
    stalled.close()
    slow.close()
