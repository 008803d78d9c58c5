// The NATS stream: how several nodes share one stream of events.
//
// One node (role "publish") reads the translator as ever and also publishes every event it
// sends on its bus to the stream; any number of nodes (role "subscribe") take their events
// from the stream instead of a translator. The stream keeps a retained (and, on a cluster,
// replicated) copy, from which every node serves cursor replays. Each stream message is the
// exact JSON of one event, so every node sends the same bytes in the same order.
//
// Three parts, each on threads of its own:
// - NatsClient: the connection (several servers, unlimited reconnects), its state gauge and
//   log lines; shared by the parts of one node.
// - StreamPublisher: the publish role's writer. The link hands it each event (a queue, never
//   a wait); its thread publishes asynchronously within a window, keeps the stream in the
//   link's order and resends from the first unacknowledged message when publishes fail or
//   vanish. Events it cannot hand to the stream are held up to kMaxHeldBytes, then dropped
//   with an ERROR line and a counter.
// - StreamSource: the subscribe role's source, an ordered consumer of the stream that
//   resumes after the last sequence number it delivered; the events go on the bus from the
//   link's thread, as the link would send them.
// - StreamArchive: cursor replays read from the stream (seeks on their own threads, chunks
//   fetched there and kept as ChunkCache decides).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/bus/published_event.hpp"
#include "server/config.hpp"
#include "server/history/archive.hpp"
#include "server/nats/chunk_cache.hpp"
#include "server/nats/sequence_map.hpp"


