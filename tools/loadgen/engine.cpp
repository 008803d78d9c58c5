/*
 * Runs the load generator as a single epoll loop over one Connection per subscriber. Engine starts
 * sockets at the connect rate and moves each one through connecting, sending the upgrade request,
 * reading the response head, and then the open stream. On the open stream, bytes from the one
 * shared buffer go through MessageFrames to the Reception. run() steps through the connect,
 * warmup, measure and drain phases, spreads option changes over time, and builds the Report from
 * the counters. Each epoll registration carries the connection's index, and a signal can set
 * stop_requested to end the loop at its next turn.
 */
#include "tools/loadgen/engine.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>
#include <variant>

#include "tools/loadgen/connection.hpp"
#include "tools/loadgen/reception.hpp"
#include "tools/loadgen/usage.hpp"
#include "tools/wsclient/frame_reader.hpp"
#include "tools/wsclient/handshake.hpp"
#include "tools/wsclient/upgrade_reader.hpp"

namespace vantrel::loadgen {

// Checked once per loop turn; because waits are capped at max_wait_ms, a stop takes effect within
// about 100 ms.
volatile std::sig_atomic_t stop_requested = 0;

namespace {

using namespace wsclient;

// The one read buffer: a read takes at most this much from one socket, so a busy connection
// cannot starve the others in a level-triggered loop.
constexpr std::size_t read_buffer_size = 64 * 1024;
// Longest wait in the event loop, so that phase ends and signals are seen promptly.
constexpr int max_wait_ms = 100;

// The epoll loop: connections through their handshake to the open stream, the run's phases,
// and the report.
class Engine {
public:
    Engine(const Settings& settings, Endpoint endpoint, std::string host_header, const Targets& targets,
           std::optional<MessageDecompressor> decompressor, const OptionsPlan* plan)
        : settings_(settings),
          endpoint_(std::move(endpoint)),
          host_header_(std::move(host_header)),
          targets_(targets),
          plan_(plan),
          connections_(settings.subscribers),
          reception_(settings, std::move(decompressor), settings.subscribers, errors_, plan),
          buffer_(read_buffer_size) {
        for (std::uint64_t i = 0; i < settings.subscribers; ++i) {
            const double f = settings.compress_fraction;
            // Marks connection i as compressed when floor((i+1)·f) exceeds floor(i·f), which
            // spreads them evenly. With f = 0.25, indices 3, 7, 11… are compressed, and the total
            // comes to floor(subscribers·f).
            connections_[i].compressed = std::floor(static_cast<double>(i + 1) * f) > std::floor(static_cast<double>(i) * f);
            compressed_subscribers_ += connections_[i].compressed;
        }
    }

    // Closes whatever sockets are still open when run() returns, and the epoll instance if it was
    // created.
    ~Engine() {
        for (auto& c : connections_) {
            if (c.fd >= 0) ::close(c.fd);
        }
        if (epoll_ >= 0) ::close(epoll_);
    }

    Result<Report> run();

private:
    void start_connection(std::size_t index);
    void on_ready(std::size_t index, std::uint32_t events);
    void send_request(std::size_t index);
    void read_head(std::size_t index);
    void read_frames(std::size_t index);
    // Hands received bytes to the connection's frame reader; ends the connection on a close
    // frame or a protocol error.
    void feed(std::size_t index, std::string_view data);
    // Closes a connection and counts it as ended, before or after its upgrade.
    void drop(std::size_t index);
    // Binds a new socket to its source address; false (counted) when that failed.
    bool bind_source(std::size_t index, int fd);
    // Sends the subscriber's next options message, or marks it to go once the one in flight
    // is acknowledged.
    void change_options(std::size_t index);
    void send_options(std::size_t index);
    // Writes what the connection has to send; asks for EPOLLOUT while some is left.
    void write_outgoing(std::size_t index);
    void watch(std::size_t index, bool writing);
    std::array<std::uint8_t, 4> next_mask();

