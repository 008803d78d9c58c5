// What a subscriber's client sends, and what the server owes it in return.
#include "server/subscribers/client_input.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vantrel;
namespace ws = core::ws;

// Frames sent by a client must be masked, and every test frame uses this one fixed key, so the
// bytes of each frame are the same on every run.
constexpr std::array<std::uint8_t, 4> kMask = {0xa1, 0xb2, 0xc3, 0xd4};

// Clearing the top bit of the first header byte clears FIN while keeping the opcode, so the frame
// announces that more fragments follow.
std::string frame(ws::Opcode op, std::string_view payload, bool fin = true) {
    std::string f = ws::encode_client_frame(op, payload, kMask);
    if (!fin) f[0] = static_cast<char>(f[0] & 0x7f);
    return f;
}

// The server's replies are built unmasked with encode_frame, as frames sent by a server are. The
// empty-close case expects close_frame(0) as the reply that has no payload.
std::string close_frame(std::uint16_t code, std::string_view reason = {}) {
    return ws::encode_frame(ws::Opcode::close, ws::close_payload(code, reason));
}

TEST(ClientInput, PingsAreAnsweredWithTheLatestPayload) {
    ClientInput in;
    in.feed(frame(ws::Opcode::ping, "one"));
    ASSERT_TRUE(in.pong_due());
    // The pong echoes the ping's payload and, like every reply, is unmasked.
    EXPECT_EQ(in.take_pong(), ws::encode_frame(ws::Opcode::pong, "one"));
    EXPECT_FALSE(in.pong_due());
    // Two before an answer: the latest is answered, once. Data and pongs in between change
    // nothing, also inside a fragmented message.
    in.feed(frame(ws::Opcode::text, "part", false) + frame(ws::Opcode::ping, "two") +
            frame(ws::Opcode::continuation, "rest") + frame(ws::Opcode::pong, "x") +
            frame(ws::Opcode::binary, std::string(70000, 'b')) + frame(ws::Opcode::ping, std::string(125, 'z')));
    // Only one pong is due for the two pings, carrying the later payload of 125 'z', the longest
    // payload a control frame may have. The 70000-byte binary frame between them needs the 64-bit
    // length form and still does not disturb the answer.
    ASSERT_TRUE(in.pong_due());
    EXPECT_EQ(in.take_pong(), ws::encode_frame(ws::Opcode::pong, std::string(125, 'z')));
    // Binary frames are dropped without ending the connection while text is not being taken;
    // TextRefusals shows that they are refused once it is.
    EXPECT_FALSE(in.ending());
}

