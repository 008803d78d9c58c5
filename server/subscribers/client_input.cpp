#include "server/subscribers/client_input.hpp"

#include "core/utf8.hpp"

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
        if (in.max_text_ == 0 || in.ending_) return;
        if (h.opcode == ws::Opcode::binary) {
            in.end(metrics::Reason::protocol_error, kUnsupportedData, "binary messages are not accepted");
        } else if (h.opcode == ws::Opcode::text || (h.opcode == ws::Opcode::continuation && in.in_text_)) {
            if (h.opcode == ws::Opcode::text) {
                in.in_text_ = true;
                in.text_.clear();
            }
            // Known from the header, before any of the payload is kept.
            if (h.length > in.max_text_ - std::min(in.max_text_, in.text_.size()))
                in.end(metrics::Reason::protocol_error, kMessageTooBig, "message too big");
        }
    }
    void on_payload(std::string_view piece) {
        // Control payloads are at most 125 bytes (the reader checks); data is kept only when
        // the connection takes text messages.
        if (ws::is_control(in.opcode_)) in.control_.append(piece);
        else if (in.in_text_ && !in.ending_) in.text_.append(piece);
    }
    void on_frame_end() {
        switch (in.opcode_) {
            case ws::Opcode::text:
            case ws::Opcode::continuation:
                if (in.in_text_ && !in.reader_.in_message() && !in.ending_) {
                    in.in_text_ = false;
                    if (!valid_utf8(in.text_))
                        in.end(metrics::Reason::protocol_error, kInvalidData, "text is not UTF-8");
                    else
                        in.messages_.push_back(std::move(in.text_));
                    in.text_.clear();
                }
                break;
            case ws::Opcode::ping: in.pong_ = std::move(in.control_); break;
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
        in.control_.clear();
    }
};

std::optional<std::string> ClientInput::take_message() {
    if (messages_.empty()) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

void ClientInput::feed(std::string_view bytes) {
    if (ending_) return;
    Sink sink{*this};
    if (!reader_.feed(bytes, sink) && !ending_)
        end(metrics::Reason::protocol_error, kProtocolError, reader_.error());
}

std::string ClientInput::take_pong() {
    std::string frame = ws::encode_frame(ws::Opcode::pong, *pong_);
    pong_.reset();
    return frame;
}

void ClientInput::end(metrics::Reason reason, std::uint16_t code, std::string_view why) {
    if (ending_) return;
    ending_ = Ending{reason, code, ws::encode_frame(ws::Opcode::close, ws::close_payload(code, why))};
    pong_.reset();  // nothing but the close frame follows
    messages_.clear();
    text_ = std::string();
}

}  // namespace vantrel
