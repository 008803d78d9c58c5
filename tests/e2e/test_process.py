"""The process frame: command line, configuration errors, start-up line, supervision and
the metrics listener, driven through the real binary."""

import json
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BIN_DIR, Server, commit, http_request, raw_exchange, scrape, wait_until

SERVER = str(BIN_DIR / "vantrel-server")
MINIMAL = '[server]\nipc_socket_path = "/tmp/none.sock"\nws_bind = "127.0.0.1:1"\n'


def run(args, env=None, timeout=10):
    e = {k: v for k, v in os.environ.items() if k != "VANTREL_CONFIG"}
    e.update(env or {})
    return subprocess.run([SERVER] + args, capture_output=True, env=e, timeout=timeout)


@pytest.mark.parametrize("args,status,stream,expected", [
    (["--help"], 0, "stdout", "Usage: vantrel-server --config <CONFIG>"),
    (["-h"], 0, "stdout", "Print version"),
    (["--version"], 0, "stdout", "vantrel-server 0.1.0\n"),
    (["-V"], 0, "stdout", "vantrel-server 0.1.0\n"),
    ([], 2, "stderr", "error: the following required arguments were not provided:\n  --config <CONFIG>"),
    (["--bogus"], 2, "stderr", "For more information, try '--help'."),
    (["--config"], 2, "stderr", "Usage: vantrel-server --config <CONFIG>"),
    (["--config", "a.toml", "extra"], 2, "stderr", "error: "),
])
def test_command_line(args, status, stream, expected):
    r = run(args)
    assert r.returncode == status
    out = (r.stdout if stream == "stdout" else r.stderr).decode()
    assert expected in out
    assert (r.stderr if stream == "stdout" else r.stdout) == b""


@pytest.mark.parametrize("content,cause", [
    (None, "No such file or directory (os error 2)"),
    ("[logging]\nlevel = \"info\"\n", "missing field `server`"),
    ('[server]\nipc_socket_path = "/x"\n', "missing field `ws_bind`"),
    (MINIMAL + "max_subscribers = -1\n", "TOML parse error at line"),
    (MINIMAL + 'per_subscriber_buffer = "x"\n', "TOML parse error at line"),
    ("[server\n", "TOML parse error at line 1"),
    (b"[server]\n# \xff\n", "stream did not contain valid UTF-8"),
    # Would abort allocating the bus.
    (MINIMAL + "per_subscriber_buffer = 1000000000\n", "expected at most 1048576 events"),
    # Tables whose header was forgotten: without the refusal the server would run without them.
    (MINIMAL + 'history = "/var/lib/vantrel/history"\n',
     "misplaced table: `history` is not a key of `[server]`; the `[history]` table needs a header of its own"),
    (MINIMAL + "nats = [1, 2]\n", "misplaced table: `nats` is not a key of `[server]`"),
])
def test_config_errors_exit_1_with_report(workdir, content, cause):
    path = workdir / "c.toml"
    if content is not None:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    r = run(["--config", str(path)])
    assert r.returncode == 1
    assert r.stdout == b""
    err = r.stderr.decode()
    assert err.startswith(f"Error: load config from {path}\n\nCaused by:\n    ")
    assert cause in err
    # Every line of the cause is indented by four spaces.
    for line in err.split("Caused by:\n", 1)[1].rstrip("\n").split("\n"):
        assert line.startswith("    ")


def test_config_from_environment_and_flag_precedence(server):
    good = server.workdir / "server.toml"
    good.write_text(server.config_text())
    env = {"VANTREL_CONFIG": str(good), "NO_COLOR": "1"}
    p = subprocess.Popen([SERVER], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env={**os.environ, **env})
    try:
        line = p.stdout.readline().decode()
        assert "vantrel-server starting" in line
    finally:
        p.kill()
        p.wait()
    # --config wins over the environment.
    r = run(["--config", "/nonexistent/x.toml"], env={"VANTREL_CONFIG": str(good)})
    assert r.returncode == 1 and b"/nonexistent/x.toml" in r.stderr


TEXT_LINE = re.compile(
    r'^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vantrel_server: vantrel-server starting '
    r'ipc="(?P<ipc>[^"]*)" ws_bind="(?P<ws>[^"]*)" dict_available=(true|false)$')


def test_start_up_line_text_and_sigint(server):
    server.start()
    line = server.wait_for("vantrel-server starting")[0]
    m = TEXT_LINE.match(line)
    assert m, line
    assert m.group("ipc") == server.socket_path
    assert m.group("ws") == server.ws_bind
    assert server.sigint() == 0
    server.wait_for(r"INFO vantrel_server: SIGINT received, shutting down$", timeout=5)  # the reader thread may lag the exit


