// StreamArchive: cursor replays read from the NATS stream (seeks on threads of its own,
// chunks fetched there and kept as ChunkCache decides), the archive of a node on the stream.
// Its sequence numbers are the events' numbers (nats/batch.hpp), not the stream's own: a
// stream message holds a batch of events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/history/archive.hpp"
#include "server/history/chunk_cache.hpp"
#include "server/nats/client.hpp"
#include "server/nats/sequence_map.hpp"

namespace vantrel::history {


// The stream's replay chunks: as many bytes and as much cache as the history's, but whole
// batches (a chunk ends where the next batch would pass its bytes), so that a batch of up to
// 512 events is read once, not once per 256 events.
inline constexpr ChunkCache::Limits kStreamChunks{4096, kReplayChunks.chunk_bytes, kReplayChunks.cache_bytes};

class StreamArchive final : public Archive {
public:
    // `dropping` tells whether the bus's events are being dropped before the stream.
    StreamArchive(std::shared_ptr<nats::NatsClient> client, std::shared_ptr<nats::SequenceMap> map,
                  std::function<bool()> dropping);
    ~StreamArchive() override;

    void start();  // the periodic refresh of the stream's oldest number
    void stop();
    // Drops every cached chunk (the stream was created anew).
    void forget();

    Result<Seek> seek(std::int64_t cursor_us) override;
    boost::asio::thread_pool* seek_pool() override { return &pool_; }
    Result<std::shared_ptr<const Chunk>> chunk_at(std::uint64_t seq) override;
    std::uint64_t oldest_seq() const override { return oldest_.load(std::memory_order_relaxed); }
    bool writes_failing() const override { return dropping_ && dropping_(); }
    std::uint64_t seq_of(std::uint64_t position) const override { return map_->seq_of(position); }
    std::uint64_t position_of(std::uint64_t seq) const override { return map_->position_of(seq); }

private:
    using Clock = std::chrono::steady_clock;
    struct StreamState {
        std::uint64_t first_seq = 0;
        std::uint64_t last_seq = 0;
        std::uint64_t msgs = 0;
        std::int64_t first_time_ns = 0;
        std::int64_t last_time_ns = 0;
    };

    // `probe`: asked even of a server that did not answer last time.
    Result<StreamState> stream_state(Clock::time_point deadline, bool probe);
    struct MsgFree {
        void operator()(natsMsg* m) const { natsMsg_Destroy(m); }
    };
    using Msg = std::unique_ptr<natsMsg, MsgFree>;
    // A message with marks (of this server's publishing nodes), at stream number `seq`.
    struct Marked {
        std::uint64_t seq = 0;
        nats::Marks marks;
        nats::BatchHead head;
        Msg msg;
    };
    // Message `seq`; null when retention removed it.
    Result<Msg> message_at(std::uint64_t seq, Clock::time_point deadline);
    Result<std::optional<nats::Marks>> marks_at(std::uint64_t seq, Clock::time_point deadline);
    Result<std::optional<Marked>> marked_near(std::uint64_t seq, std::uint64_t lo, std::uint64_t hi, bool backward,
                                              Clock::time_point deadline);
    Result<std::optional<nats::Marks>> marks_near(std::uint64_t seq, std::uint64_t lo, std::uint64_t hi, bool backward,
                                            Clock::time_point deadline);
    // The stream number of the message holding event `number` (or the first after it).
    Result<std::uint64_t> locate(std::uint64_t number, Clock::time_point deadline);
    void note_message(std::uint64_t number, std::uint64_t seq, std::uint64_t end);
    void refresh_oldest(std::uint64_t first_seq, std::uint64_t msgs);
    void fetch(const ChunkCache::Fetch& f);
    Result<std::shared_ptr<const Chunk>> read_chunk(std::uint64_t first, std::uint64_t end);
    void refresh();

    std::shared_ptr<nats::NatsClient> client_;
    std::shared_ptr<nats::SequenceMap> map_;
    std::function<bool()> dropping_;
    boost::asio::thread_pool pool_{2};
    boost::asio::steady_timer refresh_timer_;
    std::atomic<std::uint64_t> oldest_{0};
    std::atomic<std::uint64_t> last_seq_{0};  // the stream's last number, as last seen
    std::uint64_t oldest_first_seq_ = 0;      // the first message whose number oldest_ is (refresh's own)

    // Where messages start, as read: event number -> (stream number, number after it), so a
    // replay's next chunk is found without a search.
    struct Start {
        std::uint64_t seq;
        std::uint64_t end;
    };
    std::mutex starts_mu_;
    std::map<std::uint64_t, Start> starts_;

    std::mutex mu_;
    ChunkCache cache_{kStreamChunks};
};


}  // namespace vantrel::history
