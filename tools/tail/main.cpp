// vantrel-tail: a subscriber client that prints the events of one subscription, one JSON line
// per event on standard output.
//
// It asks /subscribe for the wanted collections and accounts, optionally compressed; every
// message is one event, a text message holding its JSON or, compressed, a binary message
// holding one zstd frame made with the server's dictionary, which is decompressed here. After
// the handshake the only thing this client sends is the reply to the server's close frame,
// except with --dids-file: then it asks with requireHello=true and sends the accounts (and
// the collections) in one options message right after the upgrade, which no query could hold;
// the server's acknowledgement comes before any event, carries the replay answer, and is not
// printed as an event: standard error gets the counts it took ("options accepted: 10000
// accounts, 0 collections") and the replay answer. A close frame instead of the
// acknowledgement (other than 1001, the server draining) is a refusal of the options: it ends
// the program with status 1.
//
// One blocking socket and one thread. SIGINT and SIGTERM shut the socket down from the
// handler, which ends the blocking read at once; the program then flushes what it printed and
// exits 0 without a word. Standard output is flushed whenever the socket has no more data
// ready, so a reader never waits for an event that has arrived.
//
// With --resume FILE the tail keeps the greatest time_us it printed in FILE and asks for what
// follows it (cursor = that time_us + 1): when it starts, and on every reconnection,
// since a connection that ends for a reason that may pass (close frame, end of stream, reset,
// refused connection, 5xx) is made again after a back-off. An event is printed at most once:
// FILE is written only after standard output was flushed, and always before reconnecting or
// exiting; it lags the output only by what a kill -9 catches between the two. Which events
// follow the cursor is the server's business: the tail does not filter.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "tools/tail/options.hpp"
#include "tools/tail/resume_file.hpp"
#include "tools/tail/subscription.hpp"
#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/frame_reader.hpp"
#include "tools/wsclient/handshake.hpp"
#include "tools/wsclient/upgrade_reader.hpp"
#include "tools/wsclient/url.hpp"

namespace {

using namespace vantrel::wsclient;
using vantrel::Error;
using vantrel::tail::options_message;
using vantrel::tail::Output;
using vantrel::tail::read_dids_file;
using vantrel::tail::ResumeFile;
using vantrel::tail::Subscription;
using vantrel::tail::Tally;

// Exit statuses, also listed in --help.
constexpr int exit_ok = 0;        // --count reached, the server sent a close frame, or a signal
constexpr int exit_failure = 1;   // could not connect, refused (also the options), bad
                                  // handshake, protocol or decompression error, unusable
                                  // dictionary, resume file, dids file
constexpr int exit_usage = 2;     // command-line error
constexpr int exit_dropped = 3;   // the connection ended without a close frame (EOF, reset)

// Back-off between connections with --resume: short enough that a restarted server is met
// again at once, long enough that one that is down is not hammered. It starts again from the
// first step after a connection that delivered events.
constexpr std::chrono::milliseconds first_retry_delay{100};
constexpr std::chrono::milliseconds max_retry_delay{5000};

// With --resume, FILE is written when the socket has nothing more ready, and at the latest
// after this many events: a replay keeps the socket busy for a long time, and a rename per
// thousand events costs little next to printing them.
constexpr std::uint64_t save_every_events = 1000;

// How long connecting and the handshake may take, and with --dids-file sending the options
// and receiving their acknowledgement; the event stream itself waits forever, since a quiet
// subscription is normal.
constexpr int handshake_timeout_s = 10;

volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t socket_fd = -1;

extern "C" void on_signal(int) {
    stop_requested = 1;
    // Wakes the blocking recv(): it returns 0 at once. shutdown() is async-signal-safe.
    const int fd = socket_fd;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "vantrel-tail: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

struct Options {
    std::string url = "ws://127.0.0.1:6008";
    std::vector<std::string> collections;
    std::vector<std::string> dids;
    bool compress = false;
    std::string dict;
    std::uint64_t count = 0;  // 0: no limit
    bool quiet = false;
    std::optional<std::int64_t> cursor;
    std::string resume;  // empty: one connection, no position kept
    std::string dids_file;
    // With --dids-file: the options message sent after each upgrade (empty: none).
    std::string options_message;
};

void set_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

vantrel::Result<int> connect_to(const WsUrl& url) {
    auto endpoints = resolve(url);
    if (!endpoints) return std::move(endpoints).error();
    std::string failures;
    for (const auto& e : *endpoints) {
        const int fd = ::socket(e.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
        set_timeout(fd, handshake_timeout_s);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&e.addr), e.size) == 0) return fd;
        if (!failures.empty()) failures += "; ";
        failures += endpoints->size() == 1 ? std::string(std::strerror(errno)) : e.text + ": " + std::strerror(errno);
        ::close(fd);
        if (stop_requested) break;
    }
    return Error("cannot connect to " + url.host_header() + ": " + failures);
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR && !stop_requested) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A client frame's mask: unpredictable, as RFC 6455 asks, when the kernel has randomness ready.
std::array<std::uint8_t, 4> frame_mask() {
    std::array<std::uint8_t, 4> mask{};
    if (::getrandom(mask.data(), mask.size(), GRND_NONBLOCK) != 4) mask = {0x5a, 0xa5, 0x3c, 0xc3};
    return mask;
}

