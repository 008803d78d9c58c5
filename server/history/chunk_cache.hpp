// ChunkCache: the chunks of an archive a node keeps for cursor replays, and which one it
// reads next.
//
// A replay reads the stream chunk by chunk, a few batches per turn, asking each turn for the
// chunk that holds its position. Replays of the same range share chunks; replays far apart
// each need their own. The cache holds at most `cache_bytes` of chunks and fetches in flight
// together (a fetch counts `chunk_bytes` until it lands), and decides:
// - A chunk stays while a replay stands in it: the cache keeps where each replay last asked,
//   so a chunk is never dropped between the turns of a replay still reading it, nor before
//   the replay that waited for it has read it. (Without this, replays spread over more of the
//   stream than the cache holds drop each other's chunks before they are read, and fetch them
//   again and again.)
// - A fetch starts only when the budget has room, after dropping chunks nobody stands in,
//   least recently read first; otherwise the replay waits, and the replays standing in the
//   cached chunks move on and leave them. A replay that stops asking (its client stopped
//   reading, or it joined the live stream) no longer holds anything after kReaderGone.
// - A fetch starts where the replay asked, and ends where the next cached chunk begins, so
//   chunks never overlap; a replay asking inside a fetch in flight waits for it.
//
// No lock and no clock of its own: the archive calls it under its mutex with the time, and
// carries out the fetches it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "server/history/archive.hpp"

namespace vantrel::history {

class ChunkCache {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::uint64_t chunk_events;  // numbers per chunk at most
        std::size_t chunk_bytes;     // a chunk ends before the event that would pass this
        std::size_t cache_bytes;     // chunks held and fetches in flight together
    };
    // A replay that has not asked for this long no longer holds its chunk.
    static constexpr std::chrono::seconds kReaderGone{2};
    // A chunk fetched when the stream ended at its first number is fetched again at most this
    // often, however many replays wait there.
    static constexpr std::chrono::milliseconds kRefetchInterval{20};

    // Numbers [first, end) to fetch, for the cache of `generation`.
    struct Fetch {
        std::uint64_t first = 0;
        std::uint64_t end = 0;
        std::uint64_t generation = 0;
    };
    struct Answer {
        std::shared_ptr<const Chunk> chunk;  // holds the number asked for
        std::optional<Fetch> fetch;                   // to be started by the caller
        std::optional<Error> error;                   // the last fetch from there failed
    };

    explicit ChunkCache(Limits limits) : limits_(limits) {}
    const Limits& limits() const { return limits_; }

    // A replay at `seq` asks for the chunk holding it. No chunk and no fetch: ask again later.
    Answer ask(std::uint64_t seq, Clock::time_point now);
    // The fetch ended with a chunk (possibly empty: nothing there yet), or with an error,
    // handed to the next replay that asks there.
    void landed(const Fetch& fetch, std::shared_ptr<const Chunk> chunk, Clock::time_point now);
    void failed(const Fetch& fetch, Error error);
    // Forgets everything (the stream was created anew); fetches in flight are then ignored.
    void clear();

    std::size_t bytes() const { return bytes_; }  // of the chunks held
    std::size_t fetches() const { return fetches_; }

private:
    struct Slot {
        std::shared_ptr<const Chunk> chunk;
        bool fetching = false;
        std::uint64_t fetch_end = 0;
        Clock::time_point fetched_at{};
        Clock::time_point read_at{};
        std::optional<Error> error;
    };
    static constexpr std::size_t kMaxSlots = 4096;
    static constexpr std::size_t kMaxFetches = 1;
    static constexpr std::size_t kMaxReaders = 1u << 16;

    void stand(std::uint64_t seq, Clock::time_point now);
    bool held(const Slot& slot, Clock::time_point now) const;
    std::uint64_t way_to(std::uint64_t first, Clock::time_point now) const;
    bool make_room(std::uint64_t keep, Clock::time_point now);
    void trim_slots(Clock::time_point now);
    void forget_gone_readers(Clock::time_point now);

    Limits limits_;
    std::map<std::uint64_t, Slot> slots_;  // by first number
    // Where replays stand: the number each asked for last, and when.
    std::multimap<std::uint64_t, Clock::time_point> readers_;
    std::size_t bytes_ = 0;
    std::size_t fetches_ = 0;
    std::uint64_t generation_ = 0;
};

// The archives' replay chunks: 256 numbers (one turn's batches and some), 4 MiB of events at
// most, and 32 MiB of chunks held: thirty replays far apart each keep a chunk or two.
inline constexpr ChunkCache::Limits kReplayChunks{256, 4u << 20, 32u << 20};

}  // namespace vantrel::history