namespace vantrel::nats {

// Reconnect wait of the client, and the back-off of a first connection that fails.
inline constexpr std::chrono::milliseconds kReconnectWait{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{5'000};
// Publishes in flight at once, and how long one may wait for its acknowledgement before the
// publisher resends from the first unacknowledged one.
inline constexpr std::size_t kPublishWindow = 1024;
inline constexpr std::chrono::milliseconds kAckWait{3'000};
// The publisher sends what is queued at most this often (a batch when events come faster).
inline constexpr std::chrono::microseconds kSendInterval{1'000};
// At most this many publishes in a row go without asking for an acknowledgement.
inline constexpr std::size_t kAckEvery = 64;
// At exit, the longest wait for what is held to reach the stream.
inline constexpr std::chrono::milliseconds kExitFlushWait{2'000};
// Held (queued or unacknowledged) beyond this, events are dropped rather than published.
inline constexpr std::size_t kMaxHeldBytes = 64u << 20;
// The ordered consumer's idle heartbeat: a stalled consumer is recreated after a few missed.
inline constexpr std::chrono::milliseconds kConsumerHeartbeat{1'000};
// A request to the stream not answered within this wait means the server has stalled (it
// stopped without closing the connection, or is frozen): nothing waits on it again until a
// request is answered. Well within the time a cursor request may hold a subscriber place.
inline constexpr std::chrono::milliseconds kAnswerWait{1'000};
// A consumer silent this long while the stream has more is replaced.
inline constexpr std::chrono::seconds kStallAfter{3};
// Replay chunks: events per chunk, bytes of events per chunk at most, and the cache's budget.
inline constexpr std::uint64_t kChunkEvents = 256;
inline constexpr std::size_t kChunkBytes = 4u << 20;
inline constexpr std::size_t kCacheBytes = 32u << 20;

// Each stream message carries, besides the event, marks about everything the publishing
// node was handed up to it, in its order: events it published and events it could not
// (dropped past its hold bound, or refused by NATS). None of them ever decreases along the
// stream, so a cursor's start is found by bisection, whatever the order of the events' times
// and whatever the clocks, and a replay can tell whether events it should have had are
// missing from the stream.
inline constexpr const char* kMaxTimeHeader = "Vantrel-Max-Time-Us";      // greatest time_us
inline constexpr const char* kLostHeader = "Vantrel-Lost";                // events not published
inline constexpr const char* kLostMaxTimeHeader = "Vantrel-Lost-Max-Time-Us";  // their greatest time_us

struct Marks {
    std::int64_t max_time_us = std::numeric_limits<std::int64_t>::min();
    std::uint64_t lost = 0;
    std::int64_t lost_max_time_us = std::numeric_limits<std::int64_t>::min();

    // What `earlier` marks, then this.
    void add(const Marks& earlier) {
        max_time_us = std::max(max_time_us, earlier.max_time_us);
        lost += earlier.lost;
        lost_max_time_us = std::max(lost_max_time_us, earlier.lost_max_time_us);
    }
};

// A client status as text, with the client's detail of the last error on this thread (the
// server's own words) when there is one.
std::string error_text(natsStatus s);

// The marks of a stream message; nullopt when it carries none and holds no event.
std::optional<Marks> marks_of(natsMsg* msg);

// Decodes one stream message with the translator link's strict decoder and keeps its exact
// bytes; null with the reason in `error` when it does not decode.
EventPtr event_from_json(std::string_view json, std::string& error);


// The message id of an event: the SHA-1 (hex) of the previous message's id followed by the
// event's bytes. Equal for a retried publish of the same event, distinct for two events that
// happen to have the same bytes.
std::string message_id(std::string_view previous_id, std::string_view json);

class NatsClient {
public:
    explicit NatsClient(config::Nats cfg);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // Connects, retrying with a doubling back-off, until connected (true) or `stopping`.
    // The acknowledgement handler, when given, receives every async publish's outcome.
    using AckHandler = std::function<void(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae)>;
    bool connect(const std::atomic<bool>& stopping, AckHandler on_ack = {});
    // Called on the client's thread after the connection came back (possibly to another
    // server of the cluster) or went down.
    std::function<void()> on_reconnected;
    std::function<void()> on_disconnected;

    natsConnection* connection() const { return nc_.load(std::memory_order_acquire); }
    jsCtx* js() const { return js_.load(std::memory_order_acquire); }
    // Whether the connection is up (as its callbacks last said; takes no lock of the client).
    bool connected() const { return up_.load(std::memory_order_acquire); }
    // Whether the server answers: false from a request that got no answer within kAnswerWait
    // until one is answered again (or the connection is made anew). Requests are not sent
    // meanwhile, except the one that looks again (the archive's refresh).
    bool answering() const { return answering_.load(std::memory_order_acquire); }
    bool responsive() const { return connected() && answering(); }
    // Told by whoever made a request whether it was answered in time; a change is logged and
    // handed to on_answering (set before the parts start; called on the asking thread).
    void answered(bool yes);
    std::function<void(bool)> on_answering;
    const config::Nats& config() const { return cfg_; }

private:
    static void disconnected_cb(natsConnection* nc, void* self);
    static void reconnected_cb(natsConnection* nc, void* self);
    static void closed_cb(natsConnection* nc, void* self);
    static void error_cb(natsConnection* nc, natsSubscription* sub, natsStatus err, void* self);
    static void ack_cb(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* self);

    const config::Nats cfg_;
    AckHandler on_ack_;
    std::atomic<natsConnection*> nc_{nullptr};
    std::atomic<jsCtx*> js_{nullptr};
    std::atomic<bool> up_{false};
    std::atomic<bool> answering_{true};
    std::mutex answer_mu_;  // one change of answering_ at a time
};

class StreamPublisher {
public:
    StreamPublisher(std::shared_ptr<NatsClient> client, std::shared_ptr<SequenceMap> map);
    ~StreamPublisher();

    // Takes the loss at the last exit from nats.state_dir (WARN when it is not set), then
    // starts the thread.
    void start();
    void stop();  // ends the thread; what is held is not published
    // Waits up to `limit` for everything handed over to be in the stream, then stops; logs
    // what is not, and records it in nats.state_dir for the next start.
    void flush(std::chrono::milliseconds limit);

    // On the link's thread, for every event sent on the bus, in order.
    void publish(std::uint64_t bus_position, EventPtr event);
    // Events are being dropped: the stream misses what the bus carries from now.
    bool dropping() const { return dropping_.load(std::memory_order_relaxed); }
    // Called when the stream turns out to have been deleted and created again.
    std::function<void()> on_recreated;

private:
    struct Held {
        std::uint64_t serial;     // this publisher's own count, for finding it again
        std::uint64_t position;   // on the bus
        EventPtr event;
        std::string id = {};      // Nats-Msg-Id, fixed at the first send
        bool sent = false;
        bool acked = false;
        std::uint64_t seq = 0;    // the stream's number, once acknowledged
        Marks marks = {};         // over everything handed over up to it; refusals added when sent
        std::chrono::steady_clock::time_point sent_at{};
    };

    void run();
    bool ensure_stream(bool first);
    void on_ack(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae);
    void settle_locked();
    void resend(std::unique_lock<std::mutex>& lock);
    void drop_refused(std::uint64_t serial, std::size_t size);
    bool send_window(std::unique_lock<std::mutex>& lock);
    std::size_t window_locked() const;
    void publish_failed_locked(const std::string& err);
    void load_loss();
    void save_loss(const Marks& lost);

    std::shared_ptr<NatsClient> client_;
    std::shared_ptr<SequenceMap> map_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dropping_{false};
    std::atomic<bool> reconnected_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Held> held_;         // unacknowledged, in bus order: sent ones first
    std::uint64_t next_serial_ = 0;
    std::size_t sent_ = 0;          // how many at the front are sent
    std::size_t held_bytes_ = 0;
    std::string last_id_;           // id of the last message given an id
    Marks marks_;                   // over everything handed over, the stream's marks before included
    Marks refused_;                 // over the events NATS refused (met in send order)
    std::string acked_id_;          // id of the last acknowledged message
    bool resend_ = false;
    bool probing_ = false;          // after a resend: one at a time, naming no expected last id
    bool failing_ = false;          // in an episode of failed publishes (logged once)
    std::uint64_t failures_ = 0;    // failed publishes in the episode
    std::chrono::steady_clock::time_point last_failure_{};
    bool acked_since_failure_ = false;
    Marks acked_marks_;             // of the last acknowledged message (the stream's, at first)
    std::filesystem::path loss_path_;  // the loss at exit's file; empty: none kept
    std::uint64_t carried_ = 0;     // the last exit's loss, until a message marking it is acknowledged
    bool carried_acked_ = false;
    bool flushing_ = false;         // flush() waits for what is held to go
    bool check_stream_ = false;     // publishes found no stream: create it if missing
    std::chrono::steady_clock::time_point last_send_{};
    std::size_t since_ack_ = 0;     // publishes sent since the last that asked for an acknowledgement
    std::uint64_t acked_seq_ = 0;   // the stream's number of the last acknowledged message
    std::uint64_t next_position_ = 0;  // the bus position of the next event handed over
    std::uint64_t dropped_ = 0;     // in the current episode of drops
};

class StreamSource {
public:
    // Events go on `bus`, which nothing else sends on.
    StreamSource(std::shared_ptr<NatsClient> client, std::shared_ptr<SequenceMap> map, EventBus::Sender bus);
    ~StreamSource();

    void start();
    void stop();

    // Called when the stream turns out to have been deleted and created again.
    std::function<void()> on_recreated;

private:
    void run();
    bool subscribe();
    bool stalled_consumer();
    void drop_subscription();
    void set_attached(bool attached);
    void wake_for_resubscription();
    static void on_msg_cb(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* self);
    void on_msg(natsMsg* msg);
    void deliver(std::uint64_t seq, std::string_view json);

    std::shared_ptr<NatsClient> client_;
    std::shared_ptr<SequenceMap> map_;
    EventBus::Sender bus_;
    std::mutex deliver_mu_;              // held while a message goes on the bus
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex mu_;                      // for the thread's pauses
    std::condition_variable cv_;
    natsSubscription* sub_ = nullptr;    // the thread's own
    std::atomic<bool> attached_{false};
    std::atomic<bool> resubscribe_{false};  // the connection came back: a fresh consumer
    std::atomic<std::uint64_t> last_seq_{0};  // the last delivered, 0 = none yet
    std::uint64_t progress_seq_ = 0;     // the thread's view of progress, for stalls
    std::int64_t created_ns_ = 0;        // when the stream attached to was created
    bool recreated_ = false;             // it was deleted and created again since
    std::chrono::steady_clock::time_point progress_at_{};
};

class StreamArchive final : public history::Archive {
public:
    // `dropping` tells whether the bus's events are being dropped before the stream.
    StreamArchive(std::shared_ptr<NatsClient> client, std::shared_ptr<SequenceMap> map,
                  std::function<bool()> dropping);
    ~StreamArchive() override;

    void start();  // the periodic refresh of the stream's oldest number
    void stop();
    // Drops every cached chunk (the stream was created anew).
    void forget();

    Result<history::Seek> seek(std::int64_t cursor_us) override;
    boost::asio::thread_pool* seek_pool() override { return &pool_; }
    Result<std::shared_ptr<const history::Chunk>> chunk_at(std::uint64_t seq) override;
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
    // The marks of message `seq`; nullopt when retention removed it.
    Result<std::optional<Marks>> marks_at(std::uint64_t seq, Clock::time_point deadline);
    Result<std::optional<Marks>> marks_near(std::uint64_t seq, std::uint64_t lo, std::uint64_t hi, bool backward,
                                            Clock::time_point deadline);
    void fetch(const ChunkCache::Fetch& f);
    Result<std::shared_ptr<const history::Chunk>> read_chunk(std::uint64_t first, std::uint64_t end);
    void refresh();

    std::shared_ptr<NatsClient> client_;
    std::shared_ptr<SequenceMap> map_;
    std::function<bool()> dropping_;
    boost::asio::thread_pool pool_{2};
    boost::asio::steady_timer refresh_timer_;
    std::atomic<std::uint64_t> oldest_{0};
    std::atomic<std::uint64_t> last_seq_{0};  // the stream's last number, as last seen

    const ChunkCache::Limits cache_limits_{kChunkEvents, kChunkBytes, kCacheBytes};
    std::mutex mu_;
    ChunkCache cache_{cache_limits_};
};

}  // namespace vantrel::nats
