// StreamPublisher: the publish role's writer to the NATS stream, a place the link's events are
// kept beside the bus (an EventSink).
//
// The link hands it each event (a queue, never a wait); its thread gathers what came within
// nats.batch_window_ms into one stream message (a batch, nats/batch.hpp), publishes batches
// asynchronously within a window, keeps the stream in the link's order and resends from the
// first unacknowledged batch, byte for byte, when publishes fail or vanish. Events it cannot
// hand to the stream are held up to kMaxHeldBytes, then dropped with an ERROR line and a
// counter; the loss is marked in the stream's next message, and what is held at exit is
// recorded in nats.state_dir for the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/bus/ingest.hpp"
#include "server/bus/published_event.hpp"
#include "server/nats/client.hpp"
#include "server/nats/sequence_map.hpp"
#include "server/runtime.hpp"

namespace vantrel::history {

// Batches in flight at once, and how long one may wait for its acknowledgement before the
// publisher resends from the first unacknowledged one.
inline constexpr std::size_t kPublishWindow = 1024;
inline constexpr std::chrono::milliseconds kAckWait{3'000};
// With no event for this long the thread sleeps until the next one wakes it; while events
// come it wakes once per batch window, when the window is over, and events wake it only to
// say a batch is full.
inline constexpr std::chrono::milliseconds kIdleAfter{100};
// At most this many publishes in a row go without asking for an acknowledgement.
inline constexpr std::size_t kAckEvery = 64;
// At exit, the longest wait for what is held to reach the stream.
inline constexpr std::chrono::milliseconds kExitFlushWait{2'000};
// Held (queued or unacknowledged) beyond this, events are dropped rather than published.
inline constexpr std::size_t kMaxHeldBytes = 64u << 20;

class StreamPublisher final : public EventSink {
public:
    StreamPublisher(std::shared_ptr<nats::NatsClient> client, std::shared_ptr<nats::SequenceMap> map);
    ~StreamPublisher();

    // Takes the loss at the last exit from nats.state_dir (WARN when it is not set), then
    // starts the thread.
    void start(const ThreadStarter& start_thread);  // the thread, "nats-publish"
    void stop();  // ends the thread; what is held is not published
    // Waits up to `limit` for everything handed over to be in the stream, then stops; logs
    // what is not, and records it in nats.state_dir for the next start.
    void flush(std::chrono::milliseconds limit);

    // On the link's thread, for every event sent on the bus, in order.
    void record(std::uint64_t bus_position, EventPtr event) override;
    // Events are being dropped: the stream misses what the bus carries from now.
    bool dropping() const { return dropping_.load(std::memory_order_relaxed); }
    // Called when the stream turns out to have been deleted and created again.
    std::function<void()> on_recreated;

private:
    // Handed over, not in a batch yet.
    struct Queued {
        std::uint64_t position;   // on the bus
        EventPtr event;
        nats::Marks marks;        // over everything handed over up to it
    };
    // A batch: its events, body, number and id are fixed when it is made (just before its
    // first send), and every resend sends the same bytes with the same id.
    struct Held {
        std::uint64_t serial;     // this publisher's own count, for finding it again
        std::vector<std::pair<std::uint64_t, EventPtr>> events;  // bus position, event
        std::uint64_t number = 0; // of its first event
        std::shared_ptr<const std::string> body;  // kept by a send in progress too
        std::size_t bytes = 0;    // of its events' texts, for the hold bound
        std::string id;           // Nats-Msg-Id
        bool sent = false;
        bool acked = false;
        std::uint64_t seq = 0;    // the stream's number, once acknowledged
        nats::Marks marks = {};   // over everything handed over up to its last event, refusals too
        std::chrono::steady_clock::time_point sent_at{};
    };

    void run();
    bool ensure_stream(bool first);
    void on_ack(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae);
    void settle_locked();
    void resend(std::unique_lock<std::mutex>& lock);
    void drop_refused(std::uint64_t serial, std::size_t size);
    bool batch_due_locked(std::chrono::steady_clock::time_point now) const;
    void make_batches_locked();
    bool send_window(std::unique_lock<std::mutex>& lock);
    std::size_t window_locked() const;
    void publish_failed_locked(const std::string& err);
    void load_loss();
    void save_loss(const nats::Marks& lost);

    std::shared_ptr<nats::NatsClient> client_;
    std::shared_ptr<nats::SequenceMap> map_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dropping_{false};
    std::atomic<bool> reconnected_{false};

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Queued> queue_;      // handed over, not in a batch yet
    std::chrono::steady_clock::time_point queued_at_{};  // when the first of them came
    std::size_t queued_bytes_ = 0;
    std::chrono::steady_clock::time_point last_event_{};
    bool idle_ = false;             // the thread waits for the next event to wake it
    std::deque<Held> held_;         // batches unacknowledged, in bus order: sent ones first
    std::uint64_t next_serial_ = 0;
    std::uint64_t next_number_ = 1; // of the next event put in a batch
    std::uint64_t held_events_ = 0; // in held_
    std::size_t sent_ = 0;          // how many at the front are sent
    std::size_t held_bytes_ = 0;    // queued and in batches
    std::string last_id_;           // id of the last message given an id
    nats::Marks marks_;                   // over everything handed over, the stream's marks before included
    nats::Marks refused_;                 // over the events NATS refused (met in send order)
    std::string acked_id_;          // id of the last acknowledged message
    bool resend_ = false;
    bool probing_ = false;          // after a resend: one at a time, naming no expected last id
    bool failing_ = false;          // in an episode of failed publishes (logged once)
    std::uint64_t failures_ = 0;    // failed publishes in the episode
    std::chrono::steady_clock::time_point last_failure_{};
    bool acked_since_failure_ = false;
    nats::Marks acked_marks_;             // of the last acknowledged message (the stream's, at first)
    std::filesystem::path loss_path_;  // the loss at exit's file; empty: none kept
    std::uint64_t carried_ = 0;     // the last exit's loss, until a message marking it is acknowledged
    bool carried_acked_ = false;
    bool flushing_ = false;         // flush() waits for what is held to go
    bool check_stream_ = false;     // publishes found no stream: create it if missing
    std::size_t since_ack_ = 0;     // publishes sent since the last that asked for an acknowledgement
    std::uint64_t acked_seq_ = 0;   // the stream's number of the last acknowledged message
    std::uint64_t next_position_ = 0;  // the bus position of the next event handed over
    std::uint64_t dropped_ = 0;     // in the current episode of drops
};


}  // namespace vantrel::history