def test_start_up_line_json(server):
    server.start(logging={"format": "json"})
    first = json.loads(server.wait_for("vantrel-server starting")[0])
    assert list(first) == ["timestamp", "level", "fields", "target"]
    assert first["level"] == "INFO" and first["target"] == "vantrel_server"
    assert first["fields"]["message"] == "vantrel-server starting"
    assert first["fields"]["ipc"] == server.socket_path
    assert isinstance(first["fields"]["dict_available"], bool)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", first["timestamp"])


def test_listening_lines_give_the_configured_and_the_bound_address(server):
    server.start()  # both listeners on port 0
    for message, port, answer in [("INFO vantrel_server::ws_server: WS server listening", server.ws_port, 503),
                                  ("INFO vantrel_server: metrics endpoint listening", server.metrics_port, 404)]:
        line = server.wait_for(message)[0]
        assert line.endswith(f'{message} bind="127.0.0.1:0" local=127.0.0.1:{port}'), line
        assert port != 0 and http_request(port, "GET", "/health")[0] == answer


def test_colour_unless_no_color(server):
    server.start(env={"NO_COLOR": ""}, wait_listening=False)
    assert "\x1b[" in server.wait_for("vantrel-server starting")[0]


def test_level_filter_warn_hides_info(server):
    server.start(logging={"level": "warn"}, wait_listening=False)
    server.wait_for("WARN vantrel_server::ipc_client: translator IPC connect failed")
    assert not server.matching(" INFO ")


@pytest.mark.parametrize("task", ["ws_server", "metrics", "both"])
def test_bind_in_use_ends_task_with_error_and_exit_1(server, task):
    """A failed task stops the process with status 1, so that a supervisor restarts it, and
    the ERROR names the setting and the address that could not be used."""
    blockers = []
    for _ in range(2):
        b = socket.socket()
        b.bind(("127.0.0.1", 0))
        b.listen()
        blockers.append(b)
    ws_port, metrics_port = (b.getsockname()[1] for b in blockers)
    try:
        if task == "ws_server":
            server.start(wait_listening=False, server={"ws_bind": f"127.0.0.1:{ws_port}"})
        elif task == "metrics":
            server.start(wait_listening=False, metrics_bind=f"127.0.0.1:{metrics_port}")
        else:
            # Both tasks end at once: the second end reaches a supervisor that already chose.
            server.start(wait_listening=False, server={"ws_bind": f"127.0.0.1:{ws_port}"},
                         metrics_bind=f"127.0.0.1:{metrics_port}")
        line = server.wait_for("task exited with error")[0]
        settings = {"ws_server": f'ws_bind="127.0.0.1:{ws_port}"',
                    "metrics": f'metrics.bind="127.0.0.1:{metrics_port}"'}
        names = ["ws_server", "metrics"] if task == "both" else [task]
        assert any(f'ERROR vantrel_server: task exited with error task="{t}" {settings[t]} '
                   f'err=Address already in use (os error 98)' in line for t in names), line
        assert server.proc.wait(timeout=10) == 1
        assert len(server.matching("task exited with error")) == 1
    finally:
        for b in blockers:
            b.close()


@pytest.mark.parametrize("setting", [{"metrics_bind": ""}, {"server": {"ws_bind": "16108"}}],
                         ids=["empty metrics bind", "ws_bind without a host"])
def test_unusable_listener_address_fails_at_once_with_status_1(server, setting):
    server.start(wait_listening=False, **setting)
    if "metrics_bind" in setting:
        expected = 'task exited with error task="metrics" metrics.bind="" err=invalid socket address$'
    else:
        expected = 'task exited with error task="ws_server" ws_bind="16108" err=invalid socket address$'
    server.wait_for(expected)
    assert server.proc.wait(timeout=10) == 1


def test_unknown_keys_are_named_at_start(server):
    """A misspelt table or key changes nothing, silently no more: each is named once."""
    server.start(config=server.config_text() + 'colour = true\n[histroy]\npath = "/tmp/h"\n[server.metric]\nbind = 1\n')
    lines = server.matching("unknown configuration key ignored")
    assert [l.split("WARN ", 1)[1] for l in lines] == [
        "vantrel_server: unknown configuration key ignored key=server.metric",
        "vantrel_server: unknown configuration key ignored key=logging.colour",
        "vantrel_server: unknown configuration key ignored key=histroy",
    ], lines


