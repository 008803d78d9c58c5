// vantrel-loadgen: the load generator of the fan-out benchmark.
//
// It opens many subscribers to a vantrel-server on this machine, lets them receive for a
// while and reports what arrived: messages and payload bytes per second, the delivery delay of
// each event (receive time minus the event's `time_us`, which the synthetic translator stamps
// with the wall-clock send time), the connections that were closed or refused, and its own CPU
// time, so that a benchmark can show that the server, not this program, is the busy process.
//
// Cheapness is the point, so it is one thread around one level-triggered epoll set, with one
// 64 KiB read buffer for the whole process. A connection keeps only its frame-reader state and
// the first bytes of the message in progress (enough to find `time_us`); whole payloads are
// kept only for the messages it must decompress or verify, and only while a message is split
// across reads. Compressed messages are decompressed one in `sample_every` (all of them, and
// every text message parsed in full, with --verify-json).
//
// On loopback a good part of TCP's work runs in whichever process makes the system call: each
// read here sends an acknowledgement, and the server's socket may transmit its queued data in
// this process's time. So the cost per message falls with the number of messages per read;
// --poll-interval-us trades latency resolution for larger reads, and "reads" and "polls" in
// the report show how many system calls the measurement took. With --server-pid the report
// holds the server's CPU time over the same window, for the cost per delivered message.
//
// Phases, each bounded in time: connect (at --connect-rate, until every subscriber is
// upgraded or refused, or --connect-timeout passed), warm-up, measurement. SIGINT or SIGTERM
// ends the current phase early and the report covers what was measured.

#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "core/decode.hpp"
#include "core/encode.hpp"
#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/frame_reader.hpp"
#include "tools/wsclient/handshake.hpp"
#include "tools/wsclient/measure.hpp"
#include "tools/wsclient/url.hpp"

namespace {

using namespace vantrel::wsclient;
using vantrel::Error;

constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // no subscriber could be connected, or a setup step failed
constexpr int exit_usage = 2;    // command-line error, non-loopback host, too few descriptors

// One compressed message in this many is decompressed (without --verify-json): enough
// latency samples at any useful rate, for about 1% of the decompression work a client
// would do.
constexpr std::uint64_t sample_every = 100;
// Bytes of a text message kept to find `time_us` in it when the message arrives in pieces:
// `time_us` follows `did`, and a did is far shorter than this.
constexpr std::size_t prefix_capacity = 160;
// The one read buffer: a read takes at most this much from one socket, so a busy connection
// cannot starve the others in a level-triggered loop.
constexpr std::size_t read_buffer_size = 64 * 1024;
// Descriptors kept apart from the subscribers: standard streams, epoll, files, the resolver.
constexpr rlim_t spare_descriptors = 32;
// Longest wait in the event loop, so that phase ends and signals are seen promptly.
constexpr int max_wait_ms = 100;
// Distinct error texts remembered for the report.
constexpr std::size_t max_error_kinds = 16;

volatile sig_atomic_t stop_requested = 0;
extern "C" void on_signal(int) { stop_requested = 1; }

std::int64_t monotonic_us() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

std::int64_t wall_clock_us() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

double cpu_seconds() {
    rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time (user + system) of another process, from /proc/PID/stat; negative when it cannot be
// read (the process is gone).
double process_cpu_seconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields that matter follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    if (!fields) return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    fmt::print(stderr, "vantrel-loadgen: {}\n", fmt::format(format, std::forward<Args>(args)...));
}

struct Settings {
    std::string url = "ws://127.0.0.1:6008";
    std::uint64_t subscribers = 0;
    double compress_fraction = 0;
    std::string dids_file;
    std::vector<std::string> collections;
    double connect_rate = 2000;
    double connect_timeout = 60;
    double warmup = 0;
    double duration = 10;
    std::string dict;
    bool verify_json = false;
    bool json = false;
    long server_pid = 0;  // 0: do not watch the server's CPU
    std::int64_t poll_interval_us = 0;
};

enum class State : std::uint8_t { idle, connecting, sending, reading_head, open, done };

// What happens to the handshake of one connection; dropped once it is upgraded.
struct Handshake {
    std::string request;
    std::size_t sent = 0;
    std::string key;
    std::string received;
};

struct Connection {
    int fd = -1;
    State state = State::idle;
    bool compressed = false;
    // The frame in progress.
    Opcode frame_opcode = Opcode::continuation;
    bool frame_fin = false;
    std::uint64_t frame_length = 0;
    // The message in progress.
    Opcode message_opcode = Opcode::text;
    bool keep_full = false;    // its whole payload is needed (decompression or verification)
    bool keep_prefix = false;  // its first bytes are needed (time_us of a text message)
    bool mismatch = false;     // a text message on a compressed subscription, or the reverse
    std::uint16_t prefix_size = 0;
    std::uint64_t message_size = 0;
    FrameReader reader;
    std::unique_ptr<Handshake> handshake;
    std::unique_ptr<std::string> full;
    char prefix[prefix_capacity];
};

struct Totals {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;
};

class Loadgen {
public:
    Loadgen(const Settings& settings, Endpoint endpoint, std::string host_header,
            std::vector<std::string> targets, std::optional<MessageDecompressor> decompressor)
        : settings_(settings),
          endpoint_(std::move(endpoint)),
          host_header_(std::move(host_header)),
          targets_(std::move(targets)),
          decompressor_(std::move(decompressor)),
          connections_(settings.subscribers),
          buffer_(read_buffer_size) {
        for (std::uint64_t i = 0; i < settings.subscribers; ++i) {
            const double f = settings.compress_fraction;
            connections_[i].compressed = std::floor(static_cast<double>(i + 1) * f) > std::floor(static_cast<double>(i) * f);
            compressed_subscribers_ += connections_[i].compressed;
        }
    }

