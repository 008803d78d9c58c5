// Archive: where cursor replays read the events the bus no longer holds, in the archive's
// own sequence numbers. Two kinds exist: the local history store, and the NATS stream.
//
// Sequence numbers and bus positions map onto each other monotonically (seq_of, position_of),
// so that a connection can move from the archive to the bus without a gap or a repeat.
// Every call but seek() is cheap and never waits on the network or the disk for long: a chunk
// that is not at hand yet comes back null and is fetched meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "server/bus/published_event.hpp"

namespace boost::asio {
class thread_pool;
}

namespace vantrel::history {

// Consecutive archived events read in one go: every archived event with a sequence number
// in [first, end), in order (numbers the archive does not hold are simply absent).
struct Chunk {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    std::vector<std::pair<std::uint64_t, EventPtr>> events;
    std::size_t bytes = 0;  // of the JSON texts, for a cache's budget
    // Numbers in [first, end) of events that were published but are missing (a hole of the
    // history store: [from, to) ranges, increasing). Any other number without an event holds
    // none to miss (a stream message that is not an event of this server's), and a replay
    // passes it over.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes;

    // Whether an event is missing among the numbers [from, to).
    bool missing_in(std::uint64_t from, std::uint64_t to) const {
        for (const auto& [a, b] : holes)
            if (a < b && a < to && from < b) return true;
        return false;
    }
};

// Where a cursor starts.
struct Seek {
    // The first archived event, in stream order, whose time_us >= the cursor; when there is
    // none, the sequence number after the last archived event. With `found` false and
    // `skip_below_us` set, the start lies before that event: events from `start` are passed
    // over while their time_us is below the cursor (see ReplayStart).
    std::uint64_t start = 0;
    bool found = false;
    // Every event since the cursor is still archived.
    bool complete = false;
};

class Archive {
public:
    virtual ~Archive() = default;

    // Where a cursor starts. May wait on the disk or the network: callers on an event loop
    // run it on seek_pool() when there is one.
    virtual Result<Seek> seek(std::int64_t cursor_us) = 0;
    virtual boost::asio::thread_pool* seek_pool() { return nullptr; }

    // The chunk holding `seq`, or null when it is not at hand: nothing is archived at or
    // after `seq` yet, or it is being fetched (ask again a little later).
    virtual Result<std::shared_ptr<const Chunk>> chunk_at(std::uint64_t seq) = 0;
    // The oldest sequence number still archived; retention moves it on.
    virtual std::uint64_t oldest_seq() const = 0;
    // Events sent on the bus are not being archived at the moment (a failing disk, an
    // unreachable stream): what lies between the archive's end and the bus is a gap.
    virtual bool writes_failing() const = 0;

    // The sequence number of the event at bus position `position` (or that it will have).
    virtual std::uint64_t seq_of(std::uint64_t position) const = 0;
    // The first bus position whose event's sequence number is `seq` or later.
    virtual std::uint64_t position_of(std::uint64_t seq) const = 0;
};

}  // namespace vantrel::history
