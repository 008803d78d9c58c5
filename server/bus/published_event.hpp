// PublishedEvent: one decoded event as every subscriber connection shares it.
//
// The translator link builds it once per frame and sends it on the bus; it is immutable
// from then on. What a connection writes for it (a complete WebSocket message: frame header
// plus the JSON text, or plus one zstd frame of that text) is built at most once, by
// whichever connection needs it first, and every connection writes the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.hpp"
#include "server/bus/bus.hpp"
#include "server/subscribers/filters.hpp"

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

    const core::Event& event() const { return event_; }

    // Hashes of the fields the filters compare, computed once per event.
    std::uint64_t did_hash() const { return did_hash_; }
    std::uint64_t collection_hash() const { return collection_hash_; }
    // The commit's collection when the event is of kind commit and carries one, else null.
    const std::string* filter_collection() const { return filter_collection_; }

    // The text message (the exact JSON), built on first use.
    const WireMessage& text() const;
    // The binary message (one zstd frame of the JSON), built on first use; null with the
    // error text in `error` when compression failed.
    const WireMessage* binary(std::string& error) const;

private:
    core::Event event_;
    std::uint64_t did_hash_;
    std::uint64_t collection_hash_ = 0;
    const std::string* filter_collection_ = nullptr;

    mutable std::once_flag text_once_;
    mutable WireMessage text_;
    mutable std::once_flag binary_once_;
    mutable WireMessage binary_;
    mutable std::string binary_error_;
    mutable bool binary_ok_ = false;
};

// The subscriber filter rule: a non-empty DID set must hold the event's did; a non-empty
// collection set accepts only commit events carrying a commit of one of its collections.
bool matches_filters(const PublishedEvent& ev, const FilterSet& collections, const FilterSet& dids);

}  // namespace vantrel
