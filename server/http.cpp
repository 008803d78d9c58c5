#include "server/http.hpp"

#include <algorithm>
#include <atomic>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/os_error.hpp"
#include "server/logging.hpp"
#include "server/metrics.hpp"
#include "server/process_metrics.hpp"
#include "server/proxy_header.hpp"
#include "server/runtime.hpp"

namespace vantrel::http {
namespace {

namespace bhttp = beast::http;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Accept failures that concern only the incoming connection are skipped silently.
bool is_connection_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
           ec == asio::error::connection_reset;
}

void log_accept_error(std::string_view target, const std::string& text) {
    const std::string message = "accept error: " + text;
    if (target == log::kWsServer)
        VLOG_MSG(log::Level::error, log::kWsServer, message);
    else
        VLOG_MSG(log::Level::error, log::kServer, message);
}

struct Refusal {
    unsigned status;
    std::string_view body;
};

// The answer to a request that could not be read, if it deserves one: a client that breaks
// off or goes quiet gets none.
std::optional<Refusal> parse_refusal(const boost::system::error_code& ec) {
    if (!ec || ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return std::nullopt;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
        return Refusal{431, "request header too large"};
    if (ec == bhttp::error::body_limit) return Refusal{413, "request body too large"};
    return Refusal{400, "malformed request"};
}

// An IPv4 client seen through an IPv6 socket or header is the same client as over IPv4:
// one count per address, written the usual way.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

asio::ip::address to_address(const ProxySource& source) {
    if (!source.ipv6) {
        asio::ip::address_v4::bytes_type v4;
        std::copy_n(source.address.begin(), v4.size(), v4.begin());
        return asio::ip::make_address_v4(v4);
    }
    return plain(asio::ip::make_address_v6(source.address));
}

// Reads the PROXY header that opens the connection and drops it from `buffer` (bytes after it
// stay there for the request); the client it names replaces `address`. False when the bytes
// cannot be a valid header, or the connection ends or times out first.
asio::awaitable<bool> read_proxy_header(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                        asio::ip::address& address) {
    for (;;) {
        const auto data = buffer.data();
        const auto parsed = parse_proxy_header({static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (const auto* header = std::get_if<ProxyHeader>(&parsed)) {
            if (header->has_source) address = to_address(header->source);
            buffer.consume(header->length);
            co_return true;
        }
        // The parser decides by kMaxProxyHeader bytes at the latest.
        if (std::get<ProxyNeed>(parsed) == ProxyNeed::invalid || buffer.size() >= kMaxProxyHeader) co_return false;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kMaxProxyHeader - buffer.size()), use_nothrow);
        if (ec) co_return false;
        buffer.commit(n);
    }
}

asio::awaitable<void> session(tcp::socket socket, Client client, const Handler& handler, bool proxy_protocol,
                              std::string_view log_target) {
    beast::tcp_stream stream(std::move(socket));
    // Unread bytes never exceed the header limit, so a header that does not end keeps no more.
    beast::flat_buffer buffer(kHeaderLimit);
    if (proxy_protocol) {
        stream.expires_after(kHeaderTimeout);
        if (!co_await read_proxy_header(stream, buffer, client.address)) {
            // Not from the proxy, or cut short: no answer at all, since the bytes cannot be
            // trusted to be a request. Closed before the line says so.
            stream.close();
            if (log_target == log::kWsServer)
                VLOG_DEBUG(log::kWsServer, "connection without a valid PROXY header closed",
                           log::display("peer", client.address.to_string()));
            co_return;
        }
    }
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // The parser applies its limit to the request line and to the fields separately, and
        // so differently depending on how the packets cut them; the whole header's size is
        // checked below instead, exactly.
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        // Covers the idle wait of a kept-alive connection as well as a trickled header.
        stream.expires_after(kHeaderTimeout);
        auto [ec, header_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, use_nothrow);
        if (!ec && header_bytes > kHeaderLimit) ec = bhttp::error::header_limit;
        if (!ec && !parser.is_done()) std::tie(ec, std::ignore) = co_await bhttp::async_read(stream, buffer, parser, use_nothrow);
        if (const auto refusal = parse_refusal(ec)) {
            Response res = text_response(refusal->status, refusal->body);
            res.keep_alive(false);
            stream.expires_after(kHeaderTimeout);
            co_await bhttp::async_write(stream, res, use_nothrow);
            break;
        }
        if (ec) break;  // end of stream, timeout, reset: drop the connection
        stream.expires_never();

        Request request = parser.release();
        std::optional<Response> response = co_await handler(request, stream, client);
        if (!response) co_return;  // the route took the connection over

        Response& res = *response;
        res.version(request.version());
        res.keep_alive(request.keep_alive());
        if (request.method() == bhttp::verb::head) {
            // Answered like GET, without the body.
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        stream.expires_after(kHeaderTimeout);
        auto [wec, wn] = co_await bhttp::async_write(stream, res, use_nothrow);
        if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Connections taken from the backlog in one go after an accept completes.
constexpr int kAcceptBurst = 64;

void start_session(tcp::socket socket, const tcp::endpoint& peer, std::size_t index, Runtime& runtime,
                   const std::shared_ptr<Handler>& shared, std::string_view log_target, bool proxy_protocol) {
    Client client{index, plain(peer.address())};
    asio::co_spawn(runtime.loop(index),
                   [s = std::move(socket), client, shared, proxy_protocol,
                    log_target]() mutable -> asio::awaitable<void> {
                       co_await session(std::move(s), std::move(client), *shared, proxy_protocol, log_target);
                   },
                   // A failed connection affects no other; it is reported, not swallowed.
                   [log_target](std::exception_ptr ep) {
                       if (!ep) return;
                       std::string what = "unknown exception";
                       try {
                           std::rethrow_exception(ep);
                       } catch (const std::exception& e) {
                           what = e.what();
                       } catch (...) {
                       }
                       if (log_target == log::kWsServer)
                           VLOG_ERROR(log::kWsServer, "HTTP connection failed", log::display("err", what));
                       else
                           VLOG_ERROR(log::kServer, "HTTP connection failed", log::display("err", what));
                   });
}

}  // namespace

bool split_host_port(const std::string& text, std::string& host, std::string& port) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The resolver would wrap a number above 65535 into some other port.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return true;
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& loop, const std::string& bind_text) {
    std::string host, port;
    if (!split_host_port(bind_text, host, port)) return Error("invalid socket address");
    tcp::resolver resolver(loop);
    boost::system::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return Error("failed to lookup address information: " + ec.message());
    std::optional<Error> last;
    for (const auto& entry : endpoints) {
        tcp::acceptor acceptor(loop);
        const auto ep = entry.endpoint();
        boost::system::error_code e;
        acceptor.open(ep.protocol(), e);
        if (!e) acceptor.set_option(tcp::acceptor::reuse_address(true), e);
        if (!e) acceptor.bind(ep, e);
        if (!e) acceptor.listen(asio::socket_base::max_listen_connections, e);
        if (!e) return acceptor;
        last = Error(core::os_error_text(e));
    }
    if (last) return *last;
    return Error("could not resolve to any address");
}

std::string local_address(const tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    const tcp::endpoint ep = acceptor.local_endpoint(ec);
    if (ec) return core::os_error_text(ec);
    const std::string host = ep.address().to_string();
    const std::string port = std::to_string(ep.port());
    return ep.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

Target split_target(std::string_view target) {
    // Absolute form: a scheme, "://", an authority, then the path (RFC 9112, section 3.2.2).
    if (!target.empty() && target.front() != '/') {
        const auto scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos) {
            const std::string_view rest = target.substr(scheme_end + 3);
            const auto path_start = rest.find_first_of("/?");
            if (path_start == std::string_view::npos) return {"/", {}};
            if (rest[path_start] == '?') return {"/", rest.substr(path_start + 1)};
            target = rest.substr(path_start);
        }
    }
    const auto q = target.find('?');
    if (q == std::string_view::npos) return {target, {}};
    return {target.substr(0, q), target.substr(q + 1)};
}

Response text_response(unsigned status, std::string_view body) {
    Response res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(body);
    res.prepare_payload();
    return res;
}

Response empty_response(unsigned status) {
    Response res{static_cast<bhttp::status>(status), 11};
    res.prepare_payload();
    return res;
}

Response method_not_allowed() {
    Response res = empty_response(405);
    res.set(bhttp::field::allow, "GET,HEAD");
    return res;
}

Response metrics_response() {
    Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "text/plain; version=0.0.4");
    res.body() = metrics::render_metrics();
    process_metrics::append(res.body());
    res.prepare_payload();
    return res;
}

Response health_response(const Health& health) {
    if (health.draining()) return text_response(503, "draining");
    if (metrics::translator_connected().get() == 1) return text_response(200, "ok");
    return text_response(503, "translator disconnected");
}

std::optional<Response> probe_response(std::string_view path, const Request& request, const Health& health) {
    if (path != "/livez" && path != "/readyz") return std::nullopt;
    if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) return method_not_allowed();
    if (path == "/livez") return text_response(200, "ok");
    return health_response(health);
}

