// Fuzzes the PROXY protocol v2 header parser.
//
// Whatever the bytes: a header is at least the fixed 16 bytes, at most kMaxProxyHeader, and
// no longer than what was given; every shorter prefix of it asks for more, and bytes after it
// change nothing. What is invalid stays invalid however many bytes follow, and "more" is
// answered only below kMaxProxyHeader bytes, so a connection never buffers beyond that.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "server/proxy_header.hpp"

namespace {

using namespace vantrel;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool same(const ProxyHeader& a, const ProxyHeader& b) {
    return a.length == b.length && a.has_source == b.has_source && a.source.ipv6 == b.source.ipv6 &&
           a.source.address == b.source.address && a.source.port == b.source.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const auto got = parse_proxy_header(in);
    std::vector<std::uint8_t> longer(data, data + size);
    longer.insert(longer.end(), {'G', 'E', 'T', ' ', '/'});
    const auto with_more = parse_proxy_header(longer);
    if (const auto* h = std::get_if<ProxyHeader>(&got)) {
        if (h->length < kProxyFixedPart || h->length > kMaxProxyHeader || h->length > size) fail("header length");
        const auto* again = std::get_if<ProxyHeader>(&with_more);
        if (!again || !same(*h, *again)) fail("bytes after the header changed it");
        for (std::size_t n : {std::size_t{0}, h->length / 2, h->length - 1}) {
            const auto part = parse_proxy_header(in.first(n));
            if (!std::holds_alternative<ProxyNeed>(part) || std::get<ProxyNeed>(part) != ProxyNeed::more)
                fail("a prefix of a header did not ask for more");
        }
        return 0;
    }
    const ProxyNeed need = std::get<ProxyNeed>(got);
    if (need == ProxyNeed::invalid) {
        if (!std::holds_alternative<ProxyNeed>(with_more) || std::get<ProxyNeed>(with_more) != ProxyNeed::invalid)
            fail("invalid bytes became valid with more after them");
    } else if (size >= kMaxProxyHeader) {
        fail("asked for more beyond the longest header");
    }
    return 0;
}
