// History: records the stream into the store and serves what replays read from it.
//
// The translator link hands every event it publishes to record(), which only queues it: a
// writer thread of its own takes the queue when kBatchEvents are queued or kCommitInterval
// after its last commit, appends it in one transaction and applies the retention. The link never waits for
// the disk. When the store fails (disk full) or the writer falls behind by more than
// kMaxQueuedBytes, the events concerned are not stored: the failure is logged at ERROR once
// until writes succeed again, counted, and the gap is kept as a hole, so that replays that
// cross it answer "truncated".
//
// Sequence numbers: the store's sequence number of the event at bus position p is base() + p
// (the link is the bus's only sender and records every event it sends), so a connection can
// move from the store to the bus without a gap or a repeat.
//
// Replays read chunks of consecutive events, cached and shared: subscribers replaying the
// same range read and prepare each event once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "server/bus/ingest.hpp"
#include "server/runtime.hpp"
#include "server/bus/published_event.hpp"
#include "server/config.hpp"
#include "server/history/archive.hpp"
#include "server/history/chunk_cache.hpp"
#include "server/history/store.hpp"

namespace vantrel::history {

// The writer commits once kBatchEvents are queued, and at the latest kCommitInterval after
// the previous commit: a sync costs about a third of a millisecond of the writer's time,
// so a slow stream shares one among many events. A larger backlog goes in commits of
// kBatchEvents, so that one commit stays small beside max_bytes (see Store on retention). A crash of the process loses at most what
// was queued (well under a second of events); the next start records a hole there (Store).
inline constexpr std::chrono::milliseconds kCommitInterval{100};
inline constexpr std::size_t kBatchEvents = 1024;
// Queued and not yet stored: beyond this the link's events are not recorded (a hole).
inline constexpr std::size_t kMaxQueuedBytes = 64u << 20;

class History final : public Archive, public EventSink {
public:
    // Opens the store; the error is the store's cause (see Store::open).
    static Result<std::shared_ptr<History>> open(const config::History& cfg);
    ~History() override;

    void start(const ThreadStarter& start_thread);  // the writer thread, "history"
    // Stores what is queued, then ends the writer and marks the store as stopped cleanly;
    // record() ignores later events.
    void stop();

    // The store's sequence number of bus position 0.
    std::uint64_t base() const { return base_; }
    // On the link's thread, for every event sent on the bus, in order.
    void record(std::uint64_t bus_position, EventPtr event) override;

    // The store's answer; while writes fail, what is queued is not being stored either, so no
    // replay is complete.
    Result<Seek> seek(std::int64_t cursor_us) override;
    // The chunk holding `seq` (which may lie in a hole of it), or null when nothing is stored
    // at or after `seq` yet.
    Result<std::shared_ptr<const Chunk>> chunk_at(std::uint64_t seq) override;
    std::uint64_t oldest_seq() const override { return store_->oldest_seq(); }
    std::uint64_t next_seq() const { return store_->next_seq(); }
    // The last write failed: what was published since is not being stored.
    bool writes_failing() const override { return writes_failing_.load(std::memory_order_relaxed); }
    std::uint64_t seq_of(std::uint64_t position) const override { return base_ + position; }
    std::uint64_t position_of(std::uint64_t seq) const override { return seq - base_; }

private:
    explicit History(std::unique_ptr<Store> store);
    void run();
    // Events the link recorded that did not fit in the queue.
    struct Dropped {
        std::uint64_t count = 0;
        std::uint64_t first = 0;
        std::uint64_t last = 0;
        std::int64_t max_time_us = 0;
    };
    void write(std::span<const Entry> batch, const Dropped& dropped, bool last);
    void skip_lost(std::uint64_t end);
    void apply_retention();
    void publish_stats();
    void failed(bool behind, const std::string& err, std::uint64_t lost);

    std::unique_ptr<Store> store_;
    const std::uint64_t base_;

    // The queue from the link to the writer.
    std::mutex qmu_;
    std::condition_variable qcv_;
    std::vector<Entry> queue_;
    std::size_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;     // not queued since the writer last took the queue
    std::uint64_t drop_first_ = 0;  //   the first of them
    std::uint64_t drop_last_ = 0;   //   and the last
    std::int64_t drop_max_time_us_ = 0;  // the greatest time_us among them
    std::uint64_t last_seq_ = 0;    // the number after the last event recorded
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread writer_;

    // The writer's own.
    bool failing_ = false;
    std::atomic<bool> writes_failing_{false};
    std::uint64_t lost_ = 0;
    bool trim_pending_ = false;
    bool trim_failing_ = false;

    // The replay chunks, kept as ChunkCache decides; cmu_ guards the cache.
    std::mutex cmu_;
    ChunkCache cache_{kReplayChunks};
};

}  // namespace vantrel::history