// Prints a refusal: its status line, then its body.
void report_refusal(const Refused& refused) {
    say("server refused: {}", refused.head.status_line);
    if (!refused.body.empty()) {
        std::fwrite(refused.body.data(), 1, refused.body.size(), stderr);
        if (refused.body.back() != '\n') std::fputc('\n', stderr);
    }
}

// The server's word on a cursor request, one line on standard error; bytes a terminal would
// act on are not passed through.
void report_replay(std::string_view value) {
    std::string shown(value);
    std::replace_if(shown.begin(), shown.end(), [](char c) { return c < 0x20 || c > 0x7e; }, '?');
    fmt::print(stderr, "replay: {}\n", shown);
}

// How a connection ended.
enum class Ended {
    stopped,      // SIGINT or SIGTERM
    done,         // --count reached, or standard output cannot be written
    closed,       // the server sent a close frame
    dropped,      // the stream ended or was reset after the upgrade
    unreachable,  // no connection, no complete handshake, or a 5xx refusal: may pass
    failed,       // would happen again: another refusal, a bad handshake, a protocol or
                  // decompression error, an event without time_us, FILE not written
};

struct Outcome {
    Ended ended;
    std::string message;  // said once the output is finished; refusals are reported at once
};

// Closes the connection's socket on every way out, after the signal handler has let go of it.
class SocketGuard {
public:
    explicit SocketGuard(int fd) : fd_(fd) { socket_fd = fd; }
    ~SocketGuard() {
        socket_fd = -1;
        ::close(fd_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;

private:
    int fd_;
};

// True when a read from `fd` would not wait.
bool data_ready(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// Saves the time_us that reached standard output, when there is a FILE and a position; false
// (and said) when FILE cannot be written.
bool save_position(ResumeFile* resume, const Output& out) {
    if (!resume || !out.greatest_flushed_time_us()) return true;
    auto saved = resume->save(*out.greatest_flushed_time_us());
    if (!saved) say("{}", saved.error().message());
    return static_cast<bool>(saved);
}

// One connection, from connecting to its end. Events are counted in `tally` and printed to
// `out`; with `resume`, their position is saved while the connection lasts.
Outcome run_connection(const Options& options, const WsUrl& url, const std::string& target,
                       MessageDecompressor* decompressor, Output& out, Tally& tally, ResumeFile* resume) {
    const bool hello = !options.options_message.empty();
    auto connected = connect_to(url);
    if (stop_requested) {
        if (connected) ::close(*connected);
        return {Ended::stopped, {}};
    }
    if (!connected) return {Ended::unreachable, connected.error().message()};
    const int fd = *connected;
    SocketGuard guard(fd);

    const std::string key = make_websocket_key();
    if (!send_all(fd, build_upgrade_request(url.host_header(), target, key, "vantrel-tail/" VANTREL_VERSION))) {
        if (stop_requested) return {Ended::stopped, {}};
        return {Ended::unreachable, std::string("cannot send the upgrade request: ") + std::strerror(errno)};
    }

    // The response; whatever follows its head is the first frames (or a refusal's body).
    UpgradeReader response(key);
    std::string first_frames;
    char buf[64 * 1024];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        const int err = errno;
        if (stop_requested) return {Ended::stopped, {}};
        if (n < 0 && err == EINTR) continue;
        // A read error or the end of the stream ends the wait: a refusal is complete with
        // the body that arrived, anything else is a failed handshake.
        UpgradeOutcome outcome = n > 0 ? response.feed(std::string_view(buf, static_cast<std::size_t>(n)))
                                       : response.finish();
        if (std::holds_alternative<NeedMore>(outcome)) continue;
        if (auto* upgraded = std::get_if<Upgraded>(&outcome)) {
            first_frames = std::move(upgraded->rest);
            // With options, the acknowledgement says the same; it is reported from there.
            if (auto replay = upgraded->head.header("vantrel-replay"); replay && !hello) report_replay(*replay);
            break;
        }
        if (auto* refused = std::get_if<Refused>(&outcome)) {
            report_refusal(*refused);
            return {refused->head.status >= 500 ? Ended::unreachable : Ended::failed, {}};
        }
        if (n < 0) {
            return {Ended::unreachable,
                    std::string("no handshake response: ") + (err == EAGAIN ? "timed out" : std::strerror(err))};
        }
        return {n == 0 ? Ended::unreachable : Ended::failed, std::get<Error>(outcome).message()};
    }
    ++tally.upgrades;
    // A refused options message may end the connection while it is being sent: what the server
    // said is then in the close frame that follows, so reading goes on.
    std::string send_failure;
    if (hello && !send_all(fd, encode_client_frame(Opcode::text, options.options_message, frame_mask()))) {
        if (stop_requested) return {Ended::stopped, {}};
        if (errno == EAGAIN) return {Ended::unreachable, "cannot send the options: timed out"};
        send_failure = std::string(" (sending the options: ") + std::strerror(errno) + ")";
    }
    if (!hello) set_timeout(fd, 0);  // else once the acknowledgement came

    Subscription sub(options.count, out, tally, decompressor, resume != nullptr, hello);
    FrameReader reader;
    std::string_view chunk = first_frames;
    std::uint64_t saved_at_events = tally.events;
    bool acknowledged = false;
    while (true) {
        if (!reader.feed(chunk, sub)) {
            out.flush();
            return {Ended::failed, fmt::format("protocol error: {}", reader.error())};
        }
        if (sub.failed()) {
            out.flush();
            return {Ended::failed, sub.failure()};
        }
        if (hello && !acknowledged && sub.ack()) {
            acknowledged = true;
            // The server's word on what it took (distinct values), then on the cursor.
            fmt::print(stderr, "options accepted: {} accounts, {} collections\n", sub.ack()->dids,
                       sub.ack()->collections);
            if (sub.ack()->replay && *sub.ack()->replay != "none") report_replay(*sub.ack()->replay);
            set_timeout(fd, 0);
        }
        if (sub.done() || out.error) return {Ended::done, {}};
        if (sub.closed()) {
            // Answer the close with its status code, as the closing handshake asks; the
            // server does not wait for it, so a failure here changes nothing.
            std::string payload;
            if (sub.close_code() != 0) {
                payload += static_cast<char>(sub.close_code() >> 8);
                payload += static_cast<char>(sub.close_code() & 0xff);
            }
            send_all(fd, encode_client_frame(Opcode::close, payload, frame_mask()));
            // Before the acknowledgement, only a draining server (1001) or one that just went
            // away closes for a reason that may pass; any other code refuses the options.
            if (sub.awaiting_ack() && sub.close_code() != 0 && sub.close_code() != 1001) {
                return {Ended::failed, fmt::format("server refused the options (code {}){}{}", sub.close_code(),
                                                   sub.close_reason().empty() ? "" : ": ", sub.close_reason())};
            }
            if (sub.close_code() == 0) return {Ended::closed, "server closed the connection"};
            return {Ended::closed, fmt::format("server closed the connection (code {}{}{})", sub.close_code(),
                                               sub.close_reason().empty() ? "" : ": ", sub.close_reason())};
        }

        // Everything that arrived is printed: make it visible before waiting for more, then
        // record how far it went.
        if (!out.flush()) return {Ended::done, {}};
        if (resume && out.greatest_flushed_time_us() && tally.events != saved_at_events &&
            (tally.events - saved_at_events >= save_every_events || !data_ready(fd))) {
            if (auto saved = resume->save(*out.greatest_flushed_time_us()); !saved) {
                return {Ended::failed, saved.error().message()};
            }
            saved_at_events = tally.events;
        }
        ssize_t n;
        do {
            n = ::recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR && !stop_requested);
        if (stop_requested) return {Ended::stopped, {}};
        if (n < 0 && errno == EAGAIN && sub.awaiting_ack()) {
            return {Ended::unreachable,
                    fmt::format("no acknowledgement of the options within {} s", handshake_timeout_s)};
        }
        if (n <= 0) {
            const std::string before_ack = sub.awaiting_ack() ? " before acknowledging the options" : "";
            if (n < 0) {
                return {Ended::dropped, "connection lost" + before_ack + ": " + std::strerror(errno) + send_failure};
            }
            return {Ended::dropped, "server closed the connection without a close frame" + before_ack +
                                        (reader.at_boundary() ? "" : " (in the middle of a frame)") + send_failure};
        }
        chunk = std::string_view(buf, static_cast<std::size_t>(n));
    }
}

// Waits `delay` unless SIGINT or SIGTERM comes first; false when one did. The signals are
// held back except inside ppoll(), so one that comes just before the wait still ends it.
bool wait_unless_stopped(std::chrono::milliseconds delay) {
    sigset_t stopping, before;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &stopping, &before);
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (!stop_requested) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        ::ppoll(nullptr, 0, &ts, &before);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    return !stop_requested;
}

// The cursor that asks for what follows the event at `time_us`.
std::optional<std::int64_t> cursor_after(std::int64_t time_us) {
    if (time_us == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return time_us + 1;
}

int finish(Output& out, const Tally& tally, const Options& options, int code) {
    if (options.quiet)
        fmt::print("{} event{}, {} payload byte{}\n", tally.events, tally.events == 1 ? "" : "s", tally.payload_bytes,
                   tally.payload_bytes == 1 ? "" : "s");
    out.flush();
    if (out.error && !out.broken_pipe) {
        say("cannot write to standard output: {}", std::strerror(errno));
        return exit_failure;
    }
    return code;
}

// The exit status for the connection that ended the program, its last words said.
int conclude(const Outcome& outcome, Output& out, const Tally& tally, const Options& options,
             ResumeFile* resume) {
    int code = exit_failure;
    switch (outcome.ended) {
    case Ended::stopped:
        // Stopped before anything was received: nothing to sum up.
        code = tally.upgrades == 0 ? exit_ok : finish(out, tally, options, exit_ok);
        break;
    case Ended::done:
    case Ended::closed:
        code = finish(out, tally, options, exit_ok);
        break;
    case Ended::dropped:
        code = finish(out, tally, options, exit_dropped);
        break;
    case Ended::unreachable:
    case Ended::failed:
        out.flush();
        break;
    }
    if (!save_position(resume, out)) code = exit_failure;
    if (!outcome.message.empty()) say("{}", outcome.message);
    return code;
}

int run(Options options) {
    auto url = parse_ws_url(options.url);
    if (!url) {
        say("{}", url.error().message());
        return exit_usage;
    }
    std::string target = url->target;
    if (!options.dids_file.empty()) {
        // Any number of accounts: they go in the options message, not in the query.
        auto dids = read_dids_file(options.dids_file);
        if (!dids) {
            say("{}", dids.error().message());
            return exit_failure;
        }
        std::vector<std::string> all = options.dids;
        all.insert(all.end(), dids->begin(), dids->end());
        options.options_message = options_message(options.collections, all);
        append_query(target, "requireHello", "true");
    } else {
        append_query_list(target, "wantedCollections", options.collections);
        append_query_list(target, "wantedDids", options.dids);
    }
    if (options.compress) append_query(target, "compress", "true");

    std::optional<MessageDecompressor> decompressor;
    if (options.compress) {
        auto loaded = load_dictionary_or_default(options.dict);
        if (!loaded) {
            say("{}", loaded.error().message());
            return exit_failure;
        }
        decompressor.emplace(std::move(loaded).value());
    }

    // A saved position wins over --cursor: it is where an earlier run stopped.
    std::optional<ResumeFile> resume;
    std::optional<std::int64_t> cursor = options.cursor;
    if (!options.resume.empty()) {
        auto opened = ResumeFile::open(options.resume);
        if (!opened) {
            say("{}", opened.error().message());
            return exit_failure;
        }
        resume.emplace(std::move(opened).value());
        if (const auto at = resume->position()) {
            cursor = cursor_after(*at);
            if (!cursor) {
                say("resume file '{}' holds {}: no event can follow it", resume->path(), *at);
                return exit_failure;
            }
        }
    }

    Output out(options.quiet, resume ? resume->position() : std::nullopt);
    Tally tally;
    ResumeFile* keeper = resume ? &*resume : nullptr;
    auto delay = first_retry_delay;
    while (true) {
        std::string request_target = target;
        if (cursor) append_query(request_target, "cursor", std::to_string(*cursor));
        const std::uint64_t events_before = tally.events;
        Outcome outcome = run_connection(options, *url, request_target, decompressor ? &*decompressor : nullptr,
                                         out, tally, keeper);
        const bool may_pass = outcome.ended == Ended::closed || outcome.ended == Ended::dropped ||
                              outcome.ended == Ended::unreachable;
        if (!resume || !may_pass || stop_requested) return conclude(outcome, out, tally, options, keeper);

        // What was printed is on record before anything else is asked for.
        if (!out.flush()) return conclude({Ended::done, {}}, out, tally, options, keeper);
        if (!save_position(keeper, out)) return exit_failure;
        if (const auto at = out.greatest_flushed_time_us()) {
            cursor = cursor_after(*at);
            if (!cursor) {
                say("event at time_us {} leaves no event to follow it", *at);
                return exit_failure;
            }
        }
        if (tally.events != events_before) delay = first_retry_delay;
        say("{}{}reconnecting in {} ms", outcome.message, outcome.message.empty() ? "" : "; ", delay.count());
        if (!wait_unless_stopped(delay)) return conclude({Ended::stopped, {}}, out, tally, options, keeper);
        delay = std::min(delay * 2, max_retry_delay);
    }
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"vantrel-tail: subscribe to a vantrel-server and print every event it sends as "
                 "one JSON line on standard output."};
    app.set_version_flag("--version", "vantrel-tail " VANTREL_VERSION);
    Options options;
    app.add_option("--url", options.url, "Address of the subscriber listener; a URL without a path "
                                         "means /subscribe")
        ->capture_default_str();
    app.add_option("--collections", options.collections,
                   "Only commit events of these collections (comma-separated)")
        ->delimiter(',')
        ->type_name("A,B");
    app.add_option("--dids", options.dids, "Only events of these accounts (comma-separated)")
        ->delimiter(',')
        ->type_name("X,Y");
    app.add_option("--dids-file", options.dids_file,
                   "Only events of the accounts in FILE, one a line (blank lines and white space around "
                   "a line are ignored), as many as the server takes (10,000 by default), and of "
                   "--dids too. They are sent in an options message after the handshake "
                   "(requireHello=true) with the --collections; a refusal (close code and reason) "
                   "ends the program with status 1")
        ->type_name("FILE");
    app.add_flag("--compress", options.compress,
                 "Ask for zstd-compressed messages and decompress them with the dictionary");
    app.add_option("--dict", options.dict,
                   "Dictionary for --compress (default: the installed share/vantrel/vantrel-events.zdict, "
                   "else dictionary/vantrel-events.zdict of the checkout the program was built in or from)")
        ->type_name("PATH");
    app.add_option("--count", options.count, "Exit after N events (0: no limit)")->type_name("N");
    app.add_flag("--quiet", options.quiet, "Print no events, only their count at the end");
    std::int64_t cursor = 0;
    auto* cursor_option =
        app.add_option("--cursor", cursor,
                       "Ask the server to send first the events it still holds from time_us T "
                       "(microseconds, may be negative) on, then the live ones; without it, the stream "
                       "starts with the next new event. The server's answer is one line on standard "
                       "error: 'replay: complete' (it had every event since T) or 'replay: truncated'")
            ->type_name("T");
    app.add_option("--resume", options.resume,
                   "Keep the greatest time_us printed in FILE (rewritten whole, by "
                   "renaming a FILE.tmp beside it) and go on after it: at start, when FILE exists "
                   "(it wins over --cursor), and on every reconnection. With it, a connection "
                   "that ends (close frame, end of stream, reset, refused, 5xx) is made again "
                   "after 0.1 s, doubling to 5 s (from 0.1 s again once events came); a 4xx "
                   "refusal still ends the program. No event is printed twice, unless the tail "
                   "is killed between printing and saving (SIGINT and SIGTERM save first)")
        ->type_name("FILE");
    app.footer(
        "Exit status:\n"
        "  0  --count reached, the server sent a close frame, or SIGINT/SIGTERM\n"
        "  1  cannot connect, refused by the server (status line and body, or for the options\n"
        "     of --dids-file the close code and reason, on standard error), failed handshake,\n"
        "     protocol or decompression error, unusable dictionary, a FILE of --resume that\n"
        "     cannot be read or written or holds no time_us, an event without time_us under\n"
        "     --resume, a FILE of --dids-file that cannot be read or holds no account\n"
        "  2  command-line error\n"
        "  3  the connection ended without a close frame (the server stopped or was killed)\n"
        "With --resume, the ends that may pass (close frame, end of stream, reset, refused\n"
        "connection, 5xx) reconnect instead: there is no 3, and 1 only for what would recur.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? exit_ok : exit_usage;
    }
    if (cursor_option->count() != 0) options.cursor = cursor;

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    return run(options);
}
