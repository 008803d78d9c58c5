// The lag rule: when a subscriber has fallen too far behind the live stream to be served.
//
// A connection's position is the first event it has not taken. While a write is in flight
// that is the event after the write's first message (where a connection writing one message
// at a time would stand); after a write, the event after its last message; an idle connection
// has taken everything that arrived. The bus holds the last `capacity` events, those from
// head - capacity on, so a connection is lagged once the head is more than `capacity` beyond
// its position: some event it has yet to take is gone. The count it missed is how far below
// that floor its position lies.
//
// Every path of the subscriber layer asks these functions, so that the rule has one form.
#pragma once

#include <cstdint>

namespace vantrel::lag {

// The position of a connection whose write in flight begins with the event at `first`.
constexpr std::uint64_t position_writing(std::uint64_t first) { return first + 1; }

// The oldest position the bus still covers for a reader: everything below it is gone.
constexpr std::uint64_t floor(std::uint64_t head, std::uint64_t capacity) {
    return head > capacity ? head - capacity : 0;
}

// How many events a connection at `position` has missed: 0 while it is not lagged.
constexpr std::uint64_t missed(std::uint64_t position, std::uint64_t head, std::uint64_t capacity) {
    const std::uint64_t f = floor(head, capacity);
    return position < f ? f - position : 0;
}

// The first head at which a connection at `position` is lagged.
constexpr std::uint64_t lagged_at(std::uint64_t position, std::uint64_t capacity) { return position + capacity + 1; }

}  // namespace vantrel::lag