    ~Loadgen() {
        for (auto& c : connections_) {
            if (c.fd >= 0) ::close(c.fd);
        }
        if (epoll_ >= 0) ::close(epoll_);
    }

    int run();

    // The parts of a frame the reader reports, for one connection.
    struct Sink {
        Loadgen& lg;
        Connection& c;
        std::string_view direct;  // the whole message when it came in one piece

        void on_frame(const FrameHeader& h) {
            c.frame_opcode = h.opcode;
            c.frame_fin = h.fin;
            c.frame_length = h.length;
            if (is_control(h.opcode) || h.opcode == Opcode::continuation) return;
            c.message_opcode = h.opcode;
            c.message_size = 0;
            c.prefix_size = 0;
            const bool binary = h.opcode == Opcode::binary;
            c.mismatch = binary != c.compressed;
            if (binary) {
                c.keep_full = lg.settings_.verify_json || (lg.binary_seen_++ % sample_every) == 0;
                c.keep_prefix = false;
            } else {
                c.keep_full = lg.settings_.verify_json;
                c.keep_prefix = !c.keep_full;
            }
        }

        void on_payload(std::string_view chunk) {
            if (is_control(c.frame_opcode)) return;
            if (c.message_size == 0 && c.frame_fin && c.frame_opcode != Opcode::continuation &&
                chunk.size() == c.frame_length) {
                direct = chunk;  // handled at the frame's end, still in this read
            } else if (c.keep_full) {
                if (!c.full) c.full = std::make_unique<std::string>();
                c.full->append(chunk);
            } else if (c.keep_prefix && c.prefix_size < prefix_capacity) {
                const std::size_t take = std::min(chunk.size(), prefix_capacity - c.prefix_size);
                std::memcpy(c.prefix + c.prefix_size, chunk.data(), take);
                c.prefix_size = static_cast<std::uint16_t>(c.prefix_size + take);
            }
            c.message_size += chunk.size();
        }

        void on_frame_end() {
            if (is_control(c.frame_opcode)) return;  // close is seen by the reader; ping, pong ignored
            if (!c.frame_fin) return;
            std::string_view body;
            if (!direct.empty()) {
                body = direct;
            } else if (c.keep_full) {
                body = c.full ? std::string_view(*c.full) : std::string_view();
            } else {
                body = std::string_view(c.prefix, c.prefix_size);
            }
            lg.on_message(c, body);
            direct = {};
            c.full.reset();
        }
    };

private:
    void start_connection(std::size_t index);
    void on_ready(std::size_t index, std::uint32_t events);
    void send_request(std::size_t index);
    void read_head(std::size_t index);
    void read_frames(std::size_t index);
    // Hands received bytes to the connection's frame reader; ends the connection on a close
    // frame or a protocol error.
    void feed(std::size_t index, std::string_view data);
    void on_message(Connection& c, std::string_view body);
    // Closes a connection and counts it as ended, before or after its upgrade.
    void drop(std::size_t index);
    void note_error(std::string text);
    void record_latency(std::string_view json);
    int report(double measured_s, double cpu_s, double server_cpu_s, std::uint64_t connected_at_start);

