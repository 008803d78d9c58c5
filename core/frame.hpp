// Frames of the translator stream: 4 bytes of little-endian body length, then the body.
//
// FrameSplitter is the pure part: feed it bytes, take whole frames out. read_frame is the
// coroutine the translator link calls on its socket; it has exactly three outcomes: a body,
// a clean end of stream (nullopt), or an error ("early eof", the oversized-length text, or
// the read error). The length is checked before anything is allocated, and an oversized
// length ends the stream: nothing after it can be trusted to be a frame boundary.
//
// The library's own sources define VANTREL_FRAME_NO_ASIO before including this header: the
// core library is built without Asio, which the server compiles once, separately.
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

// Outcome of one frame read: a body, a clean end (nullopt), or an error.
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

#ifndef VANTREL_FRAME_NO_ASIO

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::core {

// Reads one frame with exactly two reads: the 4 length bytes, then a buffer of exactly the
// body's length. Nothing is read past the frame, so the stream stays usable by other readers.
template <class AsyncReadStream>
boost::asio::awaitable<FrameResult> read_frame(AsyncReadStream& stream) {
    namespace asio = boost::asio;
    unsigned char len_bytes[4];
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(len_bytes),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // Anything short of 4 length bytes that ends in end-of-file is a clean end.
        if (ec == asio::error::eof) co_return FrameResult(std::optional<std::string>{});
        co_return FrameResult(Error(ec.message()));
    }
    const std::uint32_t length = decode_frame_length(len_bytes);
    if (length > MAX_FRAME_BYTES) co_return FrameResult(Error(oversized_frame_message(length)));
    std::string body(length, '\0');
    if (length > 0) {
        auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body.data(), body.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        if (ec2 == asio::error::eof) co_return FrameResult(Error("early eof"));
        if (ec2) co_return FrameResult(Error(ec2.message()));
    }
    co_return FrameResult(std::optional<std::string>(std::move(body)));
}

}  // namespace vantrel::core

#endif  // VANTREL_FRAME_NO_ASIO
