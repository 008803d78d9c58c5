// Store: the events of the stream kept on disk, in stream order, for replays.
//
// An embedded LMDB environment in a directory of its own. Every event has a sequence number
// (the position in the stream, counted across restarts); its record is keyed by that number
// in big-endian, so appends go to the end of the B+tree (MDB_APPEND) and a read is one seek
// and a walk of adjacent pages. A record holds the arrival time, the event's time_us, the
// fields the filters look at, and the exact JSON text subscribers were sent, so a replayed
// event is sent as it was published.
//
// Beside the records the store keeps, in the same transactions:
// - per block of kBlockSize sequence numbers: how many records, how many bytes, and the
//   largest time_us, so that finding where a cursor starts reads a few blocks, not the store;
// - the holes: ranges of sequence numbers that were published but could not be stored, and
//   the empty hole a crash leaves where the events it lost would have been;
// - the loss mark: the greatest time_us of everything the store no longer holds or never got
//   (dropped by retention, lost in a hole), so that a replay is only called complete when the
//   cursor is above it. The events a crash lost have unknown times: such a hole is bounded by
//   the first event stored after it (times are taken not to decrease across it), and until
//   that event arrives no replay is complete. The store's beginning counts as a loss just
//   below its first event: a cursor at or after that event's time_us is complete.
//
// Retention bounds the pages the records take, as well as their bytes: an event of a few KiB
// fills pages of its own, and it is pages that make the file. Room is left for the pages the
// last commits freed, which cannot be reused yet, so that max_bytes bounds the file.
//
// One thread writes (append, trim); any thread reads (seek, read) without waiting for the
// writer. A crash of the process loses nothing committed; each commit's data is synced to
// disk, its meta page with the next commit, so a crash of the machine may undo the last
// commit but never leaves the store inconsistent.
//
// A directory is held by one process at a time (an exclusive lock on the directory); a
// second opener is refused, never let in to write beside the first. The store is marked open
// while a process holds it; an open that finds the mark left by a process that did not stop
// cleanly records the crash's hole (opened_after_crash()).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "server/bus/published_event.hpp"
#include "server/history/archive.hpp"

struct MDB_env;
struct MDB_txn;

namespace vantrel::history {

// Sequence numbers per index block.
inline constexpr std::uint64_t kBlockShift = 8;
inline constexpr std::uint64_t kBlockSize = std::uint64_t{1} << kBlockShift;

struct Limits {
    std::uint64_t max_age_secs = 86400;
    std::uint64_t max_bytes = 8ull << 30;
};

// One event on its way to the store.
struct Entry {
    std::uint64_t seq;
    std::int64_t arrival_us;  // wall clock, microseconds since the epoch
    EventPtr event;
};

struct Stats {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;          // keys and values of the records
    std::int64_t oldest_time_us = 0;  // time_us of the oldest stored event; 0 when empty
};

class Store {
public:
    // Opens (creating the directory and the environment if missing) and takes the lock.
    // Errors name the cause: a path that is not a directory, permission, a file that is not
    // a store or is shorter than the store it holds, a store of another format, the lock held
    // by another process.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& dir, Limits limits);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // --- the writer's thread ---

    // Stores the entries, in one transaction; their sequence numbers increase, and are at
    // least next_seq(). Numbers skipped (before or between the entries) become a hole. On
    // failure nothing was stored.
    // When the map is full, the oldest eighth of the events makes room and the append is
    // tried once more.
    Result<Ok> append(std::span<const Entry> entries);
    // Drops the oldest events while the oldest arrived before now - max_age or the store is
    // larger than max_bytes (at most `budget` events per call, so a transaction stays short).
    // Returns how many were dropped.
    Result<std::uint64_t> trim(std::int64_t now_us, std::uint64_t budget = 100000);
    // Drops the oldest eighth of the events: room for appends when the map is full.
    Result<std::uint64_t> shed();
    // Sequence numbers from `seq` on were lost before they could be stored, the greatest
    // time_us among them `max_time_us` (calls add up): no replay is complete until an append
    // or skip_to() records the hole, whose events then count at that time. A hole recorded
    // without this call is bounded by the event stored after it.
    void mark_lost(std::uint64_t seq, std::int64_t max_time_us);
    // Records the numbers from next_seq() up to `end` as a hole and goes on from `end`: the
    // events under them are lost, and a restart must know it. A small transaction, tried
    // when a larger append failed; on failure nothing changes.
    Result<Ok> skip_to(std::uint64_t end);
    // Everything handed to the store is stored or recorded as lost: the process stops
    // cleanly, and the next open finds no crash. Refused while lost events are not recorded.
    Result<Ok> mark_stopped();