    // Held by reference, so the settings and targets must outlive the Engine; run_engine keeps the
    // Engine on its stack for exactly that span.
    const Settings& settings_;
    Endpoint endpoint_;
    std::string host_header_;
    const Targets& targets_;
    const OptionsPlan* plan_;
    std::vector<Connection> connections_;
    ErrorTally errors_;  // before reception_, which notes errors in it
    Reception reception_;
    std::vector<char> buffer_;
    int epoll_ = -1;

    std::uint64_t compressed_subscribers_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t upgraded_ = 0;         // ever
    std::uint64_t open_ = 0;             // now
    std::uint64_t not_upgraded_ = 0;     // connect, refusal or handshake failures
    std::uint64_t refused_ = 0;
    std::uint64_t close_frames_ = 0;
    std::uint64_t eofs_ = 0;             // ended without a close frame, or reset

    bool measuring_ = false;
    std::uint64_t reads_ = 0;  // recv() calls on upgraded connections while measuring
    std::uint64_t polls_ = 0;  // epoll_wait() calls while measuring
    std::int64_t last_wake_us_ = 0;
    std::int64_t first_connect_us_ = -1;     // monotonic, the first connect()
    std::int64_t last_upgrade_us_ = -1;      // monotonic, the latest upgrade

    std::uint64_t options_sent_ = 0;
    std::uint64_t changes_due_ = 0;       // changes that came due so far, over all subscribers
    std::uint64_t changes_deferred_ = 0;  // of those, waiting for an acknowledgement first
    // A nonzero seed is required, since xorshift maps zero to zero for good.
    std::uint64_t mask_state_ = 0x2545f4914f6cdd1dULL;
};

std::array<std::uint8_t, 4> Engine::next_mask() {
    // xorshift64: the server only unmasks, and a frame a proxy could mistake for a request is
    // not a concern on loopback; getrandom per frame would cost more than the frame.
    mask_state_ ^= mask_state_ << 13;
    mask_state_ ^= mask_state_ >> 7;
    mask_state_ ^= mask_state_ << 17;
    // The mask is the state's four lowest bytes.
    return {static_cast<std::uint8_t>(mask_state_), static_cast<std::uint8_t>(mask_state_ >> 8),
            static_cast<std::uint8_t>(mask_state_ >> 16), static_cast<std::uint8_t>(mask_state_ >> 24)};
}

void Engine::watch(std::size_t index, bool writing) {
    Connection& c = connections_[index];
    // c.writing reflects the current registration, so an epoll_ctl call is made only when EPOLLOUT
    // actually has to be added or removed.
    if (c.writing == writing) return;
    c.writing = writing;
    epoll_event ev{};
    ev.events = EPOLLIN | (writing ? EPOLLOUT : 0u);
    ev.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Engine::change_options(std::size_t index) {
    Connection& c = connections_[index];
    if (c.state != State::open) return;
    // At most one options message is in flight. A change that comes due before the acknowledgement
    // is remembered once and counted once, and feed() sends it when the counts match.
    if (c.options_acked < c.options_sent) {
        if (!c.change_waiting) ++changes_deferred_;
        c.change_waiting = true;
        return;
    }
    send_options(index);
}

void Engine::send_options(std::size_t index) {
    Connection& c = connections_[index];
    // Message number options_sent of this subscriber's plan. The frame is appended, so bytes still
    // waiting from an earlier frame are written first.
    const std::string frame = encode_client_frame(Opcode::text, plan_->message(index, c.options_sent), next_mask());
    if (!c.outgoing) c.outgoing = std::make_unique<Outgoing>();
    c.outgoing->bytes += frame;
    ++c.options_sent;
    ++options_sent_;
    c.change_waiting = false;
    c.options_sent_us = monotonic_us();
    write_outgoing(index);
}

// Loops until everything is sent or the socket is full. On EAGAIN it waits for EPOLLOUT, and
// on_ready calls this again. A send failure ends the connection and counts it as an eof.
void Engine::write_outgoing(std::size_t index) {
    Connection& c = connections_[index];
    Outgoing& out = *c.outgoing;
    while (out.sent < out.bytes.size()) {
        const ssize_t n = ::send(c.fd, out.bytes.data() + out.sent, out.bytes.size() - out.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                watch(index, true);
                return;
            }
            errors_.note(std::string("send options: ") + std::strerror(errno));
            ++eofs_;
            drop(index);
            return;
        }
        out.sent += static_cast<std::size_t>(n);
    }
    // With nothing left to send, the buffer is freed and the socket watches only EPOLLIN again.
    c.outgoing.reset();
    watch(index, false);
}

void Engine::drop(std::size_t index) {
    Connection& c = connections_[index];
    // Closing the descriptor also removes it from the epoll set.
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    // Moving to done makes a second drop of the same connection leave the counters alone: an open
    // connection lowers open_, one that never reached open counts as not upgraded.
    if (c.state == State::open) {
        --open_;
    } else if (c.state != State::done) {
        ++not_upgraded_;
    }
    c.state = State::done;
    c.handshake.reset();
    c.full.reset();
    c.outgoing.reset();
}

void Engine::start_connection(std::size_t index) {
    Connection& c = connections_[index];
    ++started_;
    // Nonblocking, so connect() returns at once and finishes in the background.
    c.fd = ::socket(endpoint_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
        errors_.note(std::string("socket: ") + std::strerror(errno));
        drop(index);
        return;
    }
    if (!bind_source(index, c.fd)) return;
    std::string key = make_websocket_key();
    std::string request =
        build_upgrade_request(host_header_, targets_.target(index, c.compressed), key, "vantrel-loadgen/" VANTREL_VERSION);
    c.handshake = std::make_unique<Handshake>(Handshake{std::move(request), 0, UpgradeReader(std::move(key))});
    // The socket is registered for EPOLLOUT before connect(), so completion, or failure, shows up
    // as writability.
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = index;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0) {
        errors_.note(std::string("epoll_ctl: ") + std::strerror(errno));
        drop(index);
        return;
    }
    if (first_connect_us_ < 0) first_connect_us_ = monotonic_us();
    if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&endpoint_.addr), endpoint_.size) != 0 &&
        errno != EINPROGRESS) {
        errors_.note(std::string("connect: ") + std::strerror(errno));
        drop(index);
        return;
    }
    c.state = State::connecting;  // writable once connected; the request goes out then
}

