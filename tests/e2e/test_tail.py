"""vantrel-tail against the real server: what it prints for plain, compressed and filtered
subscriptions, with the accounts of a --dids-file sent in an options message, and how it ends
(exit status and message) when something goes wrong; and against a server played by the test,
what it asks for with --cursor, --resume and --dids-file."""

import base64
import errno
import hashlib
import os
import select
import signal
import socket
import struct
import subprocess
import threading
import time
from urllib.parse import parse_qs, urlsplit

import pytest

from conftest import BIN_DIR, account, commit, identity, scrape, wait_until

TAIL = str(BIN_DIR / "vantrel-tail")

EVENTS = [
    commit("did:a", "app.post", 1, record='{"text":"%s"}' % ("lorem ipsum " * 200)),
    identity("did:a", 2),
    commit("did:b", "app.post", 3),
    account("did:b", 4),
    commit("did:a", "app.like", 5),
    commit("did:a", "app.post", 6),
]


def start_tail(server, *args):
    return subprocess.Popen([TAIL, "--url", f"ws://127.0.0.1:{server.ws_port}", *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("args,wanted", [
    ([], EVENTS),
    (["--compress"], EVENTS),  # with the checkout's dictionary, found without --dict
    (["--dids", "did:a", "--collections", "app.post"], [EVENTS[0], EVENTS[5]]),
])
def test_prints_each_event_as_sent(live, translator, args, wanted):
    server = live()
    tail = start_tail(server, "--count", str(len(wanted)), *args)
    try:
        server.wait_for("subscriber connected")
        translator.send(*EVENTS)
        out, err = tail.communicate(timeout=10)
    finally:
        tail.kill()
    assert (tail.returncode, err) == (0, b"")
    assert out.splitlines() == wanted


def test_server_going_away_without_close_frame(live, translator):
    server = live()
    tail = start_tail(server, "--quiet")
    try:
        server.wait_for("subscriber connected")
        translator.send(*EVENTS)
        deadline = time.monotonic() + 5
        while scrape(server.metrics_port).get('vantrel_server_events_sent_total{compressed="false"}') != 6:
            assert time.monotonic() < deadline
            time.sleep(0.05)
        assert server.sigint() == 0
        out, err = tail.communicate(timeout=10)
    finally:
        tail.kill()
    assert tail.returncode == 3, err
    assert out.decode().startswith(f"6 events, {sum(map(len, EVENTS))} payload bytes")


@pytest.mark.parametrize("args,status,message", [
    (["--url", "ws://127.0.0.1:{closed}"], 1, "cannot connect to 127.0.0.1:{closed}: Connection refused"),
    (["--url", "ws://127.0.0.1:{ws}/nowhere"], 1, "server refused: HTTP/1.1 404 Not Found"),
    (["--compress", "--dict", "{work}/missing.zdict"], 1, "cannot open dictionary '{work}/missing.zdict'"),
    (["--compress", "--dict", "{work}/garbage.zdict"], 1, "'{work}/garbage.zdict' is not a zstd dictionary"),
    (["--count", "x"], 2, "--count"),
])
def test_failures(server, workdir, closed_port, args, status, message):
    server.start()
    (workdir / "garbage.zdict").write_bytes(b"not a dictionary at all")
    values = {"closed": closed_port, "ws": server.ws_port, "work": workdir}
    argv = [TAIL] + ([] if "--url" in args else ["--url", f"ws://127.0.0.1:{server.ws_port}"])
    argv += [a.format(**values) for a in args]
    r = subprocess.run(argv, capture_output=True, timeout=10)
    assert r.returncode == status
    assert message.format(**values) in r.stderr.decode()
    assert r.stdout == b""



def test_resume_with_the_server_history(live, translator, workdir):
    """A tail that stops and starts again gets what came meanwhile from the history, once."""
    server = live(history={"path": str(workdir / "history")})
    state = workdir / "position"

    def stored(n):
        deadline = time.monotonic() + 10
        while scrape(server.ws_port).get("vantrel_server_history_events") != n:
            assert time.monotonic() < deadline
            time.sleep(0.02)

    def tail(*args):
        r = subprocess.run([TAIL, "--url", f"ws://127.0.0.1:{server.ws_port}", "--resume", str(state), *args],
                           capture_output=True, timeout=10)
        return r.returncode, r.stdout.splitlines(), r.stderr.decode().splitlines()

    translator.send(*EVENTS[:3])
    stored(3)
    assert tail("--cursor", "1", "--count", "3") == (0, EVENTS[:3], ["replay: complete"])
    assert state.read_text() == "3\n"
    translator.send(*EVENTS[3:])
    stored(6)
    assert tail("--count", "3") == (0, EVENTS[3:], ["replay: complete"])
    assert state.read_text() == "6\n"

def test_resume_after_a_step_back_goes_on_after_the_greatest_printed(live, translator, workdir):
    """The translator's clock steps back (2000, then 1500): the tail resumes after 2000, the
    greatest it printed, not after 1500, the last, which would print 2000 and 1500 again."""
    server = live(history={"path": str(workdir / "history")})
    state = workdir / "position"
    stream = [commit("did:a", "app.post", t) for t in (1000, 2000, 1500, 3000)]

    def stored(n):
        wait_until(lambda: scrape(server.ws_port).get("vantrel_server_history_events") == n, 10, f"{n} stored")

    def tail(*args):
        r = subprocess.run([TAIL, "--url", f"ws://127.0.0.1:{server.ws_port}", "--resume", str(state), *args],
                           capture_output=True, timeout=10)
        return r.returncode, r.stdout.splitlines()

    translator.send(*stream[:3])
    stored(3)
    assert tail("--cursor", "1", "--count", "3") == (0, stream[:3])
    assert state.read_text() == "2000\n"
    translator.send(stream[3])
    stored(4)
    assert tail("--count", "1") == (0, stream[3:])
    assert state.read_text() == "3000\n"



# --dids-file: the accounts go in one options message after the upgrade (requireHello=true).

# 10,000 accounts, the server's default limit, with blank lines and white space around some;
# events follow three of them (the first, one in the middle, the last) and accounts that are
# not in the file, among them one that a file line holds with a prefix or suffix.
FOLLOWED = [f"did:plc:f{i:05d}" for i in range(10000)]
FILE_EVENTS = [
    commit(FOLLOWED[0], "app.post", 1),
    commit("did:plc:f1", "app.post", 2),             # a prefix of followed accounts
    commit(FOLLOWED[5000], "app.like", 3),
    commit("did:plc:f050000", "app.post", 4),        # a followed account with more after it
    identity(FOLLOWED[9999], 5),
    commit("did:plc:other", "app.post", 6),
    commit(FOLLOWED[9999], "app.post", 7),
]


def write_dids_file(path, dids):
    lines = []
    for i, d in enumerate(dids):
        lines.append(d if i % 3 else f" \t{d}  \r")  # white space around every third line
        if i % 1000 == 0:
            lines.append("")                         # and blank lines here and there
            lines.append("   ")
    path.write_text("\n".join(lines) + "\n")
    return path


def stderr_line(proc, timeout=10.0):
    """The next line the process writes on standard error, within `timeout` seconds."""
    fd, line = proc.stderr.fileno(), b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        assert left > 0 and select.select([fd], [], [], left)[0], f"no line on standard error within {timeout}s"
        byte = os.read(fd, 1)
        assert byte, "standard error closed: " + line.decode()
        line += byte
    return line.decode().rstrip("\n")


@pytest.mark.parametrize("args,followed,wanted,taken", [
    ([], FOLLOWED, [FILE_EVENTS[i] for i in (0, 2, 4, 6)], "10000 accounts, 0 collections"),
    (["--compress"], FOLLOWED, [FILE_EVENTS[i] for i in (0, 2, 4, 6)], "10000 accounts, 0 collections"),
    # Collections go in the same message; --dids adds to the file's accounts (the server
    # counts distinct ones: did:plc:f00000 twice is one).
    (["--collections", "app.post", "--dids", "did:plc:other,did:plc:f00000"], FOLLOWED[:1] + FOLLOWED[2:],
     [FILE_EVENTS[i] for i in (0, 5, 6)], "10000 accounts, 1 collections"),
])
def test_dids_file_follows_its_accounts(live, translator, workdir, args, followed, wanted, taken):
    server = live()
    accounts = write_dids_file(workdir / "accounts.txt", followed)
    tail = start_tail(server, "--dids-file", str(accounts), "--count", str(len(wanted)), *args)
    try:
        # Written once the acknowledgement came: the server switched to these options before.
        assert stderr_line(tail) == f"options accepted: {taken}"
        translator.send(*FILE_EVENTS)
        out, err = tail.communicate(timeout=10)
    finally:
        tail.kill()
    assert (tail.returncode, err) == (0, b"")
    assert out.splitlines() == wanted  # the acknowledgement is not among them
    assert scrape(server.ws_port)['vantrel_server_options_total{outcome="accepted"}'] == 1


def test_dids_file_with_cursor_and_resume(live, translator, workdir):
    """The replay answer comes from the acknowledgement; a tail that stops and starts again
    resumes after what it printed, with the same accounts."""
    server = live(history={"path": str(workdir / "history")})
    accounts = write_dids_file(workdir / "accounts.txt", FOLLOWED)
    state = workdir / "position"

    def stored(n):
        wait_until(lambda: scrape(server.ws_port).get("vantrel_server_history_events") == n, 10, f"{n} stored")

    def tail(*args):
        r = subprocess.run([TAIL, "--url", f"ws://127.0.0.1:{server.ws_port}", "--dids-file", str(accounts),
                            "--resume", str(state), *args], capture_output=True, timeout=20)
        return r.returncode, r.stdout.splitlines(), r.stderr.decode().splitlines()

    translator.send(*FILE_EVENTS[:4])
    stored(4)
    accepted = "options accepted: 10000 accounts, 0 collections"
    assert tail("--cursor", "1", "--count", "2") == (0, [FILE_EVENTS[0], FILE_EVENTS[2]],
                                                     [accepted, "replay: complete"])
    assert state.read_text() == "3\n"
    translator.send(*FILE_EVENTS[4:])
    stored(7)
    assert tail("--count", "2") == (0, [FILE_EVENTS[4], FILE_EVENTS[6]], [accepted, "replay: complete"])
    assert state.read_text() == "7\n"


@pytest.mark.parametrize("server_settings,count,args,message", [
    ({}, 10001, [], "server refused the options (code 4400): bad options: 10001 wantedDids values, at most 10000"),
    ({"max_wanted_dids": 3}, 4, [], "server refused the options (code 4400): bad options: 4 wantedDids values, at most 3"),
    # Larger than the server reads: refused while it is being sent.
    ({"max_options_bytes": 4096}, 400, [], "server refused the options (code 1009): message too big"),
    # A refusal would come again: --resume does not try again.
    ({}, 10001, ["--resume", "{work}/position"],
     "server refused the options (code 4400): bad options: 10001 wantedDids values, at most 10000"),
])
def test_dids_file_refused(server, workdir, server_settings, count, args, message):
    server.start(server=server_settings)
    accounts = write_dids_file(workdir / "accounts.txt", [f"did:plc:r{i:05d}" for i in range(count)])
    r = subprocess.run([TAIL, "--url", f"ws://127.0.0.1:{server.ws_port}", "--dids-file", str(accounts),
                        *[a.format(work=workdir) for a in args]], capture_output=True, timeout=20)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().splitlines() == [f"vantrel-tail: {message}"]
    refusals = {k: v for k, v in scrape(server.ws_port).items() if k.startswith("vantrel_server_options_total")}
    assert sum(refusals.values()) == 1, refusals  # one connection, one refused message


@pytest.mark.parametrize("content,message", [
    (None, "cannot read dids file '{path}': No such file or directory"),
    ("dir", "cannot read dids file '{path}': Is a directory"),
    (b"", "dids file '{path}' holds no account"),
    (b"\n  \n\t\r\n", "dids file '{path}' holds no account"),
    (b"did:plc:a\n\n did:plc:\xff \n", "line 3 of dids file '{path}' is not UTF-8"),
])
def test_dids_file_unusable(closed_port, workdir, content, message):
    path = workdir / "accounts.txt"
    if content == "dir":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)
    r = subprocess.run([TAIL, "--url", f"ws://127.0.0.1:{closed_port}", "--dids-file", str(path)],
                       capture_output=True, timeout=10)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode().splitlines() == [f"vantrel-tail: {message.format(path=path)}"]

# --cursor and --resume against a WebSocket server played by the test, which answers each
# connection with the next step of a script and keeps what was asked.

def event(t, did="did:a"):
    return commit(did, "app.post", t).decode()


class FakeServer:
    """Serves one connection per step on 127.0.0.1, then stops: ("refuse", status),
    ("events", replay header or None, [texts], "close" | "eof" | "hold") or ("down", seconds),
    the listener closed meanwhile. Keeps (arrival time, request target, what `watch` held then)
    for every request. Listens on a port the kernel chooses, and again on the same one after a
    "down" step (retrying while something else holds it: the tail knows only that port)."""

    def __init__(self, script, watch=None):
        self.port = 0
        self.script = script
        self.watch = watch
        self.requests = []
        self.listener = self._listen()  # before the tail can try to connect
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def url(self):
        return f"ws://127.0.0.1:{self.port}"

    def cursors(self):
        return [parse_qs(urlsplit(target).query).get("cursor", [None])[0] for _, target, _ in self.requests]

    def _listen(self):
        def bound():
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("127.0.0.1", self.port))
            except OSError as e:
                s.close()
                if e.errno != errno.EADDRINUSE:
                    raise
                return None  # taken while the listener was down
            return s
        s = wait_until(bound, 10, f"listening on 127.0.0.1:{self.port} again")
        s.listen(8)
        s.settimeout(10)
        return s

    def _run(self):
        listener = self.listener
        try:
            for step in self.script:
                if step[0] == "down":
                    listener.close()
                    time.sleep(step[1])
                    listener = self._listen()
                    continue
                try:
                    conn, _ = listener.accept()
                except socket.timeout:
                    return
                with conn:
                    self._serve(conn, step)
        finally:
            listener.close()

    def _serve(self, conn, step):
        conn.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        lines = head.decode("latin-1").split("\r\n")
        key = next(l.split(":", 1)[1].strip() for l in lines if l.lower().startswith("sec-websocket-key:"))
        held = self.watch.read_text() if self.watch and self.watch.exists() else None
        self.requests.append((time.monotonic(), lines[0].split()[1], held))
        if step[0] == "refuse":
            body = b"try again later\n"
            conn.sendall(b"HTTP/1.1 %d Nope\r\nContent-Length: %d\r\n\r\n" % (step[1], len(body)) + body)
        else:
            _, replay, texts, end = step
            accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
            out = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Accept: {accept}\r\n"
                   + (f"Vantrel-Replay: {replay}\r\n" if replay else "") + "\r\n").encode()
            out += b"".join(ws_frame(0x1, t.encode()) for t in texts)
            if end == "close":
                out += ws_frame(0x8, struct.pack(">H", 1001) + b"going away")
            conn.sendall(out)
            if end != "hold":
                conn.shutdown(socket.SHUT_WR)
        # Until the tail lets go, so that it reads everything before the connection ends.
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass


WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_frame(opcode, payload):
    n = len(payload)
    size = bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n)
    return bytes([0x80 | opcode]) + size + payload


def run_tail(fake, *args):
    r = subprocess.run([TAIL, "--url", fake.url(), *args], capture_output=True, timeout=20)
    fake.thread.join(timeout=10)
    return r.returncode, r.stdout.decode().splitlines(), r.stderr.decode().splitlines()


@pytest.mark.parametrize("args,replay,target", [
    (["--cursor", "-5", "--collections", "app.post"], "truncated", "/subscribe?wantedCollections=app.post&cursor=-5"),
    (["--cursor=1700000000000000"], "complete", "/subscribe?cursor=1700000000000000"),
    ([], None, "/subscribe"),  # a server that does not replay says nothing about it
])
def test_cursor_is_asked_for_and_the_replay_answer_reported(args, replay, target):
    fake = FakeServer([("events", replay, [event(7), event(8)], "close")])
    status, out, err = run_tail(fake, "--count", "2", *args)
    assert status == 0, err
    assert [t for _, t, _ in fake.requests] == [target]
    assert out == [event(7), event(8)]
    assert err == ([f"replay: {replay}"] if replay else [])


def test_dids_file_asks_for_require_hello_and_wants_the_acknowledgement_first(workdir):
    """The accounts are not in the query; a server that sends an event before acknowledging
    the options (one that ignores requireHello) is not followed."""
    accounts = workdir / "accounts.txt"
    accounts.write_text("did:a\n")
    fake = FakeServer([("events", None, [event(7)], "hold")])
    status, out, err = run_tail(fake, "--dids-file", str(accounts), "--compress", "--cursor", "5")
    assert [t for _, t, _ in fake.requests] == ["/subscribe?requireHello=true&compress=true&cursor=5"]
    assert (status, out) == (1, [])
    assert err == ["vantrel-tail: the server sent an event before acknowledging the options"]


