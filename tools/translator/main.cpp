// vantrel-translator: the demo and replay producer of the event stream.
//
// It listens on a Unix socket and serves one server connection at a time with frames of a
// 4-byte little-endian length followed by the JSON text of one event. Events are either made up
// (--synthetic: generated events stamped with the wall-clock send time, strictly increasing over
// the whole run, so time_us doubles as a sequence number) or read from a file (--replay: every
// non-empty line is one frame body, sent byte for byte, so test files may hold anything).
//
// When the server goes away the translator waits for the next one and carries on: a synthetic
// stream keeps generating, a replay resumes at the first frame that was not completely written
// (frames already in the socket buffer when the server closed are lost with it).
// A replay without --loop, or a run with --count, closes the connection cleanly at its end and
// exits 0. SIGINT and SIGTERM remove the socket file and exit 0.
//
// The whole program is one thread around poll(): a self-pipe written by the signal handler is
// part of every wait, so a signal interrupts accept, pacing, blocked writes and a replay waiting
// for standard input alike.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "core/encode.hpp"
#include "tools/common/synthetic.hpp"
#include "tools/translator/sources.hpp"
#include "tools/translator/unix_listener.hpp"

namespace {

using vantrel::tools::SyntheticGenerator;
using vantrel::translator::Source;
using vantrel::translator::UnixListener;

// Frames handed to the socket in one write at most: big enough that a fast run costs few system
// calls, small enough that a burst never holds more than a few megabytes.
constexpr std::uint64_t max_batch = 256;
// Shortest pause between two bursts: at high rates the events due within a millisecond go out
// together instead of each one waking the process.
constexpr std::int64_t min_tick_ns = 1'000'000;
// How often --verbose reports throughput.
constexpr std::int64_t status_interval_ns = 5'000'000'000;
// --dump stamps: a fixed start (2024-05-01T10:00:00Z) and a fixed step, so that the same seed
// always writes the same bytes.
constexpr std::int64_t dump_start_us = 1'714'557'600'000'000;
constexpr std::int64_t dump_step_us = 1'000;

template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "vantrel-translator: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

std::int64_t monotonic_ns() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// ---------------------------------------------------------------------------------------------
// Signals

int wake_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int sig) {
    const int saved = errno;
    stop_signal = sig;
    [[maybe_unused]] auto n = ::write(wake_pipe[1], "x", 1);
    errno = saved;
}

bool install_signal_handlers() {
    if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read of standard input returns EINTR
    if (::sigaction(SIGINT, &sa, nullptr) != 0 || ::sigaction(SIGTERM, &sa, nullptr) != 0) return false;
    ::signal(SIGPIPE, SIG_IGN);  // writes use MSG_NOSIGNAL as well; this covers everything else
    return true;
}

enum class Wake { ready, timeout, signal };

// Waits until `fd` reports one of `events` (or a hang-up or error), the monotonic `deadline_ns`
// passes (-1: no deadline) or a stop signal arrives.
Wake wait_fd(int fd, short events, std::int64_t deadline_ns) {
    for (;;) {
        if (stop_signal) return Wake::signal;
        pollfd fds[2] = {{fd, events, 0}, {wake_pipe[0], POLLIN, 0}};
        timespec ts;
        timespec* timeout = nullptr;
        if (deadline_ns >= 0) {
            const std::int64_t left = deadline_ns - monotonic_ns();
            if (left <= 0) return Wake::timeout;
            ts.tv_sec = left / 1'000'000'000;
            ts.tv_nsec = left % 1'000'000'000;
            timeout = &ts;
        }
        const int rc = ::ppoll(fds, 2, timeout, nullptr);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return Wake::ready;  // let the caller's own system call report the error
        }
        if (fds[1].revents != 0) return Wake::signal;
        if (fds[0].revents != 0) return Wake::ready;
    }
}

// ---------------------------------------------------------------------------------------------
// Pacing: a fixed schedule of absolute due times, event k at start + k / rate, so that time
// spent writing never shifts later events.

class Pacer {
public:
    explicit Pacer(double rate) : rate_(rate) {}

    void restart(std::int64_t now_ns) {
        start_ns_ = now_ns;
        scheduled_ = 0;
    }

    bool unpaced() const { return rate_ <= 0; }

    // Events due at `now_ns` and not yet sent, at most max_batch.
    std::uint64_t due(std::int64_t now_ns) {
        if (unpaced()) return max_batch;
        std::uint64_t should = index_at(now_ns);
        // A slow reader may hold us back for a while; afterwards the schedule starts again from
        // now rather than flooding it with everything it missed (at most a second's worth).
        const auto backlog_limit = std::max<std::uint64_t>(static_cast<std::uint64_t>(rate_), 1);
        if (should > scheduled_ + backlog_limit) {
            restart(now_ns);
            should = 1;
        }
        return should > scheduled_ ? std::min(should - scheduled_, max_batch) : 0;
    }

    void sent(std::uint64_t n) { scheduled_ += n; }

