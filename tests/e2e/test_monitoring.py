"""The monitoring files under ops/ against the server: every metric that the alert rules and the
Grafana dashboard query, and every label value they select, is one the server exports.

The families exported are read from a running server (with a history, after a subscriber was
admitted, refused, sent an event and dropped, since a series is listed from its first use) and,
for the NATS families that appear only with [nats], from server/metrics.cpp. A label's values
are those seen on the running server and those the source declares for its family (lagged or
upstream_closed dropouts, for one, cannot be caused cheaply)."""

import json
import re
import shutil
import subprocess
import tempfile
import time

import pytest
import yaml

from conftest import SOURCE_DIR, RawSubscriber, commit, http_request

DASHBOARD = SOURCE_DIR / "ops" / "grafana" / "vantrel-server.json"
ALERTS = SOURCE_DIR / "ops" / "prometheus" / "alerts.yml"

# Series Prometheus makes itself, and labels it attaches to every scraped series.
PROMETHEUS_SERIES = {"up"}
TARGET_LABELS = {"instance", "job"}

METRIC = re.compile(r"\b(vantrel_server_\w+|process_\w+|up)\b(?:\{([^}]*)\})?")
MATCHER = re.compile(r'(\w+)\s*(=~|!~|!=|=)\s*"([^"]*)"')
GROUPING = re.compile(r"\b(?:by|without)\s*\(([^)]*)\)")


def parse_exposition(text):
    """{family: {label: {values}}} from the text format."""
    families = {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            families.setdefault(line.split()[2], {})
        elif line and not line.startswith("#"):
            m = re.match(r"(\w+)(?:\{(.*)\})? ", line)
            labels = families.setdefault(m.group(1), {})
            for name, _, value in MATCHER.findall(m.group(2) or ""):
                labels.setdefault(name, set()).add(value)
    return families


def families_from_source():
    """{family: {label: {values}}} as server/metrics.cpp declares them."""
    source = (SOURCE_DIR / "server" / "metrics.cpp").read_text()
    families = {}
    for name, label, values in re.findall(
            r'Family(?:<\d+>)? f\("(vantrel_server_\w+)",\s*"[^"]*"(?:,\s*(?:nullptr|"(\w+)"),\s*\{([^}]*)\})?',
            source):
        families[name] = {label: set(re.findall(r'"(\w+)"', values))} if label else {}
    assert "vantrel_server_nats_connected" in families and "vantrel_server_subscribers_total" in families
    return families


@pytest.fixture
def exported(live, translator, workdir):
    server = live(server={"max_subscribers": 1}, history={"path": str(workdir / "history")})
    sub = RawSubscriber(server.ws_port)
    assert sub.status == 101
    server.wait_for("subscriber connected")
    translator.send(commit("did:plc:ops", "app.ops", 1))
    opcode, _ = sub.recv_frame()
    assert opcode == 1
    refused = RawSubscriber(server.ws_port)
    assert refused.status == 503
    refused.close()
    sub.close()
    server.wait_for("subscriber disconnected")
    deadline = time.monotonic() + 10
    while True:
        status, _, body = http_request(server.metrics_port, "GET", "/metrics")
        assert status == 200
        families = parse_exposition(body.decode())
        if "vantrel_server_subscriber_dropouts_total" in families:
            break
        assert time.monotonic() < deadline, sorted(families)
        time.sleep(0.05)
    declared = families_from_source()
    for name, labels in declared.items():
        if name.startswith("vantrel_server_nats_"):
            families.setdefault(name, {})
        if name in families:
            for label, values in labels.items():
                families[name].setdefault(label, set()).update(values)
    return families


def dashboard_queries():
    dash = json.loads(DASHBOARD.read_text())
    out = []

    def walk(panels):
        for p in panels:
            out.extend(t["expr"] for t in p.get("targets", []))
            walk(p.get("panels", []))
    walk(dash["panels"])
    for var in dash["templating"]["list"]:
        if var["type"] == "query":
            out.append(var["query"]["query"] if isinstance(var["query"], dict) else var["query"])
    return out


def alert_queries():
    rules = yaml.safe_load(ALERTS.read_text())
    return [r["expr"] for g in rules["groups"] for r in g["rules"]]


SOURCES = {"dashboard": dashboard_queries, "alerts": alert_queries}


@pytest.mark.parametrize("source", sorted(SOURCES))
def test_queries_name_only_what_the_server_exports(exported, source):
    queries = SOURCES[source]()
    assert queries
    for q in queries:
        used = METRIC.findall(q)
        assert used, f"{source}: no metric in {q!r}"
        labels_in_query = set(TARGET_LABELS)
        for name, matchers in used:
            if name in PROMETHEUS_SERIES:
                continue
            assert name in exported, f"{source}: {name} is not exported (in {q!r})"
            known = exported[name]
            labels_in_query |= known.keys()
            for label, op, value in MATCHER.findall(matchers):
                if label in TARGET_LABELS:
                    continue
                assert label in known, f"{source}: {name} has no label {label} (in {q!r})"
                if op == "=":
                    assert value in known[label], f"{source}: {name}{{{label}}} is never {value!r}"
        for group in GROUPING.findall(q):
            for label in filter(None, (g.strip() for g in group.split(","))):
                assert label in labels_in_query, f"{source}: no metric of {q!r} has label {label}"


def test_dashboard_imports_and_its_queries_parse():
    """Grafana's import needs a data source input, unique panel ids and grid positions; each
    query, with Grafana's variables put in, must parse as PromQL (promtool reads them as rules)."""
    dash = json.loads(DASHBOARD.read_text())
    assert dash["schemaVersion"] >= 36
    assert [i["name"] for i in dash["__inputs"] if i["pluginId"] == "prometheus"] == ["DS_PROMETHEUS"]
    ids = []

    def walk(panels):
        for p in panels:
            ids.append(p["id"])
            assert {"h", "w", "x", "y"} <= p["gridPos"].keys(), p["title"]
            assert p["gridPos"]["x"] + p["gridPos"]["w"] <= 24, p["title"]
            for t in p.get("targets", []):
                assert t["datasource"]["uid"] == "${DS_PROMETHEUS}", p["title"]
            walk(p.get("panels", []))
    walk(dash["panels"])
    assert len(ids) == len(set(ids))

    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool not installed (scripts/install-deps installs it)")
    exprs = [q for q in dashboard_queries() if not q.startswith("label_values(")]
    exprs = [q.replace("$__rate_interval", "5m").replace("$instance", ".*") for q in exprs]
    rules = {"groups": [{"name": "dashboard", "rules": [
        {"record": f"dashboard:query{i}", "expr": e} for i, e in enumerate(exprs)]}]}
    with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
        yaml.safe_dump(rules, f)
        f.flush()
        check = subprocess.run([promtool, "check", "rules", f.name], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr
