// PublishedEvent: one decoded event as every subscriber connection shares it.
//
// The node's source builds it once per event (the translator link from a frame, the NATS
// stream source from a stream message, see event_from_json) and sends it on the bus; an
// archive builds it from what it reads back for replays (a history record, a stream
// message). It is immutable from then on. It keeps only what the filters look at (the did
// and the commit's collection) and the bytes subscribers are sent: the text message (frame
// header plus the exact JSON) is made when the event is built, and the decoded tree is
// dropped then, so a held event costs about what its bytes cost. The binary message (one
// zstd frame of the JSON) is made at most once, by whichever connection needs it first;
// every connection writes the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "server/bus/bus.hpp"

namespace vantrel {

// One WebSocket message ready for the wire: an unmasked final frame.
class WireMessage {
public:
    std::string_view frame() const { return std::string_view(buf_).substr(start_); }
    std::string_view payload() const { return std::string_view(buf_).substr(kHeaderRoom); }
    std::size_t payload_size() const { return buf_.size() - kHeaderRoom; }

    // Builds the message around a payload that `fill` appends to a buffer.
    template <class Fill>
    static auto build(std::uint8_t opcode, Fill&& fill) {
        WireMessage m;
        m.buf_.reserve(kHeaderRoom + 512);
        m.buf_.assign(kHeaderRoom, '\0');
        auto r = fill(m.buf_);
        if (r) m.write_header(opcode);
        // Growth by doubling can leave up to half the buffer unused; a held message should
        // cost its size.
        if (m.buf_.capacity() - m.buf_.size() > m.buf_.size() / 4) m.buf_.shrink_to_fit();
        return std::pair{std::move(m), std::move(r)};
    }

    static constexpr std::uint8_t kText = 0x1;
    static constexpr std::uint8_t kBinary = 0x2;

private:
    static constexpr std::size_t kHeaderRoom = 10;  // the longest server frame header
    void write_header(std::uint8_t opcode);

    std::string buf_;
    std::size_t start_ = kHeaderRoom;
};

class PublishedEvent {
public:
    explicit PublishedEvent(core::Event event);
    // An event read back from the history: the filter fields and the exact JSON it was
    // published with (no decoding, no encoding).
    PublishedEvent(std::string did, std::int64_t time_us, std::optional<std::string> filter_collection,
                   std::string_view json);

    const std::string& did() const { return did_; }
    std::int64_t time_us() const { return time_us_; }

    // Hashes of the fields the filters compare, computed once per event.
    std::uint64_t did_hash() const { return did_hash_; }
    std::uint64_t collection_hash() const { return collection_hash_; }
    // The commit's collection when the event is of kind commit and carries one, else null.
    const std::string* filter_collection() const { return filter_collection_; }

    // The text message (the exact JSON).
    const WireMessage& text() const { return text_; }
    std::string_view json() const { return text_.payload(); }
    // The binary message (one zstd frame of the JSON), built on first use; null with the
    // error text in `error` when compression failed.
    const WireMessage* binary(std::string& error) const;

private:
    std::string did_;
    std::int64_t time_us_;
    std::optional<std::string> collection_;  // of a commit event that carries a commit
    std::uint64_t did_hash_;
    std::uint64_t collection_hash_ = 0;
    const std::string* filter_collection_ = nullptr;
    WireMessage text_;
    mutable std::once_flag binary_once_;
    mutable WireMessage binary_;
    mutable std::string binary_error_;
    mutable bool binary_ok_ = false;
};


// An event from its exact JSON text (a stream message), decoded with the translator link's
// strict decoder and bounded as the link's frames are; null with the reason in `error` when it
// does not decode or is larger than a frame may be.
EventPtr event_from_json(std::string_view json, std::string& error);

}  // namespace vantrel
