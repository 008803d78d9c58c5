/*
 * Holds the out-of-line frame code: header decoding for FrameReader, frame encoding in both
 * directions, and parsing and building close payloads. feed() calls decode_header whenever it has
 * collected the bytes last asked for. The first two bytes are checked before the extended length
 * and mask are requested, so most bad frames are refused after two bytes. Only a complete header
 * updates the reader's state.
 */
#include "core/ws_frame.hpp"

#include "core/utf8.hpp"

namespace vantrel::core::ws {

int FrameReader::decode_header() {
    const std::uint8_t b0 = head_[0];
    const std::uint8_t b1 = head_[1];
    if (b0 & 0x70) return reject("reserved bits set in a frame header");
    const auto op = static_cast<Opcode>(b0 & 0x0f);
    switch (op) {
        case Opcode::continuation: case Opcode::text: case Opcode::binary:
        case Opcode::close: case Opcode::ping: case Opcode::pong:
            break;
        default:
            return reject("unknown opcode");
    }
    const bool masked = (b1 & 0x80) != 0;
    if (from_ == Sender::server && masked) return reject("masked frame from the server");
    if (from_ == Sender::client && !masked) return reject("unmasked frame from the client");
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t len7 = b1 & 0x7f;
    if (is_control(op)) {
        if (!fin) return reject("fragmented control frame");
        if (len7 > kMaxControlPayload) return reject("control frame longer than 125 bytes");
    } else if (op == Opcode::continuation) {
        if (!in_message_) return reject("continuation frame outside a message");
    } else if (in_message_) {
        return reject("new data frame inside a fragmented message");
    }

    // The header ends after 2 bytes, after 4 with a 16-bit length (126), or after 10 with a 64-bit
    // one (127), plus 4 for a mask; len7 127 with a mask gives 14, all of head_.
    const std::uint8_t length_end = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    const std::uint8_t total = length_end + (masked ? 4 : 0);
    // Returns how many bytes are still missing; next time the checks above run again on the same
    // bytes and give the same result.
    if (head_size_ < total) return total - head_size_;

    std::uint64_t length = len7;
    if (len7 == 126) {
        length = std::uint64_t{head_[2]} << 8 | head_[3];
        // A 16-bit length under 126 fits the 7-bit field, so it is not the shortest form.
        if (length < 126) return reject("frame length not in its shortest form");
    } else if (len7 == 127) {
        length = 0;
        for (int i = 2; i < 10; ++i) length = length << 8 | head_[i];
        if (length >> 63) return reject("frame length above 2^63-1");
        if (length < 65536) return reject("frame length not in its shortest form");
    }
    masked_ = masked;
    if (masked) std::copy_n(head_.begin() + length_end, 4, mask_.begin());
    header_.fin = fin;
    header_.opcode = op;
    header_.length = length;
    // Control frames leave in_message_ alone, since they may come between a message's fragments.
    if (!is_control(op)) in_message_ = !fin;
    return 0;
}

namespace {

// FIN is always set; the reserve covers the longest header, 2 + 8 + 4 bytes.
std::string encode(Opcode opcode, std::string_view payload, const std::array<std::uint8_t, 4>* mask) {
    std::string out;
    out.reserve(payload.size() + 14);
    const char mask_bit = mask ? static_cast<char>(0x80) : 0;
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint64_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(mask_bit | static_cast<char>(n));
    } else if (n < 65536) {
        // Length 300 (0x012C) gives byte 126, then 0x01 0x2C.
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    if (!mask) {
        out += payload;
        return out;
    }
    for (const auto m : *mask) out += static_cast<char>(m);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ (*mask)[i % 4]);
    return out;
}

}  // namespace

std::string encode_frame(Opcode opcode, std::string_view payload) { return encode(opcode, payload, nullptr); }

std::string encode_client_frame(Opcode opcode, std::string_view payload, std::array<std::uint8_t, 4> mask) {
    return encode(opcode, payload, &mask);
}

bool parse_close_payload(std::string_view payload, CloseReason& out) {
    // Reset first, so an empty or refused payload leaves code 0 and an empty reason.
    out = {};
    if (payload.empty()) return true;
    if (payload.size() == 1) return false;
    out.code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                          static_cast<std::uint8_t>(payload[1]));
    // reason views payload's bytes, so it lives only as long as they do.
    out.reason = payload.substr(2);
    // Codes a peer may put on the wire: 1000-1003, 1007-1014 and 3000-4999.
    const std::uint16_t c = out.code;
    return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    if (code == 0) return {};
    std::string out;
    out += static_cast<char>(code >> 8);
    out += static_cast<char>(code & 0xff);
    // Whole characters only, so that the reason stays valid UTF-8.
    std::size_t keep = 0;
    while (keep < reason.size()) {
        // An ill-formed byte counts as one, so the loop always advances and copies that byte
        // unchanged.
        const int n = std::max(1, utf8::sequence_length(reason.data() + keep, reason.data() + reason.size()));
        // A reason of 122 ASCII bytes followed by a three-byte character keeps 122 bytes.
        if (keep + static_cast<std::size_t>(n) > kMaxCloseReason) break;
        keep += static_cast<std::size_t>(n);
    }
    out.append(reason.substr(0, keep));
    return out;
}

}  // namespace vantrel::core::ws
