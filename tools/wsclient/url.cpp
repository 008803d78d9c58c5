#include "tools/wsclient/url.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include <charconv>
#include <utility>

namespace vantrel::wsclient {

std::string WsUrl::host_header() const {
    // parse_ws_url keeps a colon in the host only for a bracketed IPv6 literal. The port is always
    // written, even 80: "::1" with 6008 gives "[::1]:6008".
    const bool v6 = host.find(':') != std::string::npos;
    std::string out = v6 ? "[" + host + "]" : host;
    out += ':';
    out += std::to_string(port);
    return out;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (url.substr(0, 6) == "wss://") return Error("wss:// is not supported: use ws://");
    if (url.substr(0, scheme.size()) != scheme) {
        return Error("URL must start with ws://: '" + std::string(url) + "'");
    }
    std::string_view rest = url.substr(scheme.size());
    const auto path_at = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path_at);
    std::string_view tail = path_at == std::string_view::npos ? "" : rest.substr(path_at);
    if (!tail.empty() && tail.front() == '#') return Error("URL fragment not allowed");
    if (tail.find('#') != std::string_view::npos) return Error("URL fragment not allowed");
    if (authority.find('@') != std::string_view::npos) return Error("user info in URL not allowed");

    WsUrl out;
    std::string_view port_text;
    // A bracketed host must be a valid IPv6 literal, and only ":port" may follow the ']'.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return Error("unclosed '[' in URL host");
        out.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return Error("unexpected text after ']' in URL host");
            port_text = after.substr(1);
            if (port_text.empty()) return Error("empty port in URL");
        }
        in6_addr addr;
        if (::inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) {
            return Error("not an IPv6 address: '" + out.host + "'");
        }
    } else {
        // The host ends at the first colon, so "h:1:2" gives port text "1:2", which the port check
        // rejects because from_chars stops at the second colon.
        const auto colon = authority.find(':');
        out.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) return Error("empty port in URL");
        }
    }
    if (out.host.empty()) return Error("URL has no host");
    // Without a port the WsUrl default of 80 stays.
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The whole text must be digits and the value must be between 1 and 65535, so "0", "70000"
        // and "80x" are refused.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
            return Error("bad port in URL: '" + std::string(port_text) + "'");
        }
        out.port = static_cast<std::uint16_t>(value);
    }

    // Maps the tail onto the target: "" or "/" becomes "/subscribe", "?a=1" and "/?a=1" both
    // become "/subscribe?a=1", and "/other" is kept as it is.
    if (tail.empty() || tail == "/") {
        out.target = "/subscribe";
    } else if (tail.front() == '?') {
        out.target = "/subscribe" + std::string(tail);
    } else if (tail.substr(0, 2) == "/?") {
        out.target = "/subscribe" + std::string(tail.substr(1));
    } else {
        out.target = std::string(tail);
    }
    // The target goes on the request line unchanged, so control bytes, spaces, DEL and non-ASCII
    // bytes are refused.
    for (const char c : out.target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return Error("URL path or query holds a space or a byte that must be percent-encoded");
    }
    return out;
}

std::string percent_encode(std::string_view value) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                                (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' || u == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xf];
        }
    }
    return out;
}

void append_query(std::string& target, std::string_view key, std::string_view value) {
    // The first option opens the query with '?' and later ones use '&'. Key and value go in as
    // given; only append_query_list encodes.
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += key;
    target += '=';
    target += value;
}

void append_query_list(std::string& target, std::string_view key,
                       const std::vector<std::string>& values) {
    if (values.empty()) return;
    std::string joined;
    for (const auto& v : values) {
        if (!joined.empty()) joined += ',';
        // A comma inside a value comes out as "%2C", so only the commas added here separate
        // entries.
        joined += percent_encode(v);
    }
    append_query(target, key, joined);
}

bool is_loopback_host(std::string_view host) {
    // "localhost" is matched exactly and never looked up.
    if (host == "localhost") return true;
    const std::string text(host);
    in_addr v4;
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6;
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

bool Endpoint::is_loopback() const {
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return true;
        // ::ffff:127.x.y.z
        return IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

Result<std::vector<Endpoint>> resolve(const WsUrl& url) {
    addrinfo hints{};
    // AF_UNSPEC returns both IPv4 and IPv6 addresses. SOCK_STREAM keeps one entry per address, and
    // AI_NUMERICSERV makes the decimal port string skip the service lookup.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(url.port);
    const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        return Error("cannot resolve '" + url.host + "': " + ::gai_strerror(rc));
    }
    std::vector<Endpoint> out;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        // An entry larger than sockaddr_storage is skipped so that the memcpy stays within e.addr.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint e;
        std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
        e.size = ai->ai_addrlen;
        char host[INET6_ADDRSTRLEN] = {};
        if (ai->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, host, sizeof host);
            e.text = std::string(host) + ":" + port;
        } else if (ai->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, host, sizeof host);
            // Built by appending to a fresh string: "[" + std::string(host) draws a false
            // -Wrestrict from GCC 12 at -O3 (inside libstdc++'s insert at the front).
            std::string text(1, '[');
            text.append(host).append("]:").append(port);
            e.text = std::move(text);
        } else {
            // Only IPv4 and IPv6 entries are kept.
            continue;
        }
        out.push_back(std::move(e));
    }
    ::freeaddrinfo(list);
    // When every entry was skipped, the resolve counts as failed even though getaddrinfo
    // succeeded.
    if (out.empty()) return Error("'" + url.host + "' resolves to no address");
    return out;
}

}  // namespace vantrel::wsclient