    const Settings& settings_;
    Endpoint endpoint_;
    std::string host_header_;
    std::vector<std::string> targets_;
    std::optional<MessageDecompressor> decompressor_;
    std::vector<Connection> connections_;
    std::vector<char> buffer_;
    std::string decompressed_;
    int epoll_ = -1;

    std::uint64_t compressed_subscribers_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t upgraded_ = 0;         // ever
    std::uint64_t open_ = 0;             // now
    std::uint64_t not_upgraded_ = 0;     // connect, refusal or handshake failures
    std::uint64_t refused_ = 0;
    std::uint64_t close_frames_ = 0;
    std::uint64_t eofs_ = 0;             // ended without a close frame, or reset
    std::uint64_t errors_ = 0;           // everything that went wrong, refusals included
    std::uint64_t binary_seen_ = 0;
    std::uint64_t no_time_us_ = 0;
    std::map<std::string, std::uint64_t> error_kinds_;

    bool measuring_ = false;
    Totals totals_;
    std::uint64_t reads_ = 0;  // recv() calls on upgraded connections while measuring
    std::uint64_t polls_ = 0;  // epoll_wait() calls while measuring
    std::int64_t last_wake_us_ = 0;
    LatencyHistogram latency_;
    std::int64_t receive_time_us_ = 0;
};

void Loadgen::note_error(std::string text) {
    ++errors_;
    auto it = error_kinds_.find(text);
    if (it != error_kinds_.end()) {
        ++it->second;
    } else if (error_kinds_.size() < max_error_kinds) {
        error_kinds_.emplace(std::move(text), 1);
    } else {
        ++error_kinds_["(other errors)"];
    }
}

void Loadgen::drop(std::size_t index) {
    Connection& c = connections_[index];
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    if (c.state == State::open) {
        --open_;
    } else if (c.state != State::done) {
        ++not_upgraded_;
    }
    c.state = State::done;
    c.handshake.reset();
    c.full.reset();
}

void Loadgen::start_connection(std::size_t index) {
    Connection& c = connections_[index];
    ++started_;
    c.fd = ::socket(endpoint_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        note_error(std::string("socket: ") + std::strerror(errno));
        drop(index);
        return;
    }
    c.handshake = std::make_unique<Handshake>();
    c.handshake->key = make_websocket_key();
    std::string target = targets_[index % targets_.size()];
    if (c.compressed) append_query(target, "compress", "true");
    c.handshake->request = build_upgrade_request(host_header_, target, c.handshake->key,
                                                 "vantrel-loadgen/" VANTREL_VERSION);
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        note_error(std::string("epoll_ctl: ") + std::strerror(errno));
        drop(index);
        return;
    }
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&endpoint_.addr), endpoint_.size) != 0 &&
        errno != EINPROGRESS) {
        note_error(std::string("connect: ") + std::strerror(errno));
        drop(index);
        return;
    }
    c.state = State::connecting;  // writable once connected; the request goes out then
}

void Loadgen::send_request(std::size_t index) {
    Connection& c = connections_[index];
    Handshake& h = *c.handshake;
    while (h.sent < h.request.size()) {
        const ssize_t n = ::send(c.fd, h.request.data() + h.sent, h.request.size() - h.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;  // still registered for EPOLLOUT
            note_error(std::string("send request: ") + std::strerror(errno));
            drop(index);
            return;
        }
        h.sent += static_cast<std::size_t>(n);
    }
    c.state = State::reading_head;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    std::string().swap(h.request);
}