// Gives each connection one of source_addresses consecutive IPv4 sources, by index. With 3
// addresses, indices 0, 3, 6… use first_source_address and 1, 4, 7… use the next one. A failure
// drops the connection, so the caller only has to return.
bool Engine::bind_source(std::size_t index, int fd) {
    if (settings_.source_addresses == 0) return true;
    // Without this option bind() would pick a port now, for any destination: 28,000 or so in all
    // instead of per destination.
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0) {
        errors_.note(std::string("IP_BIND_ADDRESS_NO_PORT: ") + std::strerror(errno));
        drop(index);
        return false;
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_port = 0;
    source.sin_addr.s_addr =
        htonl(first_source_address + static_cast<std::uint32_t>(index % settings_.source_addresses));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
        errors_.note(std::string("bind source address: ") + std::strerror(errno));
        drop(index);
        return false;
    }
    return true;
}

void Engine::send_request(std::size_t index) {
    Connection& c = connections_[index];
    Handshake& h = *c.handshake;
    // A partial send leaves h.sent where it stopped, and the next EPOLLOUT resumes from there.
    while (h.sent < h.request.size()) {
        const ssize_t n = ::send(c.fd, h.request.data() + h.sent, h.request.size() - h.sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;  // still registered for EPOLLOUT
            errors_.note(std::string("send request: ") + std::strerror(errno));
            drop(index);
            return;
        }
        h.sent += static_cast<std::size_t>(n);
    }
    // Once the whole request is out, the socket waits only for the response. Swapping with an
    // empty string frees the request's memory, which a plain clear() might keep.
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
    // errno is saved right away because the calls below may overwrite it before it is reported.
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
        reception_.on_upgraded(index);
        c.handshake.reset();
        if (plan_) send_options(index);
        // Frames sent right after the response head may already be in this buffer, and they go to
        // the frame reader. The state check is needed because send_options can drop the connection
        // on a send error.
        if (!upgraded->rest.empty() && c.state == State::open) feed(index, upgraded->rest);
        return;
    }
    if (auto* refused = std::get_if<Refused>(&outcome)) {
        ++refused_;
        // What the refusal says fits in an error kind; the start of its text is enough.
        const std::string body = refused->body.substr(0, 200);
        errors_.note("refused: " + refused->head.status_line + (body.empty() ? "" : " \"" + body + "\""));
    } else if (n < 0) {
        errors_.note(std::string("handshake: ") + std::strerror(err));
    } else {
        errors_.note(std::get<Error>(outcome).message());
    }
    drop(index);
}