    // --- any thread ---

    // The sequence number after the last stored event (at open: where the stream goes on).
    std::uint64_t next_seq() const { return next_seq_.load(std::memory_order_acquire); }
    // The first sequence number still stored (next_seq() when empty).
    std::uint64_t oldest_seq() const { return oldest_seq_.load(std::memory_order_acquire); }
    // Where a cursor starts, and whether the replay from there is complete: nothing is
    // pending as lost, the cursor is above the loss mark, and no hole lies after the start.
    Result<Seek> seek(std::int64_t cursor_us) const;
    // Reads stored events from `from` on, before number `until`: at most `max_events`, and no
    // more once `max_bytes` of JSON have been read. The chunk's end is the number after the
    // last event read when a limit stopped it, else next_seq() as the read saw it (`until` at
    // most). Its holes are the store's within [from, end).
    Result<Chunk> read(std::uint64_t from, std::size_t max_events, std::size_t max_bytes,
                       std::uint64_t until = std::numeric_limits<std::uint64_t>::max()) const;
    Stats stats() const;
    // The previous process holding the store did not stop cleanly: what it had not committed
    // is lost, a hole at next_seq() as it was at open.
    bool opened_after_crash() const { return opened_after_crash_; }

private:
    struct Block {
        std::uint64_t index;
        std::uint64_t count;
        std::uint64_t bytes;
        std::int64_t max_time_us;
    };
    struct Dbs;

    // What the meta database says of losses and of the process holding the store.
    struct Marks {
        std::optional<std::int64_t> lost_max_us;  // the loss mark; unset: nothing held or lost yet
        bool lost_unknown = false;                // a hole of unknown times awaits the next event
        bool running = false;                     // a process holds the store
    };

    Store(int lock_fd, MDB_env* env, std::unique_ptr<Dbs> dbs, Limits limits);
    static Result<Marks> read_marks(MDB_txn* txn, unsigned dbi);
    Result<Ok> load_index();
    void begin_session();
    int put_marks(MDB_txn* txn, const Marks& m);
    int put_session(MDB_txn* txn, const Marks& m);
    int put_changed_marks(MDB_txn* txn, const Marks& m);
    Result<Ok> append_once(std::span<const Entry> entries, int& rc_out);
    Result<std::uint64_t> drop_oldest(std::int64_t cutoff_us, std::uint64_t max_bytes, std::uint64_t max_pages,
                                      std::uint64_t budget, std::uint64_t at_least);
    std::uint64_t max_pages() const;
    Block* block_for_append(std::vector<Block>& touched, std::uint64_t index);
    static int put_block(MDB_txn* txn, unsigned dbi, const Block& b);

    int lock_fd_;
    MDB_env* env_;
    std::unique_ptr<Dbs> dbs_;
    Limits limits_;

    mutable std::mutex mu_;        // guards the fields below for readers
    std::deque<Block> blocks_;     // by index, increasing
    std::vector<std::pair<std::uint64_t, std::uint64_t>> holes_;  // [first, end), increasing
    std::uint64_t events_ = 0;
    std::uint64_t bytes_ = 0;
    std::int64_t oldest_time_us_ = 0;
    std::int64_t oldest_arrival_us_ = 0;
    std::uint64_t pages_ = 0;  // the pages the records take (the events tree's)
    std::uint64_t last_added_pages_ = 0;  // by the last append
    std::optional<std::uint64_t> lost_from_;
    std::int64_t lost_max_us_ = 0;  // of the events lost from lost_from_ on
    Marks marks_;                   // as committed, or to be written with the next append
    // The session's marks (running, the crash's hole) are not committed yet: the open could
    // not write them, the next write does.
    bool session_unsaved_ = false;
    std::optional<std::uint64_t> crash_hole_;  // where the crash's hole is, until committed
    bool opened_after_crash_ = false;
    std::size_t page_size_ = 4096;

    std::atomic<std::uint64_t> next_seq_{0};
    std::atomic<std::uint64_t> oldest_seq_{0};
};

}  // namespace vantrel::history