void Loadgen::read_head(std::size_t index) {
    Connection& c = connections_[index];
    const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        note_error(std::string("handshake: ") + std::strerror(errno));
        drop(index);
        return;
    }
    if (n == 0) {
        note_error("handshake: the server closed the connection");
        drop(index);
        return;
    }
    Handshake& h = *c.handshake;
    h.received.append(buffer_.data(), static_cast<std::size_t>(n));
    const auto end = find_head_end(h.received);
    if (!end) {
        if (h.received.size() > max_response_head) {
            note_error("handshake: response head too large");
            drop(index);
        }
        return;
    }
    auto head = parse_response_head(std::string_view(h.received).substr(0, *end));
    if (!head) {
        note_error("handshake: " + head.error().message());
        drop(index);
        return;
    }
    if (head->status != 101) {
        ++refused_;
        // The refusal's text is normally in the same read; what is there says enough.
        std::string body = h.received.substr(*end, 200);
        note_error("refused: " + head->status_line + (body.empty() ? "" : " \"" + body + "\""));
        drop(index);
        return;
    }
    if (auto ok = check_upgrade(*head, h.key); !ok) {
        note_error("handshake: " + ok.error().message());
        drop(index);
        return;
    }
    c.state = State::open;
    ++upgraded_;
    ++open_;
    const std::string rest = h.received.substr(*end);
    c.handshake.reset();
    if (!rest.empty()) feed(index, rest);
}

void Loadgen::feed(std::size_t index, std::string_view data) {
    Connection& c = connections_[index];
    receive_time_us_ = wall_clock_us();
    Sink sink{*this, c, {}};
    if (!c.reader.feed(data, sink)) {
        note_error(std::string("protocol error: ") + std::string(c.reader.error()));
        drop(index);
    } else if (c.reader.closed()) {
        ++close_frames_;
        drop(index);
    }
}

void Loadgen::read_frames(std::size_t index) {
    Connection& c = connections_[index];
    const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
    if (measuring_) ++reads_;
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        ++eofs_;
        drop(index);
        return;
    }
    if (n == 0) {
        ++eofs_;
        drop(index);
        return;
    }
    feed(index, std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
}

void Loadgen::record_latency(std::string_view json) {
    std::int64_t sent_us;
    if (!find_time_us(json, sent_us)) {
        ++no_time_us_;
        return;
    }
    const std::int64_t delay = receive_time_us_ - sent_us;
    latency_.record(delay > 0 ? static_cast<std::uint64_t>(delay) : 0);
}

void Loadgen::on_message(Connection& c, std::string_view body) {
    if (c.mismatch) {
        note_error(c.compressed ? "text message on a compressed subscription"
                                : "binary message on an uncompressed subscription");
    }
    if (!measuring_) return;
    ++totals_.messages;
    totals_.bytes += c.message_size;

    std::string_view json;
    if (c.message_opcode == Opcode::binary) {
        if (!c.keep_full || !decompressor_) return;
        auto r = decompressor_->decompress(body, decompressed_);
        if (!r) {
            note_error("decompress: " + r.error().message());
            return;
        }
        json = decompressed_;
    } else {
        json = body;
    }
    if (settings_.verify_json) {
        auto event = vantrel::core::decode_event(json);
        if (!event) {
            note_error("verify: " + event.error().message());
            return;
        }
        if (vantrel::core::encode_event_json(*event) != json) {
            note_error("verify: the JSON text is not the exact form of the event it holds");
            return;
        }
    }
    record_latency(json);
}

void Loadgen::on_ready(std::size_t index, std::uint32_t events) {
    Connection& c = connections_[index];
    switch (c.state) {
        case State::connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                note_error(std::string("connect: ") + std::strerror(err != 0 ? err : ECONNREFUSED));
                drop(index);
                return;
            }
            c.state = State::sending;
            send_request(index);
            return;
        }
        case State::sending:
            send_request(index);
            return;
        case State::reading_head:
            read_head(index);
            return;
        case State::open:
            read_frames(index);
            return;
        case State::idle:
        case State::done:
            return;
    }
}

