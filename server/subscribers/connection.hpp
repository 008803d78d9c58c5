// SubscriberConnection: one subscriber from its upgrade to its end, served by its loop's hub.
//
// The hub decides when a connection looks at new events; the connection filters them, hands
// what passes to the socket in gather writes of prepared messages (each still its own
// WebSocket message, in bus order), and moves the counters once a write completed. A write
// is tried at once, without blocking; only what the socket does not take is left to an
// asynchronous write, so a client that reads keeps up with the hub's walks.
//
// Where it reads: a subscription with a cursor first reads the archive (see Replay), then
// follows the bus. On the bus a connection without filters reads the hub's mirror from its
// own position; a filtered one does so until it has caught up, and is then handed the events
// for it by the hub's filter index.
//
// Lag: the rule is lag.hpp's. A connection that lagged logs the number it missed, sends
// nothing more, lets the write in flight finish (bounded by kCloseGrace), sends an empty close
// frame (bounded the same way) and ends with reason "lagged". A replay is not subject to the
// rule; one whose client takes nothing for the stall limit ends as lagged instead. A write
// that fails ends the connection with "send_error", lag noticed or not.
//
// The client is read frame by frame (ClientInput): a Ping is answered with a Pong placed
// between event messages, a Close with a Close echoing its code (then the connection ends,
// "client_closed"), a frame that breaks the protocol with Close 1002 ("protocol_error");
// data messages are ignored. Its end of the stream or a reset ends the connection as a failed
// write does. Reading is bounded to kClientBytesPerTick per hub tick, so a flooding client
// costs one small read now and then, and stops while a whole options message waits to be taken.
//
// The connection is callback-driven rather than a coroutine: it waits on two things at once
// (its write and its client's bytes), and the hub drives it from its walk. Its life is one
// State; the one timer it has means what the state says (see update_timer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/bus/published_event.hpp"
#include "server/metrics.hpp"
#include "server/subscribers/admission.hpp"
#include "server/subscribers/client_input.hpp"
#include "server/subscribers/filters.hpp"
#include "server/subscribers/options_message.hpp"
#include "server/subscribers/replay.hpp"

namespace boost::asio {
class thread_pool;
}

namespace vantrel {

namespace history {
class Archive;
}

class SubscriberHub;

// How connections are served, beside admission.
struct ConnectionSettings {
    // A replay whose client takes nothing for this long ends as lagged (0: never).
    std::chrono::seconds replay_stall{60};
    // The options protocol (requireHello=true): how long the first options message may take,
    // how large one may be, how many values it may name, how often options may change (a
    // bucket: a rate and a burst; the first message counts), and what every subscriber's
    // filter values may cost together.
    std::chrono::seconds hello_timeout{10};
    std::uint64_t max_options_bytes = 512 * 1024;
    OptionLimits option_limits;
    double option_changes_per_sec = 1;
    std::uint64_t option_changes_burst = 5;
    std::uint64_t max_filter_bytes = 512ull << 20;
};

// Shared by the subscriber listener's handlers and every connection.
struct SubscriberServiceState {
    SubscriberServiceState(EventBus::Sender b, std::shared_ptr<Admission> adm, std::shared_ptr<history::Archive> a,
                           ConnectionSettings c = {})
        : bus(std::move(b)), admission(std::move(adm)), archive(std::move(a)), connections(c) {}

    EventBus::Sender bus;
    // The places under max_subscribers and the limits beside it (see admission.hpp).
    const std::shared_ptr<Admission> admission;
    // Where cursors are served from (the history or the NATS stream); null without either.
    const std::shared_ptr<history::Archive> archive;
    const ConnectionSettings connections;
    // Subscribers connected now (from the hub's add to the connection's end).
    mutable std::atomic<std::uint64_t> connected{0};
    // Where large options messages are read, off the loops; null: on the loop.
    boost::asio::thread_pool* options_pool = nullptr;