    // When the next event is due.
    std::int64_t next_due_ns() const {
        return start_ns_ + static_cast<std::int64_t>(std::ceil(static_cast<double>(scheduled_) * 1e9 / rate_));
    }

private:
    // Number of events due by `now_ns`: the first one at the start itself.
    std::uint64_t index_at(std::int64_t now_ns) const {
        return static_cast<std::uint64_t>(
                   std::floor(static_cast<double>(now_ns - start_ns_) * rate_ / 1e9)) + 1;
    }

    double rate_;
    std::int64_t start_ns_ = 0;
    std::uint64_t scheduled_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writing frames

struct WriteResult {
    std::size_t frames = 0;  // frames written completely
    std::size_t bytes = 0;
    int error = 0;           // errno of the failed send, 0 if none
    bool stopped = false;    // a stop signal came while the socket was full
};

WriteResult write_frames(int fd, const std::vector<std::string>& bodies, std::string& buffer,
                         std::vector<std::size_t>& ends) {
    buffer.clear();
    ends.clear();
    for (const auto& body : bodies) {
        const auto n = static_cast<std::uint32_t>(body.size());
        const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8),
                                static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
        buffer.append(length, 4);
        buffer += body;
        ends.push_back(buffer.size());
    }
    WriteResult r;
    std::size_t offset = 0;
    while (offset < buffer.size()) {
        const ssize_t k = ::send(fd, buffer.data() + offset, buffer.size() - offset, MSG_NOSIGNAL);
        if (k > 0) {
            offset += static_cast<std::size_t>(k);
        } else if (k < 0 && errno == EINTR) {
            continue;
        } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_fd(fd, POLLOUT, -1) == Wake::signal) {
                r.stopped = true;
                break;
            }
        } else {
            r.error = k < 0 ? errno : EPIPE;
            break;
        }
    }
    r.bytes = offset;
    r.frames = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), offset) - ends.begin());
    return r;
}

