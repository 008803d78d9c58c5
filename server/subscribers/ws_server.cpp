#include "server/subscribers/ws_server.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "server/bus/compression.hpp"
#include "server/history/archive.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/runtime.hpp"
#include "server/subscribers/subscribe_options.hpp"
#include "server/subscribers/hub.hpp"

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The longest a cursor request waits for an archive's seek on its threads (a stalled network
// must not hold a subscriber place for long).
constexpr std::chrono::seconds kSeekWait{2};

// The subscriber listener's routes; the loops' hubs receive admitted connections.
class SubscriberService {
public:
    SubscriberService(Runtime& runtime, EventBus::Sender bus, std::shared_ptr<Admission> admission,
                      std::shared_ptr<history::Archive> archive, std::shared_ptr<const http::Health> health,
                      ConnectionSettings settings)
        : runtime_(runtime), health_(std::move(health)) {
        auto state = std::make_shared<SubscriberServiceState>(std::move(bus), std::move(admission),
                                                              std::move(archive), settings);
        state->options_pool = &options_pool_;
        state_ = std::move(state);
        for (std::size_t i = 0; i < runtime.size(); ++i) {
            hubs_.push_back(std::make_unique<SubscriberHub>(runtime.loop(i), state_->bus));
            hubs_.back()->start();
        }
    }

    asio::awaitable<std::optional<http::Response>> route(http::Request& req, beast::tcp_stream& stream,
                                                         const http::Client& client) {
        const auto [path, query] = http::split_target(req.target());
        const bool get_or_head = req.method() == bhttp::verb::get || req.method() == bhttp::verb::head;

        if (path == "/subscribe") {
            if (!get_or_head) co_return http::method_not_allowed();
            co_return co_await subscribe(req, query, stream, client);
        }
        if (path == "/health") co_return get_or_head ? http::health_response(*health_) : http::method_not_allowed();
        if (path == "/metrics") co_return get_or_head ? http::metrics_response() : http::method_not_allowed();
        if (auto probe = http::probe_response(path, req, *health_)) co_return probe;
        co_return http::empty_response(404);
    }

    // Each hub closes its subscribers on its own loop.
    void drain(std::chrono::steady_clock::duration over) {
        for (std::size_t i = 0; i < hubs_.size(); ++i)
            asio::post(runtime_.loop(i), [hub = hubs_[i].get(), over] { hub->drain(over); });
    }

    // Subscribers connected to this listener now.
    std::uint64_t connected() const { return state_->connected.load(std::memory_order_relaxed); }

private:
    asio::awaitable<std::optional<http::Response>> subscribe(http::Request& req, std::string_view query,
                                                             beast::tcp_stream& stream, const http::Client& client) {
        // The balancer moves new subscribers elsewhere.
        if (health_->draining()) co_return http::text_response(503, "draining");
        if (auto refusal = check_websocket_handshake(req)) co_return refusal;

        auto options = parse_subscribe_query(query);
        if (!options)
            co_return http::text_response(400, "Failed to deserialize query string: " + options.error().message());

        const bool compress = options->compress.value_or(false);
        if (compress && !compression_dictionary())
            co_return http::text_response(503, "compress=true is unavailable: zstd dictionary not vendored in this build");

        Subscription sub{parse_filter_set(options->wantedCollections), parse_filter_set(options->wantedDids),
                         compress, client.address, options->requireHello.value_or(false)};

        // The place is taken now, not when the connection starts, so that handshakes in
        // flight together cannot exceed the cap; it goes back if the upgrade fails.
        metrics::subscribers_connected();  // listed from the first admission check, as ever
        if (const Refusal refusal = state_->admission->admit(sub.peer); refusal != Refusal::none)
            co_return refusal_response(refusal);

        // The live stream starts here, before the 101 is written: every event published
        // after the client could read its 101 reaches it.
        const std::uint64_t start = state_->bus.head();
        // With an archive, a cursor starts the subscription at the first archived event, in
        // stream order, whose time_us reached it.
        std::optional<ReplayStart> replay;
        bool complete = false;
        if (options->cursor && state_->archive) {
            history::Archive& h = *state_->archive;
            auto seek = co_await seek_cursor(h, *options->cursor);
            if (!seek) {
                state_->admission->release(sub.peer);
                VLOG_ERROR(log::kHistory, "history read failed", log::display("err", seek.error().message()));
                co_return http::text_response(503, "history unavailable");
            }
            // Everything from here on is published after the admission.
            const std::uint64_t admitted = h.seq_of(state_->bus.head());
            replay = ReplayStart{seek->start, seek->found ? CursorSkip{} : CursorSkip{*options->cursor, admitted},
                                 seek->complete};
            complete = seek->complete;
        }

        http::Response res{bhttp::status::switching_protocols, 11};
        res.set(bhttp::field::connection, "upgrade");
        res.set(bhttp::field::upgrade, "websocket");
        res.set(bhttp::field::sec_websocket_accept, websocket_accept_key(req[bhttp::field::sec_websocket_key]));
        if (replay) {
            res.set("Vantrel-Replay", complete ? "complete" : "truncated");
            sub.replay_answer = complete ? "complete" : "truncated";
        }
        stream.expires_after(http::kHeaderTimeout);
        auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        // A client gone before the upgrade completed: nothing runs, nothing is counted.
        if (ec) {
            state_->admission->release(sub.peer);
            co_return std::nullopt;
        }
        stream.expires_never();
        if (replay) metrics::replays_total(complete).inc();
        hubs_[client.loop_index]->add(stream.release_socket(), std::move(sub), state_, start, std::move(replay));
        co_return std::nullopt;
    }