    // The budget of every subscriber's options filters (see ConnectionSettings): false when
    // `bytes` more would pass it.
    bool reserve_filter_bytes(std::uint64_t bytes) const {
        std::uint64_t n = filter_bytes_.load(std::memory_order_relaxed);
        do {
            if (bytes > connections.max_filter_bytes || n > connections.max_filter_bytes - bytes) return false;
        } while (!filter_bytes_.compare_exchange_weak(n, n + bytes, std::memory_order_relaxed));
        return true;
    }
    void release_filter_bytes(std::uint64_t bytes) const { filter_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }

private:
    mutable std::atomic<std::uint64_t> filter_bytes_{0};
};

struct Subscription {
    FilterSet collections;
    FilterSet dids;
    bool compress = false;
    boost::asio::ip::address peer;  // the client's address, for the per-address count
    // requireHello=true: nothing is sent before an options message was accepted, whose filters
    // replace the query's; `replay_answer` is what its acknowledgement says of the cursor.
    bool require_hello = false;
    std::string_view replay_answer = "none";
};

// Replay batches a connection writes in one turn before the next replaying connection's turn.
inline constexpr int kReplayTurns = 2;
// How often a replay write that waits for its client is looked at: retention may have
// overtaken it (retention moves without events) or its client may have stalled.
inline constexpr std::chrono::seconds kReplayWatch{1};

// How long a lagged connection's pending write, and then every close frame, may take before
// the transport is closed. A healthy reader drains a few hundred KiB in far less.
inline constexpr std::chrono::seconds kCloseGrace{5};
// Bounds of one gather write: enough to amortise the system call, small enough that a
// connection does not run far ahead of its position for lag.
inline constexpr std::size_t kMaxBatchMessages = 64;
inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;
// What a client may send per hub tick (one second) before its socket is left unread until
// the next tick; TCP flow control then holds the rest back at the client.
inline constexpr std::size_t kClientBytesPerTick = 64 * 1024;

class SubscriberConnection : public std::enable_shared_from_this<SubscriberConnection> {
public:
    // `start` is the bus position of the first live event the subscription takes (fixed when
    // it was admitted, before its 101 was written); with `replay` it reads the archive first.
    SubscriberConnection(SubscriberHub& hub, boost::asio::ip::tcp::socket socket, Subscription sub,
                         std::shared_ptr<const SubscriberServiceState> state, std::uint64_t start,
                         std::optional<ReplayStart> replay);

    // --- What the hub asks of it, on the hub's loop ---

    // Starts reading the client and takes what is already there.
    void start();
    // The hub's walk: look at everything that arrived since the last look.
    void on_walk();
    // The hub's read budget was renewed.
    void resume_reading();
    // The hub's turn for this connection's replay.
    void replay_turn();
    // For a filed connection: the event at `seq` passes its filters.
    void take(std::uint64_t seq) { pending_.push_back(seq); }
    // The hub lost the events from `from` on before handing them out (its own thread was
    // held up past the bus): a connection it hands events to cannot know what it missed.
    void on_hub_lost(std::uint64_t from);
    // The server is draining: after the write in flight, a close frame with code 1001, and the
    // end, counted as upstream_closed.
    void drain();
    // Ends at once, without a close frame: the hub cannot serve it any more.
    void abort(metrics::Reason reason);

    const FilterSet& collections() const { return sub_.collections; }
    const FilterSet& dids() const { return sub_.dids; }
    bool filtered() const { return !sub_.collections.empty() || !sub_.dids.empty(); }

private:
    friend class SubscriberHub;

    // The hub's bookkeeping, which only the hub reads and writes.
    struct HubPlace {
        static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
        std::size_t index = 0;              // in the hub's list of all connections
        std::size_t scan_place = kNowhere;  // in the hub's list of those every walk visits
        bool indexed = false;               // in the hub's filter index
        bool due = false;                   // in the walk's list of filed connections to visit
        std::uint64_t walked = 0;           // the hub's walk that last looked at it
        std::uint64_t lag_watch = 0;        // where the hub's lag watch holds it (0: not held)
    } place_;

    enum class State : std::uint8_t {
        awaiting_hello,  // requireHello: nothing is sent before the first options message
        replaying,       // reading the archive, nothing in flight
        replay_writing,  // a replay batch in flight: the timer watches retention and the client
        live,            // following the bus, nothing in flight
        live_writing,    // a batch in flight: the hub's walk or lag watch checks it
        finishing,       // a write in flight, then the close frame: cut after kCloseGrace
        closing,         // the close frame in flight: cut after kCloseGrace
        ended,
    };
    enum class Resume { walk, after_write, replay_turn };

    void set_state(State s);
    void update_timer();
    void on_timer();

    void pump(Resume how);
    void pump_replay();
    void pump_scan(Resume how);
    void pump_filed(Resume how);
    void join_live(std::uint64_t position);
    void schedule_replay(bool later);
    void check_write_in_flight();
    void release_pending();

    enum class Added { yes, skipped, batch_ends, failed };
    Added add_to_batch(std::uint64_t seq, const EventPtr& ev, std::size_t& bytes);
    bool full(std::size_t bytes) const { return bufs_.size() >= kMaxBatchMessages || bytes >= kMaxBatchBytes; }
    bool write_now(std::uint64_t end);
    std::uint64_t idle_position() const;
    void flush_control();
    void settle_batch(std::size_t transferred);
    std::uint64_t client_took();
    void on_written(boost::system::error_code ec, std::size_t transferred);
    void count_sent(std::size_t messages, std::uint64_t payload);
    const WireMessage* message_of(const PublishedEvent& ev, std::string& error) const;
    bool writing() const { return st_ == State::replay_writing || st_ == State::live_writing; }
    bool idle() const { return st_ == State::replaying || st_ == State::live; }
    bool control_due() const { return input_.pong_due() || (options_ && !options_->ack_due.empty()); }

