// The stream's message: a batch of whole events, in stream order.
//
// The publishing node sends the events of a short window (nats.batch_window_ms) as one
// message, so that NATS, the client library and every edge's consumer pay per batch rather
// than per event. The body is the events' exact JSON texts joined by newlines: JSON escapes a
// newline inside a string, so a text without a raw newline between its tokens splits back
// exactly; an event whose text holds one goes alone in a message, whose body is then that
// text whole. Two headers say what a batch holds:
// - kNumberHeader: the event number of its first event. The publishing node numbers the
//   events it publishes one by one, on from the stream's last message, so an event's number
//   is where cursors and replays find it (the archive's sequence numbers, README "Cursors");
// - kCountHeader: how many events it holds.
// A message without them (a stream written by an older node, one event per message) is a
// batch of one numbered by its stream sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vantrel::nats {

inline constexpr const char* kNumberHeader = "Vantrel-Event-Number";
inline constexpr const char* kCountHeader = "Vantrel-Events";

// A batch is sent early once it holds this many events or bytes: a message stays well within
// NATS's default 1 MiB, and a window's wait never grows a message past what an edge splits
// and a replay chunk (4 MiB) holds at once.
inline constexpr std::size_t kBatchMaxEvents = 512;
inline constexpr std::size_t kBatchMaxBytes = 256u << 10;

// Whether an event's text can share a message with others.
inline bool batchable(std::string_view json) { return json.find('\n') == std::string_view::npos; }

// The events of a batch body said to hold `count`; nullopt when it does not hold exactly
// that many non-empty texts.
inline std::optional<std::vector<std::string_view>> split_batch(std::string_view body, std::uint64_t count) {
    std::vector<std::string_view> out;
    if (count == 1) {
        out.push_back(body);
        return out;
    }
    if (count == 0 || count > body.size()) return std::nullopt;
    out.reserve(static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = body.find('\n', start);
        const std::string_view part = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (part.empty() || out.size() == count) return std::nullopt;
        out.push_back(part);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (out.size() != count) return std::nullopt;
    return out;
}

}  // namespace vantrel::nats
