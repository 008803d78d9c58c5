// The PROXY protocol v2 header a proxy sends before the client's first byte (HAProxy's
// send-proxy-v2): where the connection really comes from. Pure byte parsing, so that the
// exact rules can be tested and fuzzed without sockets.
//
// What is accepted: the 12-byte signature, version 2, command LOCAL (the proxy's own
// connection, such as a health check: the socket's peer stands, and the address block is
// skipped whatever its family) or PROXY over TCP/UDP with an IPv4 or IPv6 address block (the
// source address and port are taken; type-length-value extensions after the block are
// skipped). PROXY with an unspecified or Unix family keeps the socket's peer too, as the
// format asks. Anything else is invalid, and a header longer than kMaxProxyHeader is refused
// rather than buffered.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace vantrel {

// The signature, the fixed part and the longest address block and extensions taken.
inline constexpr std::size_t kProxyFixedPart = 16;
inline constexpr std::size_t kMaxProxyHeader = kProxyFixedPart + 512;

struct ProxySource {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address{};  // 4 bytes used for IPv4
    std::uint16_t port = 0;
};

struct ProxyHeader {
    std::size_t length = 0;             // bytes of the header, to drop before the request
    bool has_source = false;            // false: keep the socket's peer (LOCAL, UNSPEC, UNIX)
    ProxySource source;
};

enum class ProxyNeed { more, invalid };

// Parses the header at the start of `bytes`: the header, or that more bytes are needed (the
// longest answer is kMaxProxyHeader), or that the bytes can never begin a valid header.
std::variant<ProxyHeader, ProxyNeed> parse_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace vantrel
