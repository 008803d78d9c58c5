// The oversized-length text and the frame splitter.
#include "core/frame.hpp"

namespace vantrel::core {

std::string oversized_frame_message(std::uint32_t length) {
    return "frame " + std::to_string(length) + " bytes exceeds MAX_FRAME_BYTES=" +
           std::to_string(MAX_FRAME_BYTES);
}

void FrameSplitter::feed(std::string_view bytes) {
    // Drop consumed bytes before growing, so the buffer holds at most one partial frame
    // plus what was just fed.
    if (start_ > 0 && (start_ == buffer_.size() || start_ >= buffer_.size() / 2)) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
}

FrameResult FrameSplitter::next() {
    if (oversized_) return Error(oversized_frame_message(*oversized_));
    if (buffered() < 4) return std::optional<std::string>{};
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::uint32_t length = decode_frame_length(p);
    if (length > MAX_FRAME_BYTES) {
        oversized_ = length;
        return Error(oversized_frame_message(length));
    }
    if (buffered() - 4 < length) return std::optional<std::string>{};
    std::string body(buffer_.data() + start_ + 4, length);
    start_ += 4 + std::size_t(length);
    return std::optional<std::string>(std::move(body));
}

Result<Ok> FrameSplitter::finish() const {
    if (oversized_) return Error(oversized_frame_message(*oversized_));
    if (buffered() < 4) return Ok{};
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
    const std::uint32_t length = decode_frame_length(p);
    if (length > MAX_FRAME_BYTES) return Error(oversized_frame_message(length));
    // A complete frame still waiting in the buffer is not an end: take it with next() first.
    if (buffered() - 4 >= length) return Ok{};
    return Error("early eof");
}

}  // namespace vantrel::core
