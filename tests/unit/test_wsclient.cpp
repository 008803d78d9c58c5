// The subscriber clients' WebSocket layer: URLs and query targets, the handshake (SHA-1,
// Sec-WebSocket-Accept, response parsing and checks, the response read from a stream cut
// anywhere), the frame reader under every chunking and its protocol errors, decompression of
// compressed messages, and the latency measurement.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tools/wsclient/decompressor.hpp"
#include "tools/wsclient/frame_reader.hpp"
#include "tools/wsclient/handshake.hpp"
#include "tools/wsclient/measure.hpp"
#include "tools/wsclient/upgrade_reader.hpp"
#include "tools/wsclient/url.hpp"

namespace {

using namespace vantrel::wsclient;
using namespace std::literals;

// Lowercase hex, two digits per byte and no separators, to compare digests with their usual
// printed form.
std::string hex(const std::uint8_t* p, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// URLs

struct GoodUrl {
    std::string_view url, host;
    std::uint16_t port;
    std::string_view target, host_header;
};
// Defaults shown: no path or a bare / targets /subscribe and keeps any query, another path stays
// as given, the port defaults to 80, and an IPv6 host loses its brackets in host but keeps them,
// with the port, in the Host header.
const GoodUrl good_urls[] = {
    {"ws://127.0.0.1:6008", "127.0.0.1", 6008, "/subscribe", "127.0.0.1:6008"},
    {"ws://127.0.0.1:6008/", "127.0.0.1", 6008, "/subscribe", "127.0.0.1:6008"},
    {"ws://localhost", "localhost", 80, "/subscribe", "localhost:80"},
    {"ws://[::1]:7000/subscribe?cursor=5", "::1", 7000, "/subscribe?cursor=5", "[::1]:7000"},
    {"ws://127.0.0.1:6008?cursor=5", "127.0.0.1", 6008, "/subscribe?cursor=5", "127.0.0.1:6008"},
    {"ws://127.0.0.1:6008/?cursor=5", "127.0.0.1", 6008, "/subscribe?cursor=5", "127.0.0.1:6008"},
    {"ws://127.0.0.1:6008/health", "127.0.0.1", 6008, "/health", "127.0.0.1:6008"},
};

TEST(WsUrl, ParsesHostPortAndTarget) {
    for (const auto& c : good_urls) {
        SCOPED_TRACE(c.url);
        auto r = parse_ws_url(c.url);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->target, c.target);
        EXPECT_EQ(r->host_header(), c.host_header);
    }
}

TEST(WsUrl, RejectsWhatCannotBeSpoken) {
    // Refused in turn: other schemes including wss, an empty host, an empty, zero, too large or
    // non-numeric port, an unclosed or trailed bracket, a non-address in brackets, userinfo, a
    // space in the path and a fragment.
    const std::string_view bad[] = {
        "http://127.0.0.1:6008", "wss://127.0.0.1:6008", "ws://", "ws://:6008", "ws://127.0.0.1:",
        "ws://127.0.0.1:0", "ws://127.0.0.1:65536", "ws://127.0.0.1:60x", "ws://[::1", "ws://[::1]x",
        "ws://[nope]:1", "ws://u@127.0.0.1", "ws://127.0.0.1/a b", "ws://127.0.0.1/#frag",
    };
    for (const auto url : bad) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(parse_ws_url(url));
    }
}

TEST(WsUrl, QueryValuesArePercentEncoded) {
    // Letters, digits and - . _ ~ pass unchanged; every other byte becomes %XX in uppercase hex,
    // so é, two UTF-8 bytes, becomes %C3%A9.
    EXPECT_EQ(percent_encode("app.x-y_z~AZ09"), "app.x-y_z~AZ09");
    EXPECT_EQ(percent_encode("a b&c=d+e#f,é"), "a%20b%26c%3Dd%2Be%23f%2C%C3%A9");

    std::string target = "/subscribe";
    // An empty list appends nothing, not even the ?.
    append_query_list(target, "wantedCollections", {});
    EXPECT_EQ(target, "/subscribe");
    // Each value is encoded alone and joined by a literal comma; the first parameter opens with ?
    // and later ones with &.
    append_query_list(target, "wantedCollections", {"a.b", "c d"});
    append_query_list(target, "wantedDids", {"did:plc:x"});
    append_query(target, "compress", "true");
    EXPECT_EQ(target, "/subscribe?wantedCollections=a.b,c%20d&wantedDids=did%3Aplc%3Ax&compress=true");
}

