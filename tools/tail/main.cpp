// vantrel-tail: a subscriber client that prints the events of one subscription, one JSON line
// per event on standard output.
//
// It asks /subscribe for the wanted collections and accounts, optionally compressed; every
// message is one event, a text message holding its JSON or, compressed, a binary message
// holding one zstd frame made with the server's dictionary, which is decompressed here. The
// server never reads from its subscribers, so after the handshake the only thing this client
// sends is the reply to the server's close frame.
//
// One blocking socket and one thread. SIGINT and SIGTERM shut the socket down from the
// handler, which ends the blocking read at once; the program then flushes what it printed and
// exits 0 without a word. Standard output is flushed whenever the socket has no more data
// ready, so a reader never waits for an event that has arrived.

#include <netinet/in.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/frame_reader.hpp"
#include "tools/wsclient/handshake.hpp"
#include "tools/wsclient/upgrade_reader.hpp"
#include "tools/wsclient/url.hpp"

namespace {

using namespace vantrel::wsclient;
using vantrel::Error;

// Exit statuses, also listed in --help.
constexpr int exit_ok = 0;        // --count reached, the server sent a close frame, or a signal
constexpr int exit_failure = 1;   // could not connect, refused, bad handshake, protocol or
                                  // decompression error, unusable dictionary
constexpr int exit_usage = 2;     // command-line error
constexpr int exit_dropped = 3;   // the connection ended without a close frame (EOF, reset)

// How long connecting and the handshake may take; the event stream itself waits forever,
// since a quiet subscription is normal.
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

// Writes to standard output; a reader that went away (EPIPE) ends the program quietly.
class Output {
public:
    explicit Output(bool quiet) : quiet_(quiet) {}

    bool line(std::string_view text) {
        if (quiet_) return true;
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fputc('\n', stdout) == EOF) {
            return failed();
        }
        return true;
    }
    bool flush() { return std::fflush(stdout) == 0 || failed(); }
    // Set when standard output could not be written; `broken_pipe` when its reader is gone.
    bool error = false;
    bool broken_pipe = false;

private:
    bool failed() {
        error = true;
        broken_pipe = errno == EPIPE;
        return false;
    }
    bool quiet_;
};

// Collects messages from the frame reader and handles each complete one.
class Subscription {
public:
    Subscription(const Options& options, Output& out, MessageDecompressor* decompressor)
        : options_(options), out_(out), decompressor_(decompressor) {}

    void on_frame(const FrameHeader& h) {
        frame_ = h;
        if (stopped()) return;
        if (is_control(h.opcode)) {
            control_.clear();
            return;
        }
        if (h.opcode != Opcode::continuation) {
            message_.clear();
            message_opcode_ = h.opcode;
        }
        if (h.length > max_message_size - message_.size()) {
            fail(fmt::format("message larger than {} bytes", max_message_size));
        }
    }

    void on_payload(std::string_view chunk) {
        if (stopped()) return;
        (is_control(frame_.opcode) ? control_ : message_).append(chunk);
    }

    void on_frame_end() {
        if (stopped()) return;
        if (frame_.opcode == Opcode::close) {
            CloseReason reason;
            if (!parse_close_payload(control_, reason)) {
                fail("invalid close frame payload");
                return;
            }
            close_code_ = reason.code;
            close_reason_ = std::string(reason.reason);
            closed_ = true;
            return;
        }
        if (is_control(frame_.opcode) || !frame_.fin) return;  // ping, pong, or more to come
        deliver();
    }

    bool stopped() const { return failed_ || closed_ || done_; }
    bool failed() const { return failed_; }
    bool closed() const { return closed_; }
    bool done() const { return done_; }
    const std::string& failure() const { return failure_; }
    std::uint16_t close_code() const { return close_code_; }
    const std::string& close_reason() const { return close_reason_; }
    std::uint64_t events() const { return events_; }
    std::uint64_t payload_bytes() const { return payload_bytes_; }

private:
    void deliver() {
        payload_bytes_ += message_.size();
        std::string_view json;
        if (message_opcode_ == Opcode::binary) {
            if (!decompressor_) {
                fail("binary message on a subscription without compression");
                return;
            }
            auto r = decompressor_->decompress(message_, json_);
            if (!r) {
                fail("cannot decompress message " + std::to_string(events_ + 1) + ": " + r.error().message());
                return;
            }
            json = json_;
        } else {
            if (decompressor_) {
                fail("text message on a compressed subscription");
                return;
            }
            json = message_;
        }
        ++events_;
        if (!out_.line(json)) {
            done_ = true;
            return;
        }
        if (options_.count != 0 && events_ >= options_.count) done_ = true;
    }

    void fail(std::string why) {
        failed_ = true;
        failure_ = std::move(why);
    }

    const Options& options_;
    Output& out_;
    MessageDecompressor* decompressor_;
    FrameHeader frame_;
    Opcode message_opcode_ = Opcode::text;
    std::string message_;
    std::string control_;
    std::string json_;
    bool failed_ = false;
    bool closed_ = false;
    bool done_ = false;
    std::string failure_;
    std::uint16_t close_code_ = 0;
    std::string close_reason_;
    std::uint64_t events_ = 0;
    std::uint64_t payload_bytes_ = 0;
};

// Prints a refusal: its status line, then its body.
void report_refusal(const Refused& refused) {
    say("server refused: {}", refused.head.status_line);
    if (!refused.body.empty()) {
        std::fwrite(refused.body.data(), 1, refused.body.size(), stderr);
        if (refused.body.back() != '\n') std::fputc('\n', stderr);
    }
}

