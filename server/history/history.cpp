#include "server/history/history.hpp"

#include <chrono>

#include "server/logging.hpp"
#include "server/metrics.hpp"

namespace vantrel::history {

namespace {

// How often retention runs when no events arrive.
constexpr std::chrono::seconds kIdleWake{1};

std::int64_t wall_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Result<std::shared_ptr<History>> History::open(const config::History& cfg) {
    auto store = Store::open(cfg.path, Limits{cfg.max_age_secs, cfg.max_bytes});
    if (!store) return std::move(store).error();
    std::shared_ptr<History> h(new History(std::move(*store)));
    if (h->store_->opened_after_crash())
        VLOG_WARN(log::kHistory,
                  "history was not stopped cleanly: events queued at the stop are lost, replays across it "
                  "answer truncated",
                  log::unum("seq", h->base_));
    // Listed from the start, so that their absence means "history off".
    metrics::history_write_errors_total().inc(0);
    metrics::replays_total(true).inc(0);
    metrics::replays_total(false).inc(0);
    h->publish_stats();
    return h;
}

History::History(std::unique_ptr<Store> store) : store_(std::move(store)), base_(store_->next_seq()) {}

History::~History() { stop(); }

void History::start(const ThreadStarter& start_thread) {
    writer_ = start_thread("history", [this] { run(); });
}

void History::stop() {
    {
        std::lock_guard lock(qmu_);
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
    }
    qcv_.notify_one();
    if (writer_.joinable()) writer_.join();
    // Everything recorded is stored or known lost: the next start is not taken for a crash.
    // (When this fails, it is: the next start's replays across here answer truncated.)
    if (auto r = store_->mark_stopped(); !r)
        VLOG_WARN(log::kHistory, "history not marked as stopped cleanly", log::display("err", r.error().message()));
}

void History::record(std::uint64_t bus_position, EventPtr event) {
    const std::uint64_t seq = base_ + bus_position;
    const std::int64_t now = wall_clock_us();
    const std::size_t size = event->json().size();
    bool wake = false;
    {
        std::lock_guard lock(qmu_);
        if (stopping_) return;
        last_seq_ = seq + 1;
        if (queued_bytes_ + size > kMaxQueuedBytes && !queue_.empty()) {
            if (dropped_++ == 0) {
                drop_first_ = seq;
                drop_max_time_us_ = event->time_us();
            }
            drop_last_ = seq;
            drop_max_time_us_ = std::max(drop_max_time_us_, event->time_us());
            return;
        }
        queued_bytes_ += size;
        queue_.push_back(Entry{seq, now, std::move(event)});
        wake = queue_.size() == 1 || queue_.size() == kBatchEvents;
    }
    if (wake) qcv_.notify_one();
}

void History::run() {
    std::vector<Entry> batch;
    auto last_commit = std::chrono::steady_clock::now() - kCommitInterval;
    for (;;) {
        std::uint64_t dropped = 0;
        std::uint64_t drop_first = 0;
        std::uint64_t drop_last = 0;
        std::int64_t drop_max_time_us = 0;
        bool stop = false;
        {
            std::unique_lock lock(qmu_);
            if (!trim_pending_)
                qcv_.wait_for(lock, kIdleWake, [&] { return stopping_ || !queue_.empty(); });
            // Events arriving close together share one commit; a full batch goes at once.
            qcv_.wait_until(lock, last_commit + kCommitInterval,
                            [&] { return stopping_ || queue_.size() >= kBatchEvents; });
            batch.swap(queue_);
            queued_bytes_ = 0;
            dropped = std::exchange(dropped_, 0);
            drop_first = drop_first_;
            drop_last = drop_last_;
            drop_max_time_us = drop_max_time_us_;
            stop = stopping_;
        }
        if (!batch.empty() || dropped > 0) {
            // A backlog (a burst, a writer that was held up) goes in commits of kBatchEvents,
            // retention after each: the file may grow past max_bytes by about one commit.
            const Dropped drops{dropped, drop_first, drop_last, drop_max_time_us};
            const std::span<const Entry> all(batch);
            std::size_t at = 0;
            do {
                const std::size_t n = std::min(kBatchEvents, all.size() - at);
                write(all.subspan(at, n), drops, at + n == all.size());
                at += n;
                if (at < all.size()) apply_retention();
            } while (at < all.size());
            last_commit = std::chrono::steady_clock::now();
            batch.clear();
        }
        apply_retention();
        publish_stats();
        if (stop) {
            std::unique_lock lock(qmu_);
            if (!queue_.empty()) continue;
            // Events lost and not yet recorded as a hole: the next start must know.
            const std::uint64_t end = last_seq_;
            lock.unlock();
            if (failing_) skip_lost(end);
            return;
        }
    }
}

// One commit of the batch; the events dropped from the queue are recorded after the last.
void History::write(std::span<const Entry> batch, const Dropped& dropped, bool last) {
    if (!batch.empty()) {
        auto r = store_->append(batch);
        writes_failing_.store(!r, std::memory_order_relaxed);
        if (!r) {
            std::int64_t max_time_us = batch.front().event->time_us();
            for (const Entry& e : batch) max_time_us = std::max(max_time_us, e.event->time_us());
            store_->mark_lost(batch.front().seq, max_time_us);
            failed(false, r.error().message(), batch.size());
            skip_lost(batch.back().seq + 1);
        } else if (failing_ && dropped.count == 0) {
            VLOG_WARN(log::kHistory, "history writes resumed", log::unum("lost", lost_));
            failing_ = false;
            lost_ = 0;
        }
    }
    if (last && dropped.count > 0) {
        // Everything the queue held went before these: they lie after the batch.
        store_->mark_lost(dropped.first, dropped.max_time_us);
        failed(true, "queue full", dropped.count);
        skip_lost(dropped.last + 1);
    }
}

// Records lost events as a hole at once if the store takes that small transaction (it may
// not, when it is the disk that failed); otherwise the next append that succeeds records it.
void History::skip_lost(std::uint64_t end) {
    if (store_->next_seq() >= end) return;
    (void)store_->skip_to(end);
}

void History::failed(bool behind, const std::string& err, std::uint64_t lost) {
    metrics::history_write_errors_total().inc();
    lost_ += lost;
    if (failing_) return;  // logged once until writes succeed again
    failing_ = true;
    if (behind)
        VLOG_ERROR(log::kHistory, "history writer fell behind, events not recorded", log::display("err", err),
                   log::unum("events", lost));
    else
        VLOG_ERROR(log::kHistory, "history write failed, events not recorded", log::display("err", err),
                   log::unum("events", lost));
}

void History::apply_retention() {
    auto dropped = store_->trim(wall_clock_us());
    if (!dropped) {
        trim_pending_ = false;
        metrics::history_write_errors_total().inc();
        if (!trim_failing_)
            VLOG_ERROR(log::kHistory, "history retention failed", log::display("err", dropped.error().message()));
        trim_failing_ = true;
        return;
    }
    trim_failing_ = false;
    // A large backlog of expired events goes in several short transactions.
    trim_pending_ = *dropped > 0;
}

void History::publish_stats() {
    const Stats s = store_->stats();
    metrics::history_events().set(static_cast<std::int64_t>(s.events));
    metrics::history_bytes().set(static_cast<std::int64_t>(s.bytes));
    metrics::history_oldest_time_us().set(s.oldest_time_us);
}

Result<Seek> History::seek(std::int64_t cursor_us) {
    auto found = store_->seek(cursor_us);
    if (found && writes_failing()) found->complete = false;
    return found;
}

// The store is read at once, on the asking thread, for the chunk the cache asks for; the
// cache decides what stays (see ChunkCache).
Result<std::shared_ptr<const Chunk>> History::chunk_at(std::uint64_t seq) {
    if (seq >= store_->next_seq()) return std::shared_ptr<const Chunk>();
    ChunkCache::Answer a;
    {
        std::lock_guard lock(cmu_);
        a = cache_.ask(seq, ChunkCache::Clock::now());
    }
    if (a.error) return std::move(*a.error);
    if (a.chunk || !a.fetch) return a.chunk;  // no chunk, no read: another read is under way
    const ChunkCache::Fetch f = *a.fetch;
    auto read = store_->read(f.first, f.end - f.first, kReplayChunks.chunk_bytes, f.end);
    std::lock_guard lock(cmu_);
    if (!read) {
        // Handed to the reader that asks next (this one, after its short wait).
        cache_.failed(f, std::move(read).error());
        return std::shared_ptr<const Chunk>();
    }
    auto chunk = std::make_shared<const Chunk>(std::move(*read));
    cache_.landed(f, chunk, ChunkCache::Clock::now());
    if (chunk->end <= seq) return std::shared_ptr<const Chunk>();
    return std::shared_ptr<const Chunk>(std::move(chunk));
}

}  // namespace vantrel::history
