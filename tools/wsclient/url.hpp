// WsUrl: the ws:// address of a subscriber listener, and the request target of /subscribe.
//
// Only plain ws:// is spoken. A URL without a path (or with "/") means /subscribe; any other
// path is kept as written, and a query already in the URL comes first, before the options the
// tools add. IPv6 literals are written in brackets: ws://[::1]:6008.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vantrel::wsclient {

struct WsUrl {
    std::string host;     // without brackets: "127.0.0.1", "::1", "localhost"
    std::uint16_t port = 80;
    std::string target;   // path and query as sent on the request line, e.g. "/subscribe"

    // The Host header value: host and port, IPv6 literals in brackets.
    std::string host_header() const;
};

Result<WsUrl> parse_ws_url(std::string_view url);

// Percent-encodes everything except the unreserved characters (letters, digits, "-._~"), so
// that "&", "=", "+", "#", spaces and non-ASCII bytes arrive as written. The server decodes
// before it splits its lists, so a "," inside one value still separates two entries there.
std::string percent_encode(std::string_view value);

// Appends "key=v1,v2,..." to the target's query (joined with "?" or "&"), each value
// percent-encoded and the values joined with a literal ",". Nothing is appended for an empty
// list.
void append_query_list(std::string& target, std::string_view key,
                       const std::vector<std::string>& values);
void append_query(std::string& target, std::string_view key, std::string_view value);

// True for "localhost", the 127.0.0.0/8 literals and "::1": the only hosts the load generator
// may be pointed at.
bool is_loopback_host(std::string_view host);

// One address to connect to, as resolved from a URL's host and port.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t size = 0;
    std::string text;  // "127.0.0.1:6008", "[::1]:6008"

    bool is_loopback() const;
};

// The addresses of `url`'s host, in the resolver's order. Numeric hosts are not looked up.
Result<std::vector<Endpoint>> resolve(const WsUrl& url);

}  // namespace vantrel::wsclient
