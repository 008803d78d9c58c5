// The PROXY protocol v2 header: what is taken from it, when more bytes are needed, and what
// can never be a header.
#include "server/proxy_header.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vantrel;
using Bytes = std::vector<std::uint8_t>;

// (Appended byte by byte: g++ 12 at -O2 warns falsely on inserting one vector into another.)
Bytes join(Bytes a, const Bytes& b) {
    for (std::uint8_t c : b) a.push_back(c);
    return a;
}

// Lays out a version 2 header as the twelve fixed signature bytes, the version and command byte,
// the family and transport byte, then the block's length as two bytes, high byte first, then the
// block itself.
Bytes header(std::uint8_t ver_cmd, std::uint8_t fam, const Bytes& block) {
    return join({0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, ver_cmd, fam,
                 static_cast<std::uint8_t>(block.size() >> 8), static_cast<std::uint8_t>(block.size())},
                block);
}

// Two 4-byte addresses, then two 2-byte ports, high byte first: 0x1F90 is 8080 and 0x1770 is 6000.
// Twelve bytes is the size the short-block case below undercuts by one.
const Bytes kTcp4Block = {127, 9, 8, 7, 10, 0, 0, 1, 0x1F, 0x90, 0x17, 0x70};  // 127.9.8.7:8080 -> 10.0.0.1:6000

TEST(ProxyHeader, TakesTheSourceAddressAndPort) {
    auto got = parse_proxy_header(header(0x21, 0x11, kTcp4Block));
    ASSERT_TRUE(std::holds_alternative<ProxyHeader>(got));
    const auto& h = std::get<ProxyHeader>(got);
    // 16 fixed bytes plus the 12-byte block.
    EXPECT_EQ(h.length, 28u);
    EXPECT_TRUE(h.has_source);
    EXPECT_FALSE(h.source.ipv6);
    EXPECT_EQ((Bytes{h.source.address.begin(), h.source.address.begin() + 4}), (Bytes{127, 9, 8, 7}));
    EXPECT_EQ(h.source.port, 8080);

    // Two 16-byte addresses, then the two ports: bytes 32 and 33 hold the source port.
    Bytes six(36, 0);
    six[15] = 1;                          // ::1
    six[32] = 0x01, six[33] = 0xBB;       // port 443
    // A type byte, a two-byte length of 2, and its value: 5 bytes that bring the block to 41.
    const Bytes with_tlv = join(six, {0x04, 0x00, 0x02, 'h', 'i'});  // an extension, skipped
    const auto v6 = std::get<ProxyHeader>(parse_proxy_header(header(0x21, 0x21, with_tlv)));
    EXPECT_EQ(v6.length, 16u + 41u);
    EXPECT_TRUE(v6.has_source && v6.source.ipv6);
    EXPECT_EQ(v6.source.address[15], 1);
    EXPECT_EQ(v6.source.port, 443);
}

// 216 bytes is the block of two 108-byte Unix paths. With command 0 (ver_cmd 0x20) the family byte
// is not checked, so 0x45 passes here though it is refused as family 4 under command 1.
TEST(ProxyHeader, KeepsThePeerForLocalUnspecAndUnix) {
    const Bytes unix_block(216, 'x');
    for (const auto& b : {header(0x20, 0x00, {}), header(0x20, 0x11, kTcp4Block), header(0x20, 0x45, {}),
                          header(0x21, 0x00, {}), header(0x21, 0x31, unix_block)}) {
        auto got = parse_proxy_header(b);
        ASSERT_TRUE(std::holds_alternative<ProxyHeader>(got));
        EXPECT_FALSE(std::get<ProxyHeader>(got).has_source);
        // Each header is taken whole, block included, even though no source comes from it.
        EXPECT_EQ(std::get<ProxyHeader>(got).length, b.size());
    }
}

TEST(ProxyHeader, AsksForMoreUntilTheWholeHeaderArrived) {
    // Nothing read yet: an empty buffer may have no storage at all.
    EXPECT_EQ(std::get<ProxyNeed>(parse_proxy_header({})), ProxyNeed::more);
    const Bytes full = header(0x21, 0x11, kTcp4Block);
    // Every strict prefix, 0 to 27 bytes, still asks for more, including those cut inside the
    // signature or the length.
    for (std::size_t n = 0; n < full.size(); ++n) {
        auto got = parse_proxy_header(std::span(full.data(), n));
        ASSERT_TRUE(std::holds_alternative<ProxyNeed>(got)) << n;
        EXPECT_EQ(std::get<ProxyNeed>(got), ProxyNeed::more) << n;
    }
    // Bytes after the header (the request) are not part of it.
    const Bytes more = join(full, {'G', 'E', 'T'});
    EXPECT_EQ(std::get<ProxyHeader>(parse_proxy_header(more)).length, full.size());
}

// Each case must be refused at once rather than waited on: a wrong byte is caught as soon as it is
// present.
TEST(ProxyHeader, RefusesWhatCanNeverBeAHeader) {
    Bytes long_block(600, 0);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"plain HTTP", Bytes{'G', 'E', 'T', ' ', '/'}},
        {"version 1 text header", Bytes{'P', 'R', 'O', 'X', 'Y', ' '}},
        {"signature broken late", Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B}},
        {"version 1 in a v2 signature", header(0x11, 0x11, kTcp4Block)},
        {"version nibble alone", Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x31}},
        {"command 2", header(0x22, 0x11, kTcp4Block)},
        {"IPv4 block too short", header(0x21, 0x11, Bytes(11, 0))},
        {"IPv6 block too short", header(0x21, 0x21, Bytes(35, 0))},
        {"family 4", header(0x21, 0x41, kTcp4Block)},
        {"transport 3", header(0x21, 0x13, kTcp4Block)},
        {"IPv4 with no transport", header(0x21, 0x10, kTcp4Block)},
        {"no family over a stream", header(0x21, 0x01, kTcp4Block)},
        {"longer than taken", header(0x21, 0x11, long_block)},
    };
    for (const auto& c : cases) {
        auto got = parse_proxy_header(c.bytes);
        ASSERT_TRUE(std::holds_alternative<ProxyNeed>(got)) << c.name;
        EXPECT_EQ(std::get<ProxyNeed>(got), ProxyNeed::invalid) << c.name;
    }
}

}  // namespace
