#!/usr/bin/python3
"""The documents agree with the server: every setting they name is one the configuration
reads, and every setting it reads has its row in the README's configuration table; every
metric family they name is one the server exports, and every family and label value it
exports is in the README's metrics table; every log message they quote is one the source
writes. Run by CTest (docs_agree); prints each disagreement with the file and line that
names it, and exits 1 if there is one.

    tests/docs_agree.py [ROOT]     check the tree at ROOT (default: this one)
    tests/docs_agree.py --self-test
                                   check that a copy of the tree with one fault of each kind
                                   put in is refused for each of them
"""

import re
import shutil
import sys
import tempfile
from pathlib import Path

# Where settings, metrics and log lines are named.
MARKDOWN = ["README.md", "docs/*.md", "examples/cluster/README.md"]
MANUALS = ["packaging/man/*.1"]
TOML = ["examples/*.toml", "examples/cluster/*.toml", "packaging/server.toml"]
# Where the source writes its log lines and names its metrics.
SOURCE = ["server/**/*.cpp", "server/**/*.hpp", "core/**/*.cpp", "tools/**/*.cpp"]

TABLES = ("server", "logging", "history", "nats")
# A name like `history.path` that is a file instead: history.cpp, server.toml, ...
FILE_SUFFIXES = {"toml", "service", "md", "conf", "cpp", "hpp", "html", "json", "py", "yml", "sh", "cfg",
                 "sock", "pos", "zdict", "ndjson", "js", "txt", "1", "gz"}
LEVELS = ("ERROR", "WARN", "INFO", "DEBUG", "TRACE")


def files(root, patterns):
    out = []
    for p in patterns:
        out += sorted(root.glob(p))
    return out


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


# ------------------------------------------------------------------------------------------------
# What the source has.

def source_settings(root):
    """Every key the configuration reads, as `table.key`: the keys each read_<table> function
    of server/config.cpp compares with, under the path its other_key call names."""
    text = (root / "server/config.cpp").read_text()
    settings = set()
    for m in re.finditer(r"\nstd::optional<MapError> read_\w+\(.*?\n}\n", text, re.S):
        body = m.group(0)
        path = re.search(r'other_key\(\*table, "([a-z.]+)"', body)
        if not path:
            continue
        for key in re.findall(r'key == "([a-z_]+)"', body):
            if key not in ("metrics",):  # a table, read by a function of its own
                settings.add(f"{path.group(1)}.{key}")
    return settings


def source_metrics(root):
    """{family: set of label values} of every family the server registers (server/metrics.cpp),
    and the names of the build and process series (server/process_metrics.cpp)."""
    text = (root / "server/metrics.cpp").read_text()
    families = {}
    for m in re.finditer(r'(?:CounterFamily<\d+>|GaugeFamily) f\(\s*"(\w+)",(.*?)\);', text, re.S):
        rest = m.group(2)
        values = re.search(r"\{([^{}]*)\}\s*$", rest)
        families[m.group(1)] = {v for v in re.findall(r'"(\w*)"', values.group(1)) if v} if values else set()
    process = (root / "server/process_metrics.cpp").read_text()
    for name in re.findall(r'"((?:vantrel_server|process)_\w+)', process):
        families.setdefault(name, set())
    return families


def source_text(root):
    """The source's string literals, adjacent ones joined as the compiler joins them, one a
    line."""
    literal = r'"(?:[^"\\\n]|\\.)*"'
    out = []
    for p in files(root, SOURCE):
        text = p.read_text(errors="replace")
        for m in re.finditer(r"%s(?:\s*%s)*" % (literal, literal), text):
            out.append("".join(part[1:-1] for part in re.findall(literal, m.group(0))))
    return "\n".join(out)


# ------------------------------------------------------------------------------------------------
# What the documents name.

def backticked(text):
    """(offset, content) of every `code span`, its line breaks as spaces."""
    for m in re.finditer(r"(?<!`)`([^`]+)`(?!`)", text):
        yield m.start(), re.sub(r"\s*\n\s*", " ", m.group(1))


