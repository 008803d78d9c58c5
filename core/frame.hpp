// Frames of the translator stream: 4 bytes of little-endian body length, then the body.
//
// FrameSplitter cuts the stream into bodies; the translator link feeds it whatever each read
// of its socket returned. Read frame by frame, a stream has three outcomes: a body, a clean
// end (at a frame boundary or inside a length), or an error ("early eof" inside a body, or the
// oversized-length text). The length is checked as soon as its 4 bytes are in, before the body
// is waited for or anything is allocated for it, and an oversized length ends the stream:
// nothing after it can be trusted to be a frame boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vantrel::core {

// A body is at most 4 MiB: a corrupt or hostile length can never make a reader allocate more.
inline constexpr std::uint32_t MAX_FRAME_BYTES = 4 * 1024 * 1024;

std::string oversized_frame_message(std::uint32_t length);  // "frame N bytes exceeds MAX_FRAME_BYTES=4194304"
inline std::uint32_t decode_frame_length(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// What FrameSplitter::next() found: a body, nothing yet (nullopt: more bytes are needed), or
// the oversized-length error.
using FrameResult = Result<std::optional<std::string>>;

// Cuts a byte stream, fed in pieces of any size, into frame bodies.
class FrameSplitter {
public:
    // Appends bytes received from the stream.
    void feed(std::string_view bytes);

    // The next complete body; nullopt when more bytes are needed; or the oversized-length
    // error, which the splitter then keeps returning (the stream is out of step for good).
    FrameResult next();

    // What the end of the stream means at this point: a clean end (Ok) when it falls at a
    // frame boundary or inside a length, "early eof" when it falls inside a body, or the
    // oversized-length error if that came first.
    Result<Ok> finish() const;

    // Bytes fed but not yet returned as part of a body.
    std::size_t buffered() const { return buffer_.size() - start_; }

private:
    std::string buffer_;
    std::size_t start_ = 0;  // first byte of buffer_ not yet consumed
    std::optional<std::uint32_t> oversized_;
};

}  // namespace vantrel::core
