// FrameReader: an incremental parser of the frames a WebSocket server sends to a client.
//
// Bytes go in as they arrive, in chunks of any size; the reader reports each frame to a sink
// as it goes, without buffering payloads:
//
//   sink.on_frame(const FrameHeader&)   the header is complete
//   sink.on_payload(std::string_view)   zero or more pieces of the payload, in order
//   sink.on_frame_end()                 the payload is complete (also for an empty one)
//
// so a caller decides per frame whether to keep the payload, look at its first bytes only, or
// just count it. The reader keeps ten bytes of header state and a counter; nothing grows.
//
// It is strict, as a client with no extensions must be: reserved bits, unknown opcodes,
// masked frames, lengths not in their shortest form or above 2^63-1, fragmented or oversized
// control frames, continuations outside a message, data frames inside one, and any byte
// after a close frame are protocol errors. An error is final: error() names it and every
// later feed() returns false at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::wsclient {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

inline bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

struct FrameHeader {
    bool fin = false;
    Opcode opcode = Opcode::continuation;
    std::uint64_t length = 0;
};

class FrameReader {
public:
    // Consumes all of `data`, reporting frames to `sink`. Returns false on a protocol error.
    template <class Sink>
    bool feed(std::string_view data, Sink& sink);

    // Why feed() returned false; empty while there was no error.
    std::string_view error() const { return error_; }
    // True between a data frame without FIN and the continuation that ends its message.
    bool in_message() const { return in_message_; }
    // True after a complete close frame.
    bool closed() const { return closed_; }
    // True when the bytes fed so far end exactly at a frame boundary.
    bool at_boundary() const { return !in_payload_ && head_size_ == 0; }

private:
    // Decodes the header in head_ once head_size_ bytes are there; returns the number of
    // header bytes still needed (0: header complete and checked), or -1 on an error.
    int decode_header();
    bool fail(const char* why) {
        error_ = why;
        return false;
    }
    int reject(const char* why) {
        error_ = why;
        return -1;
    }

    std::array<std::uint8_t, 10> head_{};
    std::uint8_t head_size_ = 0;
    bool in_payload_ = false;
    bool in_message_ = false;
    bool closed_ = false;
    FrameHeader header_;
    std::uint64_t remaining_ = 0;
    const char* error_ = "";
};

// One client frame: FIN set, the payload masked with `mask` as every client frame must be.
std::string encode_client_frame(Opcode opcode, std::string_view payload,
                                std::array<std::uint8_t, 4> mask);

// The status code and reason of a close frame's payload: code 0 for an empty payload.
// Returns false for a payload that no valid close frame carries (one byte, or a code that
// may not be sent).
struct CloseReason {
    std::uint16_t code = 0;
    std::string_view reason;
};
bool parse_close_payload(std::string_view payload, CloseReason& out);

template <class Sink>
bool FrameReader::feed(std::string_view data, Sink& sink) {
    if (*error_ != '\0') return false;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (closed_) return fail("data after the close frame");
        if (!in_payload_) {
            // Collect the header: 2 bytes, then the extended length if the first two ask for it.
            int need = head_size_ < 2 ? 2 - head_size_ : decode_header();
            while (need != 0) {
                if (need < 0) return false;
                const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(need), data.size() - pos);
                for (std::size_t i = 0; i < take; ++i) head_[head_size_++] = static_cast<std::uint8_t>(data[pos + i]);
                pos += take;
                if (take < static_cast<std::size_t>(need)) return true;  // wait for more bytes
                need = decode_header();
            }
            head_size_ = 0;
            remaining_ = header_.length;
            in_payload_ = true;
            sink.on_frame(header_);
        }
        if (remaining_ > 0) {
            const std::size_t avail = data.size() - pos;
            const std::size_t take = remaining_ < avail ? static_cast<std::size_t>(remaining_) : avail;
            if (take == 0) return true;
            sink.on_payload(data.substr(pos, take));
            pos += take;
            remaining_ -= take;
            if (remaining_ > 0) return true;
        }
        in_payload_ = false;
        if (header_.opcode == Opcode::close) closed_ = true;
        sink.on_frame_end();
    }
    return true;
}

}  // namespace vantrel::wsclient