TEST(WsUrl, LoopbackHosts) {
    struct Case {
        std::string_view host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true}, {"127.0.0.1", true}, {"127.255.3.4", true}, {"::1", true},
        {"128.0.0.1", false}, {"10.0.0.1", false}, {"0.0.0.0", false}, {"::", false},
        {"localhost.example", false}, {"::ffff:127.0.0.1", false}, {"example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_host(c.host), c.loopback);
    }
}

// ---------------------------------------------------------------------------------------------
// Handshake

TEST(Handshake, Sha1KnownDigests) {
    struct Case {
        std::string input;
        std::string_view digest;
    };
    // Lengths sit around SHA-1's 64-byte block: 55 bytes is the most that fits with the 0x80 pad
    // byte and the 8-byte length in one block, 56 and 64 need a second block, 119 is the most that
    // fits in two, and a million bytes runs many blocks.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        // 56 bytes: the length no longer fits in the first padded block
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},  // the largest one-block tail
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(1'000'000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        const auto d = sha1(c.input);
        EXPECT_EQ(hex(d.data(), d.size()), c.digest);
    }
}

TEST(Handshake, AcceptAndKey) {
    // The worked example of the WebSocket protocol's opening handshake.
    EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const auto* f = reinterpret_cast<const std::uint8_t*>("foobar");
    // Padding: 1 input byte gives 2 characters plus ==, 2 bytes give 3 plus =, and 6 bytes fill 8
    // characters exactly.
    EXPECT_EQ(base64_encode(f, 1), "Zg==");
    EXPECT_EQ(base64_encode(f, 2), "Zm8=");
    EXPECT_EQ(base64_encode(f, 6), "Zm9vYmFy");

    // A key encodes 16 bytes: 16 = 5×3 + 1, so base64 gives 24 characters ending in ==; two
    // successive keys must differ.
    const std::string a = make_websocket_key(), b = make_websocket_key();
    EXPECT_EQ(a.size(), 24u);
    EXPECT_EQ(a.substr(22), "==");  // 16 bytes
    EXPECT_NE(a, b);
}

TEST(Handshake, FindsTheEndOfTheHead) {
    // Without the blank line that closes the head there is no end yet.
    EXPECT_FALSE(find_head_end("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"));
    // 19 is the offset just past \r\n\r\n: 15 bytes of status line plus 4; the frame bytes after
    // it are not counted.
    EXPECT_EQ(find_head_end("HTTP/1.1 200 OK\r\n\r\n\x81\x02hi"), 19u);
}

// Lowercase header names and the accept value that matches rfc_key; other tests edit copies of
// this text.
const std::string good_101 =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "connection: upgrade\r\n"
    "upgrade: websocket\r\n"
    "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "\r\n";
constexpr std::string_view rfc_key = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(Handshake, AcceptsAValidUpgrade) {
    auto head = parse_response_head(good_101);
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, 101);
    EXPECT_EQ(head->status_line, "HTTP/1.1 101 Switching Protocols");
    // Lookup ignores case: Upgrade finds the lowercase upgrade line.
    EXPECT_EQ(head->header("Upgrade"), "websocket");
    auto ok = check_upgrade(*head, rfc_key);
    EXPECT_TRUE(ok) << ok.error().message();

    // Header names and tokens in any case, Connection as a list, spaces around values.
    auto other = parse_response_head(
        "HTTP/1.1 101 \r\nConnection:  keep-alive, Upgrade \r\nUPGRADE: WebSocket\r\n"
        "Sec-WebSocket-Accept:s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_TRUE(check_upgrade(*other, rfc_key));
}

TEST(Handshake, RefusalKeepsStatusAndLength) {
    auto head = parse_response_head(
        "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
        "content-length: 22\r\n\r\n");
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, 503);
    // A refusal still parses as a head; content_length tells a reader how much body to take.
    EXPECT_EQ(head->content_length, 22u);
    auto ok = check_upgrade(*head, rfc_key);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "server refused: HTTP/1.1 503 Service Unavailable");
}