int finish(Output& out, const Subscription& sub, const Options& options, int code) {
    if (options.quiet) fmt::print("{} events, {} payload bytes\n", sub.events(), sub.payload_bytes());
    out.flush();
    if (out.error && !out.broken_pipe) {
        say("cannot write to standard output: {}", std::strerror(errno));
        return exit_failure;
    }
    return code;
}

int run(const Options& options) {
    auto url = parse_ws_url(options.url);
    if (!url) {
        say("{}", url.error().message());
        return exit_usage;
    }
    std::string target = url->target;
    append_query_list(target, "wantedCollections", options.collections);
    append_query_list(target, "wantedDids", options.dids);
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

    auto connected = connect_to(*url);
    if (stop_requested) return exit_ok;
    if (!connected) {
        say("{}", connected.error().message());
        return exit_failure;
    }
    const int fd = *connected;
    socket_fd = fd;

    const std::string key = make_websocket_key();
    if (!send_all(fd, build_upgrade_request(url->host_header(), target, key, "vantrel-tail/" VANTREL_VERSION))) {
        if (stop_requested) return exit_ok;
        say("cannot send the upgrade request: {}", std::strerror(errno));
        return exit_failure;
    }

    // The response; whatever follows its head is the first frames (or a refusal's body).
    UpgradeReader response(key);
    std::string first_frames;
    char buf[64 * 1024];
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        const int err = errno;
        if (stop_requested) return exit_ok;
        if (n < 0 && err == EINTR) continue;
        // A read error or the end of the stream ends the wait: a refusal is complete with
        // the body that arrived, anything else is a failed handshake.
        UpgradeOutcome outcome = n > 0 ? response.feed(std::string_view(buf, static_cast<std::size_t>(n)))
                                       : response.finish();
        if (std::holds_alternative<NeedMore>(outcome)) continue;
        if (auto* upgraded = std::get_if<Upgraded>(&outcome)) {
            first_frames = std::move(upgraded->rest);
            break;
        }
        if (auto* refused = std::get_if<Refused>(&outcome)) {
            report_refusal(*refused);
            return exit_failure;
        }
        if (n < 0) {
            say("no handshake response: {}", err == EAGAIN ? "timed out" : std::strerror(err));
        } else {
            say("{}", std::get<Error>(outcome).message());
        }
        return exit_failure;
    }
    set_timeout(fd, 0);

    Output out(options.quiet);
    Subscription sub(options, out, decompressor ? &*decompressor : nullptr);
    FrameReader reader;
    std::string_view chunk = first_frames;
    while (true) {
        if (!reader.feed(chunk, sub)) {
            out.flush();
            say("protocol error: {}", reader.error());
            return exit_failure;
        }
        if (sub.failed()) {
            out.flush();
            say("{}", sub.failure());
            return exit_failure;
        }
        if (sub.done() || out.error) return finish(out, sub, options, exit_ok);
        if (sub.closed()) {
            // Answer the close with its status code, as the closing handshake asks; the
            // server does not wait for it, so a failure here changes nothing.
            std::string payload;
            if (sub.close_code() != 0) {
                payload += static_cast<char>(sub.close_code() >> 8);
                payload += static_cast<char>(sub.close_code() & 0xff);
            }
            std::array<std::uint8_t, 4> mask{};
            if (::getrandom(mask.data(), mask.size(), GRND_NONBLOCK) != 4) mask = {0x5a, 0xa5, 0x3c, 0xc3};
            send_all(fd, encode_client_frame(Opcode::close, payload, mask));
            socket_fd = -1;
            ::close(fd);
            const int code = finish(out, sub, options, exit_ok);
            if (sub.close_code() != 0) {
                say("server closed the connection (code {}{}{})", sub.close_code(),
                    sub.close_reason().empty() ? "" : ": ", sub.close_reason());
            } else {
                say("server closed the connection");
            }
            return code;
        }

        // Everything that arrived is printed: make it visible before waiting for more.
        if (!out.flush()) return finish(out, sub, options, exit_ok);
        ssize_t n;
        do {
            n = ::recv(fd, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR && !stop_requested);
        if (stop_requested) return finish(out, sub, options, exit_ok);
        if (n <= 0) {
            const int err = errno;
            const int code = finish(out, sub, options, exit_dropped);
            if (n < 0) {
                say("connection lost: {}", std::strerror(err));
            } else {
                say("server closed the connection without a close frame{}",
                    reader.at_boundary() ? "" : " (in the middle of a frame)");
            }
            return code;
        }
        chunk = std::string_view(buf, static_cast<std::size_t>(n));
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
    app.add_flag("--compress", options.compress,
                 "Ask for zstd-compressed messages and decompress them with the dictionary");
    app.add_option("--dict", options.dict,
                   "Dictionary for --compress (default: dictionary/vantrel-events.zdict of the "
                   "checkout the program was built in or from)")
        ->type_name("PATH");
    app.add_option("--count", options.count, "Exit after N events (0: no limit)")->type_name("N");
    app.add_flag("--quiet", options.quiet, "Print no events, only their count at the end");
    app.footer(
        "Exit status:\n"
        "  0  --count reached, the server sent a close frame, or SIGINT/SIGTERM\n"
        "  1  cannot connect, refused by the server (status line and body on standard error),\n"
        "     failed handshake, protocol or decompression error, unusable dictionary\n"
        "  2  command-line error\n"
        "  3  the connection ended without a close frame (the server stopped or was killed)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? exit_ok : exit_usage;
    }

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked call returns EINTR
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    return run(options);
}
