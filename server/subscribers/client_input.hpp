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
#include <memory>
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
    void take_text(std::size_t max_bytes) {
        text_ = std::make_unique<Text>();
        text_->max = max_bytes;
    }
    // The next complete text message, in order of arrival.
    std::optional<std::string> take_message();
    // A complete text message waits to be taken.
    bool message_waiting() const { return text_ && !text_->complete.empty(); }

    // Ends the connection for a reason of the caller's (an options message refused, ...).
    void end(metrics::Reason reason, std::uint16_t code, std::string_view why);

    // A Ping waits for its Pong.
    bool pong_due() const { return pong_due_; }
    // The Pong frame for the latest Ping; the Ping counts as answered.
    std::string take_pong();

    // Set once the client closed or broke the protocol (null until then).
    const Ending* ending() const { return ending_.get(); }

private:
    struct Sink;

    // Every subscriber has one: what is rare is kept behind pointers, so that an idle one
    // costs little.
    core::ws::FrameReader reader_{core::ws::Sender::client};
    core::ws::Opcode opcode_ = core::ws::Opcode::continuation;  // of the frame being read
    bool pong_due_ = false;
    std::string control_;                 // the payload of the control frame being read
    std::string pong_;                    // the latest Ping's payload
    std::unique_ptr<Ending> ending_;
    // Text messages, when taken: the one being read, and those complete.
    struct Text {
        std::size_t max = 0;
        bool reading = false;
        std::string message;
        std::deque<std::string> complete;
    };
    std::unique_ptr<Text> text_;
};

}  // namespace vantrel
