/*
 * Builds the shared, ready-to-send form of an event: a WebSocket text frame around its exact JSON,
 * the filter fields with their keyed hashes, and on demand a compressed binary frame. WireMessage
 * reserves ten bytes ahead of each payload and writes the header right-aligned into them once the
 * payload size is known. The binary form is built under a once_flag by the first caller, and its
 * outcome, success or error, is kept for every later caller.
 */
#include "server/bus/published_event.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/decode.hpp"
#include "core/encode.hpp"
#include "core/frame.hpp"
#include "server/bus/compression.hpp"
#include "server/bus/filter_keys.hpp"

namespace vantrel {

// The header ends exactly where the payload starts: a 100-byte payload takes 2 header bytes
// (start_ 8), 300 bytes take 4 (start_ 6), and 70000 bytes take 10 (start_ 0).
void WireMessage::write_header(std::uint8_t opcode) {
    const std::uint64_t n = payload_size();
    unsigned char h[kHeaderRoom];
    std::size_t len = 0;
    h[len++] = static_cast<unsigned char>(0x80 | opcode);  // FIN, no extensions
    if (n < 126) {
        h[len++] = static_cast<unsigned char>(n);
    } else if (n <= 0xFFFF) {
        h[len++] = 126;
        h[len++] = static_cast<unsigned char>(n >> 8);
        h[len++] = static_cast<unsigned char>(n);
    } else {
        h[len++] = 127;
        for (int shift = 56; shift >= 0; shift -= 8) h[len++] = static_cast<unsigned char>(n >> shift);
    }
    start_ = kHeaderRoom - len;
    std::copy(h, h + len, buf_.begin() + static_cast<std::ptrdiff_t>(start_));
}

// The JSON is appended in the member initializer, which runs before the body moves the did and the
// collection out of event, so the text is written from the whole event.
PublishedEvent::PublishedEvent(core::Event event)
    : time_us_(event.time_us),
      text_(WireMessage::build(WireMessage::kText, [&event](std::string& out) {
                core::append_event_json(out, event);
                return true;
            }).first) {
    // The tree goes with `event` at the end of this constructor; only the filter fields stay.
    did_ = std::move(event.did);
    did_hash_ = filter_hash(did_);
    if (event.kind == core::EventKind::commit && event.commit) {
        collection_ = std::move(event.commit->collection);
        // filter_collection_ points into this object's own collection_, so it is set only after
        // collection_ holds its value.
        filter_collection_ = &*collection_;
        collection_hash_ = filter_hash(*collection_);
    }
}

PublishedEvent::PublishedEvent(std::string did, std::int64_t time_us, std::optional<std::string> filter_collection,
                               std::string_view json)
    : did_(std::move(did)), time_us_(time_us), collection_(std::move(filter_collection)),
      did_hash_(filter_hash(did_)),
      text_(WireMessage::build(WireMessage::kText, [json](std::string& out) {
                out.append(json);
                return true;
            }).first) {
    if (collection_) {
        filter_collection_ = &*collection_;
        collection_hash_ = filter_hash(*collection_);
    }
}

const WireMessage* PublishedEvent::binary(std::string& error) const {
    // call_once runs the build once even when connections race; a failure is stored and returned
    // to every later caller, never retried.
    std::call_once(binary_once_, [this] {
        const std::string_view json = text().payload();
        auto [msg, r] = WireMessage::build(WireMessage::kBinary, [&](std::string& out) {
            return compress_append(out, json);
        });
        if (r) {
            binary_ = std::move(msg);
            binary_ok_ = true;
        } else {
            binary_error_ = r.error().message();
        }
    });
    if (!binary_ok_) {
        error = binary_error_;
        return nullptr;
    }
    return &binary_;
}

EventPtr event_from_json(std::string_view json, std::string& error) {
    // The translator link's bound holds on every node: a larger message (which only a foreign
    // publisher can put on the subject) never reaches a subscriber.
    if (json.size() > core::MAX_FRAME_BYTES) {
        // The reported size is clamped to the largest 32-bit value, so a longer text still gets a
        // message instead of a wrapped number.
        error = core::oversized_frame_message(
            static_cast<std::uint32_t>(std::min<std::size_t>(json.size(), std::numeric_limits<std::uint32_t>::max())));
        return nullptr;
    }
    auto event = core::decode_event(json);
    if (!event) {
        error = event.error().message();
        return nullptr;
    }
    std::optional<std::string> collection;
    if (event->kind == core::EventKind::commit && event->commit) collection = std::move(event->commit->collection);
    // The original text is kept as the payload, so subscribers get the published bytes, not a
    // re-encoding of the decoded event.
    return std::make_shared<const PublishedEvent>(std::move(event->did), event->time_us, std::move(collection), json);
}

}  // namespace vantrel
