// The ws_server task: the subscriber listener with /subscribe, /health and /metrics, the
// admission of subscriptions, and the hand-over of upgraded sockets to the loop's hub.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "server/http.hpp"
#include "server/bus/published_event.hpp"

namespace vantrel {

namespace history {
class Archive;
}

class Runtime;

// Runs until the process ends; returns only the bind error.
boost::asio::awaitable<std::optional<Error>> run_ws_server(Runtime& runtime, std::string bind,
                                                           EventBus::Sender bus,
                                                           std::uint64_t max_subscribers,
                                                           std::shared_ptr<history::Archive> archive);

// The handshake checks of /subscribe, in order: the refusal for the first that fails.
std::optional<http::Response> check_websocket_handshake(const http::Request& request);

// Sec-WebSocket-Accept for a client's key.
std::string websocket_accept_key(std::string_view client_key);

}  // namespace vantrel
