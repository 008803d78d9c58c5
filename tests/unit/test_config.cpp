/*
 * Checks the server's start-up path from end to end. parse_command_line turns argv and an optional
 * VANTREL_CONFIG value into either Args or an exit status, writing exact help, version and usage
 * text to the streams it is given. load_config reads a TOML file from a temporary directory made
 * for each test. A good file is checked through describe, which flattens the result into one
 * string. A bad file is checked through its error chain of exactly two entries, whose cause gives
 * a line, a column, the source line and a caret span; further tests cover the unknown keys a
 * Config reports, settings_of and format_startup_error.
 */
#include "server/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantrel::config {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Command line

constexpr std::string_view kUsageTail =
    "\n\nUsage: vantrel-server --config <CONFIG>\n\nFor more information, try '--help'.\n";

// Every usage error in cli_cases comes with exit status 2 and ends in the same usage line and help
// hint; only the message after "error: " differs from case to case.
std::string usage_error(std::string_view message) { return fmt::format("error: {}{}", message, kUsageTail); }

// The bracket shows the VANTREL_CONFIG value the parser was handed, so an unset variable (nullptr)
// and a set one give different help text: compare the "--help" case, which expects help_text(""),
// with the "-h" case, which expects help_text("/etc/v.toml").
std::string help_text(std::string_view env_value) {
    return fmt::format(
        "vantrel server\n"
        "\n"
        "Usage: vantrel-server --config <CONFIG>\n"
        "\n"
        "Options:\n"
        "      --config <CONFIG>  [env: VANTREL_CONFIG={}]\n"
        "      --check-config     Check the configuration and exit\n"
        "  -h, --help             Print help\n"
        "  -V, --version          Print version\n",
        env_value);
}

// One row of the parse table: the argv and environment to parse, and either the Args expected
// (status -1) or the exit status and the exact stdout and stderr text expected.
struct CliCase {
    std::vector<const char*> argv;  // argv[0] included
    const char* env;                // VANTREL_CONFIG, nullptr = unset
    int status;                     // -1: parsed, `path` expected
    // Compared in full with what was written, so an empty string means the parser must write
    // nothing to that stream.
    std::string out;
    std::string err;
    std::string path;
    bool check = false;  // --check-config
};

// The rows pin down precedence. Help and version win over everything else, even over a missing
// --config ("--check-config -h" prints help with status 0). An explicit --config beats the
// environment. An empty VANTREL_CONFIG counts as unset. Arguments after "--" are still refused. A
// second --config, or an empty "--config=", is an error.
const CliCase cli_cases[] = {
    {{"vantrel-server", "--help"}, nullptr, 0, help_text(""), "", ""},
    {{"vantrel-server", "-h"}, "/etc/v.toml", 0, help_text("/etc/v.toml"), "", ""},
    {{"vantrel-server", "--version"}, nullptr, 0, "vantrel-server 0.1.0\n", "", ""},
    {{"vantrel-server", "-V", "--config", "x"}, nullptr, 0, "vantrel-server 0.1.0\n", "", ""},
    {{"vantrel-server"}, nullptr, 2, "",
     usage_error("the following required arguments were not provided:\n  --config <CONFIG>"), ""},
    {{"vantrel-server"}, "", 2, "",
     usage_error("the following required arguments were not provided:\n  --config <CONFIG>"), ""},
    {{"vantrel-server"}, "/etc/v.toml", -1, "", "", "/etc/v.toml"},
    {{"vantrel-server", "--config", "a.toml"}, "/etc/v.toml", -1, "", "", "a.toml"},
    {{"vantrel-server", "--config=a b.toml"}, nullptr, -1, "", "", "a b.toml"},
    {{"vantrel-server", "--config", "-"}, nullptr, -1, "", "", "-"},
    {{"vantrel-server", "--check-config", "--config", "a.toml"}, nullptr, -1, "", "", "a.toml", true},
    {{"vantrel-server", "--config", "a.toml", "--check-config"}, nullptr, -1, "", "", "a.toml", true},
    {{"vantrel-server", "--check-config"}, "/etc/v.toml", -1, "", "", "/etc/v.toml", true},
    {{"vantrel-server", "--check-config"}, nullptr, 2, "",
     usage_error("the following required arguments were not provided:\n  --config <CONFIG>"), ""},
    {{"vantrel-server", "--check-config", "-h"}, nullptr, 0, help_text(""), "", ""},
    {{"vantrel-server", "--foo"}, "/etc/v.toml", 2, "", usage_error("unexpected argument '--foo' found"), ""},
    {{"vantrel-server", "--config", "a", "extra"}, nullptr, 2, "",
     usage_error("unexpected argument 'extra' found"), ""},
    {{"vantrel-server", "--config", "a", "--", "extra"}, nullptr, 2, "",
     usage_error("unexpected argument 'extra' found"), ""},
    {{"vantrel-server", "-c", "a"}, nullptr, 2, "", usage_error("unexpected argument '-c' found"), ""},
    {{"vantrel-server", "--config"}, "/etc/v.toml", 2, "",
     usage_error("a value is required for '--config <CONFIG>' but none was supplied"), ""},
    {{"vantrel-server", "--config="}, nullptr, 2, "",
     usage_error("a value is required for '--config <CONFIG>' but none was supplied"), ""},
    {{"vantrel-server", "--config", "a", "--config", "b"}, nullptr, 2, "",
     usage_error("the argument '--config <CONFIG>' cannot be used multiple times"), ""},
    // The usage line names the program as started.
    {{"/usr/local/bin/vs", "--bogus"}, nullptr, 2, "",
     "error: unexpected argument '--bogus' found\n\nUsage: vs --config <CONFIG>\n\n"
     "For more information, try '--help'.\n",
     ""},
};

