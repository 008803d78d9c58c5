// WebSocket frames (RFC 6455, section 5), both ways: an incremental reader of the frames one
// peer sends the other, and the encoding of the frames this project writes itself.
//
// Bytes go into the reader as they arrive, in chunks of any size; it reports each frame to a
// sink as it goes, without buffering payloads:
//
//   sink.on_frame(const FrameHeader&)   the header is complete
//   sink.on_payload(std::string_view)   zero or more pieces of the payload, in order, unmasked
//   sink.on_frame_end()                 the payload is complete (also for an empty one)
//
// so a caller decides per frame whether to keep the payload, look at its first bytes only, or
// just count it. The reader keeps fourteen bytes of header state, the mask and a counter;
// nothing grows.
//
// It is strict, as an endpoint with no extensions must be: reserved bits, unknown opcodes,
// a frame masked the wrong way for its sender (a client masks every frame, a server none),
// lengths not in their shortest form or above 2^63-1, fragmented or oversized control frames,
// continuations outside a message, data frames inside one, and any byte after a close frame
// are protocol errors. An error is final: error() names it and every later feed() returns
// false at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vantrel::core::ws {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

inline bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

// Control frames carry at most this many payload bytes; a close frame's reason at most two
// fewer (its code takes two).
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

struct FrameHeader {
    bool fin = false;
    Opcode opcode = Opcode::continuation;
    std::uint64_t length = 0;
};

// Who sends the frames a reader reads.
enum class Sender : std::uint8_t { server, client };

class FrameReader {
public:
    explicit FrameReader(Sender from = Sender::server) : from_(from) {}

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
    // Hands a piece of payload to the sink, unmasked.
    template <class Sink>
    void deliver(std::string_view piece, Sink& sink);

    std::array<std::uint8_t, 14> head_{};
    std::uint8_t head_size_ = 0;
    Sender from_;
    bool in_payload_ = false;
    bool in_message_ = false;
    bool closed_ = false;
    bool masked_ = false;
    std::uint8_t mask_at_ = 0;  // the payload offset modulo 4
    std::array<std::uint8_t, 4> mask_{};
    FrameHeader header_;
    std::uint64_t remaining_ = 0;
    const char* error_ = "";
};

// One frame with FIN set: unmasked as a server sends it, or masked with `mask` as a client must.
std::string encode_frame(Opcode opcode, std::string_view payload);
std::string encode_client_frame(Opcode opcode, std::string_view payload, std::array<std::uint8_t, 4> mask);

// The status code and reason of a close frame's payload: code 0 for an empty payload.
struct CloseReason {
    std::uint16_t code = 0;
    std::string_view reason;
};
// Returns false for a payload that no valid close frame carries (one byte, or a code that may
// not be sent); the reason's UTF-8 is the caller's to check.
bool parse_close_payload(std::string_view payload, CloseReason& out);
// A close frame's payload: the code, then the reason cut to kMaxCloseReason bytes (at a
// character boundary). Code 0: an empty payload.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

template <class Sink>
void FrameReader::deliver(std::string_view piece, Sink& sink) {
    if (!masked_) {
        sink.on_payload(piece);
        return;
    }
    // Unmasked a block at a time into scratch space: what clients send is small, and a
    // reader never holds a payload itself.
    // Eight bytes at a time, with the mask turned to the payload offset where the piece starts.
    thread_local std::array<char, 4096> scratch;
    while (!piece.empty()) {
        const std::size_t n = std::min(piece.size(), scratch.size());
        std::array<std::uint8_t, 8> turned;
        for (std::size_t k = 0; k < turned.size(); ++k) turned[k] = mask_[(mask_at_ + k) & 3];
        std::uint64_t word;
        std::memcpy(&word, turned.data(), sizeof word);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, piece.data() + i, sizeof v);
            v ^= word;
            std::memcpy(scratch.data() + i, &v, sizeof v);
        }
        for (; i < n; ++i) scratch[i] = static_cast<char>(static_cast<std::uint8_t>(piece[i]) ^ turned[i & 7]);
        mask_at_ = static_cast<std::uint8_t>((mask_at_ + n) & 3);
        sink.on_payload(std::string_view(scratch.data(), n));
        piece.remove_prefix(n);
    }
}

template <class Sink>
bool FrameReader::feed(std::string_view data, Sink& sink) {
    if (*error_ != '\0') return false;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (closed_) return fail("data after the close frame");
        if (!in_payload_) {
            // Collect the header: 2 bytes, then the extended length and the mask if the first
            // two ask for them.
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
            mask_at_ = 0;
            sink.on_frame(header_);
        }
        if (remaining_ > 0) {
            const std::size_t avail = data.size() - pos;
            const std::size_t take = remaining_ < avail ? static_cast<std::size_t>(remaining_) : avail;
            if (take == 0) return true;
            deliver(data.substr(pos, take), sink);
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

}  // namespace vantrel::core::ws