    // An archive that waits on the network seeks on its own threads, never on the loop, and
    // for at most kSeekWait: the request holds a subscriber place meanwhile.
    static asio::awaitable<Result<history::Seek>> seek_cursor(history::Archive& h, std::int64_t cursor_us) {
        asio::thread_pool* pool = h.seek_pool();
        if (!pool) co_return h.seek(cursor_us);
        struct Wait {
            explicit Wait(const asio::any_io_executor& ex) : timer(ex, kSeekWait) {}
            std::mutex mu;
            std::optional<Result<history::Seek>> found;
            asio::steady_timer timer;
        };
        auto w = std::make_shared<Wait>(co_await asio::this_coro::executor);
        asio::post(*pool, [w, &h, cursor_us] {
            auto found = h.seek(cursor_us);
            std::lock_guard lock(w->mu);
            w->found = std::move(found);
            // Ends the wait, or makes it end at once if it has not begun.
            asio::post(w->timer.get_executor(), [w] { w->timer.expires_at(asio::steady_timer::time_point::min()); });
        });
        co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        std::lock_guard lock(w->mu);
        if (!w->found) co_return Error("the cursor's seek took longer than " + std::to_string(kSeekWait.count()) + " s");
        co_return std::move(*w->found);
    }

    Runtime& runtime_;
    const std::shared_ptr<const http::Health> health_;
    // Reads large options messages off the loops; declared first, so that it outlives the hubs.
    asio::thread_pool options_pool_{1};
    std::shared_ptr<const SubscriberServiceState> state_;
    std::vector<std::unique_ptr<SubscriberHub>> hubs_;
};

}  // namespace

std::optional<http::Response> check_websocket_handshake(const http::Request& req) {
    if (req.method() != bhttp::verb::get) return http::text_response(405, "Request method must be `GET`");
    if (ascii_lower(req[bhttp::field::connection]).find("upgrade") == std::string::npos)
        return http::text_response(400, "Connection header did not include 'upgrade'");
    if (!iequals(req[bhttp::field::upgrade], "websocket"))
        return http::text_response(400, "`Upgrade` header did not include 'websocket'");
    if (req[bhttp::field::sec_websocket_version] != "13")
        return http::text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (req.find(bhttp::field::sec_websocket_key) == req.end())
        return http::text_response(400, "`Sec-WebSocket-Key` header missing");
    // Only an HTTP/1.1 connection can be switched to another protocol.
    if (req.version() != 11)
        return http::text_response(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    return std::nullopt;
}

std::string websocket_accept_key(std::string_view client_key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string keyed(client_key);
    keyed += guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(keyed.data()), keyed.size(), digest);
    // Base64 of 20 bytes: 28 characters, and EVP_EncodeBlock writes a terminating NUL.
    char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), digest, SHA_DIGEST_LENGTH);
    return std::string(out, static_cast<std::size_t>(n));
}

asio::awaitable<std::optional<Error>> run_ws_server(Runtime& runtime, SubscriberListener listener) {
    auto acceptor = http::bind_listener(co_await asio::this_coro::executor, listener.bind);
    if (!acceptor) co_return std::move(acceptor).error();
    if (listener.on_listening) listener.on_listening(http::local_address(*acceptor));
    // The hubs follow the bus from here on, for as long as the listener serves.
    const bool proxy_protocol = listener.admission->settings().proxy_protocol;
    auto service = std::make_shared<SubscriberService>(runtime, std::move(listener.bus), std::move(listener.admission),
                                                       std::move(listener.archive), std::move(listener.health),
                                                       listener.settings);
    if (listener.drain)
        listener.drain->serve([service](std::chrono::steady_clock::duration over) { service->drain(over); },
                              [service] { return service->connected(); });
    VLOG_INFO(log::kWsServer, "WS server listening", log::text("bind", listener.bind),
              log::display("local", http::local_address(*acceptor)));
    co_await http::serve(std::move(*acceptor), runtime,
                         [service](http::Request& req, beast::tcp_stream& stream, const http::Client& client) {
                             return service->route(req, stream, client);
                         },
                         log::kWsServer, proxy_protocol);
    co_return std::nullopt;
}

}  // namespace vantrel
