// vantrel-loadgen: the load generator of the fan-out benchmark.
//
// It opens many subscribers to a vantrel-server on this machine, lets them receive for a
// while and reports what arrived: messages and payload bytes per second, the delivery delay of
// each event (receive time minus the event's `time_us`, which the synthetic translator stamps
// with the wall-clock send time), the connections that were closed or refused, and its own CPU
// time, so that a benchmark can show that the server, not this program, is the busy process.
// With --server-pid the report holds the server's CPU time over the same window, for the cost
// per delivered message.
//
// This file holds the command line and the checks made before anything is opened (loopback
// only, enough file descriptors); engine.* runs the connections, report.* prints the result.
// SIGINT or SIGTERM ends the current phase early and the report covers what was measured.

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "tools/loadgen/engine.hpp"
#include "tools/loadgen/report.hpp"
#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/url.hpp"

namespace {

using namespace vantrel::loadgen;
using namespace vantrel::wsclient;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // no subscriber could be connected, or a setup step failed
constexpr int exit_usage = 2;    // command-line error, non-loopback host, too few descriptors
// Descriptors kept apart from the subscribers: standard streams, epoll, files, the resolver.
constexpr rlim_t spare_descriptors = 32;

extern "C" void on_signal(int) { stop_requested = 1; }

// The request targets: the URL's target with the filters, one per did of --dids-file (or one for
// all); subscriber i takes target i mod n, and compress=true on top when it compresses.
std::vector<std::string> make_targets(const WsUrl& url, const Settings& s, const std::vector<std::string>& dids) {
    std::vector<std::string> targets;
    const std::size_t n = dids.empty() ? 1 : dids.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string t = url.target;
        append_query_list(t, "wantedCollections", s.collections);
        if (!dids.empty()) append_query_list(t, "wantedDids", {dids[i]});
        if (s.cursor) append_query(t, "cursor", std::to_string(*s.cursor));
        targets.push_back(std::move(t));
    }
    return targets;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vantrel-loadgen: open many subscribers to a vantrel-server on this machine and "
                 "measure what they receive."};
    app.set_version_flag("--version", "vantrel-loadgen " VANTREL_VERSION);
    Settings s;
    app.add_option("--url", s.url, "Subscriber listener, on loopback only")->capture_default_str();
    app.add_option("--subscribers", s.subscribers, "Number of subscribers to open")->required()->type_name("M");
    app.add_option("--compress-fraction", s.compress_fraction, "Share of subscribers that ask for compression")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str()
        ->type_name("F");
    app.add_option("--dids-file", s.dids_file,
                   "One did per line; subscriber i asks for the did on line i mod n")
        ->type_name("FILE");
    app.add_option("--collections", s.collections, "Collections every subscriber asks for (comma-separated)")
        ->delimiter(',')
        ->type_name("A,B");
    app.add_option("--connect-rate", s.connect_rate, "New connections per second")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("R");
    app.add_option("--connect-timeout", s.connect_timeout, "Longest connect phase, in seconds")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("S");
    app.add_option("--warmup", s.warmup, "Seconds between the connect phase and the measurement")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->type_name("S");
    app.add_option("--duration", s.duration, "Seconds of measurement")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("D");
    app.add_option("--dict", s.dict, "Dictionary to decompress sampled compressed messages (default: the "
                                     "checkout's dictionary/vantrel-events.zdict)")
        ->type_name("PATH");
    app.add_flag("--verify-json", s.verify_json,
                 "Decompress every compressed message and check that every message is the exact JSON "
                 "form of an event (default: decompress one compressed message in 100)");
    app.add_flag("--json", s.json, "Print the result as one JSON object");
    app.add_option("--poll-interval-us", s.poll_interval_us,
                   "Wake at most once per this many microseconds after the connect phase, so that one "
                   "read takes every message that gathered meanwhile: cheaper at high rates, but the "
                   "latency figures then include up to this wait (0: wake at once)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->type_name("US");
    app.add_option("--server-pid", s.server_pid,
                   "Also report the CPU time this process (the server) used during the measurement")
        ->check(CLI::PositiveNumber)
        ->type_name("PID");
    std::int64_t cursor = 0;
    auto* cursor_option = app.add_option("--cursor", cursor,
                   "Ask every subscriber to start at this time_us (microseconds): a replay of the "
                   "server's history, then the live stream")
        ->type_name("US");
    app.add_option("--sequence-file", s.sequence_file,
                   "Check every message's time_us as it arrives (each subscriber's must increase "
                   "strictly) and write one line per subscriber to FILE: when it was upgraded and "
                   "became live, its message count, first and last time_us, their sum, and the "
                   "messages out of order")
        ->type_name("FILE");
    app.add_option("--live-within-ms", s.live_within_ms,
                   "With --sequence-file: a subscriber is live from its first message at most this "
                   "old (receive time minus time_us)")
        ->check(CLI::PositiveNumber)
        ->capture_default_str()
        ->type_name("MS");
    app.add_option("--stop-after-messages", s.stop_after_messages,
                   "End the run once this many messages arrived in all, counted from each "
                   "subscriber's upgrade (0: no limit)")
        ->capture_default_str()
        ->type_name("N");
    app.footer(
        "Exit status: 0 after a measurement, 1 when no subscriber could be connected or a setup step\n"
        "failed, 2 for command-line errors, a host that is not loopback, or too few file descriptors.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? exit_ok : exit_usage;
    }
    if (*cursor_option) s.cursor = cursor;
    if (s.subscribers == 0) {
        say("--subscribers must be at least 1");
        return exit_usage;
    }

    if (s.server_pid != 0 && process_cpu_seconds(s.server_pid) < 0) {
        say("--server-pid {}: no such process", s.server_pid);
        return exit_usage;
    }

    auto url = parse_ws_url(s.url);
    if (!url) {
        say("{}", url.error().message());
        return exit_usage;
    }
    if (!is_loopback_host(url->host)) {
        say("refusing host '{}': only loopback (127.0.0.0/8, ::1, localhost) may be loaded", url->host);
        return exit_usage;
    }
    auto endpoints = resolve(*url);
    if (!endpoints) {
        say("{}", endpoints.error().message());
        return exit_failure;
    }
    const Endpoint endpoint = endpoints->front();
    if (!endpoint.is_loopback()) {
        say("refusing host '{}': it resolves to {}, which is not loopback", url->host, endpoint.text);
        return exit_usage;
    }

    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && s.subscribers + spare_descriptors > limit.rlim_cur) {
        say("{} subscribers need {} file descriptors, but the limit is {} (hard limit {})", s.subscribers,
            s.subscribers + spare_descriptors, limit.rlim_cur, limit.rlim_max);
        return exit_usage;
    }

    std::vector<std::string> dids;
    if (!s.dids_file.empty()) {
        std::ifstream in(s.dids_file);
        if (!in) {
            say("cannot open '{}': {}", s.dids_file, std::strerror(errno));
            return exit_usage;
        }
        std::string line;
        while (std::getline(in, line)) {
            const auto b = line.find_first_not_of(" \t\r");
            if (b == std::string::npos) continue;
            const auto e = line.find_last_not_of(" \t\r");
            dids.push_back(line.substr(b, e - b + 1));
        }
        if (dids.empty()) {
            say("'{}' holds no did", s.dids_file);
            return exit_usage;
        }
    }

    std::optional<MessageDecompressor> decompressor;
    if (s.compress_fraction > 0) {
        auto loaded = load_dictionary_or_default(s.dict);
        if (!loaded) {
            say("{}", loaded.error().message());
            return exit_failure;
        }
        decompressor.emplace(std::move(loaded).value());
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    auto report = run_engine(s, endpoint, url->host_header(), make_targets(*url, s, dids), std::move(decompressor));
    if (!report) {
        say("{}", report.error().message());
        return exit_failure;
    }
    print_report(*report, s.json);
    return report->upgraded == 0 ? exit_failure : exit_ok;
}
