// The NATS client of a node: the connection shared by its stream parts (the publisher and the
// archive in history/, the source in sources/), and what they share about the stream's
// messages: the marks each message carries and the message ids.
//
// One node (role "publish") reads the translator as ever and also publishes every event it
// sends on its bus to the stream; any number of nodes (role "subscribe") take their events
// from the stream instead of a translator. The stream keeps a retained (and, on a cluster,
// replicated) copy, from which every node serves cursor replays. Each stream message is a
// batch of events' exact JSON texts (batch.hpp), so every node sends the same bytes in the
// same order.
//
// NatsClient: the connection (several servers, unlimited reconnects), its state gauge and
// log lines, and whether the server answers; its callbacks run on the client library's
// threads.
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
#include <string_view>
#include <thread>
#include <vector>

#include <nats/nats.h>


#include "server/config.hpp"
#include "server/nats/batch.hpp"


namespace vantrel::nats {

// Reconnect wait of the client, and the back-off of a first connection that fails.
inline constexpr std::chrono::milliseconds kReconnectWait{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{5'000};
// A request to the stream not answered within this wait means the server has stalled (it
// stopped without closing the connection, or is frozen): nothing waits on it again until a
// request is answered. Well within the time a cursor request may hold a subscriber place.
inline constexpr std::chrono::milliseconds kAnswerWait{1'000};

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
// The same from its parts: the status's text, the client's detail of it (with or without
// the place in the client's source where it was noticed, "(conn.c:2088): "), and whether the
// status is "no responders". One sentence, without the place and without saying a thing
// twice; "no responders" is said as what it means to this server (kNoJetStreamText).
std::string error_text(std::string_view status_text, std::string_view detail, bool no_responders);
inline constexpr std::string_view kNoJetStreamText =
    "no response from JetStream: it must be enabled on the NATS server (nats-server -js)";

// The marks of a stream message; nullopt when it carries none and holds no event.
std::optional<Marks> marks_of(natsMsg* msg);

// What a stream message holds: the number of its first event and how many (batch.hpp). A
// message without the headers (an older node's, or someone else's) is one event numbered by
// its stream sequence number `seq`.
struct BatchHead {
    std::uint64_t number = 0;
    std::uint64_t count = 1;
    bool numbered = false;  // carried the headers
    std::uint64_t end() const { return number + count; }
};
BatchHead batch_head(natsMsg* msg, std::uint64_t seq);



// The message id of a batch: the SHA-1 (hex) of the previous message's id followed by the
// batch's bytes. Equal for a retried publish of the same batch, distinct for two batches that
// happen to have the same bytes.
std::string message_id(std::string_view previous_id, std::string_view json);

class NatsClient {
public:
    explicit NatsClient(config::Nats cfg);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // Connects, retrying with a doubling back-off, until connected (true) or `stopping`.
    // The acknowledgement handler, when given, receives every async publish's outcome, of at
    // most `max_pending` publishes in flight.
    using AckHandler = std::function<void(natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae)>;
    bool connect(const std::atomic<bool>& stopping, AckHandler on_ack = {}, std::int64_t max_pending = 0);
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

}  // namespace vantrel::nats
