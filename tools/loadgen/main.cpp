// vantrel-loadgen: the load generator of the fan-out benchmark.
//
// It opens many subscribers to a vantrel-server on this machine, lets them receive for a
// while and reports what arrived: messages and payload bytes per second, the delivery delay of
// each event (receive time minus the event's `time_us`, which the synthetic translator stamps
// with the wall-clock send time), the connections that were closed or refused, and its own CPU
// time, so that a benchmark can show that the server, not this program, is the busy process.
// With --server-pid the report holds the server's CPU time over the same window, for the cost
// per delivered message. With --require-hello the subscribers send their filters in options
// messages instead of the query, and with --change-every replace them periodically (see
// engine.hpp and options_plan.hpp).
//
// This file holds the command line and the checks made before anything is opened (loopback
// only, enough file descriptors: it raises its own limit, the hard one too when it may); engine.* runs the connections, report.* prints the result.
// SIGINT or SIGTERM ends the current phase early and the report covers what was measured.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "tools/common/synthetic.hpp"
#include "tools/loadgen/engine.hpp"
#include "tools/loadgen/options_plan.hpp"
#include "tools/loadgen/report.hpp"
#include "tools/loadgen/usage.hpp"
#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/url.hpp"

namespace {

using namespace vantrel::loadgen;
using namespace vantrel::wsclient;

// Turns the command line into Settings, rejects bad option combinations and an unsuitable
// environment, then hands everything to run_engine and prints its report. The checks run in a
// fixed order before any socket is opened: options that need --require-hello, the number of source
// addresses derived from the subscriber count, the server's pid, a loopback URL and its resolved
// address, and enough file descriptors. Only then are the dids file read, the dictionary loaded,
// the signal handlers installed and the OptionsPlan and Targets built. Usage errors exit with 2,
// failed setup steps with 1.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // no subscriber could be connected, or a setup step failed
constexpr int exit_usage = 2;    // command-line error, non-loopback host, too few descriptors
// Descriptors kept apart from the subscribers: standard streams, epoll, files, the resolver.
constexpr rlim_t spare_descriptors = 32;

// This is the handler for SIGINT and SIGTERM. It only stores into the sig_atomic_t flag, which is
// about all a handler may do; the engine notices the flag on its next look and ends the current
// phase.
extern "C" void on_signal(int) { stop_requested = 1; }

// Connections that one source address can open to one server port: the default ephemeral port
// range (32768-60999) holds 28,232; the rest is margin for other connections to the same port.
constexpr std::uint64_t per_source_address = 25000;
// 127.1.0.1 .. 127.1.255.254.
constexpr std::uint32_t max_source_addresses = 65534;

// Returns 0 when the file cannot be opened or does not parse as a number. Callers read 0 as
// "ceiling unknown", not as a ceiling of zero.
rlim_t read_nr_open() {
    std::ifstream in("/proc/sys/fs/nr_open");
    unsigned long long v = 0;
    in >> v;
    return in ? static_cast<rlim_t>(v) : 0;
}

// Raises the descriptor limit to at least `need`: the soft limit to the hard one, and the hard
// one (up to fs.nr_open) when this process may (root, or CAP_SYS_RESOURCE). False, after saying
// what is missing, when the limit stays below `need`.
bool raise_descriptor_limit(rlim_t need) {
    // Its fields are filled by getrlimit on the next line and read again after each setrlimit, so
    // the decisions below use the limits actually in force.
    rlimit limit;
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Nothing to do when the soft limit already suffices: a need of 100,032 against a soft limit
    // of 1,048,576 returns at once.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) return true;
    const rlim_t nr_open = read_nr_open();
    int raise_error = 0;
    // The hard limit is raised only when it is itself too low. It goes to `need`, capped at
    // fs.nr_open because the kernel refuses more. For example, with need 100,032 and nr_open
    // 1,048,576, both limits are asked to become 100,032.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < need) {
        rlimit raised = limit;
        raised.rlim_max = nr_open != 0 ? std::min(need, nr_open) : need;
        raised.rlim_cur = raised.rlim_max;
        // When not allowed, the soft limit may still go up to the hard one.
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) raise_error = errno;
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Whether or not the hard limit moved, the soft limit is lifted to the hard one. That takes no
    // privilege, so it also serves a process whose hard-limit raise was refused.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= need) return true;
    // The reason is chosen from most to least fundamental. An fs.nr_open below the need blocks
    // even root. Next comes not being root. Last comes root whose setrlimit still failed, reported
    // with the errno saved above.
    std::string what;
    if (nr_open != 0 && need > nr_open) {
        what = fmt::format("fs.nr_open ({}) is below that: raise it first (sysctl -w fs.nr_open={})", nr_open, need);
    } else if (::geteuid() != 0) {
        what = fmt::format("only root may raise the hard limit: run as root, or raise it beforehand "
                           "(ulimit -Hn {} in a root shell, or `nofile` in /etc/security/limits.conf)", need);
    } else {
        what = fmt::format("raising the hard limit failed ({}): it takes CAP_SYS_RESOURCE, which a "
                           "container may withhold even from root",
                           std::strerror(raise_error));
    }
    say("{} file descriptors are needed, but the limit is {} (hard limit {}); {}", need, limit.rlim_cur,
        limit.rlim_max, what);
    return false;
}

}  // namespace

