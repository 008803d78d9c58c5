// The ws_server task: the subscriber listener with /subscribe, /health, /livez, /readyz and
// /metrics (the status page is the metrics listener's), the admission of subscriptions, and the
// hand-over of upgraded sockets to the loop's hub.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "server/http.hpp"
#include "server/bus/published_event.hpp"
#include "server/subscribers/connection.hpp"

namespace vantrel {

namespace history {
class Archive;
}

class Runtime;

// How the supervisor drains the subscribers: once the listener serves, `drain(over)` closes
// every subscriber with code 1001, spread evenly over `over`, and `connected()` counts those
// still there. Callable from any thread.
class SubscriberDrain {
public:
    void drain(std::chrono::steady_clock::duration over) {
        std::lock_guard lock(mu_);
        if (drain_) drain_(over);
        over_ = over;
    }
    std::uint64_t connected() const {
        std::lock_guard lock(mu_);
        return connected_ ? connected_() : 0;
    }
    void serve(std::function<void(std::chrono::steady_clock::duration)> drain, std::function<std::uint64_t()> connected) {
        std::lock_guard lock(mu_);
        drain_ = std::move(drain);
        connected_ = std::move(connected);
        if (over_) drain_(*over_);  // the drain began before the listener served
    }

private:
    mutable std::mutex mu_;
    std::function<void(std::chrono::steady_clock::duration)> drain_;
    std::function<std::uint64_t()> connected_;
    std::optional<std::chrono::steady_clock::duration> over_;
};

// What the subscriber listener works with.
struct SubscriberListener {
    std::string bind;                           // ws_bind
    EventBus::Sender bus;
    std::shared_ptr<Admission> admission;
    std::shared_ptr<history::Archive> archive;  // where cursors are served from; null: nowhere
    std::shared_ptr<const http::Health> health;
    std::shared_ptr<SubscriberDrain> drain;     // may be null
    ConnectionSettings settings = {};
    std::function<void(std::string local)> on_listening = {};  // the address it bound
};

// Runs until the process ends; returns only the bind error.
boost::asio::awaitable<std::optional<Error>> run_ws_server(Runtime& runtime, SubscriberListener listener);

// The handshake checks of /subscribe, in order: the refusal for the first that fails.
std::optional<http::Response> check_websocket_handshake(const http::Request& request);

// Sec-WebSocket-Accept for a client's key.
std::string websocket_accept_key(std::string_view client_key);

}  // namespace vantrel