def named_settings(root):
    """(file, line, table.key) of every setting a document names."""
    out = []
    rx = re.compile(r"(?<![\w/.\[-])((?:%s)\.[a-z_]+(?:\.[a-z_]+)?)(?![\w/-])" % "|".join(TABLES))
    for path in files(root, MARKDOWN + MANUALS):
        text = path.read_text()
        spans = backticked(text) if path.suffix == ".md" else [(0, text)]
        for offset, span in spans:
            for m in rx.finditer(span):
                name = m.group(1)
                if name.rsplit(".", 1)[1] in FILE_SUFFIXES:
                    continue
                out.append((path, line_of(text, offset + (m.start() if path.suffix != ".md" else 0)), name))
        # A table of the keys of one table (`| Key | ...`), bare, under a line that names it
        # (All in `[server]`:). A Key table that names none lists something else (the query).
        if path.suffix == ".md":
            lines = text.split("\n")
            prefix = None
            for n, line in enumerate(lines, 1):
                if re.match(r"\|\s*Key\s*\|", line):
                    above = " ".join(lines[max(0, n - 4):n - 1])
                    named = re.findall(r"`\[([a-z_.]+)\]`", above)
                    prefix = named[-1] if named else None
                elif not line.startswith("|"):
                    prefix = None
                elif prefix and (m := re.match(r"\|([^|]*)\|", line)):
                    for key in re.findall(r"`([a-z_]+)`", m.group(1)):
                        out.append((path, n, f"{prefix}.{key}"))
    for path in files(root, TOML):
        table = ""
        for n, line in enumerate(path.read_text().split("\n"), 1):
            line = line.strip()
            # Commented-out settings (`# drain_secs = 10`) are settings too.
            bare = re.sub(r"^#\s*", "", line)
            if m := re.fullmatch(r"\[([a-z_.]+)\]", bare):
                table = m.group(1)
            elif m := re.match(r"([a-z_]+)\s*=\s*\S", bare):
                out.append((path, n, f"{table}.{m.group(1)}"))
    return out


def readme_settings(root):
    """The keys of the README's configuration table, with their lines."""
    text = (root / "README.md").read_text()
    out = {}
    lines = text.split("\n")
    start = next((i for i, l in enumerate(lines) if l.startswith("### Configuration")), None)
    if start is None:
        return out
    for n in range(start, len(lines)):
        if lines[n].startswith("### ") and n > start:
            break
        if m := re.match(r"\|\s*`([a-z_.]+)`\s*\|", lines[n]):
            out[m.group(1)] = n + 1
    return out


def readme_metrics(root):
    """{family: the text of its row} of the README's metrics table."""
    text = (root / "README.md").read_text()
    rows = {}
    for line in text.split("\n"):
        if m := re.match(r"\|\s*(`\w+`(?:,\s*`\w+`)*)\s*\|", line):
            for name in re.findall(r"`(\w+)`", m.group(1)):
                if name.startswith(("vantrel_server_", "process_")):
                    rows[name] = line
    return rows


def named_metrics(root):
    """(file, line, family) of every vantrel_server_ family a document names."""
    out = []
    for path in files(root, MARKDOWN + MANUALS + TOML):
        text = path.read_text()
        for m in re.finditer(r"\bvantrel_server_[a-z_]*[a-z]", text):
            out.append((path, line_of(text, m.start()), m.group(0)))
    return out


def quoted_log_lines(root):
    """(file, line, message) of every log line a document quotes: a code span after a level
    (ERROR `...`), or followed by one in parentheses (`...` (WARN)), and every code span of the
    README's "Main messages" paragraph. The message is the text before its fields."""
    out = []
    for path in files(root, MARKDOWN):
        text = path.read_text()
        main = None
        if path.name == "README.md" and (m := re.search(r"\nMain messages: (.*?)\n\n", text, re.S)):
            main = (m.start(1), m.end(1))
        for offset, span in backticked(text):
            before = text[max(0, offset - 8):offset]
            after = text[offset + len(span) + 2:offset + len(span) + 12]
            leveled = re.search(r"\b(%s) $" % "|".join(LEVELS), before) or \
                re.match(r"\s*\((%s)\b" % "|".join(LEVELS), after)
            if not (leveled or (main and main[0] <= offset < main[1])):
                continue
            message = log_message(span)
            if message:
                out.append((path, line_of(text, offset), message))
    return out


def log_message(span):
    """The message of a quoted log line: up to its first field (`key=`), its first `...` or
    its first ` — `, trimmed; None for a span that is a field alone (`lost=N`)."""
    message = re.split(r"\s\w+=|\.\.\.|…| — ", " " + span, maxsplit=1)[0].strip().rstrip(",:")
    return message or None


# ------------------------------------------------------------------------------------------------

