"""The process frame: command line, configuration errors, start-up line, supervision and
the metrics listener, driven through the real binary."""

import json
import os
import re
import socket
import subprocess
import time

import pytest

from conftest import BIN_DIR, Server, http_request, raw_exchange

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
    assert m.group("ws") == f"127.0.0.1:{server.ws_port}"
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


def test_colour_unless_no_color(server):
    server.start(env={"NO_COLOR": ""}, wait_listening=False)
    assert "\x1b[" in server.wait_for("vantrel-server starting")[0]


def test_level_filter_warn_hides_info(server):
    server.start(logging={"level": "warn"}, wait_listening=False)
    server.wait_for("WARN vantrel_server::ipc_client: translator IPC connect failed")
    assert not server.matching(" INFO ")


@pytest.mark.parametrize("task", ["ws_server", "metrics", "both"])
def test_bind_in_use_ends_task_with_error_and_exit_0(server, task):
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
        names = ["ws_server", "metrics"] if task == "both" else [task]
        assert any(f'ERROR vantrel_server: task exited with error task="{t}" err=Address already in use (os error 98)'
                   in line for t in names), line
        assert server.proc.wait(timeout=10) == 0
        assert len(server.matching("task exited with error")) == 1
    finally:
        for b in blockers:
            b.close()


def test_empty_metrics_bind_fails_at_once(server):
    server.start(wait_listening=False, metrics_bind="")
    server.wait_for('task exited with error task="metrics"')
    assert server.proc.wait(timeout=10) == 0


def test_metrics_listener_routes(server):
    server.start()
    server.wait_for("translator IPC connect failed")  # the link has made its first attempt
    status, headers, body = http_request(server.metrics_port, "GET", "/metrics")
    assert status == 200
    assert headers["content-type"] == "text/plain; version=0.0.4"
    # The server's own families, then the build and process series (which move by themselves).
    own, build, _ = body.decode().partition("# HELP vantrel_server_build_info ")
    assert own == (
        "# HELP vantrel_server_translator_connected 1 if the translator UDS is attached, else 0\n"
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