// After the connection turned readable while idle: false if the server has gone. The server
// never writes, so anything it does send is read and ignored.
bool peer_still_there(int fd, std::string& reason) {
    char scratch[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t k = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (k > 0) continue;
        if (k == 0) {
            reason = "end of stream";
            return false;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (errno == EINTR) continue;
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Serving

struct Settings {
    double rate = 100;
    std::uint64_t count = 0;  // 0: no limit
    bool verbose = false;
};

enum class Outcome { finished, disconnected, stopped };

class Server {
public:
    Server(Source& source, const Settings& settings)
        : source_(source), settings_(settings), pacer_(settings.rate) {}

    // Sends to one connected server until the stream ends, the server goes or a signal comes.
    Outcome serve(int fd) {
        std::uint64_t sent_here = 0;
        pacer_.restart(monotonic_ns());
        status_due_ns_ = monotonic_ns() + status_interval_ns;
        for (;;) {
            if (stop_signal) return Outcome::stopped;
            std::uint64_t n = pacer_.due(monotonic_ns());
            if (settings_.count != 0) n = std::min(n, settings_.count - total_);
            bool ended = false;
            if (n > 0) {
                bodies_.clear();
                while (bodies_.size() < n) {
                    auto body = source_.next();
                    if (!body) {
                        ended = true;
                        break;
                    }
                    bodies_.push_back(std::move(*body));
                }
                if (ended && stop_signal) return Outcome::stopped;
                const WriteResult w = write_frames(fd, bodies_, buffer_, ends_);
                total_ += w.frames;
                sent_here += w.frames;
                frames_since_status_ += w.frames;
                bytes_since_status_ += w.bytes;
                pacer_.sent(w.frames);
                if (w.stopped || w.error != 0) {
                    source_.give_back(std::vector<std::string>(
                        std::make_move_iterator(bodies_.begin() + static_cast<std::ptrdiff_t>(w.frames)),
                        std::make_move_iterator(bodies_.end())));
                    if (w.stopped) return Outcome::stopped;
                    log("server disconnected ({}) after {} events", std::strerror(w.error), sent_here);
                    return Outcome::disconnected;
                }
            }
            if (ended || (settings_.count != 0 && total_ >= settings_.count)) {
                ::shutdown(fd, SHUT_WR);
                log("{}: {} events sent in all; closing", ended ? "end of input" : "count reached", total_);
                return Outcome::finished;
            }
            report_status();
            if (pacer_.unpaced()) continue;

            std::int64_t deadline = std::max(pacer_.next_due_ns(), monotonic_ns() + min_tick_ns);
            if (settings_.verbose) deadline = std::min(deadline, status_due_ns_);
            const Wake wake = wait_fd(fd, POLLIN, deadline);
            if (wake == Wake::signal) return Outcome::stopped;
            std::string reason;
            if (wake == Wake::ready && !peer_still_there(fd, reason)) {
                log("server disconnected ({}) after {} events", reason, sent_here);
                return Outcome::disconnected;
            }
        }
    }

private:
    void report_status() {
        const std::int64_t now = monotonic_ns();
        if (now < status_due_ns_) return;
        const double secs = static_cast<double>(now - status_due_ns_ + status_interval_ns) / 1e9;
        if (settings_.verbose) {
            log("sent {} events in {:.1f} s ({:.1f} events/s, {:.1f} KiB/s), {} in all",
                frames_since_status_, secs, static_cast<double>(frames_since_status_) / secs,
                static_cast<double>(bytes_since_status_) / 1024.0 / secs, total_);
        }
        frames_since_status_ = 0;
        bytes_since_status_ = 0;
        status_due_ns_ = now + status_interval_ns;
    }

    Source& source_;
    Settings settings_;
    Pacer pacer_;
    std::uint64_t total_ = 0;
    std::uint64_t frames_since_status_ = 0;
    std::uint64_t bytes_since_status_ = 0;
    std::int64_t status_due_ns_ = 0;
    std::vector<std::string> bodies_;
    std::string buffer_;
    std::vector<std::size_t> ends_;
};

int run_server(const std::string& socket_path, Source& source, const Settings& settings) {
    auto listener = UnixListener::open(socket_path, 4);
    if (!listener) {
        log("error: {}", listener.error().message());
        return 1;
    }
    log("listening on {}", listener->path());

    Server server(source, settings);
    for (;;) {
        if (wait_fd(listener->fd(), POLLIN, -1) == Wake::signal) break;
        const int fd = listener->accept_one();
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            log("accept failed: {}", std::strerror(errno));
            // Out of descriptors and the like: pause instead of spinning on the same error.
            if (wait_fd(wake_pipe[0], POLLIN, monotonic_ns() + 100'000'000) == Wake::signal) break;
            continue;
        }
        log("server connected");
        const Outcome outcome = server.serve(fd);
        ::close(fd);
        if (outcome == Outcome::finished) break;
        if (outcome == Outcome::stopped) break;
    }
    if (stop_signal) log("stopping on {}", stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
    listener->close();
    return 0;
}

int run_dump(std::uint64_t count, std::uint64_t seed) {
    SyntheticGenerator generator(seed);
    std::string line;
    for (std::uint64_t i = 0; i < count; ++i) {
        line.clear();
        vantrel::core::append_event_json(
            line, generator.next(dump_start_us + static_cast<std::int64_t>(i) * dump_step_us));
        line += '\n';
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) break;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        log("error: writing standard output: {}", std::strerror(errno));
        return 1;
    }
    return 0;
}

int usage_error(const std::string& message) {
    log("error: {}", message);
    fmt::print(stderr, "Run with --help for more information.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "vantrel-translator: serves a stream of events to vantrel-server over a Unix socket, "
        "as frames of a 4-byte little-endian length and the event's JSON text."};
    app.get_formatter()->column_width(32);

    std::string socket_path;
    bool synthetic = false;
    std::string replay_path;
    std::uint64_t seed = 1;
    Settings settings;
    bool loop = false;
    std::uint64_t dump = 0;

    app.add_option("--socket", socket_path, "Unix socket path to listen on")->type_name("PATH");
    auto* synthetic_opt = app.add_flag("--synthetic", synthetic, "Send generated events");
    auto* replay_opt = app.add_option("--replay", replay_path,
                                      "Send each non-empty line of FILE (- for standard input) as one frame, unchanged")
                           ->type_name("FILE|-");
    synthetic_opt->excludes(replay_opt);
    app.add_option("--seed", seed, "Seed of the generated events")->capture_default_str()->excludes(replay_opt);
    app.add_option("--rate", settings.rate, "Events per second; 0 sends as fast as the server reads")
        ->type_name("EVENTS_PER_SEC")
        ->capture_default_str();
    app.add_flag("--loop", loop, "With --replay: start over at the end of the file");
    app.add_option("--count", settings.count, "Stop after N events; 0 for no limit")
        ->type_name("N")
        ->capture_default_str();
    auto* dump_opt = app.add_option("--dump", dump,
                                    "Write N generated events as NDJSON to standard output (fixed "
                                    "times, reproducible for a seed) and exit")
                         ->type_name("N")
                         ->excludes(replay_opt);
    app.add_flag("-v,--verbose", settings.verbose, "Report throughput on standard error every 5 s");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    if (*dump_opt) return run_dump(dump, seed);
    if (!synthetic && !*replay_opt) return usage_error("one of --synthetic or --replay is required");
    if (socket_path.empty()) return usage_error("--socket is required");
    if (loop && !*replay_opt) return usage_error("--loop goes with --replay");
    if (!std::isfinite(settings.rate) || settings.rate < 0) {
        return usage_error("--rate must be a number of events per second, 0 or more");
    }

    if (!install_signal_handlers()) {
        log("error: cannot install signal handlers: {}", std::strerror(errno));
        return 1;
    }
    std::unique_ptr<Source> source;
    if (synthetic) {
        source = vantrel::translator::synthetic_source(seed);
    } else {
        if (loop && replay_path == "-") {
            return usage_error("--loop needs a file: standard input cannot be read twice");
        }
        auto replay = vantrel::translator::replay_source(replay_path, loop, wake_pipe[0]);
        if (!replay) {
            log("error: {}", replay.error().message());
            return 1;
        }
        source = std::move(*replay);
    }
    return run_server(socket_path, *source, settings);
}