int Loadgen::run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        say("epoll_create1: {}", std::strerror(errno));
        return exit_failure;
    }
    const std::uint64_t total = connections_.size();
    std::vector<epoll_event> ready(1024);

    enum class Phase { connect, warmup, measure };
    Phase phase = Phase::connect;
    const std::int64_t start_us = monotonic_us();
    const auto connect_deadline = start_us + static_cast<std::int64_t>(settings_.connect_timeout * 1e6);
    std::int64_t phase_end = connect_deadline;
    std::int64_t measure_start = 0;
    double cpu_start = 0;
    double server_cpu_start = -1;
    std::uint64_t connected_at_start = 0;

    auto begin_measure = [&](std::int64_t now) {
        phase = Phase::measure;
        measuring_ = true;
        connected_at_start = open_;
        measure_start = now;
        cpu_start = cpu_seconds();
        if (settings_.server_pid != 0) server_cpu_start = process_cpu_seconds(settings_.server_pid);
        phase_end = now + static_cast<std::int64_t>(settings_.duration * 1e6);
    };
    auto begin_warmup = [&](std::int64_t now) {
        if (!settings_.json) {
            say("{} of {} subscribers connected in {:.1f} s{}", open_, total, (now - start_us) / 1e6,
                not_upgraded_ ? fmt::format(", {} failed", not_upgraded_) : "");
        }
        phase = Phase::warmup;
        phase_end = now + static_cast<std::int64_t>(settings_.warmup * 1e6);
        if (settings_.warmup <= 0) begin_measure(now);
    };

    while (true) {
        const std::int64_t now = monotonic_us();
        if (stop_requested) break;
        if (phase == Phase::connect && (upgraded_ + not_upgraded_ >= total || now >= phase_end)) {
            begin_warmup(now);
        }
        if (phase == Phase::warmup && (now >= phase_end || open_ == 0)) begin_measure(now);
        if (phase == Phase::measure && (now >= phase_end || open_ == 0)) break;

        // New connections, at the connect rate.
        int wait_ms = max_wait_ms;
        if (phase == Phase::connect && started_ < total) {
            const double elapsed_s = static_cast<double>(now - start_us) / 1e6;
            const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed_s * settings_.connect_rate) + 1);
            while (started_ < due) start_connection(started_);
            if (started_ < total) {
                const double next_s = static_cast<double>(started_) / settings_.connect_rate;
                const auto next_us = start_us + static_cast<std::int64_t>(next_s * 1e6);
                wait_ms = static_cast<int>(std::clamp<std::int64_t>((next_us - now + 999) / 1000, 0, max_wait_ms));
            }
        }
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, std::max<std::int64_t>((phase_end - now + 999) / 1000, 0)));

        if (settings_.poll_interval_us > 0 && phase != Phase::connect) {
            // Let data gather, so that one read takes several messages.
            const std::int64_t next = last_wake_us_ + settings_.poll_interval_us;
            const std::int64_t t = monotonic_us();
            if (next > t) ::usleep(static_cast<useconds_t>(next - t));
            last_wake_us_ = monotonic_us();
        }
        const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), wait_ms);
        if (measuring_) ++polls_;
        if (n < 0) {
            if (errno == EINTR) continue;
            say("epoll_wait: {}", std::strerror(errno));
            return exit_failure;
        }
        for (int i = 0; i < n; ++i) on_ready(static_cast<std::size_t>(ready[i].data.u64), ready[i].events);
    }

    double measured_s = 0;
    double cpu_s = 0;
    double server_cpu_s = -1;
    if (phase == Phase::measure) {
        measured_s = static_cast<double>(monotonic_us() - measure_start) / 1e6;
        cpu_s = cpu_seconds() - cpu_start;
        if (server_cpu_start >= 0) {
            const double end = process_cpu_seconds(settings_.server_pid);
            if (end >= 0) server_cpu_s = end - server_cpu_start;
        }
    }
    measuring_ = false;
    return report(measured_s, cpu_s, server_cpu_s, connected_at_start);
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20) {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

int Loadgen::report(double measured_s, double cpu_s, double server_cpu_s, std::uint64_t connected_at_start) {
    const double per_s = measured_s > 0 ? 1.0 / measured_s : 0;
    const double msgs_per_s = static_cast<double>(totals_.messages) * per_s;
    const double bytes_per_s = static_cast<double>(totals_.bytes) * per_s;
    const double cpu_us_per_msg = totals_.messages ? cpu_s * 1e6 / static_cast<double>(totals_.messages) : 0;
    const double server_us_per_msg =
        totals_.messages && server_cpu_s >= 0 ? server_cpu_s * 1e6 / static_cast<double>(totals_.messages) : 0;
    const std::uint64_t closed = close_frames_ + eofs_;
    const std::uint64_t p50 = latency_.percentile(0.50);
    const std::uint64_t p99 = latency_.percentile(0.99);

    if (settings_.json) {
        std::string kinds;
        for (const auto& [text, count] : error_kinds_) {
            if (!kinds.empty()) kinds += ',';
            kinds += json_string(text) + ":" + std::to_string(count);
        }
        fmt::print(
            "{{\"subscribers\":{},\"compressed_subscribers\":{},\"connected\":{},\"duration_s\":{:.3f},"
            "\"messages\":{},\"bytes\":{},\"msgs_per_s\":{:.1f},\"bytes_per_s\":{:.1f},"
            "\"latency_us\":{{\"p50\":{},\"p99\":{},\"max\":{}}},\"latency_samples\":{},\"messages_without_time_us\":{},"
            "\"closed\":{},\"close_frames\":{},\"eofs\":{},\"refused\":{},\"errors\":{},\"error_kinds\":{{{}}},"
            "\"loadgen_cpu_s\":{:.3f},\"loadgen_cpu_us_per_msg\":{:.3f},\"reads\":{},\"polls\":{}{}}}\n",
            connections_.size(), compressed_subscribers_, connected_at_start, measured_s, totals_.messages,
            totals_.bytes, msgs_per_s, bytes_per_s, p50, p99, latency_.max(), latency_.count(), no_time_us_, closed,
            close_frames_, eofs_, refused_, errors_, kinds, cpu_s, cpu_us_per_msg, reads_, polls_,
            server_cpu_s < 0 ? std::string()
                             : fmt::format(",\"server_cpu_s\":{:.3f},\"server_cpu_us_per_msg\":{:.3f}",
                                           server_cpu_s, server_us_per_msg));
    } else {
        fmt::print("subscribers   {} ({} compressed), {} connected when the measurement began\n",
                   connections_.size(), compressed_subscribers_, connected_at_start);
        fmt::print("measured      {:.3f} s\n", measured_s);
        fmt::print("messages      {} ({:.1f}/s)\n", totals_.messages, msgs_per_s);
        fmt::print("payload bytes {} ({:.2f} MB/s)\n", totals_.bytes, bytes_per_s / 1e6);
        fmt::print("latency       p50 {} us, p99 {} us, max {} us ({} samples)\n", p50, p99, latency_.max(),
                   latency_.count());
        fmt::print("closed        {} ({} close frames, {} without a close frame)\n", closed, close_frames_, eofs_);
        fmt::print("errors        {} ({} refused)\n", errors_, refused_);
        for (const auto& [text, count] : error_kinds_) fmt::print("  {} x {}\n", count, text);
        if (no_time_us_ != 0) fmt::print("no time_us     {} messages\n", no_time_us_);
        fmt::print("loadgen cpu   {:.3f} s ({:.3f} us per message; {} reads, {} polls)\n", cpu_s, cpu_us_per_msg,
                   reads_, polls_);
        if (server_cpu_s >= 0) {
            fmt::print("server cpu    {:.3f} s ({:.3f} us per message)\n", server_cpu_s, server_us_per_msg);
        }
    }
    std::fflush(stdout);
    return upgraded_ == 0 ? exit_failure : exit_ok;
}

// The request targets: the URL's target with the filters, one per did of --dids-file (or one for
// all); subscriber i takes target i mod n, and compress=true on top when it compresses.
std::vector<std::string> make_targets(const WsUrl& url, const Settings& s, const std::vector<std::string>& dids) {
    std::vector<std::string> targets;
    const std::size_t n = dids.empty() ? 1 : dids.size();
    for (std::size_t i = 0; i < n; ++i) {
        std::string t = url.target;
        append_query_list(t, "wantedCollections", s.collections);
        if (!dids.empty()) append_query_list(t, "wantedDids", {dids[i]});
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
    app.footer(
        "Exit status: 0 after a measurement, 1 when no subscriber could be connected or a setup step\n"
        "failed, 2 for command-line errors, a host that is not loopback, or too few file descriptors.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? exit_ok : exit_usage;
    }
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

    Loadgen lg(s, endpoint, url->host_header(), make_targets(*url, s, dids), std::move(decompressor));
    return lg.run();
}
