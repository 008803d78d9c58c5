#include "tools/loadgen/engine.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <variant>

#include "core/decode.hpp"
#include "core/encode.hpp"
#include "tools/wsclient/frame_reader.hpp"
#include "tools/wsclient/handshake.hpp"
#include "tools/wsclient/measure.hpp"
#include "tools/wsclient/upgrade_reader.hpp"

namespace vantrel::loadgen {

volatile std::sig_atomic_t stop_requested = 0;

namespace {

using namespace wsclient;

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
// Longest wait in the event loop, so that phase ends and signals are seen promptly.
constexpr int max_wait_ms = 100;
// Distinct error texts remembered for the report.
constexpr std::size_t max_error_kinds = 16;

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

// This process's peak resident memory since exec (VmHWM): getrusage's ru_maxrss also holds
// what the parent had when it forked this process, a script's included.
std::uint64_t peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

double cpu_seconds() {
    rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

enum class State : std::uint8_t { idle, connecting, sending, reading_head, open, done };

// What happens to the handshake of one connection; dropped once it is upgraded.
struct Handshake {
    std::string request;
    std::size_t sent = 0;
    UpgradeReader response;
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

// What one subscriber received, for the sequence check; times are microseconds since the run
// began, -1 until they happen.
struct Sequence {
    std::int64_t upgraded_us = -1;
    std::int64_t live_us = -1;          // first message at most live_within_ms old
    std::int64_t last_message_us = -1;
    std::uint64_t messages = 0;         // with a time_us
    std::uint64_t without_time_us = 0;
    std::int64_t first_time_us = -1;
    std::int64_t last_time_us = -1;
    std::uint64_t sum_time_us = 0;      // modulo 2^64
    std::uint64_t out_of_order = 0;     // time_us not above the one before
};

class Engine {
public:
    Engine(const Settings& settings, Endpoint endpoint, std::string host_header, const Targets& targets,
           std::optional<MessageDecompressor> decompressor)
        : settings_(settings),
          endpoint_(std::move(endpoint)),
          host_header_(std::move(host_header)),
          targets_(targets),
          decompressor_(std::move(decompressor)),
          connections_(settings.subscribers),
          sequences_(settings.sequence_file.empty() ? 0 : settings.subscribers),
          buffer_(read_buffer_size) {
        for (std::uint64_t i = 0; i < settings.subscribers; ++i) {
            const double f = settings.compress_fraction;
            connections_[i].compressed = std::floor(static_cast<double>(i + 1) * f) > std::floor(static_cast<double>(i) * f);
            compressed_subscribers_ += connections_[i].compressed;
        }
    }

    ~Engine() {
        for (auto& c : connections_) {
            if (c.fd >= 0) ::close(c.fd);
        }
        if (epoll_ >= 0) ::close(epoll_);
        if (events_out_ != nullptr) std::fclose(events_out_);
    }

    Result<Report> run();

    // The parts of a frame the reader reports, for one connection.
    struct Sink {
        Engine& lg;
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
                c.keep_full = lg.settings_.verify_json || !lg.sequences_.empty() ||
                              (lg.binary_seen_++ % sample_every) == 0;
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
    void track_sequence(Connection& c, std::string_view json);
    // Binds a new socket to its source address; false (counted) when that failed.
    bool bind_source(std::size_t index, int fd);
    void record_event(std::string_view json);
    // The error, if the file could not be written.
    std::optional<Error> write_sequence_file() const;

    const Settings& settings_;
    Endpoint endpoint_;
    std::string host_header_;
    const Targets& targets_;
    std::optional<MessageDecompressor> decompressor_;
    std::vector<Connection> connections_;
    std::vector<Sequence> sequences_;  // one per subscriber with a sequence file, else none
    std::vector<char> buffer_;
    std::string decompressed_;
    int epoll_ = -1;
    std::FILE* events_out_ = nullptr;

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
    std::int64_t receive_monotonic_us_ = 0;  // only kept with a sequence file
    std::int64_t start_us_ = 0;              // monotonic, when run() began
    std::uint64_t received_ = 0;             // messages since each upgrade, for stop_after_messages
    // Text messages whose time_us lies in the measurement window, counted until the drain ends.
    std::int64_t stamp_start_us_ = INT64_MAX;
    std::int64_t stamp_end_us_ = INT64_MAX;
    std::uint64_t stamped_ = 0;
    std::int64_t first_connect_us_ = -1;     // monotonic, the first connect()
    std::int64_t last_upgrade_us_ = -1;      // monotonic, the latest upgrade
};

void Engine::note_error(std::string text) {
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

void Engine::drop(std::size_t index) {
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

void Engine::start_connection(std::size_t index) {
    Connection& c = connections_[index];
    ++started_;
    c.fd = ::socket(endpoint_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        note_error(std::string("socket: ") + std::strerror(errno));
        drop(index);
        return;
    }
    if (!bind_source(index, c.fd)) return;
    std::string key = make_websocket_key();
    std::string request =
        build_upgrade_request(host_header_, targets_.target(index, c.compressed), key, "vantrel-loadgen/" VANTREL_VERSION);
    c.handshake = std::make_unique<Handshake>(Handshake{std::move(request), 0, UpgradeReader(std::move(key))});
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        note_error(std::string("epoll_ctl: ") + std::strerror(errno));
        drop(index);
        return;
    }
    if (first_connect_us_ < 0) first_connect_us_ = monotonic_us();
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&endpoint_.addr), endpoint_.size) != 0 &&
        errno != EINPROGRESS) {
        note_error(std::string("connect: ") + std::strerror(errno));
        drop(index);
        return;
    }
    c.state = State::connecting;  // writable once connected; the request goes out then
}

bool Engine::bind_source(std::size_t index, int fd) {
    if (settings_.source_addresses == 0) return true;
    // Without this option bind() would pick a port now, for any destination: 28,000 or so in all
    // instead of per destination.
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0) {
        note_error(std::string("IP_BIND_ADDRESS_NO_PORT: ") + std::strerror(errno));
        drop(index);
        return false;
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = 0;
    source.sin_addr.s_addr =
        htonl(first_source_address + static_cast<std::uint32_t>(index % settings_.source_addresses));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        note_error(std::string("bind source address: ") + std::strerror(errno));
        drop(index);
        return false;
    }
    return true;
}

void Engine::send_request(std::size_t index) {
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

void Engine::read_head(std::size_t index) {
    Connection& c = connections_[index];
    const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
    const int err = errno;
    if (n < 0 && (err == EAGAIN || err == EINTR)) return;
    // A read error or the end of the stream ends the wait: a refusal is complete with the body
    // that arrived, anything else is a failed handshake.
    UpgradeReader& response = c.handshake->response;
    UpgradeOutcome outcome =
        n > 0 ? response.feed(std::string_view(buffer_.data(), static_cast<std::size_t>(n))) : response.finish();
    if (std::holds_alternative<NeedMore>(outcome)) return;
    if (auto* upgraded = std::get_if<Upgraded>(&outcome)) {
        c.state = State::open;
        ++upgraded_;
        last_upgrade_us_ = monotonic_us();
        ++open_;
        if (!sequences_.empty()) sequences_[index].upgraded_us = monotonic_us() - start_us_;
        c.handshake.reset();
        if (!upgraded->rest.empty()) feed(index, upgraded->rest);
        return;
    }
    if (auto* refused = std::get_if<Refused>(&outcome)) {
        ++refused_;
        // What the refusal says fits in an error kind; the start of its text is enough.
        const std::string body = refused->body.substr(0, 200);
        note_error("refused: " + refused->head.status_line + (body.empty() ? "" : " \"" + body + "\""));
    } else if (n < 0) {
        note_error(std::string("handshake: ") + std::strerror(err));
    } else {
        note_error(std::get<Error>(outcome).message());
    }
    drop(index);
}

void Engine::feed(std::size_t index, std::string_view data) {
    Connection& c = connections_[index];
    receive_time_us_ = wall_clock_us();
    if (!sequences_.empty()) receive_monotonic_us_ = monotonic_us();
    Sink sink{*this, c, {}};
    if (!c.reader.feed(data, sink)) {
        note_error(std::string("protocol error: ") + std::string(c.reader.error()));
        drop(index);
    } else if (c.reader.closed()) {
        ++close_frames_;
        drop(index);
    }
}

void Engine::read_frames(std::size_t index) {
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

void Engine::record_latency(std::string_view json) {
    std::int64_t sent_us;
    if (!find_time_us(json, sent_us)) {
        ++no_time_us_;
        return;
    }
    const std::int64_t delay = receive_time_us_ - sent_us;
    latency_.record(delay > 0 ? static_cast<std::uint64_t>(delay) : 0);
}

void Engine::on_message(Connection& c, std::string_view body) {
    if (c.mismatch) {
        note_error(c.compressed ? "text message on a compressed subscription"
                                : "binary message on an uncompressed subscription");
    }
    ++received_;
    if (c.message_opcode == Opcode::text) {
        if (events_out_ != nullptr && &c == connections_.data()) record_event(body);
        std::int64_t t;
        const bool in_window = stamp_start_us_ != INT64_MAX && find_time_us(body, t);
        if (in_window && t >= stamp_start_us_ && t < stamp_end_us_) ++stamped_;
    }
    const bool tracking = !sequences_.empty();
    if (!measuring_ && !tracking) return;
    if (measuring_) {
        ++totals_.messages;
        totals_.bytes += c.message_size;
    }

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
    if (tracking) track_sequence(c, json);
    if (!measuring_) return;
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

void Engine::record_event(std::string_view json) {
    // The did is the event's first member; a quote inside it would be escaped.
    static constexpr std::string_view key = "\"did\":\"";
    std::int64_t t;
    const auto at = json.find(key);
    if (at == std::string_view::npos || !find_time_us(json, t)) return;
    const auto begin = at + key.size();
    const auto end = json.find('"', begin);
    if (end == std::string_view::npos) return;
    std::fprintf(events_out_, "%lld %.*s\n", static_cast<long long>(t), static_cast<int>(end - begin),
                 json.data() + begin);
}

void Engine::track_sequence(Connection& c, std::string_view json) {
    Sequence& s = sequences_[static_cast<std::size_t>(&c - connections_.data())];
    std::int64_t t;
    if (!find_time_us(json, t)) {
        ++s.without_time_us;
        return;
    }
    if (s.messages == 0) {
        s.first_time_us = t;
    } else if (t <= s.last_time_us) {
        ++s.out_of_order;
    }
    s.last_time_us = t;
    s.sum_time_us += static_cast<std::uint64_t>(t);
    ++s.messages;
    s.last_message_us = receive_monotonic_us_ - start_us_;
    if (s.live_us < 0 && receive_time_us_ - t <= static_cast<std::int64_t>(settings_.live_within_ms * 1000)) {
        s.live_us = s.last_message_us;
    }
}

std::optional<Error> Engine::write_sequence_file() const {
    std::ofstream out(settings_.sequence_file, std::ios::trunc);
    out << "# subscriber upgraded_us live_us last_message_us messages without_time_us first_time_us "
           "last_time_us sum_time_us out_of_order\n";
    for (std::size_t i = 0; i < sequences_.size(); ++i) {
        const Sequence& s = sequences_[i];
        out << i << ' ' << s.upgraded_us << ' ' << s.live_us << ' ' << s.last_message_us << ' ' << s.messages
            << ' ' << s.without_time_us << ' ' << s.first_time_us << ' ' << s.last_time_us << ' '
            << s.sum_time_us << ' ' << s.out_of_order << '\n';
    }
    out.flush();
    if (!out) return Error("cannot write '" + settings_.sequence_file + "': " + std::strerror(errno));
    return std::nullopt;
}

void Engine::on_ready(std::size_t index, std::uint32_t events) {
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

Result<Report> Engine::run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        return Error(std::string("epoll_create1: ") + std::strerror(errno));
    }
    const std::uint64_t total = connections_.size();
    std::vector<epoll_event> ready(1024);
    if (!settings_.events_file.empty()) {
        events_out_ = std::fopen(settings_.events_file.c_str(), "w");
        if (events_out_ == nullptr) {
            return Error("cannot write '" + settings_.events_file + "': " + std::strerror(errno));
        }
    }
    std::int64_t window_start_us = 0;

    enum class Phase { connect, warmup, measure, drain };
    Phase phase = Phase::connect;
    const std::int64_t start_us = monotonic_us();
    start_us_ = start_us;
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
        window_start_us = wall_clock_us();
        stamp_start_us_ = window_start_us;
        cpu_start = cpu_seconds();
        if (settings_.server_pid != 0) server_cpu_start = process_cpu_seconds(settings_.server_pid);
        phase_end = now + static_cast<std::int64_t>(settings_.duration * 1e6);
    };
    Report r;
    auto end_measure = [&](std::int64_t now) {
        measuring_ = false;
        r.measured_s = static_cast<double>(now - measure_start) / 1e6;
        r.window_start_us = window_start_us;
        r.window_end_us = wall_clock_us();
        stamp_end_us_ = r.window_end_us;
        r.cpu_s = cpu_seconds() - cpu_start;
        if (server_cpu_start >= 0) {
            const double end = process_cpu_seconds(settings_.server_pid);
            if (end >= 0) r.server_cpu_s = end - server_cpu_start;
        }
    };
    double connect_cpu_s = 0;
    auto begin_warmup = [&](std::int64_t now) {
        connect_cpu_s = cpu_seconds();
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
        if (phase == Phase::measure && (now >= phase_end || open_ == 0)) {
            end_measure(now);
            if (settings_.drain <= 0 || open_ == 0) break;
            phase = Phase::drain;
            phase_end = now + static_cast<std::int64_t>(settings_.drain * 1e6);
        }
        if (phase == Phase::drain && (now >= phase_end || open_ == 0)) break;
        if (settings_.stop_after_messages != 0 && received_ >= settings_.stop_after_messages) break;

        // New connections, at the connect rate.
        int wait_ms = max_wait_ms;
        if (phase == Phase::connect && started_ < total) {
            const double elapsed_s = static_cast<double>(now - start_us) / 1e6;
            const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed_s * settings_.connect_rate) + 1);
            auto may_start = [&] {
                return settings_.max_pending == 0 || started_ - upgraded_ - not_upgraded_ < settings_.max_pending;
            };
            while (started_ < due && may_start()) start_connection(started_);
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
            return Error(std::string("epoll_wait: ") + std::strerror(errno));
        }
        for (int i = 0; i < n; ++i) on_ready(static_cast<std::size_t>(ready[i].data.u64), ready[i].events);
    }

