// The HTTP/1.1 serving layer shared by both listeners: binding, the accept loop with its
// error policy, one task per connection with keep-alive, and the fixed response shapes.
//
// Hygiene: a request's header (and the idle time before it, on a kept-alive connection)
// must arrive within kHeaderTimeout; headers are limited to kHeaderLimit bytes (431), bodies
// to kBodyLimit (413); a request that does not parse gets 400. A connection taken over by a
// WebSocket upgrade leaves this layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/error.hpp"

namespace vantrel {
class Runtime;
}

namespace vantrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

inline constexpr std::chrono::seconds kHeaderTimeout{30};
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kBodyLimit = 8 * 1024;

// What the probes say of this node: whether its source is attached (the translator gauge,
// which the link or the stream source keeps) and whether it drains. One per node, handed to
// both listeners' routes; drain() is called once, from any thread.
class Health {
public:
    void drain() { draining_.store(true, std::memory_order_relaxed); }
    bool draining() const { return draining_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> draining_{false};
};
// After an accept failure that is not about one connection (descriptors exhausted, ...).
inline constexpr std::chrono::seconds kAcceptRetryDelay{1};

// Binds `bind_text` ("host:port"): each resolved address is tried in turn, the first that
// binds is used. Errors: the OS error, the resolver's, or "could not resolve to any address".
Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const std::string& bind_text);
// Splits a listener's "host:port" as bind_listener does (the host may be a bracketed IPv6
// literal); false when the text is no such pair.
bool split_host_port(const std::string& text, std::string& host, std::string& port);
// The address a bound acceptor listens on, "127.0.0.1:40991" or "[::1]:40991": for a bind text
// with port 0, the port the system chose. Logged as `local` beside the configured `bind`.
std::string local_address(const tcp::acceptor& acceptor);

// The path and query of a request target, in origin form ("/p?q") or absolute form
// ("http://host/p?q", which servers must accept); an absolute target without a path has "/".
struct Target {
    std::string_view path;
    std::string_view query;
};
Target split_target(std::string_view target);

// Plain-text response ("text/plain; charset=utf-8").
Response text_response(unsigned status, std::string_view body);
// Status with an empty body.
Response empty_response(unsigned status);
// 405 with "Allow: GET,HEAD" and an empty body.
Response method_not_allowed();
// The /metrics response, identical on both listeners: the server's families, then the build
// and process series.
Response metrics_response();
// 200 "ok" or 503 "translator disconnected", from the translator gauge.
Response health_response(const Health& health);
// /livez and /readyz, the probes of an orchestrator, on both listeners; nullopt for any other
// path. /livez: 200 "ok" whenever the process answers, draining included (restarting it
// would not help). /readyz: the answer of /health (200 "ok" with the source attached and not
// draining, else its 503s). GET and HEAD; 405 for other methods.
std::optional<Response> probe_response(std::string_view path, const Request& request, const Health& health);

// Where a request comes from.
struct Client {
    std::size_t loop_index = 0;  // the runtime loop the connection runs on
    asio::ip::address address;   // the socket's peer, or the client a PROXY header named
};

// What a route returns: a response to write, or nothing when the route took the connection.
using Handler = std::function<asio::awaitable<std::optional<Response>>(
    Request& request, beast::tcp_stream& stream, const Client& client)>;

// Accepts for ever, spreading connections over the runtime's loops. Logs accept failures
// under `log_target`. With `proxy_protocol`, each connection must open with a PROXY protocol
// v2 header (within kHeaderTimeout) whose client then stands for the socket's peer; one that
// does not is closed without a response.
asio::awaitable<void> serve(tcp::acceptor acceptor, Runtime& runtime, Handler handler,
                            std::string_view log_target, bool proxy_protocol = false);

}  // namespace vantrel::http