def check(root):
    root = Path(root)
    faults = []

    def rel(path):
        return path.relative_to(root)

    settings = source_settings(root)
    table = readme_settings(root)
    metrics = source_metrics(root)
    metric_rows = readme_metrics(root)
    for what, found in (("settings in server/config.cpp", settings), ("the README's configuration table", table),
                        ("metric families in server/metrics.cpp", metrics),
                        ("the README's metrics table", metric_rows)):
        if not found:
            faults.append(f"found no {what}: this check no longer reads them")

    for path, line, name in named_settings(root):
        if name not in settings:
            faults.append(f"{rel(path)}:{line}: setting `{name}` is not one server/config.cpp reads")
    for name, line in sorted(table.items()):
        if name not in settings:
            faults.append(f"README.md:{line}: setting `{name}` in the configuration table is not one "
                          "server/config.cpp reads")
    for name in sorted(settings - set(table)):
        faults.append(f"README.md: setting `{name}` (server/config.cpp) has no row in the configuration table")

    for path, line, name in named_metrics(root):
        if name not in metrics:
            faults.append(f"{rel(path)}:{line}: metric `{name}` is not a family server/metrics.cpp exports")
    for name, row in sorted(metric_rows.items()):
        if name not in metrics:
            faults.append(f"README.md: metric `{name}` in the metrics table is not one the server exports")
    for name, values in sorted(metrics.items()):
        if name not in metric_rows:
            faults.append(f"README.md: metric `{name}` (server/metrics.cpp) has no row in the metrics table")
            continue
        for value in sorted(values):
            if not re.search(r"\b%s\b" % re.escape(value), metric_rows[name]):
                faults.append(f"README.md: metric `{name}`: label value `{value}` is missing from its row")

    for path in files(root, MARKDOWN):
        lines = path.read_text().split("\n")
        for n in range(1, len(lines)):
            if lines[n].startswith("|") and not lines[n - 1].strip() and n + 1 < len(lines) and \
                    not re.match(r"\|[-: |]+\|\s*$", lines[n + 1]):
                faults.append(f"{rel(path)}:{n + 1}: a table row after a blank line, cut off from its table")

    targets = set(re.findall(r'"(vantrel_server(?:::\w+)?)"', (root / "server/logging.hpp").read_text()))
    readme = (root / "README.md").read_text()
    for name in sorted(targets):
        if f"`{name}`" not in readme:
            faults.append(f"README.md: log target `{name}` (server/logging.hpp) is not among the targets of \"Logs\"")
    for path in files(root, MARKDOWN + MANUALS):
        text = path.read_text()
        for m in re.finditer(r"\bvantrel_server::\w+", text):
            if m.group(0) not in targets:
                faults.append(f"{rel(path)}:{line_of(text, m.start())}: log target `{m.group(0)}` is not one "
                              "server/logging.hpp has")

    source = source_text(root)
    for path, line, message in quoted_log_lines(root):
        if message not in source:
            faults.append(f"{rel(path)}:{line}: log line `{message}` is not written anywhere in the source")
    return faults


def self_test():
    """A copy of the tree with one fault of each kind: each must be reported."""
    here = Path(__file__).resolve().parent.parent
    faults = [
        ("README.md", "| `server.max_subscribers` |", "| `server.max_subscriberz` |", "`server.max_subscriberz`"),
        ("README.md", "| `nats.replicas` |", "| `nats.replicaz` |", "`nats.replicas` (server/config.cpp) has no row"),
        ("docs/operations.md", "`server.drain_secs`", "`server.drain_minutes`", "`server.drain_minutes`"),
        ("docs/operations.md", "| `proxy_protocol` |", "| `proxy_protocoll` |", "`server.proxy_protocoll`"),
        ("packaging/server.toml", "# drain_secs = 10", "# drain_sec = 10", "`server.drain_sec`"),
        ("examples/demo.toml", "max_age_secs = 3600", "max_age = 3600", "`history.max_age`"),
        ("docs/operations.md", "`vantrel_server_translator_connected == 0`", "`vantrel_server_translator_attached == 0`",
         "`vantrel_server_translator_attached`"),
        ("README.md", "opened, rejected_capacity", "opened", "label value `rejected_capacity`"),
        ("README.md", "| `vantrel_server_replays_total` |", "| `vantrel_server_replay_total` |",
         "`vantrel_server_replays_total` (server/metrics.cpp) has no row"),
        ("README.md", "ERROR `history write failed, events not\n  recorded`",
         "ERROR `history write failed, no events\n  recorded`", "`history write failed, no events recorded`"),
        ("README.md", "`connected to translator`", "`attached to translator`", "`attached to translator`"),
        ("README.md", "`vantrel_server::nats`", "`vantrel_server::natz`", "`vantrel_server::nats` (server/logging.hpp)"),
        ("docs/operations.md", "| `tcp_keepalive_secs` |", "\n| `tcp_keepalive_secs` |", "cut off from its table"),
    ]
    failed = []
    for name, old, new, expected in faults:
        with tempfile.TemporaryDirectory(prefix="docs-agree-") as tmp:
            copy = Path(tmp)
            for part in ("README.md", "docs", "examples", "packaging", "server", "core", "tools"):
                src = here / part
                if src.is_dir():
                    shutil.copytree(src, copy / part, ignore=shutil.ignore_patterns("node_modules", "*.ndjson"))
                else:
                    shutil.copy(src, copy / part)
            target = copy / name
            text = target.read_text()
            if old not in text:
                failed.append(f"{name}: the text to change, {old!r}, is no longer there: update the self-test")
                continue
            target.write_text(text.replace(old, new, 1))
            found = check(copy)
            if not any(expected in f for f in found):
                failed.append(f"{name}: {old!r} -> {new!r} not reported (expected {expected!r}); reported: {found}")
    for f in failed:
        print(f)
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    faults = check(root)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