// Runs every row through parse_command_line with string streams, so that stdout and stderr text
// can be compared byte for byte.
TEST(ParseCommandLine, Cases) {
    for (const auto& c : cli_cases) {
        std::string words;
        for (const char* a : c.argv) words += std::string(a) + ' ';
        // The trace lists argv and the environment value, so a failure names its row even though
        // the table holds several rows with the same argv.
        SCOPED_TRACE(words + "env=" + (c.env ? c.env : "(unset)"));
        std::ostringstream out, err;
        // The environment value is passed in as an argument rather than read from the process, so
        // these rows never touch the test process's own environment.
        auto r = parse_command_line(static_cast<int>(c.argv.size()), c.argv.data(), c.env, out, err);
        EXPECT_EQ(out.str(), c.out);
        EXPECT_EQ(err.str(), c.err);
        // A negative status marks a row that must parse; its Args are checked for both the path
        // and the check-only flag.
        if (c.status < 0) {
            ASSERT_TRUE(std::holds_alternative<Args>(r));
            EXPECT_EQ(std::get<Args>(r).config, fs::path(c.path));
            EXPECT_EQ(std::get<Args>(r).check_only, c.check);
        } else {
            ASSERT_TRUE(std::holds_alternative<int>(r));
            EXPECT_EQ(std::get<int>(r), c.status);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Configuration file

class LoadConfig : public ::testing::Test {
protected:
    // mkdtemp rewrites the XXXXXX of the template in place, so the buffer of tmpl holds the new
    // directory's name afterwards; a failed ASSERT here stops the test before anything is written.
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vantrel-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    // Deletes the whole temporary directory with every file the test wrote into it, including
    // those reused by name across loop iterations.
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary that is destroyed, and so flushed and closed, at the end of its
    // statement, before load_config opens the path. Binary mode keeps the bytes exact, and
    // rewriting an existing name truncates the old contents.
    fs::path write(std::string_view name, std::string_view contents) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << contents;
        return p;
    }

    fs::path dir_;
};

// Every field, so that a case compares the whole result in one readable string.
std::string describe(const Config& c) {
    // These fields are always printed, so a change in any of them shows in every expected string.
    std::string out = fmt::format("ipc={} ws={} max={} buf={} metrics={} level={} format={}",
                                  c.server.ipc_socket_path, c.server.ws_bind, c.server.max_subscribers,
                                  c.server.per_subscriber_buffer, c.server.metrics.bind, c.logging.level,
                                  c.logging.format);
    const auto& v = c.server;
    // The operations group is appended only when some field differs from its default (10, 60, 0,
    // 0, false, 64). For example, setting ipv6_prefix_length = 128 alone prints the whole group,
    // with its other fields at drain=10 keepalive=60 per_ip=0 per_sec=0 proxy=false.
    if (v.drain_secs != 10 || v.tcp_keepalive_secs != 60 || v.max_subscribers_per_ip != 0 ||
        v.max_new_subscribers_per_sec != 0 || v.proxy_protocol || v.ipv6_prefix_length != 64)
        out += fmt::format(" drain={} keepalive={} per_ip={} per_sec={} proxy={} v6prefix={}", v.drain_secs,
                           v.tcp_keepalive_secs, v.max_subscribers_per_ip, v.max_new_subscribers_per_sec,
                           v.proxy_protocol, v.ipv6_prefix_length);
    // Optional tables are appended only when the file had them, so kDefaults stays the expected
    // result of every file without [history] or [nats].
    if (c.history)
        out += fmt::format(" history={} age={} bytes={}", c.history->path, c.history->max_age_secs,
                           c.history->max_bytes);
    if (c.nats)
        out += fmt::format(" nats={} role={} stream={} subject={} age={} bytes={} replicas={}", c.nats->url,
                           c.nats->role == Nats::Role::publish ? "publish" : "subscribe", c.nats->stream,
                           c.nats->subject, c.nats->max_age_secs, c.nats->max_bytes, c.nats->replicas);
    return out;
}

constexpr std::string_view kMinimal = "[server]\nipc_socket_path = \"/tmp/t.sock\"\nws_bind = \"127.0.0.1:6008\"\n";
// The values load_config fills in when only the two required server keys are given.
const std::string kDefaults =
    "ipc=/tmp/t.sock ws=127.0.0.1:6008 max=100 buf=1000 metrics=127.0.0.1:9002 level=info format=pretty";

struct GoodFile {
    std::string_view name;
    std::string toml;
    std::string expected;
};

// Among these rows, a subscribing [nats] node may leave out ipc_socket_path, which then prints
// empty; a comma-separated URL list is kept as one string; and 1048576 is accepted as
// per_subscriber_buffer, while bad_files refuses 1000000000 as past that bound.
const GoodFile good_files[] = {
    {"minimal", std::string(kMinimal), kDefaults},
    {"empty metrics table", std::string(kMinimal) + "[server.metrics]\n", kDefaults},
    {"top-level metrics ignored", std::string(kMinimal) + "[metrics]\nbind = \"0.0.0.0:1\"\n", kDefaults},
    {"unknown keys ignored everywhere",
     "top = 1\n[server]\nipc_socket_path = \"/tmp/t.sock\"\nws_bind = \"127.0.0.1:6008\"\n"
     "extra = [1, 2]\n[server.metrics]\nport = 9\n[logging]\ncolour = true\n",
     kDefaults},
    {"every key",
     "[logging]\nlevel = \"warn,vantrel_server=debug\"\nformat = \"json\"\n"
     "[server]\nipc_socket_path = \"/run/v.sock\"\nws_bind = \"[::1]:7000\"\n"
     "max_subscribers = 0\nper_subscriber_buffer = 5000\nmetrics = { bind = \"127.0.0.1:9100\" }\n",
     "ipc=/run/v.sock ws=[::1]:7000 max=0 buf=5000 metrics=127.0.0.1:9100 "
     "level=warn,vantrel_server=debug format=json"},
    {"operations settings",
     std::string(kMinimal) + "drain_secs = 0\ntcp_keepalive_secs = 0\nmax_subscribers_per_ip = 3\n"
                             "max_new_subscribers_per_sec = 500\nproxy_protocol = true\nipv6_prefix_length = 48\n",
     kDefaults + " drain=0 keepalive=0 per_ip=3 per_sec=500 proxy=true v6prefix=48"},
    {"exact IPv6 addresses", std::string(kMinimal) + "ipv6_prefix_length = 128\n",
     kDefaults + " drain=10 keepalive=60 per_ip=0 per_sec=0 proxy=false v6prefix=128"},
    {"history with defaults", std::string(kMinimal) + "[history]\npath = \"/var/lib/h\"\n",
     kDefaults + " history=/var/lib/h age=86400 bytes=8589934592"},
    {"history with limits", std::string(kMinimal) + "[history]\npath = \"h\"\nmax_age_secs = 60\nmax_bytes = 0\n",
     kDefaults + " history=h age=60 bytes=0"},
    {"nats with defaults", std::string(kMinimal) + "[nats]\nurl = \"nats://127.0.0.1:4222\"\nrole = \"publish\"\n",
     kDefaults + " nats=nats://127.0.0.1:4222 role=publish stream=VANTREL subject=vantrel.events age=86400 "
                 "bytes=8589934592 replicas=1"},
    {"subscribing node needs no translator socket",
     "[server]\nws_bind = \"127.0.0.1:6008\"\n[nats]\nurl = \"nats://a:1, nats://b:2\"\nrole = \"subscribe\"\n"
     "stream = \"EVENTS-2\"\nsubject = \"relay.events.v1\"\nmax_age_secs = 60\nmax_bytes = 1024\nreplicas = 3\n",
     "ipc= ws=127.0.0.1:6008 max=100 buf=1000 metrics=127.0.0.1:9002 level=info format=pretty nats=nats://a:1, "
     "nats://b:2 role=subscribe stream=EVENTS-2 subject=relay.events.v1 age=60 bytes=1024 replicas=3"},
    {"dotted keys", "server.ipc_socket_path = \"/tmp/t.sock\"\nserver.ws_bind = \"127.0.0.1:6008\"\n",
     kDefaults},
    {"largest buffer", std::string(kMinimal) + "per_subscriber_buffer = 1048576\n",
     "ipc=/tmp/t.sock ws=127.0.0.1:6008 max=100 buf=1048576 metrics=127.0.0.1:9002 level=info format=pretty"},
};

// The expected unknown_keys, in the order they appear in the file.
struct UnknownKeys {
    std::string_view name;
    std::string toml;
    std::vector<std::string> unknown;
};

// These rows load successfully: unknown keys are reported, not refused. Quoted keys keep their
// quotes in the path, so that a key containing a dot is told apart from a nested key.
const UnknownKeys unknown_keys_cases[] = {
    {"none", std::string(kMinimal), {}},
    // A misspelt table is named once, not key by key; nested keys by their dotted path, in
    // the order of the file.
    {"everywhere",
     "top = 1\n[server]\nipc_socket_path = \"/tmp/t.sock\"\nws_bind = \"127.0.0.1:6008\"\n"
     "extra = [1, 2]\n[server.metrics]\nport = 9\n[logging]\ncolour = true\n"
     "[histroy]\npath = \"/var/lib/h\"\nmax_age_secs = 5\n",
     {"top", "server.extra", "server.metrics.port", "logging.colour", "histroy"}},
    {"in history and nats",
     std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\nrole = \"publish\"\nreplica = 3\n",
     {"nats.replica"}},
    {"in history", std::string(kMinimal) + "[history]\npath = \"h\"\nmax_age = 5\n", {"history.max_age"}},
    {"quoted keys", std::string(kMinimal) + "\"max subscribers\" = 5\n\"\" = 1\n\"a.b\" = 2\n",
     {"server.\"max subscribers\"", "server.\"\"", "server.\"a.b\""}},
    // [metrics] at the top level is no misplaced table: it has no table around it.
    {"top-level metrics", std::string(kMinimal) + "[metrics]\nbind = \"0.0.0.0:1\"\n", {"metrics"}},
};

// Unknown keys never fail the load; the Config lists them in unknown_keys for the caller to
// report.
TEST_F(LoadConfig, NamesUnknownKeysByPath) {
    for (const auto& c : unknown_keys_cases) {
        SCOPED_TRACE(c.name);
        auto r = load_config(write("config.toml", c.toml));
        // On an unexpected failure, prints the innermost cause, which holds the parse error
        // itself.
        ASSERT_TRUE(r) << r.error().chain().back();
        EXPECT_EQ(r->unknown_keys, c.unknown);
    }
}

// Each good file must load, and its whole result must match in one string comparison through
// describe.
TEST_F(LoadConfig, ReadsKnownKeysAndFillsDefaults) {
    for (const auto& c : good_files) {
        SCOPED_TRACE(c.name);
        auto r = load_config(write("config.toml", c.toml));
        ASSERT_TRUE(r) << r.error().chain().back();
        EXPECT_EQ(describe(*r), c.expected);
    }
}

// The expected cause is the second and last entry of the error chain; the first entry only names
// the file.
struct BadFile {
    std::string_view name;
    std::string toml;
    std::string_view cause;
};

const BadFile bad_files[] = {
    {"no server table", "[logging]\nlevel = \"warn\"\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [logging]\n"
     "  | ^\n"
     "missing field `server`"},
    {"empty file", "",
     "TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `server`"},
    {"no ws_bind", "[server]\nipc_socket_path = \"/tmp/t.sock\"\n",
     "TOML parse error at line 1, column 1\n"
     "  |\n"
     "1 | [server]\n"
     "  | ^^^^^^^^\n"
     "missing field `ws_bind`"},
    {"negative max_subscribers", "[server]\nipc_socket_path = \"a\"\nws_bind = \"b\"\nmax_subscribers = -1\n",
     "TOML parse error at line 4, column 19\n"
     "  |\n"
     "4 | max_subscribers = -1\n"
     "  |                   ^^\n"
     "invalid value: integer `-1`, expected u64"},
    {"string per_subscriber_buffer",
     "[server]\nipc_socket_path = \"a\"\nws_bind = \"b\"\nper_subscriber_buffer = \"m\\\"y\"\n",
     "TOML parse error at line 4, column 25\n"
     "  |\n"
     "4 | per_subscriber_buffer = \"m\\\"y\"\n"
     "  |                         ^^^^^^\n"
     "invalid type: string \"m\\\"y\", expected u64"},
    {"string drain_secs", "[server]\nipc_socket_path = \"a\"\nws_bind = \"b\"\ndrain_secs = \"10\"\n",
     "TOML parse error at line 4, column 14\n  |\n4 | drain_secs = \"10\"\n  |              ^^^^\n"
     "invalid type: string \"10\", expected u64"},
    {"string proxy_protocol", "[server]\nipc_socket_path = \"a\"\nws_bind = \"b\"\nproxy_protocol = \"yes\"\n",
     "TOML parse error at line 4, column 18\n  |\n4 | proxy_protocol = \"yes\"\n  |                  ^^^^^\n"
     "invalid type: string \"yes\", expected a boolean"},
    {"no IPv6 prefix", std::string(kMinimal) + "ipv6_prefix_length = 0\n",
     "TOML parse error at line 4, column 22\n  |\n4 | ipv6_prefix_length = 0\n  |                      ^\n"
     "invalid value: integer `0`, expected a prefix length from 1 to 128"},
    {"IPv6 prefix past the address", std::string(kMinimal) + "ipv6_prefix_length = 129\n",
     "TOML parse error at line 4, column 22\n  |\n4 | ipv6_prefix_length = 129\n  |                      ^^^\n"
     "invalid value: integer `129`, expected a prefix length from 1 to 128"},
    {"buffer past the bound", std::string(kMinimal) + "per_subscriber_buffer = 1000000000\n",
     "TOML parse error at line 4, column 25\n  |\n4 | per_subscriber_buffer = 1000000000\n"
     "  |                         ^^^^^^^^^^\ninvalid value: integer `1000000000`, expected at most 1048576 events"},
    // Tables whose header was forgotten: their keys landed in the table above.
    {"history path among the server settings", std::string(kMinimal) + "history = \"/var/lib/vantrel/history\"\n",
     "TOML parse error at line 4, column 1\n  |\n4 | history = \"/var/lib/vantrel/history\"\n  | ^^^^^^^\n"
     "misplaced table: `history` is not a key of `[server]`; the `[history]` table needs a header of its own"},
    {"history as a number among the server settings", std::string(kMinimal) + "history = 5\n",
     "TOML parse error at line 4, column 1\n  |\n4 | history = 5\n  | ^^^^^^^\n"
     "misplaced table: `history` is not a key of `[server]`; the `[history]` table needs a header of its own"},
    {"nats among the server settings", std::string(kMinimal) + "nats = [1, 2]\n",
     "TOML parse error at line 4, column 1\n  |\n4 | nats = [1, 2]\n  | ^^^^\n"
     "misplaced table: `nats` is not a key of `[server]`; the `[nats]` table needs a header of its own"},
    {"history as a sub-table of server", std::string(kMinimal) + "[server.history]\npath = \"h\"\n",
     "TOML parse error at line 4, column 9\n  |\n4 | [server.history]\n  |         ^^^^^^^\n"
     "misplaced table: `history` is not a key of `[server]`; the `[history]` table needs a header of its own"},
    {"logging among the history settings", std::string(kMinimal) + "[history]\npath = \"h\"\nlogging = { level = \"debug\" }\n",
     "TOML parse error at line 6, column 1\n  |\n6 | logging = { level = \"debug\" }\n  | ^^^^^^^\n"
     "misplaced table: `logging` is not a key of `[history]`; the `[logging]` table needs a header of its own"},
    {"metrics among the logging settings", std::string(kMinimal) + "[logging]\nmetrics = { bind = \"0.0.0.0:1\" }\n",
     "TOML parse error at line 5, column 1\n  |\n5 | metrics = { bind = \"0.0.0.0:1\" }\n  | ^^^^^^^\n"
     "misplaced table: `metrics` is not a key of `[logging]`; the `[server.metrics]` table needs a header of its own"},
    {"nats inside server.metrics", std::string(kMinimal) + "[server.metrics]\nnats = 1\n",
     "TOML parse error at line 5, column 1\n  |\n5 | nats = 1\n  | ^^^^\n"
     "misplaced table: `nats` is not a key of `[server.metrics]`; the `[nats]` table needs a header of its own"},
    {"integer ws_bind", "[server]\nipc_socket_path = \"a\"\nws_bind = 5\n",
     "TOML parse error at line 3, column 11\n  |\n3 | ws_bind = 5\n  |           ^\n"
     "invalid type: integer `5`, expected a string"},
    {"float max_subscribers", "[server]\nipc_socket_path = \"a\"\nws_bind = \"b\"\nmax_subscribers = 1.5\n",
     "TOML parse error at line 4, column 19\n  |\n4 | max_subscribers = 1.5\n  |                   ^^^\n"
     "invalid type: floating point `1.5`, expected u64"},
    {"server not a table", "server = \"x\"\n",
     "TOML parse error at line 1, column 10\n  |\n1 | server = \"x\"\n  |          ^^^\n"
     "invalid type: string \"x\", expected struct Server"},
    {"metrics not a table", "[server]\nipc_socket_path = \"a\"\nws_bind = \"b\"\nmetrics = [1]\n",
     "TOML parse error at line 4, column 11\n  |\n4 | metrics = [1]\n  |           ^^^\n"
     "invalid type: sequence, expected struct Metrics"},
    // ws_bind comes first in the file, though toml++ orders keys by name.
    {"first fault in the file wins", "[server]\nws_bind = 1\nmax_subscribers = -1\n",
     "TOML parse error at line 2, column 11\n  |\n2 | ws_bind = 1\n  |           ^\n"
     "invalid type: integer `1`, expected a string"},
    {"history without path", std::string(kMinimal) + "[history]\nmax_age_secs = 5\n",
     "TOML parse error at line 4, column 1\n  |\n4 | [history]\n  | ^^^^^^^^^\nmissing field `path`"},
    {"negative max_age_secs", std::string(kMinimal) + "[history]\npath = \"h\"\nmax_age_secs = -1\n",
     "TOML parse error at line 6, column 16\n  |\n6 | max_age_secs = -1\n  |                ^^\n"
     "invalid value: integer `-1`, expected u64"},
    {"string max_bytes", std::string(kMinimal) + "[history]\npath = \"h\"\nmax_bytes = \"8G\"\n",
     "TOML parse error at line 6, column 13\n  |\n6 | max_bytes = \"8G\"\n  |             ^^^^\n"
     "invalid type: string \"8G\", expected u64"},
    {"history not a table", "history = 1\n" + std::string(kMinimal),
     "TOML parse error at line 1, column 11\n  |\n1 | history = 1\n  |           ^\n"
     "invalid type: integer `1`, expected struct History"},
    {"unknown nats role", std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\nrole = \"edge\"\n",
     "TOML parse error at line 6, column 8\n  |\n6 | role = \"edge\"\n  |        ^^^^^^\n"
     "unknown variant \"edge\", expected `publish` or `subscribe`"},
    {"nats without role", std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\n",
     "TOML parse error at line 4, column 1\n  |\n4 | [nats]\n  | ^^^^^^\nmissing field `role`"},
    {"nats without url", std::string(kMinimal) + "[nats]\nrole = \"publish\"\n",
     "TOML parse error at line 4, column 1\n  |\n4 | [nats]\n  | ^^^^^^\nmissing field `url`"},
    {"blank nats url", std::string(kMinimal) + "[nats]\nurl = \" , \"\nrole = \"publish\"\n",
     "TOML parse error at line 5, column 7\n  |\n5 | url = \" , \"\n  |       ^^^^^\n"
     "invalid value: string \" , \", expected one or more NATS server URLs, comma-separated"},
    {"no replicas", std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\nrole = \"publish\"\nreplicas = 0\n",
     "TOML parse error at line 7, column 12\n  |\n7 | replicas = 0\n  |            ^\n"
     "invalid value: integer `0`, expected a replica count from 1 to 5"},
    {"batch window too long", std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\nrole = \"publish\"\nbatch_window_ms = 1001\n",
     "TOML parse error at line 7, column 19\n  |\n7 | batch_window_ms = 1001\n  |                   ^^^^\n"
     "invalid value: integer `1001`, expected at most 1000 (ms)"},
    {"stream name with a dot", std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\nrole = \"publish\"\nstream = \"a.b\"\n",
     "TOML parse error at line 7, column 10\n  |\n7 | stream = \"a.b\"\n  |          ^^^^^\n"
     "invalid value: string \"a.b\", expected a stream name without whitespace, `.`, `*`, `>`, `/` or `\\`"},
    {"wildcard subject", std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\nrole = \"publish\"\nsubject = \"a.*\"\n",
     "TOML parse error at line 7, column 11\n  |\n7 | subject = \"a.*\"\n  |           ^^^^^\n"
     "invalid value: string \"a.*\", expected a subject: tokens separated by `.`, without whitespace or wildcards"},
    {"publishing node needs the translator socket",
     "[server]\nws_bind = \"b\"\n[nats]\nurl = \"nats://h:1\"\nrole = \"publish\"\n",
     "TOML parse error at line 1, column 1\n  |\n1 | [server]\n  | ^^^^^^^^\nmissing field `ipc_socket_path`"},
    {"nats and history together",
     std::string(kMinimal) + "[nats]\nurl = \"nats://h:1\"\nrole = \"publish\"\n[history]\npath = \"h\"\n",
     "TOML parse error at line 7, column 1\n  |\n7 | [history]\n  | ^^^^^^^^^\n"
     "`history` cannot be set together with `nats`: cursors are served from the NATS stream"},
    {"syntax error", "[server]\nws_bind = = 1\n",
     "TOML parse error at line 2, column 11\n"
     "  |\n"
     "2 | ws_bind = = 1\n"
     "  |           ^\n"
     "Error while parsing value: could not determine value type"},
    {"syntax error past line 9 widens the gutter", "\n\n\n\n\n\n\n\n\n[server\n",
     "TOML parse error at line 10, column 8\n"
     "   |\n"
     "10 | [server\n"
     "   |        ^\n"
     "Error while parsing table header: expected ']', saw '\\n'"},
    // Non-ASCII characters where the reader skips blanks: not white space, so a syntax error
    // (é and U+3001 share lookup blocks with white space characters).
    {"letter where a key begins", "\xc3\xa9 = 1\n",
     "TOML parse error at line 1, column 1\n  |\n1 | \xc3\xa9 = 1\n  | ^\n"
     "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\xc3\xa9'"},
    {"ideographic comma after a value", "[server]\nws_bind = \"b\"\xe3\x80\x81\n",
     "TOML parse error at line 2, column 14\n  |\n2 | ws_bind = \"b\"\xe3\x80\x81\n  |              ^\n"
     "Error while parsing key-value pair: expected a comment or whitespace, saw '\xe3\x80\x81'"},
    {"invalid UTF-8", "[server]\nws_bind = \"\xff\"\n", "stream did not contain valid UTF-8"},
    {"UTF-16 surrogate in UTF-8", "# \xed\xa0\x80\n", "stream did not contain valid UTF-8"},
    {"overlong encoding", "# \xc0\xaf\n", "stream did not contain valid UTF-8"},
};

// A reload compares settings_of: each setting must show its own value, or a changed key would
// go unnoticed (neither applied nor named as needing a restart).
TEST_F(LoadConfig, EverySettingShowsItsOwnValue) {
    // Every server, metrics and logging key, each set away from its default, so that each of them
    // must show up as changed against base.
    const std::string every_server_key =
        "[server]\nipc_socket_path = \"/run/v.sock\"\nws_bind = \"[::1]:7000\"\nmax_subscribers = 7\n"
        "per_subscriber_buffer = 5000\ndrain_secs = 3\ntcp_keepalive_secs = 9\nmax_subscribers_per_ip = 2\n"
        "max_new_subscribers_per_sec = 50\nipv6_prefix_length = 56\nproxy_protocol = true\n"
        "replay_stall_secs = 4\nhello_timeout_secs = 4\nmax_options_bytes = 4096\nmax_wanted_dids = 4\n"
        "max_wanted_collections = 4\nmax_option_changes_per_sec = 4\noption_changes_burst = 4\n"
        "max_filter_bytes = 4096\n"
        "[server.metrics]\nbind = \"127.0.0.1:9100\"\n[logging]\nlevel = \"debug\"\nformat = \"json\"\n";
    // History and nats cannot appear in one file (bad_files refuses that), so the two tables are
    // spread over two files that together set every key.
    const std::string with_history = every_server_key + "[history]\npath = \"/h\"\nmax_age_secs = 1\nmax_bytes = 2\n";
    const std::string with_nats = std::string(kMinimal) +
                                  "[nats]\nurl = \"nats://h:1\"\nrole = \"subscribe\"\nstream = \"S\"\n"
                                  "subject = \"s.t\"\nmax_age_secs = 1\nmax_bytes = 2\nreplicas = 3\n"
                                  "state_dir = \"/var/lib/v\"\nbatch_window_ms = 20\n";
    // The minimal file is the baseline against which both other files are compared.
    auto base = load_config(write("base.toml", kMinimal));
    auto a = load_config(write("a.toml", with_history));
    auto b = load_config(write("b.toml", with_nats));
    ASSERT_TRUE(base && a && b);
    const auto before = settings_of(*base);
    std::vector<std::string> changed;
    // Settings are compared index by index, so settings_of must return the same keys in the same
    // order whatever the Config holds, including absent optional tables.
    for (const auto& other : {settings_of(*a), settings_of(*b)}) {
        ASSERT_EQ(other.size(), before.size());
        for (std::size_t i = 0; i < before.size(); ++i) {
            ASSERT_EQ(other[i].key, before[i].key);
            // changed is never deduplicated, so the sorted comparison with keys passes only if
            // every key is changed by exactly one of the two files.
            if (other[i].value != before[i].value) changed.push_back(other[i].key);
        }
    }
    std::vector<std::string> keys;
    for (const auto& s : before) keys.push_back(s.key);
    std::sort(changed.begin(), changed.end());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(changed, keys);
    // String values are shown quoted. The last setting shows "(none)" in base, where the optional
    // table it belongs to is absent.
    EXPECT_EQ(before[0].value, "\"/tmp/t.sock\"");
    EXPECT_EQ(before.back().value, "(none)");
}

// Every rejection carries exactly two entries: the context naming the path the file was written
// to, and the cause from bad_files.
TEST_F(LoadConfig, RejectsWithExactCause) {
    for (const auto& c : bad_files) {
        SCOPED_TRACE(c.name);
        fs::path path = write("bad.toml", c.toml);
        auto r = load_config(path);
        ASSERT_FALSE(r);
        const auto& chain = r.error().chain();
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], "load config from " + path.string());
        EXPECT_EQ(chain[1], c.cause);
    }
}