    void read_client();
    void on_client_bytes(boost::system::error_code ec, std::size_t n);
    void read_on();

    // The options protocol (requireHello).
    void take_options();
    void accept_options(Result<SubscriberOptions> parsed);
    void apply_options();
    void end_options(metrics::OptionsOutcome outcome, std::uint16_t code, std::string_view why);
    bool switch_pending() const { return options_ && options_->next.has_value(); }

    void lagged(std::uint64_t missed);
    void fail(const std::string& error);  // DEBUG line, then close with send_error
    // Ends after the write in flight (at once when idle): the close `frame`, then the end.
    void end_after_write(metrics::Reason reason, std::string frame);
    void send_close();
    void close_transport();
    void end(metrics::Reason reason);

    // Runs `fn`; an exception ends this connection alone (ERROR line, reason send_error).
    template <class Fn>
    void contained(const char* step, Fn&& fn);

    SubscriberHub& hub_;
    boost::asio::ip::tcp::socket socket_;
    Subscription sub_;
    std::shared_ptr<const SubscriberServiceState> state_;
    State st_;
    boost::asio::steady_timer timer_;
    std::uint64_t timer_arm_ = 0;       // bumped at every arming: a stale completion is ignored
    bool timer_armed_ = false;
    bool cut_ = false;                  // the grace ran out and the transport was closed
    bool transport_closed_ = false;
    metrics::Reason reason_ = metrics::Reason::send_error;
    std::string close_frame_;           // the close frame that ends it, once it ends
    std::string peer_error_;            // why the client's side went away, once it did
    ClientInput input_;
    std::string control_;               // the Pong and the ack in flight, ahead of the batch's messages
    std::uint64_t max_message_bytes_ = 0;  // events whose message is larger are skipped (0: none)

    // The options protocol's state, for a connection that asked for it.
    struct Options {
        std::uint64_t accepted = 0;           // options messages accepted so far
        double tokens;                        // the change bucket
        std::chrono::steady_clock::time_point refilled;
        bool reading = false;                 // a message is being read off the loop
        std::optional<SubscriberOptions> next;  // accepted, waiting for its switch point
        std::uint64_t switch_at = 0;          // the bus position where `next` takes over
        std::string ack;                      // the acknowledgement of `next`, a text frame
        std::string ack_due;                  // an acknowledgement to write first, at the switch
        std::uint64_t filter_bytes = 0;       // reserved for the filters in force
        std::uint64_t next_filter_bytes = 0;  // and for `next`
    };
    std::unique_ptr<Options> options_;

    // Live: the first event not yet taken (a bus position), until filed.
    std::uint64_t cursor_;
    CursorSkip skip_;
    // Filed: the hub hands it its events; their positions, from pending_[pending_at_] on, in
    // bus order. Its position is the first of them, or the head when none is left.
    bool handed_ = false;
    std::vector<std::uint64_t> pending_;
    std::size_t pending_at_ = 0;
    // Reading the archive (positions of the batch below are then archive numbers).
    std::optional<Replay> replay_;
    bool replay_scheduled_ = false;     // a turn or a retry of the replay is on its way
    std::chrono::steady_clock::time_point progress_at_{};  // the client last took bytes
    std::uint64_t taken_ = 0;           //   and how many it had taken then (client_took)

    // The write in flight.
    std::uint64_t first_seq_ = 0;       // the event of its first message
    std::uint64_t position_ = 0;        // where the connection stands while it is in flight
    std::uint64_t batch_end_ = 0;       // the event after its last message
    std::size_t batch_bytes_ = 0;       // its size on the wire, the Pong included
    std::size_t batch_control_ = 0;     // the Pong's bytes at its front
    std::vector<boost::asio::const_buffer> bufs_;  // the batch being written
    std::vector<boost::asio::const_buffer> rest_;  // what the socket did not take at once
    std::size_t written_now_ = 0;                  // what it did
    std::vector<EventPtr> held_;        // keeps the bytes in flight alive
    std::uint64_t payload_bytes_ = 0;   // payloads in flight, for the counter
    std::size_t client_bytes_ = 0;      // read from the client in this hub tick
    bool read_held_ = false;            // not read until the options message waiting is taken
    std::uint64_t handed_bytes_ = 0;    // written to the socket, in all
};

}  // namespace vantrel
