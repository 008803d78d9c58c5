#include "server/proxy_header.hpp"

#include <algorithm>
#include <cstring>

namespace vantrel {
namespace {

constexpr std::uint8_t kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kLocal = 0x0, kProxy = 0x1;
constexpr std::uint8_t kUnspec = 0x0, kInet = 0x1, kInet6 = 0x2, kUnix = 0x3;
constexpr std::uint8_t kStream = 0x1, kDgram = 0x2;
constexpr std::size_t kInetBlock = 12, kInet6Block = 36, kUnixBlock = 216;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::variant<ProxyHeader, ProxyNeed> parse_proxy_header(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return ProxyNeed::more;  // no storage to compare, perhaps
    // A prefix that differs from the signature is invalid at once, so a client that sends
    // HTTP straight away is refused without waiting for 16 bytes.
    const std::size_t seen = std::min(bytes.size(), sizeof kSignature);
    if (std::memcmp(bytes.data(), kSignature, seen) != 0) return ProxyNeed::invalid;
    if (bytes.size() < kProxyFixedPart) {
        if (bytes.size() > 12 && (bytes[12] >> 4) != 0x2) return ProxyNeed::invalid;
        return ProxyNeed::more;
    }
    const std::uint8_t version = bytes[12] >> 4, command = bytes[12] & 0x0F;
    const std::uint8_t family = bytes[13] >> 4, transport = bytes[13] & 0x0F;
    const std::size_t length = kProxyFixedPart + be16(&bytes[14]);
    if (version != 0x2 || (command != kLocal && command != kProxy)) return ProxyNeed::invalid;
    if (length > kMaxProxyHeader) return ProxyNeed::invalid;
    // LOCAL's address block, whatever its family, is skipped unread.
    if (command == kProxy && (family > kUnix || transport > kDgram)) return ProxyNeed::invalid;
    // The address block must fit in the length the header gives.
    const std::size_t block = family == kInet ? kInetBlock : family == kInet6 ? kInet6Block : family == kUnix ? kUnixBlock : 0;
    if (command == kProxy && length - kProxyFixedPart < block) return ProxyNeed::invalid;
    if (bytes.size() < length) return ProxyNeed::more;

    ProxyHeader h;
    h.length = length;
    if (command == kLocal) return h;
    // The defined pairs: UNSPEC over UNSPEC, and each family over a stream or datagram.
    const bool unspec = family == kUnspec && transport == 0;
    if (!unspec && (family == kUnspec || (transport != kStream && transport != kDgram))) return ProxyNeed::invalid;
    if (unspec || family == kUnix) return h;
    const std::uint8_t* a = &bytes[kProxyFixedPart];
    h.has_source = true;
    if (family == kInet) {
        std::memcpy(h.source.address.data(), a, 4);
        h.source.port = be16(a + 8);
    } else {
        h.source.ipv6 = true;
        std::memcpy(h.source.address.data(), a, 16);
        h.source.port = be16(a + 32);
    }
    return h;
}

}  // namespace vantrel
