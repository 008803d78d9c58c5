// The ws_server task: the subscriber listener with /subscribe, /health and /metrics, the
// admission of subscriptions, and the hand-over of upgraded sockets to the loop's hub.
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

// How the main thread drains the subscribers: once the listener serves, `drain(over)` closes
// every subscriber with code 1001, spread evenly over `over`. Callable from any thread.
class SubscriberDrain {
public:
    void drain(std::chrono::steady_clock::duration over) {
        std::lock_guard lock(mu_);
        if (fn_) fn_(over);
        over_ = over;
    }
    void serve(std::function<void(std::chrono::steady_clock::duration)> fn) {
        std::lock_guard lock(mu_);
        fn_ = std::move(fn);
        if (over_) fn_(*over_);  // the drain began before the listener served
    }

private:
    std::mutex mu_;
    std::function<void(std::chrono::steady_clock::duration)> fn_;
    std::optional<std::chrono::steady_clock::duration> over_;
};

// Runs until the process ends; returns only the bind error.
boost::asio::awaitable<std::optional<Error>> run_ws_server(Runtime& runtime, std::string bind,
                                                           EventBus::Sender bus,
                                                           std::shared_ptr<Admission> admission,
                                                           std::shared_ptr<history::Archive> archive,
                                                           std::shared_ptr<SubscriberDrain> drain = nullptr,
                                                           ConnectionSettings settings = {},
                                                           std::function<void(std::string local)> on_listening = {});

// The handshake checks of /subscribe, in order: the refusal for the first that fails.
std::optional<http::Response> check_websocket_handshake(const http::Request& request);

// Sec-WebSocket-Accept for a client's key.
std::string websocket_accept_key(std::string_view client_key);

}  // namespace vantrel