asio::awaitable<void> serve(tcp::acceptor acceptor, Runtime& runtime, Handler handler,
                            std::string_view log_target, bool proxy_protocol) {
    // The handler is shared by every connection task; it outlives them all because serving
    // never ends while the process runs.
    auto shared = std::make_shared<Handler>(std::move(handler));
    acceptor.non_blocking(true);
    asio::steady_timer pause(acceptor.get_executor());
    // The loop the next connection goes to: chosen anew only once a connection took it, so
    // that connections arriving one at a time are spread in turn too.
    std::size_t index = runtime.next_index();
    for (;;) {
        tcp::socket socket(runtime.loop(index));
        tcp::endpoint peer;
        auto [ec] = co_await acceptor.async_accept(socket, peer, use_nothrow);
        if (ec) {
            if (is_connection_error(ec)) continue;
            log_accept_error(log_target, core::os_error_text(ec));
            pause.expires_after(kAcceptRetryDelay);
            co_await pause.async_wait(use_nothrow);
            continue;
        }
        start_session(std::move(socket), peer, index, runtime, shared, log_target, proxy_protocol);
        index = runtime.next_index();
        // Take whatever else is waiting in the backlog now, without a round trip through
        // the loop for each: under load the loop is busy and handshakes would queue up.
        for (int k = 0; k < kAcceptBurst; ++k) {
            tcp::socket more(runtime.loop(index));
            boost::system::error_code e;
            acceptor.accept(more, peer, e);
            if (e == asio::error::would_block || e == asio::error::try_again) break;
            if (e) {
                if (is_connection_error(e)) continue;
                break;  // the next asynchronous accept meets it again and reports it
            }
            start_session(std::move(more), peer, index, runtime, shared, log_target, proxy_protocol);
            index = runtime.next_index();
        }
    }
}

}  // namespace vantrel::http
