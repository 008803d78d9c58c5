/*
 * Turns the frame reader's callbacks for one connection into whole messages for the Reception.
 * on_frame records each frame's header and, at the first frame of a data message, decides what to
 * keep: the whole payload, a prefix or nothing. on_payload routes each chunk, and on_frame_end
 * passes the finished message on. A message that arrives as one unfragmented frame within a single
 * chunk is never copied: `direct` points into the read buffer, so it must be used before that
 * buffer's next read.
 */
#include "tools/loadgen/connection.hpp"

#include <algorithm>
#include <cstring>

#include "tools/loadgen/reception.hpp"

namespace vantrel::loadgen {

using namespace wsclient;

void MessageFrames::on_frame(const FrameHeader& h) {
    c.frame_opcode = h.opcode;
    c.frame_fin = h.fin;
    c.frame_length = h.length;
    // Control frames and continuations leave the message fields alone, so a ping between two
    // fragments does not reset the message being assembled.
    if (is_control(h.opcode) || h.opcode == Opcode::continuation) return;
    c.message_opcode = h.opcode;
    c.message_size = 0;
    c.prefix_size = 0;
    const bool binary = h.opcode == Opcode::binary;
    // Binary is expected exactly on compressed subscriptions; any other pairing is flagged as a
    // mismatch.
    c.mismatch = binary != c.compressed;
    if (binary) {
        c.keep_full = reception.keep_binary();
        c.keep_prefix = false;
    } else {
        c.keep_full = reception.keep_text();
        c.keep_prefix = !c.keep_full;
    }
}

void MessageFrames::on_payload(std::string_view chunk) {
    if (c.frame_opcode == Opcode::close) {
        // Its status and reason, when the frame came in one read (a close frame is short).
        reception.on_close(chunk.size() == c.frame_length ? std::optional<std::string_view>(chunk) : std::nullopt);
        return;
    }
    if (is_control(c.frame_opcode)) return;
    // Only a first and final frame received whole qualifies, and only while nothing of the message
    // has been stored yet.
    if (c.message_size == 0 && c.frame_fin && c.frame_opcode != Opcode::continuation &&
        chunk.size() == c.frame_length) {
        direct = chunk;  // handled at the frame's end, still in this read
    } else if (c.keep_full) {
        if (!c.full) c.full = std::make_unique<std::string>();
        c.full->append(chunk);
    } else if (c.keep_prefix && c.prefix_size < prefix_capacity) {
        const std::size_t take = std::min(chunk.size(), prefix_capacity - c.prefix_size);
        std::memcpy(c.prefix + c.prefix_size, chunk.data(), take);
        c.prefix_size = static_cast<std::uint16_t>(c.prefix_size + take);
    }
    // Counts every byte, kept or not, so the size stays exact when only the first 160 bytes are
    // stored.
    c.message_size += chunk.size();
}

void MessageFrames::on_frame_end() {
    // A close frame with an empty payload is reported here with no status.
    if (c.frame_opcode == Opcode::close && c.frame_length == 0) reception.on_close(std::string_view());
    if (is_control(c.frame_opcode)) return;  // close is seen by the reader; ping, pong ignored
    if (!c.frame_fin) return;
    std::string_view body;
    if (!direct.empty()) {
        body = direct;
    } else if (c.keep_full) {
        body = c.full ? std::string_view(*c.full) : std::string_view();
    } else {
        // For a text message kept only in part, the body is at most prefix_capacity bytes;
        // message_size holds the real length.
        body = std::string_view(c.prefix, c.prefix_size);
    }
    reception.on_message(c, index, body);
    // Clears the view and the buffer so the next message starts empty.
    direct = {};
    c.full.reset();
}

}  // namespace vantrel::loadgen
