// The command line and the configuration file, the first things the process reads.
//
// Both run before logging exists, so their failures are not logged: parse_command_line
// prints help, version or usage errors itself and hands back the exit status, and a failed
// load_config yields an error that main prints with format_startup_error. The file is read
// once; the tasks receive copies of single values, never the whole Config.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "server/logging.hpp"

namespace vantrel::config {

// The largest per_subscriber_buffer. The bus, and each worker thread's hub, keeps a ring of
// the next power of two at or above it, 16 bytes a slot, allocated in full at start: at this
// bound 16 MiB per ring (272 MiB with 16 worker threads), beside the events the slots keep
// alive (about 0.5 GiB of them at ~500 bytes each). A larger value would not be a buffer but
// most of the machine's memory, and a value near 2^30 fails to allocate at all.
inline constexpr std::uint64_t kMaxPerSubscriberBuffer = 1ull << 20;

// [server.metrics]
struct Metrics {
    std::string bind = "127.0.0.1:9002";
};

// [server]; ws_bind is required, and ipc_socket_path unless the NATS stream is the node's
// source; the rest have defaults.
struct Server {
    std::string ipc_socket_path;
    std::string ws_bind;
    std::uint64_t max_subscribers = 100;
    std::uint64_t per_subscriber_buffer = 1000;     // at most kMaxPerSubscriberBuffer
    // On SIGTERM, subscribers are closed (code 1001) spread over this many seconds.
    std::uint64_t drain_secs = 10;
    // Idle time before TCP keepalive probes on subscriber sockets (every 10 s, 3 of them);
    // 0 turns keepalive off.
    std::uint64_t tcp_keepalive_secs = 60;
    // A cursor replay whose client takes nothing for this long ends as lagged.
    std::uint64_t replay_stall_secs = 60;
    // The options protocol (requireHello=true): the first message's deadline, one message's
    // size, the values one may name, how often options may change (a bucket), and the budget
    // of every subscriber's filter values together.
    std::uint64_t hello_timeout_secs = 10;
    std::uint64_t max_options_bytes = 524288;
    std::uint64_t max_wanted_dids = 10000;
    std::uint64_t max_wanted_collections = 100;
    std::uint64_t max_option_changes_per_sec = 1;
    std::uint64_t option_changes_burst = 5;
    std::uint64_t max_filter_bytes = 536870912;
    std::uint64_t max_subscribers_per_ip = 0;       // 0: no limit per address
    std::uint64_t max_new_subscribers_per_sec = 0;  // 0: no admission rate limit
    // IPv6 clients are counted (per address and for shares of the rate) by this many leading
    // bits: one host commonly holds a whole /64.
    std::uint64_t ipv6_prefix_length = 64;
    // Each subscriber-listener connection begins with a PROXY protocol v2 header naming the
    // client, which limits and logs then use; a connection without a valid one is closed.
    bool proxy_protocol = false;
    Metrics metrics;
};

// [logging] (see log::Settings).
using Logging = log::Settings;

// [history]; optional. Without it nothing is recorded and `cursor` changes nothing.
struct History {
    std::string path;                               // the store's directory; required
    std::uint64_t max_age_secs = 86400;             // events that arrived longer ago are dropped
    std::uint64_t max_bytes = 8ull * 1024 * 1024 * 1024;  // then the oldest, beyond this size
};

// [nats]; optional. Without it the node stands alone. `url` and `role` are required.
struct Nats {
    enum class Role { publish, subscribe };
    std::string url;                                 // one or more, comma-separated
    Role role = Role::publish;
    std::string stream = "VANTREL";
    std::string subject = "vantrel.events";
    std::uint64_t max_age_secs = 86400;              // the stream's retention, set by the
    std::uint64_t max_bytes = 8ull * 1024 * 1024 * 1024;  // publishing node when it creates it
    std::uint64_t replicas = 1;
    std::uint64_t batch_window_ms = 5;               // events sent together in one stream message (0: each alone)
    // Where a publishing node keeps, across a restart, what it must still tell the stream (the
    // events it could not publish before it stopped); empty: nowhere.
    std::string state_dir;
};

struct Config {
    Logging logging;
    Server server;
    std::optional<History> history;
    std::optional<Nats> nats;
    // Keys and tables the file has but the server does not know, passed over (older files
    // may carry them), by their dotted paths, table by table in the order the tables first
    // appear: each named in a WARN at start.
    std::vector<std::string> unknown_keys;
};

struct Args {
    std::filesystem::path config;
    bool check_only = false;  // --check-config: check the file and exit
};

// Parses `--config <CONFIG>` and `--check-config`, falling back to env_config (the value of
// VANTREL_CONFIG, or nullptr when unset; an empty value counts as unset). Yields the
// arguments, or the exit status after the output has been written: 0 after help or version
// on `out`, 2 after a usage error on `err`.
std::variant<Args, int> parse_command_line(int argc, const char* const* argv,
                                           const char* env_config, std::ostream& out,
                                           std::ostream& err);

// Reads and maps the whole file. Every error's chain is ["load config from <path>", cause];
// a TOML error's cause spans several lines: position, source snippet, description.
Result<Config> load_config(const std::filesystem::path& path);

// Every setting with its value as the file would write it (strings quoted; the settings of
// an absent table "(none)"), in a fixed order: what a reload compares.
struct Setting {
    std::string key;  // dotted: server.max_subscribers
    std::string value;
};
std::vector<Setting> settings_of(const Config& config);

// The report printed on standard error when start-up fails before logging is installed:
// "Error: <outermost>", then "Caused by:" with every line of every cause indented.
std::string format_startup_error(const Error& error);

}  // namespace vantrel::config