TEST(ClientInput, EndingsCloseWithTheRightCode) {
    struct Case {
        std::string name;
        std::string bytes;
        metrics::Reason reason;
        std::string reply;
    };
    // 0x8b sets FIN with opcode 0xB, which is a reserved control opcode.
    std::string unknown = frame(ws::Opcode::text, "x");
    unknown[0] = static_cast<char>(0x8b);
    const Case cases[] = {
        {"close with a code is echoed", frame(ws::Opcode::close, ws::close_payload(1000, "bye")),
         metrics::Reason::client_closed, close_frame(1000)},
        {"an application code too", frame(ws::Opcode::close, ws::close_payload(4321)),
         metrics::Reason::client_closed, close_frame(4321)},
        {"an empty close gets an empty one", frame(ws::Opcode::close, ""), metrics::Reason::client_closed,
         close_frame(0)},
        {"a code nobody may send", frame(ws::Opcode::close, std::string("\x03\xed", 2)),
         metrics::Reason::protocol_error, close_frame(1002, "invalid close frame")},
        {"a one-byte close", frame(ws::Opcode::close, "x"), metrics::Reason::protocol_error,
         close_frame(1002, "invalid close frame")},
        {"a reason that is not UTF-8", frame(ws::Opcode::close, ws::close_payload(1000) + "\xff"),
         metrics::Reason::protocol_error, close_frame(1007, "close reason is not UTF-8")},
        {"unmasked", ws::encode_frame(ws::Opcode::ping, "p"), metrics::Reason::protocol_error,
         close_frame(1002, "unmasked frame from the client")},
        {"unknown opcode", unknown, metrics::Reason::protocol_error, close_frame(1002, "unknown opcode")},
        {"a long ping", frame(ws::Opcode::ping, std::string(126, 'p')), metrics::Reason::protocol_error,
         close_frame(1002, "control frame longer than 125 bytes")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientInput in;
        // Leaves a pong due before each ending, so that the check after the loop body shows the
        // close cancelling it.
        in.feed(frame(ws::Opcode::ping, "before"));
        // Bytes fed one at a time: the outcome does not depend on how the reads cut them.
        for (char b : c.bytes) in.feed(std::string_view(&b, 1));
        ASSERT_TRUE(in.ending());
        EXPECT_EQ(in.ending()->reason, c.reason);
        EXPECT_EQ(in.ending()->frame, c.reply);
        EXPECT_FALSE(in.pong_due());  // nothing follows the close frame
        // Once the input is ending, later bytes are ignored: a ping fed now gets no answer.
        in.feed(frame(ws::Opcode::ping, "after"));
        EXPECT_FALSE(in.pong_due());
    }
}

// Without take_text, text messages are not kept and binary ones are not refused: neither yields a
// message or an ending.
TEST(ClientInput, TextMessagesAreKeptOnlyWhenTaken) {
    ClientInput ignoring;
    ignoring.feed(frame(ws::Opcode::text, "{}") + frame(ws::Opcode::binary, "b"));
    EXPECT_FALSE(ignoring.take_message());
    EXPECT_FALSE(ignoring.ending());

    ClientInput in;
    // Keeps text messages of up to 10 bytes: "0123456789" is exactly 10 bytes and passes, while
    // TextRefusals ends the connection with 11.
    in.take_text(10);
    // Fragments are joined, control frames in between answered; each message whole, in order.
    in.feed(frame(ws::Opcode::text, "ab", false) + frame(ws::Opcode::ping, "p") +
            frame(ws::Opcode::continuation, "cd") + frame(ws::Opcode::text, "0123456789"));
    EXPECT_EQ(in.take_message(), "abcd");
    EXPECT_EQ(in.take_message(), "0123456789");
    EXPECT_FALSE(in.take_message());
    // The ping between the fragments was answered on its own, without breaking the message it
    // interrupted.
    EXPECT_TRUE(in.pong_due());
}

// Every refusal ends with reason protocol_error. The fragmented case refuses 6 + 5 = 11 bytes
// against the limit of 10, and in the last case "\xc3" followed by "\xa9" completes a character
// across fragments, so only the later "\xff" fails.
TEST(ClientInput, TextRefusals) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string reply;
    };
    const Case cases[] = {
        {"binary", frame(ws::Opcode::binary, "{}"), close_frame(1003, "binary messages are not accepted")},
        {"too big at once", frame(ws::Opcode::text, "01234567890"), close_frame(1009, "message too big")},
        {"too big in fragments", frame(ws::Opcode::text, "012345", false) + frame(ws::Opcode::continuation, "67890"),
         close_frame(1009, "message too big")},
        {"not UTF-8", frame(ws::Opcode::text, "\xc3"), close_frame(1007, "text is not UTF-8")},
        {"not UTF-8 after eight ASCII bytes", frame(ws::Opcode::text, "abcdefgh\xff"),
         close_frame(1007, "text is not UTF-8")},
        {"UTF-8 cut between fragments is fine until the end", frame(ws::Opcode::text, "\xc3", false) +
         frame(ws::Opcode::continuation, "\xa9\xff"), close_frame(1007, "text is not UTF-8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientInput in;
        in.take_text(10);
        in.feed(c.bytes);
        ASSERT_TRUE(in.ending());
        EXPECT_EQ(in.ending()->reason, metrics::Reason::protocol_error);
        EXPECT_EQ(in.ending()->frame, c.reply);
        // A refused message is never handed out, not even a part of it that came before the fault.
        EXPECT_FALSE(in.take_message());
    }
}

}  // namespace
