// StreamSource: the subscribe role's source of events, an ordered consumer of the NATS stream
// that resumes after the last sequence number it delivered; it splits each message (a batch,
// nats/batch.hpp) and publishes its events in order, as the link publishes the translator's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <nats/nats.h>

#include "server/bus/ingest.hpp"
#include "server/nats/client.hpp"
#include "server/nats/sequence_map.hpp"
#include "server/runtime.hpp"

namespace vantrel {

// The ordered consumer's idle heartbeat: a stalled consumer is recreated after a few missed.
inline constexpr std::chrono::milliseconds kConsumerHeartbeat{1'000};
// A consumer silent this long while the stream has more is replaced.
inline constexpr std::chrono::seconds kStallAfter{3};

class StreamSource {
public:
    // Its events are published through `ingest`, whose bus nothing else sends on.
    StreamSource(std::shared_ptr<nats::NatsClient> client, std::shared_ptr<nats::SequenceMap> map,
                 std::shared_ptr<Ingest> ingest);
    ~StreamSource();

    void start(const ThreadStarter& start_thread);  // the thread, "nats-source"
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
    void deliver(std::uint64_t seq, const nats::BatchHead& head, const std::optional<nats::Marks>& marks,
                 std::string_view body);
    std::uint64_t number_after(std::uint64_t seq);

    std::shared_ptr<nats::NatsClient> client_;
    std::shared_ptr<nats::SequenceMap> map_;
    std::shared_ptr<Ingest> ingest_;
    std::mutex deliver_mu_;              // held while a message goes on the bus
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex mu_;                      // for the thread's pauses
    std::condition_variable cv_;
    natsSubscription* sub_ = nullptr;    // the thread's own
    std::atomic<bool> attached_{false};
    std::atomic<bool> resubscribe_{false};  // the connection came back: a fresh consumer
    std::atomic<std::uint64_t> last_seq_{0};  // the last delivered, 0 = none yet
    std::uint64_t next_number_ = 0;      // of the event after the last delivered (under deliver_mu_)
    std::uint64_t progress_seq_ = 0;     // the thread's view of progress, for stalls
    std::int64_t created_ns_ = 0;        // when the stream attached to was created
    bool recreated_ = false;             // it was deleted and created again since
    std::chrono::steady_clock::time_point progress_at_{};
};


}  // namespace vantrel