# The top-level time_us comes last, after a nested one and one inside a string.
TRICKY = ('{"did":"did:a","kind":"commit","commit":{"record":{"time_us":999,'
          '"text":"\\"time_us\\":5,[{"}},"time_us":12}')


def test_resume_goes_on_after_the_last_printed_event(workdir):
    state = workdir / "position"
    fake = FakeServer([
        ("events", "truncated", [event(11), TRICKY], "close"),
        ("events", "complete", [event(20)], "eof"),
        ("refuse", 503),
        ("events", "complete", [event(30)], "eof"),
    ], watch=state)
    status, out, err = run_tail(fake, "--resume", str(state), "--cursor", "10", "--count", "4")
    assert status == 0, err
    assert out == [event(11), TRICKY, event(20), event(30)]
    # Each reconnection asks for what follows the last printed event, which is on file by then.
    assert fake.cursors() == ["10", "13", "21", "21"]
    assert [held for _, _, held in fake.requests] == [None, "12\n", "20\n", "20\n"]
    assert [l for l in err if l.startswith("replay:")] == ["replay: truncated"] + ["replay: complete"] * 2
    assert state.read_text() == "30\n"

    # A new run starts after the saved position, whatever --cursor says.
    fake = FakeServer([("events", None, [event(31)], "close")])
    assert run_tail(fake, "--resume", str(state), "--cursor", "10", "--count", "1")[:2] == (0, [event(31)])
    assert fake.cursors() == ["31"]

    # Stopped by a signal while the connection is open: the last printed event is on file.
    fake = FakeServer([("events", "complete", [event(40)], "hold")])
    tail = subprocess.Popen([TAIL, "--url", fake.url(), "--resume", str(state)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert tail.stdout.readline().decode().rstrip("\n") == event(40)
        tail.send_signal(signal.SIGINT)
        _, err = tail.communicate(timeout=10)
    finally:
        tail.kill()
    assert tail.returncode == 0, err
    assert fake.cursors() == ["32"]
    assert state.read_text() == "40\n"


def test_resume_reconnects_with_backoff_while_the_server_is_away(workdir):
    state = workdir / "position"
    fake = FakeServer([
        ("events", None, [event(1)], "eof"),
        ("refuse", 503),
        ("refuse", 502),
        ("events", None, [event(2)], "close"),
        ("down", 0.5),
        ("events", "complete", [event(3)], "close"),
    ])
    status, out, err = run_tail(fake, "--resume", str(state), "--count", "3")
    assert status == 0, err
    assert out == [event(1), event(2), event(3)]
    assert fake.cursors() == [None, "2", "2", "2", "3"]
    # Failures in a row wait 0.1 s, then 0.2 s, then 0.4 s (less a margin for timer slack).
    arrivals = [at for at, _, _ in fake.requests]
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:4])]
    assert all(gap >= 0.09 * 2 ** i for i, gap in enumerate(gaps)), gaps
    assert any("Connection refused; reconnecting in" in l for l in err), err
    assert state.read_text() == "3\n"


