// WebSocket frames as a server reads a client's: masked, unmasked on the way out, in pieces of
// any size; and the frames the server writes itself.
#include "core/ws_frame.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vantrel::core::ws;

// One frame as the sink saw it: header fields plus all its payload pieces joined, compared whole
// against the expected list.
struct Seen {
    Opcode opcode;
    bool fin;
    std::string payload;
    bool operator==(const Seen&) const = default;
};

struct Collect {
    std::vector<Seen> frames;
    // on_frame opens a new entry and on_payload appends to the latest, since one payload may
    // arrive split across several feed() calls; frame end needs no action here.
    void on_frame(const FrameHeader& h) { frames.push_back({h.opcode, h.fin, {}}); }
    void on_payload(std::string_view p) { frames.back().payload += p; }
    void on_frame_end() {}
};

// A fixed mask keeps encoded client frames byte-identical from run to run.
constexpr std::array<std::uint8_t, 4> kMask = {0x12, 0x34, 0x56, 0x78};

std::string client_frame(Opcode op, std::string_view payload, bool fin = true) {
    std::string f = encode_client_frame(op, payload, kMask);
    // Clearing the top bit of the first byte drops FIN, making the frame a non-final fragment.
    if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
    return f;
}

TEST(ClientFrames, UnmaskedUnderEveryChunking) {
    const std::string big(70000, 'b');
    const std::string stream = client_frame(Opcode::text, "hello", false) + client_frame(Opcode::ping, "p1") +
                               client_frame(Opcode::continuation, std::string(300, 'c')) +
                               client_frame(Opcode::binary, big) + client_frame(Opcode::close, close_payload(1000));
    const std::vector<Seen> want = {{Opcode::text, false, "hello"},
                                    {Opcode::ping, true, "p1"},
                                    {Opcode::continuation, true, std::string(300, 'c')},
                                    {Opcode::binary, true, big},
                                    {Opcode::close, true, close_payload(1000)}};
    // Pieces of 1, 3 and 7 bytes split headers and mask keys, 4096 splits the 70000-byte payload
    // that needs the 64-bit length form, and the last size feeds all at once; the unmasked frames
    // must be identical each time.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        FrameReader reader(Sender::client);
        Collect sink;
        for (std::size_t at = 0; at < stream.size(); at += piece)
            ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, piece), sink)) << reader.error();
        EXPECT_EQ(sink.frames, want);
        // The close frame at the end leaves the reader closed.
        EXPECT_TRUE(reader.closed());
    }
}

TEST(ClientFrames, ProtocolErrorsAreNamedAndFinal) {
    struct Case {
        std::string bytes;
        std::string_view error;
    };
    std::string reserved = client_frame(Opcode::text, "x");
    // 0x40 is the first reserved bit of the header.
    reserved[0] = static_cast<char>(reserved[0] | 0x40);
    std::string unknown = client_frame(Opcode::text, "x");
    // 0x83 is FIN with opcode 3, which no frame type uses.
    unknown[0] = static_cast<char>(0x83);
    std::string long_ping = client_frame(Opcode::ping, std::string(126, 'p'));
    // The first case is an unmasked server-style frame, which a reader expecting a client must
    // refuse; the last two show that fragment and close state carry across frames within one feed.
    const Case cases[] = {
        {encode_frame(Opcode::text, "x"), "unmasked frame from the client"},
        {reserved, "reserved bits set in a frame header"},
        {unknown, "unknown opcode"},
        {long_ping, "control frame longer than 125 bytes"},
        {client_frame(Opcode::ping, "p", false), "fragmented control frame"},
        {client_frame(Opcode::continuation, "x"), "continuation frame outside a message"},
        {client_frame(Opcode::text, "a", false) + client_frame(Opcode::text, "b"),
         "new data frame inside a fragmented message"},
        {client_frame(Opcode::close, "") + client_frame(Opcode::ping, ""), "data after the close frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FrameReader reader(Sender::client);
        Collect sink;
        EXPECT_FALSE(reader.feed(c.bytes, sink));
        EXPECT_EQ(reader.error(), c.error);
        // After an error even a valid ping is refused.
        EXPECT_FALSE(reader.feed(client_frame(Opcode::ping, ""), sink));  // final
    }
}

TEST(ServerFrames, CloseReasonsAreCutToWholeCharacters) {
    // Code 0 gives an empty payload and the reason is dropped.
    EXPECT_EQ(close_payload(0, "ignored"), "");
    EXPECT_EQ(close_payload(1001), std::string("\x03\xe9", 2));
    // A control payload holds at most 125 bytes, 2 of them the code, leaving 123 for the reason:
    // 121 'a' and one two-byte character fill it, and the second character is dropped whole rather
    // than split.
    const std::string reason = close_payload(4400, std::string(121, 'a') + "\xc3\xa9\xc3\xa9");  // 121 + 2 + 2 bytes
    EXPECT_EQ(reason.size(), 2u + 123u);
    EXPECT_EQ(reason.substr(2), std::string(121, 'a') + "\xc3\xa9");
    const std::string frame = encode_frame(Opcode::pong, "abc");
    // 0x8a is FIN plus pong and 0x03 the length, with no mask bit, as a server writes.
    EXPECT_EQ(frame, std::string("\x8a\x03" "abc", 5));
}

}  // namespace