// Every early return happens before run_engine, so a rejected command line or environment leaves
// no connection behind.
int main(int argc, char** argv) {
    CLI::App app{"vantrel-loadgen: open many subscribers to a vantrel-server on this machine and "
                 "measure what they receive."};
    // VANTREL_VERSION must expand to a string literal, since it is joined to "vantrel-loadgen " at
    // compile time.
    app.set_version_flag("--version", "vantrel-loadgen " VANTREL_VERSION);
    Settings s;
    app.add_option("--url", s.url, "Subscriber listener, on loopback only")->capture_default_str();
    app.add_option("--subscribers", s.subscribers, "Number of subscribers to open")->required()->type_name("M");
    app.add_option("--compress-fraction", s.compress_fraction, "Share of subscribers that ask for compression")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str()
        ->type_name("F");
    app.add_option("--dids-file", s.dids_file,
                   "Dids, one line per subscriber: subscriber i asks for the dids on line i mod n "
                   "(several on a line are separated by ',')")
        ->type_name("FILE");
    // These two are not Settings fields. They only shape the query each subscriber sends and are
    // passed to Targets.
    std::uint64_t extra_dids = 0;
    bool extra_shared = false;
    app.add_option("--extra-dids", extra_dids,
                   "Every subscriber also asks for K generated dids that never occur (short base-62 "
                   "values, distinct across subscribers), after those of --dids-file")
        ->capture_default_str()
        ->type_name("K");
    app.add_flag("--extra-dids-shared", extra_shared,
                 "Give every subscriber the same generated dids (the shortest: up to ~2,600 fit in the "
                 "server's 8 KiB request head)");
    // This is kept apart from Settings, together with its option pointer, so that an explicit
    // value, even 0, can be told from the default derived further down.
    std::uint32_t source_addresses = 0;
    auto* source_option = app.add_option("--source-addresses", source_addresses,
                   "Spread the connections over N source addresses, 127.1.0.1 onwards (0: leave it to "
                   "the kernel; default: one per 25,000 subscribers when there are more than 25,000)")
        ->check(CLI::Range(std::uint32_t{0}, max_source_addresses))
        ->type_name("N");
    app.add_option("--max-pending", s.max_pending,
                   "Connections in their handshake at most at any time, whatever the connect rate "
                   "(0: no limit)")
        ->capture_default_str()
        ->type_name("N");
    app.add_option("--drain", s.drain,
                   "Seconds of receiving after the measurement, to count the messages stamped inside "
                   "it that were still on their way (the report's stamped_in_window)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->type_name("S");
    app.add_option("--events-file", s.events_file,
                   "Write \"time_us did\" for every message subscriber 0 receives (uncompressed), for "
                   "the whole run: with one unfiltered subscriber, a record of the stream")
        ->type_name("FILE");
    app.add_option("--collections", s.collections, "Collections every subscriber asks for (comma-separated)")
        ->delimiter(',')
        ->type_name("A,B");
    // These feed only the OptionsPlan. The pointers to their options are kept so that each one can
    // be rejected when given without --require-hello.
    bool require_hello = false;
    std::uint64_t options_dids = 0;
    std::uint64_t pool_dids = 0;
    std::uint64_t pool_seed = 1;
    app.add_flag("--require-hello", require_hello,
                 "Ask with requireHello=true and send the filters in an options message after the upgrade: "
                 "--collections, and --options-dids accounts");
    auto* options_dids_option = app.add_option("--options-dids", options_dids,
                   "With --require-hello: accounts named in each options message, distinct across "
                   "subscribers and messages: --pool-dids of the synthetic translator's, the rest of the "
                   "same size but carried by no event")
        ->capture_default_str()
        ->type_name("N");
    auto* pool_dids_option = app.add_option("--pool-dids", pool_dids,
                   "Of --options-dids, how many are accounts of the synthetic translator's pool (a fresh "
                   "draw for every message), so that subscribers receive some events")
        ->capture_default_str()
        ->type_name("K");
    auto* pool_seed_option = app.add_option("--pool-seed", pool_seed,
                   "The --seed of the synthetic translator whose accounts --pool-dids draws from")
        ->capture_default_str()
        ->type_name("S");
    auto* change_option = app.add_option("--change-every", s.change_every,
                   "With --require-hello: every subscriber sends a new options message every S seconds, "
                   "from the end of the connect phase to the end of the measurement, the subscribers' turns "
                   "spread evenly (0: only the first message)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str()
        ->type_name("S");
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
    // This is a local with its option pointer because 0 is a valid time_us. s.cursor is set only
    // when the option was actually given, so an absent cursor stays distinct from cursor 0.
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
        // app.exit prints the help, the version or the error. It returns 0 for --help and
        // --version, so those exit 0 while real parse errors exit 2.
        const int rc = app.exit(e);
        return rc == 0 ? exit_ok : exit_usage;
    }
    if (*cursor_option) s.cursor = cursor;
    if (!require_hello) {
        // count() is non-zero when the option appears on the command line, so even passing its
        // default value is rejected without --require-hello.
        for (const auto* o : {options_dids_option, pool_dids_option, pool_seed_option, change_option}) {
            if (o->count() != 0) {
                say("{} needs --require-hello", o->get_name());
                return exit_usage;
            }
        }
    } else if (!s.dids_file.empty() || extra_dids != 0) {
        say("--require-hello sends its accounts in options messages (--options-dids), not in the query: "
            "--dids-file and --extra-dids do not apply");
        return exit_usage;
    }
    // Pool accounts are a subset of the accounts named in each options message, so there can be no
    // more of them than options_dids.
    if (pool_dids > options_dids) {
        say("--pool-dids ({}) is more than --options-dids ({})", pool_dids, options_dids);
        return exit_usage;
    }
    if (pool_dids > vantrel::tools::SyntheticGenerator::account_count) {
        say("--pool-dids ({}) is more than the synthetic translator's {} accounts", pool_dids,
            vantrel::tools::SyntheticGenerator::account_count);
        return exit_usage;
    }
    // An explicit --source-addresses wins. Otherwise one address is used per 25,000 subscribers,
    // rounded up: 100,000 subscribers give (100,000 + 24,999) / 25,000 = 4. With 25,000 or fewer
    // the kernel picks the source (0).
    s.source_addresses = *source_option
        ? source_addresses
        : (s.subscribers > per_source_address
               ? static_cast<std::uint32_t>((s.subscribers + per_source_address - 1) / per_source_address)
               : 0);
    if (s.subscribers == 0) {
        say("--subscribers must be at least 1");
        return exit_usage;
    }

    // With a fraction of 1 every subscriber compresses, subscriber 0 included. It would then have
    // no uncompressed messages to record.
    if (!s.events_file.empty() && s.compress_fraction >= 1) {
        say("--events-file records subscriber 0's text messages: it must not compress");
        return exit_usage;
    }

    // A negative result means the process's CPU time could not be read. It serves here as an
    // existence check, before any connection is made.
    if (s.server_pid != 0 && process_cpu_seconds(s.server_pid) < 0) {
        say("--server-pid {}: no such process", s.server_pid);
        return exit_usage;
    }

    auto url = parse_ws_url(s.url);
    if (!url) {
        say("{}", url.error().message());
        return exit_usage;
    }
    // The host is checked by name first and again after resolution (below), since a name can pass
    // here yet resolve to a non-loopback address.
    if (!is_loopback_host(url->host)) {
        say("refusing host '{}': only loopback (127.0.0.0/8, ::1, localhost) may be loaded", url->host);
        return exit_usage;
    }
    // A resolution failure is a setup failure (exit 1), not a usage error. Only the first resolved
    // endpoint is used.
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

    if (s.source_addresses != 0 && endpoint.addr.ss_family != AF_INET) {
        say("source addresses are taken from 127.0.0.0/8: connect to an IPv4 address, or pass "
            "--source-addresses 0");
        return exit_usage;
    }
    // An explicit value is already range-checked by the parser. Only the derived count can exceed
    // the maximum, which takes more than 65,534 × 25,000 subscribers.
    if (s.source_addresses > max_source_addresses) {
        say("{} subscribers need more than {} source addresses", s.subscribers, max_source_addresses);
        return exit_usage;
    }
    // One descriptor per subscriber plus the spare ones: 100,000 subscribers need 100,032.
    if (!raise_descriptor_limit(static_cast<rlim_t>(s.subscribers + spare_descriptors))) return exit_usage;

    // Each element is one line's dids. Lines that yield no did are skipped, so the n in "line i
    // mod n" counts only the lines that hold dids.
    std::vector<std::vector<std::string>> dids;
    if (!s.dids_file.empty()) {
        std::ifstream in(s.dids_file);
        if (!in) {
            say("cannot open '{}': {}", s.dids_file, std::strerror(errno));
            return exit_usage;
        }
        std::string line;
        while (std::getline(in, line)) {
            auto values = split_did_line(line);
            if (!values.empty()) dids.push_back(std::move(values));
        }
        if (dids.empty()) {
            say("'{}' holds no did", s.dids_file);
            return exit_usage;
        }
    }

    // The dictionary is loaded only when some subscriber may compress. Without one the engine gets
    // an empty optional.
    std::optional<MessageDecompressor> decompressor;
    if (s.compress_fraction > 0) {
        auto loaded = load_dictionary_or_default(s.dict);
        if (!loaded) {
            say("{}", loaded.error().message());
            return exit_failure;
        }
        decompressor.emplace(std::move(loaded).value());
    }

    // The handlers are installed only after every check passed, with sa_flags left zero. Ignoring
    // SIGPIPE makes a write to a closed socket fail with EPIPE instead of ending the process.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<OptionsPlan> plan;
    // With --require-hello the request target gains requireHello=true. The collections then go
    // into the plan's options messages, which is why Targets receives an empty collection list in
    // that case.
    std::string path = url->target;
    if (require_hello) {
        append_query(path, "requireHello", "true");
        // Pool accounts are drawn from a synthetic generator built with the same seed as the
        // translator's, so they name accounts that really carry events. No generator is built when
        // pool_dids is 0.
        plan.emplace(s.collections, pool_dids ? vantrel::tools::SyntheticGenerator(pool_seed).dids()
                                              : std::vector<std::string>(),
                     options_dids, pool_dids, s.subscribers);
    }
    const Targets targets(path, require_hello ? std::vector<std::string>() : s.collections, dids, extra_dids,
                          extra_shared, s.cursor);
    dids = {};
    // The plan is passed as a pointer into the optional, which stays alive for the whole call.
    // Null means subscribers send no options messages.
    auto report = run_engine(s, endpoint, url->host_header(), targets, std::move(decompressor),
                             plan ? &*plan : nullptr);
    if (!report) {
        say("{}", report.error().message());
        return exit_failure;
    }
    print_report(*report, s.json);
    // The report is printed either way. The run still counts as a failure (exit 1) when not one
    // subscriber was upgraded.
    return report->upgraded == 0 ? exit_failure : exit_ok;
}