@pytest.mark.parametrize("level", ["warning", "verbose"])
def test_log_level_that_names_no_level_falls_back_to_info(server, level):
    server.start(logging={"level": level}, wait_listening=False)
    server.wait_for("INFO vantrel_server: vantrel-server starting")
    server.wait_for("WS server listening")
    assert server.sigint() == 0
    deadline = time.monotonic() + 5
    while not server.stderr and time.monotonic() < deadline:  # the reader thread may lag the exit
        time.sleep(0.05)
    assert server.stderr.decode() == (
        f'logging.level "{level}" sets no level for the server\'s logs (levels: off, error, warn, info, '
        'debug, trace); using "info"\n')


def test_metrics_listener_routes(server):
    server.start()
    server.wait_for("translator IPC connect failed")  # the link has made its first attempt
    status, headers, body = http_request(server.metrics_port, "GET", "/metrics")
    assert status == 200
    assert headers["content-type"] == "text/plain; version=0.0.4"
    # The server's own families, then the build and process series (which move by themselves).
    own, build, _ = body.decode().partition("# HELP vantrel_server_build_info ")
    assert own == (
        "# HELP vantrel_server_translator_connected 1 if the node's source (the translator, or on an edge the NATS "
        "stream) is attached, else 0\n"
        "# TYPE vantrel_server_translator_connected gauge\n"
        "vantrel_server_translator_connected 0\n")
    assert build
    # The subscriber listener answers the same text.
    assert http_request(server.ws_port, "GET", "/metrics?x=1")[2].decode().partition(build)[0] == own

    status, headers, body = http_request(server.metrics_port, "HEAD", "/metrics")
    assert status == 200 and body == b"" and headers["content-type"] == "text/plain; version=0.0.4"
    status, headers, body = http_request(server.metrics_port, "POST", "/metrics")
    assert status == 405 and headers["allow"] == "GET,HEAD" and body == b""
    for path in ["/metrics/", "/", "/health"]:
        assert http_request(server.metrics_port, "GET", path)[:3:2] == (404, b"")