@pytest.mark.parametrize("content,script,message", [
    ("abc", [], "resume file '{state}' does not hold a time_us (a signed 64-bit integer): it holds 'abc'"),
    ("", [], "resume file '{state}' does not hold a time_us (a signed 64-bit integer): it holds nothing"),
    ("9223372036854775807\n", [], "resume file '{state}' holds 9223372036854775807: no event can follow it"),
    (None, [], "cannot read resume file '{state}': Is a directory"),
    # A 4xx is not retried.
    ("5", [("refuse", 404)], "server refused: HTTP/1.1 404 Nope"),
    # An event whose position cannot be kept is not printed.
    ("5", [("events", None, ['{"did":"did:a","time_us":"6"}'], "close")],
     "event 1 has no integer time_us, so its position cannot be kept"),
])
def test_resume_failures(workdir, content, script, message):
    state = workdir / "position"
    if content is None:
        state.mkdir()
    else:
        state.write_text(content)
    fake = FakeServer(script)
    status, out, err = run_tail(fake, "--resume", str(state))
    assert (status, out) == (1, [])
    assert f"vantrel-tail: {message.format(state=state)}" in err
    assert len(fake.requests) == len(script)
    if content is not None:
        assert state.read_text() == content


def test_quiet_count_of_one_event(live, translator):
    """--quiet ends with the count in words: "1 event", not "1 events"."""
    server = live()
    tail = start_tail(server, "--quiet", "--count", "1")
    try:
        server.wait_for("subscriber connected")
        translator.send(EVENTS[2])
        out, err = tail.communicate(timeout=10)
    finally:
        tail.kill()
    assert (tail.returncode, err) == (0, b"")
    assert out.decode() == f"1 event, {len(EVENTS[2])} payload bytes\n"