void Engine::feed(std::size_t index, std::string_view data) {
    Connection& c = connections_[index];
    // Told about the read before the frames, so the Reception can tie every message to this read.
    reception_.on_read();
    MessageFrames sink{reception_, c, index};
    if (!c.reader.feed(data, sink)) {
        errors_.note(std::string("protocol error: ") + std::string(c.reader.error()));
        drop(index);
    } else if (c.reader.closed()) {
        ++close_frames_;
        drop(index);
    } else if (c.change_waiting && c.options_acked == c.options_sent) {
        send_options(index);
    }
}

void Engine::read_frames(std::size_t index) {
    Connection& c = connections_[index];
    const ssize_t n = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
    // Counted before the result is checked, so failed and EAGAIN reads count too.
    if (measuring_) ++reads_;
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        ++eofs_;
        drop(index);
        return;
    }
    // Zero means the peer closed without a close frame; it is counted as an eof.
    if (n == 0) {
        ++eofs_;
        drop(index);
        return;
    }
    feed(index, std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
}

void Engine::on_ready(std::size_t index, std::uint32_t events) {
    Connection& c = connections_[index];
    switch (c.state) {
        case State::connecting: {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
                errors_.note(std::string("connect: ") + std::strerror(err != 0 ? err : ECONNREFUSED));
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
            // Pending bytes are written first. Reading happens only if that write did not end the
            // connection.
            if ((events & EPOLLOUT) && c.outgoing) write_outgoing(index);
            if (c.state == State::open && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) read_frames(index);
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
    // The events file is opened before the clock starts, so a failure aborts before any connection
    // is made.
    if (auto e = reception_.open_events_file()) return std::move(*e);
    std::int64_t window_start_us = 0;

    enum class Phase { connect, warmup, measure, drain };
    Phase phase = Phase::connect;
    const std::int64_t start_us = monotonic_us();
    reception_.begin(start_us);
    // The connect phase ends when every connection has either upgraded or failed, or when this
    // deadline passes.
    const auto connect_deadline = start_us + static_cast<std::int64_t>(settings_.connect_timeout * 1e6);
    std::int64_t phase_end = connect_deadline;
    std::int64_t measure_start = 0;
    double cpu_start = 0;
    double server_cpu_start = -1;
    std::uint64_t connected_at_start = 0;

    // Records how many connections are open at the start, the wall-clock start of the window, and
    // this process's CPU time. The server's CPU time is recorded only when a server pid is given;
    // -1 means it was not read.
    auto begin_measure = [&](std::int64_t now) {
        phase = Phase::measure;
        measuring_ = true;
        connected_at_start = open_;
        measure_start = now;
        window_start_us = wall_clock_us();
        reception_.start_measuring(window_start_us);
        cpu_start = cpu_seconds();
        if (settings_.server_pid != 0) server_cpu_start = process_cpu_seconds(settings_.server_pid);
        phase_end = now + static_cast<std::int64_t>(settings_.duration * 1e6);
    };
    Report r;
    // Closes the window. Server CPU time goes into the report only when both readings succeeded.
    auto end_measure = [&](std::int64_t now) {
        measuring_ = false;
        r.measured_s = static_cast<double>(now - measure_start) / 1e6;
        r.window_start_us = window_start_us;
        r.window_end_us = wall_clock_us();
        reception_.stop_measuring(r.window_end_us);
        r.cpu_s = cpu_seconds() - cpu_start;
        if (server_cpu_start >= 0) {
            const double end = process_cpu_seconds(settings_.server_pid);
            if (end >= 0) r.server_cpu_s = end - server_cpu_start;
        }
    };
    double connect_cpu_s = 0;
    // Changes of options: the n-th one due overall (from the end of the connect phase) is
    // subscriber n mod total's, at n * change_every / total seconds.
    const bool changing = plan_ && settings_.change_every > 0;
    // Spacing between successive changes. With change_every 10 s and 1000 subscribers it is 10,000
    // µs. At 25,000 µs, due is 2, so subscribers 0 and 1 change, and the next wake falls at 30,000
    // µs.
    const double change_step_us = changing ? settings_.change_every * 1e6 / static_cast<double>(total) : 0;
    std::int64_t changes_from_us = -1;
    auto begin_warmup = [&](std::int64_t now) {
        connect_cpu_s = cpu_seconds();
        if (changing) changes_from_us = now;
        if (!settings_.json) {
            say("{} of {} subscribers connected in {:.1f} s{}", open_, total, (now - start_us) / 1e6,
                not_upgraded_ ? fmt::format(", {} failed", not_upgraded_) : "");
        }
        phase = Phase::warmup;
        phase_end = now + static_cast<std::int64_t>(settings_.warmup * 1e6);
        // With no warmup, measuring starts in the same turn.
        if (settings_.warmup <= 0) begin_measure(now);
    };

    while (true) {
        const std::int64_t now = monotonic_us();
        if (stop_requested) break;
        if (phase == Phase::connect && (upgraded_ + not_upgraded_ >= total || now >= phase_end)) {
            begin_warmup(now);
        }
        // A phase also ends early once no connection is open, since nothing could arrive any more.
        if (phase == Phase::warmup && (now >= phase_end || open_ == 0)) begin_measure(now);
        if (phase == Phase::measure && (now >= phase_end || open_ == 0)) {
            end_measure(now);
            if (settings_.drain <= 0 || open_ == 0) break;
            phase = Phase::drain;
            phase_end = now + static_cast<std::int64_t>(settings_.drain * 1e6);
        }
        if (phase == Phase::drain && (now >= phase_end || open_ == 0)) break;
        if (settings_.stop_after_messages != 0 && reception_.received() >= settings_.stop_after_messages) break;

        int change_wait_ms = max_wait_ms;
        // Changes come due only while warming up and measuring, never during connect or drain.
        if (changes_from_us >= 0 && (phase == Phase::warmup || phase == Phase::measure)) {
            const auto due = static_cast<std::uint64_t>(static_cast<double>(now - changes_from_us) / change_step_us);
            while (changes_due_ < due) change_options(static_cast<std::size_t>(changes_due_++ % total));
            const auto next_us = changes_from_us + static_cast<std::int64_t>(static_cast<double>(changes_due_ + 1) * change_step_us);
            // Rounded up to whole milliseconds, so the loop never wakes before the change is due.
            change_wait_ms = static_cast<int>(std::clamp<std::int64_t>((next_us - now + 999) / 1000, 0, max_wait_ms));
        }

        // New connections, at the connect rate.
        int wait_ms = change_wait_ms;
        if (phase == Phase::connect && started_ < total) {
            const double elapsed_s = static_cast<double>(now - start_us) / 1e6;
            // The +1 starts the first connection at once. At 1000 per second and 2.5 ms elapsed,
            // due is 3. max_pending limits the handshakes in progress, which are connections
            // started but neither upgraded nor failed.
            const auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed_s * settings_.connect_rate) + 1);
            auto may_start = [&] {
                return settings_.max_pending == 0 || started_ - upgraded_ - not_upgraded_ < settings_.max_pending;
            };
            while (started_ < due && may_start()) start_connection(started_);
            if (started_ < total) {
                // Connection number started_ is due at started_ / connect_rate seconds after the
                // start.
                const double next_s = static_cast<double>(started_) / settings_.connect_rate;
                const auto next_us = start_us + static_cast<std::int64_t>(next_s * 1e6);
                wait_ms = static_cast<int>(std::clamp<std::int64_t>((next_us - now + 999) / 1000, 0, max_wait_ms));
            }
        }
        // The wait never runs past the end of the current phase.
        wait_ms = static_cast<int>(std::min<std::int64_t>(wait_ms, std::max<std::int64_t>((phase_end - now + 999) / 1000, 0)));

        if (settings_.poll_interval_us > 0 && phase != Phase::connect) {
            // Let data gather, so that one read takes several messages.
            const std::int64_t next = last_wake_us_ + settings_.poll_interval_us;
            const std::int64_t t = monotonic_us();
            // Sleeps until poll_interval_us has passed since the previous wake; during the connect
            // phase there is no sleep, so handshakes go ahead without delay.
            if (next > t) ::usleep(static_cast<useconds_t>(next - t));
            last_wake_us_ = monotonic_us();
        }
        const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), wait_ms);
        if (measuring_) ++polls_;
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error(std::string("epoll_wait: ") + std::strerror(errno));
        }
        // The index stored at registration picks the connection.
        for (int i = 0; i < n; ++i) on_ready(static_cast<std::size_t>(ready[i].data.u64), ready[i].events);
    }

    // A stop during measurement still closes the window, so the report covers the part that was
    // measured.
    if (phase == Phase::measure) end_measure(monotonic_us());
    r.subscribers = connections_.size();
    r.compressed_subscribers = compressed_subscribers_;
    r.connected_at_start = connected_at_start;
    r.upgraded = upgraded_;
    r.close_frames = close_frames_;
    r.eofs = eofs_;
    r.refused = refused_;
    r.errors = errors_.count();
    r.error_kinds = errors_.kinds();
    r.reads = reads_;
    r.polls = polls_;
    // Measured from the first connect() to the latest upgrade, on the monotonic clock.
    if (last_upgrade_us_ >= 0) r.connect_s = static_cast<double>(last_upgrade_us_ - first_connect_us_) / 1e6;
    r.source_addresses = settings_.source_addresses;
    r.connect_cpu_s = connect_cpu_s;
    r.max_rss_kib = peak_rss_kib();
    r.options_sent = options_sent_;
    r.changes_due = changes_due_;
    r.changes_deferred = changes_deferred_;
    // The Reception completes the report with its own counts, and it can fail.
    if (auto e = reception_.finish(r)) return std::move(*e);
    return r;
}

}  // namespace

// Builds an Engine that lives only for this call and returns the report from its run.
Result<Report> run_engine(const Settings& settings, const Endpoint& endpoint, std::string host_header,
                          const Targets& targets, std::optional<MessageDecompressor> decompressor,
                          const OptionsPlan* plan) {
    Engine engine(settings, endpoint, std::move(host_header), targets, std::move(decompressor), plan);
    return engine.run();
}

}  // namespace vantrel::loadgen
