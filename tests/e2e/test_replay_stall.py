"""A cursor replay whose client takes nothing for server.replay_stall_secs ends as lagged and
gives its place back; one whose client reads slowly but keeps taking bytes is never cut."""

import time

from conftest import RawSubscriber, commit, scrape
from test_history import connect, history, read_times, wait_stored


def test_a_replay_that_takes_nothing_gives_its_place_back(live, translator, workdir):
    server = live(history=history(workdir), server={"replay_stall_secs": 2, "max_subscribers": 2})
    big = '"' + "x" * 8000 + '"'
    count = 600  # about 5 MB, far more than the socket buffers hold
    translator.send(*[commit("did:plc:x", "app.a", t, record=big) for t in range(1, count + 1)])
    wait_stored(server, count)

    stalled = connect(server, "cursor=1", rcvbuf=4096)  # never reads
    slow = connect(server, "cursor=1", rcvbuf=4096)
    started = time.monotonic()
    got = []
    # The slow one takes an event every 50 ms: far longer than the stall limit in all, but
    # never 2 s without progress.
    while len(got) < 120:
        got += read_times(slow, 1)
        time.sleep(0.05)
    assert time.monotonic() - started > 5
    # Cut after the stall limit and then the close grace of its write in flight (5 s): a busy
    # machine may take longer than the slow reader's loop above.
    gone = server.wait_for('subscriber disconnected reason="lagged"', timeout=20)
    assert len(gone) == 1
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
