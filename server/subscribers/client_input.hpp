// ClientInput: what a subscriber's client sends, read frame by frame.
//
// A subscriber mostly receives; what its client may send are the protocol's own frames and,
// once the connection takes options messages (requireHello), text messages. A Ping is to be
// answered with a Pong carrying the same payload (only the latest Ping not answered yet, as
// RFC 6455 allows); a Pong is ignored; a Close is answered with a Close echoing its code, and
// the connection then ends. Text and binary messages are ignored, unless the connection takes
// options: then each text message (fragments joined, at most a given size, UTF-8) is handed
// over whole, and a binary message (1003), a larger one (1009) or text that is not UTF-8
// (1007) ends the connection.
// A frame that breaks the protocol (unmasked, reserved bits, an unknown opcode, a control
// frame over 125 bytes or fragmented, a continuation outside a message, ...) ends the
// connection with Close 1002, whose reason names the fault.
//
// Pure: bytes in, what to write and whether to end out. Payloads of data messages are
// never kept, so a client's messages cost nothing but their reading.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/ws_frame.hpp"
#include "server/metrics.hpp"

namespace vantrel {

class ClientInput {
public:
    // The close frame that ends the connection, and how the end is counted.
    struct Ending {
        metrics::Reason reason;  // client_closed, or protocol_error
        std::uint16_t code;      // of the close frame (0: none)
        std::string frame;       // to send once the write in flight is done
    };

    // Reads bytes the client sent; once the connection is to end, the rest is ignored.
    void feed(std::string_view bytes);

    // From now on text messages of at most `max_bytes` are kept for take_message().
    void take_text(std::size_t max_bytes) { max_text_ = max_bytes; }
    // The next complete text message, in order of arrival.
    std::optional<std::string> take_message();

    // Ends the connection for a reason of the caller's (an options message refused, ...).
    void end(metrics::Reason reason, std::uint16_t code, std::string_view why);

    // A Ping waits for its Pong.
    bool pong_due() const { return pong_.has_value(); }
    // The Pong frame for the latest Ping; the Ping counts as answered.
    std::string take_pong();

    // Set once the client closed or broke the protocol.
    const std::optional<Ending>& ending() const { return ending_; }

private:
    struct Sink;

    core::ws::FrameReader reader_{core::ws::Sender::client};
    core::ws::Opcode opcode_ = core::ws::Opcode::continuation;  // of the frame being read
    std::string control_;                 // the payload of the control frame being read
    std::optional<std::string> pong_;     // the latest Ping's payload
    std::optional<Ending> ending_;
    // Text messages, when taken (max_text_ > 0): the one being read, and those complete.
    std::size_t max_text_ = 0;
    bool in_text_ = false;
    std::string text_;
    std::deque<std::string> messages_;
};

}  // namespace vantrel