    if (phase == Phase::measure) end_measure(monotonic_us());
    r.stamped_in_window = stamped_;
    r.subscribers = connections_.size();
    r.compressed_subscribers = compressed_subscribers_;
    r.connected_at_start = connected_at_start;
    r.upgraded = upgraded_;
    r.messages = totals_.messages;
    r.bytes = totals_.bytes;
    r.latency_p50_us = latency_.percentile(0.50);
    r.latency_p99_us = latency_.percentile(0.99);
    r.latency_max_us = latency_.max();
    r.latency_samples = latency_.count();
    r.messages_without_time_us = no_time_us_;
    r.close_frames = close_frames_;
    r.eofs = eofs_;
    r.refused = refused_;
    r.errors = errors_;
    r.error_kinds = error_kinds_;
    r.reads = reads_;
    r.polls = polls_;
    if (last_upgrade_us_ >= 0) r.connect_s = static_cast<double>(last_upgrade_us_ - first_connect_us_) / 1e6;
    r.source_addresses = settings_.source_addresses;
    r.connect_cpu_s = connect_cpu_s;
    r.max_rss_kib = peak_rss_kib();
    if (events_out_ != nullptr) {
        const bool failed = std::fclose(events_out_) != 0;
        events_out_ = nullptr;
        if (failed) return Error("cannot write '" + settings_.events_file + "': " + std::strerror(errno));
    }
    if (!sequences_.empty()) {
        if (auto e = write_sequence_file()) return std::move(*e);
    }
    return r;
}

}  // namespace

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

Result<Report> run_engine(const Settings& settings, const Endpoint& endpoint, std::string host_header,
                          const Targets& targets, std::optional<MessageDecompressor> decompressor) {
    Engine engine(settings, endpoint, std::move(host_header), targets, std::move(decompressor));
    return engine.run();
}

}  // namespace vantrel::loadgen