@pytest.mark.parametrize("request_bytes,status,body", [
    # Header over 8 KiB.
    (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * 8300 + b"\r\n\r\n",
     431, b"request header too large"),
    # Body announced over 8 KiB (none sent: the refusal comes from the header alone).
    (b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 8193\r\n\r\n", 413, b"request body too large"),
    (b"GET /metrics HTTP/1.1\r\nHost x\r\n\r\n", 400, b"malformed request"),
    (b"GET /metrics HTTQ/1.1\r\n\r\n", 400, b"malformed request"),
], ids=["header_too_large", "body_too_large", "bad_field", "bad_version"])
def test_unreadable_requests_get_a_refusal_and_a_close(server, request_bytes, status, body):
    server.start()
    for port in (server.ws_port, server.metrics_port):
        head, _, got = raw_exchange(port, request_bytes).partition(b"\r\n\r\n")
        assert head.startswith(f"HTTP/1.1 {status} ".encode())
        assert b"content-type: text/plain; charset=utf-8" in head.lower()
        assert got == body
    # The server goes on serving.
    assert http_request(server.metrics_port, "GET", "/metrics")[0] == 200


def padded_request(total):
    """A GET /health whose header is exactly `total` bytes, final blank line included."""
    head = b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: "
    return head + b"a" * (total - len(head) - 4) + b"\r\n\r\n"


@pytest.mark.parametrize("total,status", [(8192, 503), (8193, 431), (8214, 431)])
@pytest.mark.parametrize("cut", [None, 40, 8000])
def test_header_limit_is_the_same_however_the_packets_cut_it(server, total, status, cut):
    server.start()
    data = padded_request(total)
    assert len(data) == total
    with socket.create_connection(("127.0.0.1", server.ws_port), timeout=5) as s:
        if cut is None:
            s.sendall(data)
        else:
            s.sendall(data[:cut])
            time.sleep(0.05)
            s.sendall(data[cut:])
        assert s.recv(100).startswith(b"HTTP/1.1 %d " % status)


@pytest.mark.parametrize("target", ["http://127.0.0.1/health", "HTTP://x:1/health?a=b", "http://x"])
def test_absolute_form_targets_are_routed_by_path(server, target):
    server.start()
    status, _, body = http_request(server.ws_port, "GET", target)
    if target == "http://x":
        assert status == 404  # the path is "/"
    else:
        assert (status, body) == (503, b"translator disconnected")
    assert http_request(server.metrics_port, "GET", "http://h/metrics")[0] == 200


# ---------------------------------------------------------------------------------------------
# --check-config

def check(path, env=None):
    r = run(["--config", str(path), "--check-config"], env=env)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


def test_check_config_of_a_good_file(workdir):
    path = workdir / "c.toml"
    path.write_text(MINIMAL + f'[history]\npath = "{workdir / "h" / "store"}"\n')
    assert check(path) == (0, f"configuration ok: {path}\n", "")
    # Nothing was started or created.
    assert not (workdir / "h").exists()


@pytest.mark.parametrize("content,report", [
    pytest.param('[server]\nipc_socket_path = "/x"\nws_bind = "16108"\n',
                 'Error: listen on server.ws_bind = "16108"\n\nCaused by:\n'
                 '    invalid socket address: expected host:port, such as 127.0.0.1:6008 or [::1]:6008\n',
                 id="ws_bind without a host"),
    pytest.param(MINIMAL + '[server.metrics]\nbind = "127.0.0.1:70000"\n',
                 'Error: listen on server.metrics.bind = "127.0.0.1:70000"\n\nCaused by:\n'
                 '    invalid socket address: expected host:port, such as 127.0.0.1:6008 or [::1]:6008\n',
                 id="metrics port out of range"),
    pytest.param(MINIMAL + '[history]\npath = "{workdir}/file"\n',
                 "Error: open history at {workdir}/file\n\nCaused by:\n    Not a directory (os error 20)\n",
                 id="history path is a file"),
    pytest.param(MINIMAL + '[history]\npath = "{workdir}/file/store"\n',
                 "Error: open history at {workdir}/file/store\n\nCaused by:\n    Not a directory (os error 20)\n",
                 id="history under a file"),
    pytest.param(MINIMAL + '[history]\npath = "{workdir}/store"\n',
                 "Error: open history at {workdir}/store\n\nCaused by:\n    data.mdb\n    not a regular file\n",
                 id="store file is a directory"),
    pytest.param('[server]\nws_bind = "127.0.0.1:1"\n[nats]\nurl = "nats://127.0.0.1:4222, http://h:1"\nrole = "subscribe"\n',
                 'Error: connect to nats.url = "nats://127.0.0.1:4222, http://h:1"\n\nCaused by:\n'
                 '    server URL "http://h:1": unknown scheme, expected nats:// or tls://\n',
                 id="NATS URL with another scheme"),
    pytest.param('[server]\nws_bind = "127.0.0.1:1"\n[nats]\nurl = "nats://h:42x"\nrole = "subscribe"\n',
                 'Error: connect to nats.url = "nats://h:42x"\n\nCaused by:\n'
                 '    server URL "nats://h:42x": invalid port, expected a number up to 65535\n',
                 id="NATS URL with a bad port"),
    pytest.param(MINIMAL + "max_subscribers = -1\n",
                 "Error: load config from {path}\n\nCaused by:\n    TOML parse error at line 4, column 19\n"
                 "      |\n    4 | max_subscribers = -1\n      |                   ^^\n"
                 "    invalid value: integer `-1`, expected u64\n",
                 id="a file that does not load"),
])
def test_check_config_reports_what_a_start_would_fail_on(workdir, content, report):
    (workdir / "file").write_text("")
    (workdir / "store" / "data.mdb").mkdir(parents=True)
    path = workdir / "c.toml"
    path.write_text(content.replace("{workdir}", str(workdir)))
    assert check(path) == (1, "", report.replace("{workdir}", str(workdir)).replace("{path}", str(path)))


def test_check_config_reports_every_problem_and_unknown_keys(workdir):
    path = workdir / "c.toml"
    path.write_text('[server]\nipc_socket_path = "/x"\nws_bind = "16108"\n[server.metrics]\nbind = ""\n'
                    '[histroy]\npath = "/x"\n')
    assert check(path) == (1, "", (
        "warning: unknown configuration key ignored key=histroy\n"
        'Error: listen on server.ws_bind = "16108"\n\nCaused by:\n'
        "    invalid socket address: expected host:port, such as 127.0.0.1:6008 or [::1]:6008\n"
        "\n"
        'Error: listen on server.metrics.bind = ""\n\nCaused by:\n'
        "    invalid socket address: expected host:port, such as 127.0.0.1:6008 or [::1]:6008\n"))
    path.write_text(MINIMAL + "[histroy]\n")
    assert check(path) == (0, f"configuration ok: {path}\n", "warning: unknown configuration key ignored key=histroy\n")


def test_check_config_beside_a_running_server_disturbs_nothing(server, live, translator):
    """The check looks at the history directory without opening the store: the running
    server keeps its lock and goes on recording."""
    live(history={"path": str(server.workdir / "history")})
    path = server.workdir / "server.toml"
    assert check(path) == (0, f"configuration ok: {path}\n", "")
    translator.send(commit("did:plc:c", "app.x", 1_700_000_000_000_000))
    wait_until(lambda: scrape(server.metrics_port).get("vantrel_server_history_events") == 1, 10,
               "the event recorded")
    # The store is still the running server's: a second one is refused it.
    second = run(["--config", str(path)])
    assert second.returncode == 1
    assert second.stderr.decode().endswith("Caused by:\n    the store is in use by another process\n")
    assert server.sigint() == 0


# ---------------------------------------------------------------------------------------------
# SIGHUP

def handles_or_ignores(pid, signo):
    """Whether the process no longer has the default action for `signo` (from /proc)."""
    try:
        status = (Path("/proc") / str(pid) / "status").read_text()
    except FileNotFoundError:
        return False
    masks = dict(line.split(":\t", 1) for line in status.splitlines() if line.startswith(("SigIgn", "SigCgt")))
    return bool((int(masks["SigIgn"], 16) | int(masks["SigCgt"], 16)) >> (signo - 1) & 1)


def test_sighup_never_kills_the_process_during_start_up(server):
    """SIGHUP sent again and again from the moment the program has its say over it (its
    first instructions; before them the kernel's default applies), through the whole start."""
    server.start(wait_listening=False)
    wait_until(lambda: handles_or_ignores(server.proc.pid, signal.SIGHUP) or server.proc.poll() is not None, 10,
               "SIGHUP taken")
    deadline = time.monotonic() + 10
    sent = 0
    while sent < 20 or (not server.matching("WS server listening") and time.monotonic() < deadline):
        server.proc.send_signal(signal.SIGHUP)
        sent += 1
        time.sleep(0.002)
    assert server.proc.poll() is None, server.proc.returncode
    server.wait_for("metrics endpoint listening")
    assert server.sigint() == 0


def upgrade_status(port):
    """A WebSocket upgrade's status, its socket kept open (returned) when it was admitted."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /subscribe HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    status = int(head.split()[1])
    if status != 101:
        s.close()
        return status, None
    return status, s


def test_sighup_applies_what_can_change_and_names_the_rest(server):
    server.start(server={"max_subscribers": 1}, logging={"level": "info"})
    first = upgrade_status(server.ws_port)[1]
    assert upgrade_status(server.ws_port)[0] == 503
    config = server.workdir / "server.toml"
    config.write_text(server.config_text(server={"max_subscribers": 2, "drain_secs": 3, "proxy_protocol": True},
                                         logging={"level": "debug"}) + "[histroy]\n")
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for("configuration reloaded applied=3 needs_restart=1$")
    changes = [l.split(": ", 1)[1] for l in server.matching("configuration setting changed|unknown configuration")]
    assert changes == [
        "unknown configuration key ignored key=histroy",
        'configuration setting changed key=server.max_subscribers from=1 to=2',
        'configuration setting changed key=server.drain_secs from=10 to=3',
        'configuration setting changed, applies after a restart key=server.proxy_protocol from=false to=true',
        'configuration setting changed key=logging.level from="info" to="debug"',
    ], changes
    # The new limit and level are in force once the line is out; proxy_protocol is not.
    second = upgrade_status(server.ws_port)[1]
    assert second is not None
    second.close()
    server.wait_for("DEBUG vantrel_server::ws_server: subscriber send failed")
    # A reload of the same file changes nothing, and says that proxy_protocol still differs.
    server.proc.send_signal(signal.SIGHUP)
    server.wait_for("configuration reloaded applied=0 needs_restart=1$")
    first.close()
    assert server.sigint() == 0


def test_sighup_with_a_file_that_no_longer_loads_changes_nothing(server):
    server.start(server={"max_subscribers": 1})
    config = server.workdir / "server.toml"
    config.write_text(server.config_text(server={"max_subscribers": 5}).replace("max_subscribers = 5", "max_subscribers = -5"))
    server.proc.send_signal(signal.SIGHUP)
    line = server.wait_for("configuration reload failed")[0]
    assert line.split("ERROR ", 1)[1].startswith(
        f"vantrel_server: configuration reload failed, nothing changed err=load config from {config}: "
        "TOML parse error at line 4, column 19\\n"), line
    held = upgrade_status(server.ws_port)[1]
    assert upgrade_status(server.ws_port)[0] == 503  # still one place
    held.close()
    assert server.proc.poll() is None
    assert server.sigint() == 0