TEST(Handshake, RejectsMalformedHeads) {
    struct Case {
        std::string_view head, message;
    };
    // An empty message marks a head that must parse. Rules shown: only HTTP/1.1, a three-digit
    // code (099 refused) followed by a space; header lines need a colon and a nonempty name
    // without spaces; folded lines, a non-numeric or conflicting Content-Length and bytes after
    // the head are refused.
    const Case cases[] = {
        {"HTTP/1.1 101\r\n\r\n", ""},  // an empty reason is allowed
        {"HTTP/2 101 X\r\n\r\n", "malformed status line: 'HTTP/2 101 X'"},
        {"HTTP/1.1 1O1 X\r\n\r\n", "malformed status line: 'HTTP/1.1 1O1 X'"},
        {"HTTP/1.1 101X\r\n\r\n", "malformed status line: 'HTTP/1.1 101X'"},
        {"HTTP/1.1 099 X\r\n\r\n", "malformed status line: 'HTTP/1.1 099 X'"},
        {"HTTP/1.1 101 X\r\nno colon\r\n\r\n", "malformed header line: 'no colon'"},
        {"HTTP/1.1 101 X\r\n: v\r\n\r\n", "malformed header line: ': v'"},
        {"HTTP/1.1 101 X\r\nbad name: v\r\n\r\n", "malformed header name: 'bad name'"},
        {"HTTP/1.1 101 X\r\na: b\r\n folded\r\n\r\n", "folded header line in response"},
        {"HTTP/1.1 200 X\r\ncontent-length: 1x\r\n\r\n", "bad Content-Length: '1x'"},
        {"HTTP/1.1 200 X\r\ncontent-length: 1\r\nContent-Length: 2\r\n\r\n", "conflicting Content-Length headers"},
        {"HTTP/1.1 200 X\r\n\r\nbody", "data after the end of the response head"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        auto r = parse_response_head(c.head);
        if (c.message.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

TEST(Handshake, RejectsUpgradesThatWereNotAskedFor) {
    struct Case {
        std::string_view from, to, message;
    };
    // Each case replaces the first occurrence of from in good_101 with to, and an empty to deletes
    // the line. Every edited head still parses, so the failure comes from check_upgrade: the
    // version, the Upgrade and Connection tokens (upgraded is not upgrade), the accept value,
    // exactly one accept header, no unrequested extension or subprotocol, and no body.
    const Case cases[] = {
        {"HTTP/1.1 101", "HTTP/1.0 101", "101 response is not HTTP/1.1: 'HTTP/1.0 101 Switching Protocols'"},
        {"upgrade: websocket", "upgrade: h2c", "101 response without 'Upgrade: websocket'"},
        {"connection: upgrade", "connection: keep-alive", "101 response without 'Connection: upgrade'"},
        {"connection: upgrade", "connection: upgraded", "101 response without 'Connection: upgrade'"},
        {"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", "s3pPLMBiTxaQ9kYGzzhZRbK+xOX=",
         "Sec-WebSocket-Accept 's3pPLMBiTxaQ9kYGzzhZRbK+xOX=' does not match the key (expected "
         "'s3pPLMBiTxaQ9kYGzzhZRbK+xOo=')"},
        {"sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n", "",
         "101 response must carry exactly one Sec-WebSocket-Accept"},
        {"upgrade: websocket\r\n", "upgrade: websocket\r\nsec-websocket-accept: x\r\n",
         "101 response must carry exactly one Sec-WebSocket-Accept"},
        {"upgrade: websocket\r\n", "upgrade: websocket\r\nsec-websocket-extensions: permessage-deflate\r\n",
         "server selected an extension that was not offered"},
        {"upgrade: websocket\r\n", "upgrade: websocket\r\nsec-websocket-protocol: chat\r\n",
         "server selected a subprotocol that was not offered"},
        {"upgrade: websocket\r\n", "upgrade: websocket\r\ncontent-length: 3\r\n", "101 response announces a body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        std::string text = good_101;
        text.replace(text.find(c.from), c.from.size(), c.to);
        auto head = parse_response_head(text);
        ASSERT_TRUE(head) << head.error().message();
        auto ok = check_upgrade(*head, rfc_key);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error().message(), c.message);
    }
}

// ---------------------------------------------------------------------------------------------
// Upgrade response reader

// Feeds `response` in the given pieces until an outcome other than NeedMore, then ends the
// stream if none came. Bytes not fed yet when the upgrade completed are what the caller hands
// to the frame reader, so they are added to the rest. Returns "upgraded:<rest>",
// "refused:<status line>|<body>" or "error:<message>".
std::string read_upgrade(std::string_view response, const std::vector<std::size_t>& cuts) {
    // cuts holds absolute, ascending end offsets; once they run out, the rest is fed in one piece.
    UpgradeReader reader{std::string(rfc_key)};
    std::size_t at = 0;
    auto describe = [&](UpgradeOutcome o) -> std::string {
        // describe reads at by reference, so an upgrade's rest is followed by whatever the loop
        // had not yet fed, giving the same text however the response was cut.
        if (auto* u = std::get_if<Upgraded>(&o)) return "upgraded:" + u->rest + std::string(response.substr(at));
        if (auto* r = std::get_if<Refused>(&o)) return "refused:" + r->head.status_line + "|" + r->body;
        return "error:" + std::get<vantrel::Error>(o).message();
    };
    // Stops at the first outcome other than NeedMore; a stream that runs out first is settled by
    // finish().
    for (std::size_t i = 0; at < response.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : response.size();
        UpgradeOutcome o = reader.feed(response.substr(at, end - at));
        at = end;
        if (!std::holds_alternative<NeedMore>(o)) return describe(std::move(o));
    }
    return describe(reader.finish());
}

TEST(UpgradeReader, SameOutcomeWhereverTheResponseIsCut) {
    const std::string refusal_head =
        "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n";
    std::string wrong_accept = good_101;
    // Alters the last characters of the accept value so it no longer matches the key.
    wrong_accept.replace(wrong_accept.find("xOo="), 4, "xOX=");
    std::string no_accept = good_101;
    // 52 bytes is the whole accept line: 20 for the name, 2 for ": ", 28 for the value and 2 for
    // CRLF.
    no_accept.erase(no_accept.find("sec-websocket-accept"), 52);
    struct Case {
        std::string name, response, outcome;
    };
    // Without Content-Length a refusal's body runs to the end of the stream, so it is only known
    // at finish(); a head with no blank line turns into an error there too.
    const Case cases[] = {
        {"101", good_101, "upgraded:"},
        {"101 with the first frames after it", good_101 + "\x81\x02hi\x82\x00", "upgraded:\x81\x02hi\x82\x00"},
        {"503 with Content-Length", refusal_head + "content-length: 22\r\n\r\nat subscriber capacity",
         "refused:HTTP/1.1 503 Service Unavailable|at subscriber capacity"},
        {"503 body up to the end of the stream", refusal_head + "\r\nat subscriber capacity\n",
         "refused:HTTP/1.1 503 Service Unavailable|at subscriber capacity\n"},
        {"404 with an empty body", "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n",
         "refused:HTTP/1.1 404 Not Found|"},
        {"wrong Sec-WebSocket-Accept", wrong_accept,
         "error:handshake failed: Sec-WebSocket-Accept 's3pPLMBiTxaQ9kYGzzhZRbK+xOX=' does not match the "
         "key (expected 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=')"},
        {"no Sec-WebSocket-Accept", no_accept,
         "error:handshake failed: 101 response must carry exactly one Sec-WebSocket-Accept"},
        {"garbage", "hello there\r\n\r\n", "error:bad handshake response: malformed status line: 'hello there'"},
        {"a head that never ends", "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n",
         "error:the server closed the connection during the handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each response is fed whole, cut once at every position, then one byte per feed; all must
        // give the same outcome.
        EXPECT_EQ(read_upgrade(c.response, {}), c.outcome);
        std::vector<std::size_t> every_byte;
        for (std::size_t cut = 1; cut <= c.response.size(); ++cut) {
            every_byte.push_back(cut);
            EXPECT_EQ(read_upgrade(c.response, {cut}), c.outcome) << "cut at " << cut;
        }
        EXPECT_EQ(read_upgrade(c.response, every_byte), c.outcome);
    }
}

TEST(UpgradeReader, BoundsTheHeadAndTheRefusalBody) {
    // A head that has not ended within max_response_head bytes is refused without waiting more.
    UpgradeReader endless{std::string(rfc_key)};
    // The padding alone is max_response_head bytes with no blank line, so one feed already exceeds
    // the limit.
    const std::string head = "HTTP/1.1 101 X\r\nx-pad: " + std::string(max_response_head, 'a');
    auto o = endless.feed(head);
    ASSERT_TRUE(std::holds_alternative<vantrel::Error>(o));
    EXPECT_EQ(std::get<vantrel::Error>(o).message(), "handshake response head larger than 16384 bytes");

    // A long refusal is complete once max_refusal_body bytes of it are in.
    UpgradeReader long_refusal{std::string(rfc_key)};
    EXPECT_TRUE(std::holds_alternative<NeedMore>(
        long_refusal.feed("HTTP/1.1 500 Oops\r\ncontent-length: 1000000\r\n\r\n")));
    // One byte short of max_refusal_body the reader still waits.
    EXPECT_TRUE(std::holds_alternative<NeedMore>(long_refusal.feed(std::string(max_refusal_body - 1, 'b'))));
    // bc passes the limit: the body keeps exactly max_refusal_body bytes and the c is dropped,
    // although Content-Length promised far more.
    auto r = long_refusal.feed("bc");
    ASSERT_TRUE(std::holds_alternative<Refused>(r));
    EXPECT_EQ(std::get<Refused>(r).body, std::string(max_refusal_body - 1, 'b') + "b");
}

// ---------------------------------------------------------------------------------------------
// Frame reader

// A server frame: unmasked, the length in its shortest form.
std::string frame(std::uint8_t first, std::string_view payload) {
    // The first byte is used as given; a length below 126 fits the second byte, up to 65535
    // follows the marker 126 as two big-endian bytes, larger follows 127 as eight; no mask bit is
    // set, as from a server.
    std::string out(1, static_cast<char>(first));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n < 65536) {
        out += '\x7e';
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += '\x7f';
        for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    return out + std::string(payload);
}

struct Seen {
    bool fin;
    Opcode opcode;
    std::uint64_t length;
    std::string payload;
    bool ended;
    bool operator==(const Seen&) const = default;
};

// Checks the reader's callback contract while recording: payload chunks are never empty and always
// follow a header, and a frame's end comes when its payload totals the header's length.
struct Recorder {
    std::vector<Seen> frames;
    void on_frame(const FrameHeader& h) { frames.push_back({h.fin, h.opcode, h.length, {}, false}); }
    void on_payload(std::string_view chunk) {
        ASSERT_FALSE(frames.empty());
        ASSERT_FALSE(chunk.empty());
        frames.back().payload.append(chunk);
    }
    void on_frame_end() {
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().payload.size(), frames.back().length);
        frames.back().ended = true;
    }
};

// Feeds `stream` in pieces of `piece` bytes; returns what the reader reported.
std::vector<Seen> read_in_pieces(const std::string& stream, std::size_t piece, FrameReader& reader) {
    Recorder rec;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        EXPECT_TRUE(reader.feed(std::string_view(stream).substr(at, piece), rec)) << reader.error();
    }
    return rec.frames;
}

TEST(FrameReader, SameFramesUnderEveryChunking) {
    const std::string medium(300, 'm');      // 16-bit length
    const std::string large(70'000, 'L');    // 64-bit length
    // First bytes 0x8_ have FIN set, 0x0_ do not; opcode 1 is text, 2 binary, 0 continuation, 9
    // ping, 0xa pong, 8 close. The stream covers empty, 16-bit and 64-bit lengths and a fragmented
    // message with a ping between its parts.
    const std::string stream = frame(0x81, R"({"did":"a"})") + frame(0x82, "") + frame(0x82, medium) +
                               frame(0x01, "frag") + frame(0x89, "ping") + frame(0x00, "men") +
                               frame(0x80, "ted") + frame(0x82, large) + frame(0x8a, "") + frame(0x88, "");
    const std::vector<Seen> expected = {
        {true, Opcode::text, 11, R"({"did":"a"})", true},
        {true, Opcode::binary, 0, "", true},
        {true, Opcode::binary, 300, medium, true},
        {false, Opcode::text, 4, "frag", true},
        {true, Opcode::ping, 4, "ping", true},  // a control frame inside a fragmented message
        {false, Opcode::continuation, 3, "men", true},
        {true, Opcode::continuation, 3, "ted", true},
        {true, Opcode::binary, 70'000, large, true},
        {true, Opcode::pong, 0, "", true},
        {true, Opcode::close, 0, "", true},
    };
    // 1, 2, 3 and 5 split headers and extended lengths, 127 and 4096 split payloads, and the last
    // size is the whole stream.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                    std::size_t{127}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameReader reader;
        EXPECT_EQ(read_in_pieces(stream, piece, reader), expected);
        // After the final close the reader is closed, between frames and outside any fragmented
        // message.
        EXPECT_TRUE(reader.closed());
        EXPECT_TRUE(reader.at_boundary());
        EXPECT_FALSE(reader.in_message());
    }
}

TEST(FrameReader, TracksPartialFrames) {
    FrameReader reader;
    Recorder rec;
    const std::string f = frame(0x81, "hello");
    // One byte is not a whole header, so nothing is reported yet.
    ASSERT_TRUE(reader.feed(f.substr(0, 1), rec));
    EXPECT_FALSE(reader.at_boundary());
    EXPECT_TRUE(rec.frames.empty());
    // Bytes 1 to 3 finish the 2-byte header and deliver the first 2 payload bytes; the frame stays
    // open until the last 3 arrive.
    ASSERT_TRUE(reader.feed(f.substr(1, 3), rec));
    ASSERT_EQ(rec.frames.size(), 1u);
    EXPECT_FALSE(rec.frames[0].ended);
    EXPECT_EQ(rec.frames[0].payload, "he");
    ASSERT_TRUE(reader.feed(f.substr(4), rec));
    EXPECT_TRUE(rec.frames[0].ended);
    EXPECT_TRUE(reader.at_boundary());
}

TEST(FrameReader, ProtocolErrorsAreFinal) {
    struct Case {
        std::string bytes;
        std::string_view message;
    };
    // 0x40, 0x20 and 0x10 in the first byte are the reserved bits; opcodes 3 and 0xb are
    // undefined; 0x80 in the second byte is the mask bit, not allowed from a server; a 16-bit
    // length of 125 or a 64-bit length of 65535 fits a shorter form; a 64-bit length with its top
    // bit set exceeds 2^63-1.
    const Case cases[] = {
        {"\xc1\x00"s, "reserved bits set in a frame header"},
        {"\x91\x00"s, "reserved bits set in a frame header"},
        {"\xa1\x00"s, "reserved bits set in a frame header"},
        {"\x83\x00"s, "unknown opcode"},
        {"\x8b\x00"s, "unknown opcode"},
        {"\x81\x81\x01\x02\x03\x04x"s, "masked frame from the server"},
        {"\x09\x00"s, "fragmented control frame"},
        {"\x89\x7e\x00\x7e"s + std::string(126, 'p'), "control frame longer than 125 bytes"},
        {"\x80\x00"s, "continuation frame outside a message"},
        {"\x01\x01x\x81\x00"s, "new data frame inside a fragmented message"},
        {"\x82\x7e\x00\x7d"s, "frame length not in its shortest form"},
        {"\x82\x7f\x00\x00\x00\x00\x00\x00\xff\xff"s, "frame length not in its shortest form"},
        {"\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s, "frame length above 2^63-1"},
        {"\x88\x00\x81\x00"s, "data after the close frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case is fed byte by byte and then whole; the loop stops at the first refusal.
        for (const std::size_t piece : {std::size_t{1}, c.bytes.size()}) {
            FrameReader reader;
            Recorder rec;
            bool ok = true;
            for (std::size_t at = 0; at < c.bytes.size() && ok; at += piece) {
                ok = reader.feed(std::string_view(c.bytes).substr(at, piece), rec);
            }
            ASSERT_FALSE(ok);
            EXPECT_EQ(reader.error(), c.message);
            // Final: even a valid frame is refused afterwards.
            EXPECT_FALSE(reader.feed(frame(0x81, "x"), rec));
        }
    }
}

TEST(FrameReader, ClientFramesAreMasked) {
    // The masked "Hello" of the WebSocket protocol's examples.
    EXPECT_EQ(encode_client_frame(Opcode::text, "Hello", {0x37, 0xfa, 0x21, 0x3d}),
              "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58");
    EXPECT_EQ(encode_client_frame(Opcode::close, "", {1, 2, 3, 4}), "\x88\x80\x01\x02\x03\x04"s);
    const std::string big = encode_client_frame(Opcode::binary, std::string(300, '\0'), {9, 8, 7, 6});
    // 300 needs the 16-bit form: 0xfe is the mask bit plus 126, then 0x012c, then the mask.
    EXPECT_EQ(big.substr(0, 8), "\x82\xfe\x01\x2c\x09\x08\x07\x06"s);
    EXPECT_EQ(big.size(), 8u + 300u);
    EXPECT_EQ(big.substr(8, 4), "\x09\x08\x07\x06"s);  // zeros masked give the mask back
}

TEST(FrameReader, ClosePayloads) {
    struct Case {
        std::string payload;
        bool valid;
        std::uint16_t code;
        std::string_view reason;
    };
    // Empty means no code; a single byte is malformed; the code is big-endian. Of the codes shown,
    // 1005, 1006, 999 and 5000 are refused, while 1000, 1001 and 4000 are accepted with any reason
    // after them.
    const Case cases[] = {
        {"", true, 0, ""},
        {"\x03\xe8", true, 1000, ""},
        {"\x03\xe9going away", true, 1001, "going away"},
        {"\x0f\xa0x", true, 4000, "x"},
        {"\x03", false, 0, ""},
        {"\x03\xed", false, 1005, ""},  // reserved: never on the wire
        {"\x03\xee", false, 1006, ""},
        {"\x03\xe7", false, 999, ""},
        {"\x13\x88", false, 5000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CloseReason r;
        EXPECT_EQ(parse_close_payload(c.payload, r), c.valid);
        if (c.valid) {
            EXPECT_EQ(r.code, c.code);
            EXPECT_EQ(r.reason, c.reason);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Decompression

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One frame as the server makes it: level 3, the dictionary loaded by copy, the input streamed
// in without a size, so the frame carries no content size.
std::string compress_like_server(std::string_view input, std::string_view dictionary) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    if (!dictionary.empty()) ZSTD_CCtx_loadDictionary(cctx, dictionary.data(), dictionary.size());
    // compressBound is zstd's worst case for the input, plus spare room, so the single output
    // buffer never runs out of space during the loops.
    std::string out(ZSTD_compressBound(input.size()) + 64, '\0');
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (in.pos < in.size) ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end) != 0) {}
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    return out;
}

class Decompression : public ::testing::Test {
protected:
    void SetUp() override {
        // VANTREL_SOURCE_DIR comes from the build; the dictionary is read as bytes and wrapped
        // under the name test.zdict, which error messages quote.
        dictionary_ = read_file(std::string(VANTREL_SOURCE_DIR) + "/dictionary/vantrel-events.zdict");
        ASSERT_GT(dictionary_.size(), 8u);
        auto d = MessageDecompressor::from_bytes(dictionary_, "test.zdict");
        ASSERT_TRUE(d) << d.error().message();
        decompressor_.emplace(std::move(d).value());
    }
    std::string dictionary_;
    // optional because the decompressor exists only once SetUp has the dictionary bytes.
    std::optional<MessageDecompressor> decompressor_;
    const std::string json_ = R"({"did":"did:plc:abc","time_us":1714557600000000,"kind":"identity"})";
};

TEST_F(Decompression, RoundTripsFramesWithoutContentSize) {
    const std::string frame = compress_like_server(json_, dictionary_);
    // Streaming without a pledged size leaves the header without content size, so output cannot be
    // sized from it.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    std::string out;
    auto r = decompressor_->decompress(frame, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, json_);

    // Far more output than the first guess at its size.
    const std::string big(3'000'000, 'z');
    r = decompressor_->decompress(compress_like_server(big, dictionary_), out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, big);

    // The context is reused: a good frame still decodes after a failed one.
    EXPECT_FALSE(decompressor_->decompress(frame.substr(0, frame.size() - 3), out));
    r = decompressor_->decompress(frame, out);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(out, json_);
}

TEST_F(Decompression, RefusesFramesItCannotTrust) {
    const std::string frame = compress_like_server(json_, dictionary_);
    const std::string id = std::to_string(decompressor_->dict_id());

    // The same dictionary under another ID: the frame names that ID.
    std::string other = dictionary_;
    // A zstd dictionary starts with a 4-byte magic number and then its 4-byte little-endian ID, so
    // flipping byte 4 changes only the ID's lowest bit.
    other[4] = static_cast<char>(other[4] ^ 0x01);
    const unsigned other_id = ZSTD_getDictID_fromDict(other.data(), other.size());

    struct Case {
        std::string name, bytes, message;
    };
    // Each failure names its cause; the messages quote the dictionary's name and, where they
    // differ, both IDs.
    const Case cases[] = {
        {"no dictionary", compress_like_server(json_, ""),
         "the frame names no dictionary, but one with ID " + id + " from 'test.zdict' is expected"},
        {"other dictionary", compress_like_server(json_, other),
         "the frame was made with dictionary ID " + std::to_string(other_id) + ", but 'test.zdict' has ID " + id},
        {"truncated", frame.substr(0, frame.size() - 1), "truncated zstd frame"},
        {"two frames", frame + frame, "data after the end of the zstd frame"},
        {"not zstd", json_, "not a zstd frame (no zstd magic number)"},
        {"empty", "", "not a zstd frame (no zstd magic number)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // out starts non-empty to show that a failed call leaves it empty rather than holding
        // leftovers.
        std::string out = "stale";
        auto r = decompressor_->decompress(c.bytes, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_TRUE(out.empty());
    }
}

TEST(DecompressorLoad, RefusesFilesThatAreNotDictionaries) {
    auto missing = MessageDecompressor::load("/nonexistent/x.zdict");
    ASSERT_FALSE(missing);
    // The message adds the system's error text to the path.
    EXPECT_EQ(missing.error().message(), "cannot open dictionary '/nonexistent/x.zdict': No such file or directory");
    auto raw = MessageDecompressor::from_bytes(std::string(2000, 'r'), "raw.bin");
    ASSERT_FALSE(raw);
    // 2000 bytes without the dictionary magic number are refused by from_bytes too.
    EXPECT_EQ(raw.error().message(), "'raw.bin' is not a zstd dictionary (no dictionary magic number or ID)");
}

// ---------------------------------------------------------------------------------------------
// Measurement

TEST(FindTimeUs, ReadsTheMemberWithoutParsing) {
    struct Case {
        std::string_view json;
        bool found;
        std::int64_t value;
    };
    // Any int64 is read, both extremes included; values past INT64_MAX are refused rather than
    // wrapped; a number is read once a following byte ends it, even a comma before invalid JSON,
    // but not when the input ends on a digit; a string, a lone minus or a missing member give
    // false.
    const Case cases[] = {
        {R"({"did":"did:plc:x","time_us":1714557600000000,"kind":"commit"})", true, 1714557600000000},
        {R"({"did":"x","time_us":-5})", true, -5},
        {R"({"did":"x","time_us":0,)", true, 0},
        {R"({"did":"x","time_us":9223372036854775807})", true, INT64_MAX},
        {R"({"did":"x","time_us":-9223372036854775808})", true, INT64_MIN},
        {R"({"did":"x","time_us":9223372036854775808})", false, 0},
        {R"({"did":"x","time_us":99999999999999999999})", false, 0},
        {R"({"did":"x","time_us":17145)", false, 0},  // cut off: more digits may follow
        {R"({"did":"x","time_us":"1"})", false, 0},
        {R"({"did":"x","time_us":-})", false, 0},
        {R"({"did":"x\"time_us\":5","kind":"commit"})", false, 0},  // inside a string
        {R"({"did":"x","time":5})", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::int64_t v = 0;
        EXPECT_EQ(find_time_us(c.json, v), c.found);
        if (c.found) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST(LatencyHistogram, PercentilesAreExactBelow1024AndWithinTwoPerMilleAbove) {
    LatencyHistogram h;
    // An empty histogram reports 0.
    EXPECT_EQ(h.percentile(0.5), 0u);
    for (std::uint64_t v = 1; v <= 1000; ++v) h.record(v);
    EXPECT_EQ(h.count(), 1000u);
    // With 1 to 1000 each recorded once, percentile(q) gives the value at rank ceil(q×count): 0.5
    // the 500th, 0.99 the 990th, 0.0001 rounds up to the 1st, 1.0 the largest.
    EXPECT_EQ(h.percentile(0.5), 500u);
    EXPECT_EQ(h.percentile(0.99), 990u);
    EXPECT_EQ(h.percentile(1.0), 1000u);
    EXPECT_EQ(h.percentile(0.0001), 1u);
    EXPECT_EQ(h.max(), 1000u);

    h.reset();
    EXPECT_EQ(h.count(), 0u);
    // From 1024 up, values are bucketed: a single value must come back no lower than itself and at
    // most v/500 above, so 5000 within 10.
    for (const std::uint64_t v : {std::uint64_t{1024}, std::uint64_t{5'000}, std::uint64_t{123'457},
                                  std::uint64_t{10'000'000}, std::uint64_t{1} << 62}) {
        SCOPED_TRACE(v);
        h.reset();
        h.record(v);
        h.record(v + v / 1000 + 20);  // a larger neighbour keeps percentile() below max()
        const auto p = h.percentile(0.5);
        EXPECT_GE(p, v);
        EXPECT_LE(p - v, v / 500);
    }
    h.reset();
    for (int i = 0; i < 99; ++i) h.record(100);
    h.record(7'000'000);
    // 99 values of 100 and one of 7 000 000: ranks 50 and 99 are 100, while rank ceil(99.5) = 100
    // is the outlier, reported exactly.
    EXPECT_EQ(h.percentile(0.5), 100u);
    EXPECT_EQ(h.percentile(0.99), 100u);
    EXPECT_EQ(h.percentile(0.995), 7'000'000u);  // never above the largest value seen
}

}  // namespace