// Failures to read the file carry the system's error text followed by its error number in
// parentheses, under the same "load config from" context as a parse error.
TEST_F(LoadConfig, ReadFailuresCarryTheOsError) {
    struct Case {
        fs::path path;
        std::string_view cause;
    };
    const Case cases[] = {
        {dir_ / "absent.toml", "No such file or directory (os error 2)"},
        {dir_, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = load_config(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain(),
                  (std::vector<std::string>{"load config from " + c.path.string(), std::string(c.cause)}));
    }
}

// message() gives only the outermost context. Its path must turn the invalid bytes into
// replacement characters, whose UTF-8 form is EF BF BD, rather than copy the raw bytes into the
// text.
TEST_F(LoadConfig, ContextShowsNonUtf8PathWithReplacementCharacters) {
    // \xff alone and a truncated three-byte sequence: one U+FFFD each.
    fs::path path = dir_ / "a\xff" "b\xe2\x82.toml";
    auto r = load_config(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "load config from " + dir_.string() + "/a\xEF\xBF\xBD" "b\xEF\xBF\xBD.toml");
}

// The report puts the outermost message after "Error: ", then under "Caused by:" each inner cause
// from the outside inwards, indented four spaces. An error that has no context prints a single
// line with no "Caused by:" section.
TEST(FormatStartupError, IndentsEveryCauseLine) {
    struct Case {
        Error error;
        std::string_view report;
    };
    const Case cases[] = {
        {Error("No such file or directory (os error 2)").context("load config from /etc/v.toml"),
         "Error: load config from /etc/v.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        {Error("TOML parse error at line 1, column 1\n  |\n1 | \n  | ^\nmissing field `server`")
             .context("load config from c.toml"),
         "Error: load config from c.toml\n\nCaused by:\n"
         "    TOML parse error at line 1, column 1\n"
         "      |\n"
         "    1 | \n"
         "      | ^\n"
         "    missing field `server`\n"},
        {Error("inner").context("middle").context("outer"),
         "Error: outer\n\nCaused by:\n    middle\n    inner\n"},
        {Error("alone"), "Error: alone\n"},
    };
    // Every line of a cause that spans several lines gets the indent, so the caret lines of a
    // parse error still sit under their source line.
    for (const auto& c : cases) EXPECT_EQ(format_startup_error(c.error), c.report);
}

}  // namespace
}  // namespace vantrel::config
