/*
 * Turns the bytes a subscriber's client sends into outcomes. feed() passes them to the frame
 * reader, which calls back the Sink for each frame's header, its payload pieces and its end. The
 * Sink keeps control payloads, joins text fragments when text is taken, and calls end() on a
 * fault. end() builds the close frame once, cancels any Pong and drops the text state, so later
 * feed() calls return at once. The caller collects Pongs through take_pong() and complete messages
 * through take_message().
 */
#include "server/subscribers/client_input.hpp"

#include "core/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace vantrel {

namespace ws = core::ws;

namespace {
// Close codes the server sends for a client's fault (RFC 6455, section 7.4.1).
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kUnsupportedData = 1003;
constexpr std::uint16_t kInvalidData = 1007;
constexpr std::uint16_t kMessageTooBig = 1009;

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // Eight ASCII bytes at a time: options messages are mostly ASCII.
        if (i + 8 <= s.size()) {
            std::uint64_t v;
            std::memcpy(&v, s.data() + i, sizeof v);
            // The mask keeps each byte's top bit, so zero means all eight bytes are ASCII;
            // otherwise the sequence at i is checked alone, and the next round tries eight again.
            if ((v & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const int n = core::utf8::sequence_length(s.data() + i, s.data() + s.size());
        if (n == 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

struct ClientInput::Sink {
    ClientInput& in;

    void on_frame(const ws::FrameHeader& h) {
        in.opcode_ = h.opcode;
        in.control_.clear();
        // Without text state (text not taken, or the connection ending) only the opcode and an
        // empty control buffer are kept, so data frames are read and dropped.
        if (!in.text_ || in.ending_) return;
        Text& t = *in.text_;
        if (h.opcode == ws::Opcode::binary) {
            in.end(metrics::Reason::protocol_error, kUnsupportedData, "binary messages are not accepted");
        } else if (h.opcode == ws::Opcode::text || (h.opcode == ws::Opcode::continuation && t.reading)) {
            // A text frame starts a new message and a continuation appends to it. The size test
            // below subtracts min(max, size) so it cannot wrap: with max 16384 and 16000 kept, a
            // 500-byte frame ends the connection (500 > 384).
            if (h.opcode == ws::Opcode::text) {
                t.reading = true;
                t.message.clear();
            }
            // Known from the header, before any of the payload is kept.
            if (h.length > t.max - std::min(t.max, t.message.size()))
                in.end(metrics::Reason::protocol_error, kMessageTooBig, "message too big");
        }
    }
    void on_payload(std::string_view piece) {
        // Control payloads are at most 125 bytes (the reader checks); data is kept only when
        // the connection takes text messages.
        if (ws::is_control(in.opcode_)) in.control_.append(piece);
        else if (in.text_ && in.text_->reading && !in.ending_) in.text_->message.append(piece);
    }
    void on_frame_end() {
        switch (in.opcode_) {
            case ws::Opcode::text:
            case ws::Opcode::continuation:
                // The message is handed over only when the reader says it is no longer inside a
                // message, so a non-final fragment leaves it reading.
                if (in.text_ && in.text_->reading && !in.reader_.in_message() && !in.ending_) {
                    Text& t = *in.text_;
                    t.reading = false;
                    std::string message = std::exchange(t.message, std::string());
                    // end() lets the text state go: nothing of `t` is touched after it.
                    if (!valid_utf8(message))
                        in.end(metrics::Reason::protocol_error, kInvalidData, "text is not UTF-8");
                    else
                        t.complete.push_back(std::move(message));
                }
                break;
            case ws::Opcode::ping:
                // A later Ping arriving before the Pong is taken replaces this payload, so only
                // the latest Ping is answered.
                in.pong_ = std::move(in.control_);
                in.pong_due_ = true;
                break;
            case ws::Opcode::close: {
                ws::CloseReason close;
                if (!ws::parse_close_payload(in.control_, close))
                    in.end(metrics::Reason::protocol_error, kProtocolError, "invalid close frame");
                else if (!valid_utf8(close.reason))
                    in.end(metrics::Reason::protocol_error, kInvalidData, "close reason is not UTF-8");
                else
                    in.end(metrics::Reason::client_closed, close.code, {});
                break;
            }
            default: break;
        }
        // control_ may have been moved from by the Ping case; clearing leaves it empty for the
        // next frame.
        in.control_.clear();
    }
};

std::optional<std::string> ClientInput::take_message() {
    if (!text_ || text_->complete.empty()) return std::nullopt;
    std::string m = std::move(text_->complete.front());
    text_->complete.pop_front();
    return m;
}

void ClientInput::feed(std::string_view bytes) {
    if (ending_) return;
    Sink sink{*this};
    // A reader failure becomes Close 1002 with the reader's error as reason, unless the Sink
    // already ended the connection, whose code then stands.
    if (!reader_.feed(bytes, sink) && !ending_)
        end(metrics::Reason::protocol_error, kProtocolError, reader_.error());
}

std::string ClientInput::take_pong() {
    std::string frame = ws::encode_frame(ws::Opcode::pong, pong_);
    pong_due_ = false;
    pong_ = std::string();
    return frame;
}

void ClientInput::end(metrics::Reason reason, std::uint16_t code, std::string_view why) {
    if (ending_) return;
    ending_ = std::make_unique<Ending>(Ending{reason, code, ws::encode_frame(ws::Opcode::close, ws::close_payload(code, why))});
    pong_due_ = false;  // nothing but the close frame follows
    // Dropping text_ frees the partial and complete messages; take_message() and message_waiting()
    // report none from now on.
    text_.reset();
}

}  // namespace vantrel
