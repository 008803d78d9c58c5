// SubscriberConnection: one subscriber from its upgrade to its end, served by its loop's hub.
//
// The hub decides when a connection looks at new events; the connection filters them, hands
// what passes to the socket in gather writes of prepared messages (each still its own
// WebSocket message, in bus order), and moves the counters once a write completed. A write
// is tried at once, without blocking; only what the socket does not take is left to an
// asynchronous write, so a client that reads keeps up with the hub's walks.
//
// Lag: a connection's position is the first event it has not taken. While a write is in
// flight that is the event after the write's first message, where a connection writing one
// message at a time would stand; after a write it is the event after the write's last one;
// an idle connection has taken everything that arrived (the hub hands it events within a
// bounded delay, and only events the hub no longer holds can be lost to it). When the bus
// head is more than the bus capacity beyond the position the connection is lagged: it logs
// the number it missed, sends nothing more, ends the write in flight (bounded by kCloseGrace),
// sends an empty close frame (bounded the same way) and ends with reason "lagged". A write
// that fails for another cause ends it with "send_error", lag noticed or not.
//
// The client is read, and what it sends discarded, only to learn at once when it goes away:
// its end of the stream or a reset ends the connection as a failed write does. Reading is
// bounded to kClientBytesPerTick per hub tick, so a flooding client costs one small read
// now and then.
//
// The connection is callback-driven rather than a coroutine: it waits on two things at once
// (its write and its client's bytes), and the hub drives it from its walk; one state enum
// with named transitions keeps that explicit.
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
#include "server/subscribers/filters.hpp"

namespace vantrel {

namespace history {
class Archive;
}

class SubscriberHub;

// Shared by the subscriber listener's handlers and every connection.
struct SubscriberServiceState {
    SubscriberServiceState(EventBus::Sender b, std::shared_ptr<Admission> adm, std::shared_ptr<history::Archive> a)
        : bus(std::move(b)), admission(std::move(adm)), archive(std::move(a)) {}

    EventBus::Sender bus;
    // The places under max_subscribers and the limits beside it (see admission.hpp).
    const std::shared_ptr<Admission> admission;
    // Where cursors are served from (the history or the NATS stream); null without either.
    const std::shared_ptr<history::Archive> archive;
};

struct Subscription {
    FilterSet collections;
    FilterSet dids;
    bool compress = false;
    boost::asio::ip::address peer;  // the client's address, for the per-address count
};

// Where a subscription with a cursor begins, in the archive's sequence numbers.
struct ReplayStart {
    std::uint64_t seq;  // the first event to consider
    // When no stored event had reached the cursor: events published before the subscription
    // was admitted (below `skip_until`) are passed over while their time_us is below this,
    // up to the first that is not; what is published later is never passed over.
    std::optional<std::int64_t> skip_below_us;
    std::uint64_t skip_until = 0;
    bool complete = false;  // what the 101 said ("complete" or "truncated")
};

// Replay batches a connection writes in one turn before the next replaying connection's turn.
inline constexpr int kReplayTurns = 2;
// How often a replay write that waits for its client is checked against retention when no
// walk does it (a quiet stream).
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
    SubscriberConnection(SubscriberHub& hub, boost::asio::ip::tcp::socket socket, Subscription sub,
                         std::shared_ptr<const SubscriberServiceState> state, std::uint64_t cursor,
                         std::optional<ReplayStart> replay);

    // Starts reading the client and takes what is already there.
    void start();
    // The hub's walk: look at everything that arrived since the last look.
    void on_walk();
    // The hub's read budget was renewed.
    void resume_reading();
    // The hub's turn for this connection's replay (see SubscriberHub::want_replay).
    void replay_turn();
    // Ends at once, without a close frame: the hub cannot serve it any more.
    void abort(metrics::Reason reason);
    // The server is draining: after the write in flight, a close frame with code 1001, and the
    // end, counted as upstream_closed.
    void drain();
    // The hub lost the events from `from` on before handing them out (its own thread was
    // held up past the bus): a connection it hands events to cannot know what it missed.
    void on_hub_lost(std::uint64_t from);
    // For a filed connection: the event at `seq` passes its filters.
    void take(std::uint64_t seq) { pending_.push_back(seq); }

    const FilterSet& collections() const { return sub_.collections; }
    const FilterSet& dids() const { return sub_.dids; }
    bool filtered() const { return !sub_.collections.empty() || !sub_.dids.empty(); }

    // The hub's bookkeeping.
    static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
    std::size_t index = 0;              // place in the hub's list of all connections
    std::size_t scan_place = kNowhere;  // place in the hub's list of those every walk visits
    bool filed = false;                 // in the hub's filter index
    bool handed = false;                // was filed: takes what the hub hands it, not the mirror
    bool due = false;                   // in the walk's list of filed connections to visit
    std::uint64_t walked = 0;           // the hub's walk that last looked at it
    std::uint64_t lag_watch = 0;        // where the hub's lag watch holds it (0: not held)

private:
    enum class State {
        idle,          // nothing in flight
        writing,       // a gather write in flight
        lag_draining,  // lagged while writing: the write may finish within kCloseGrace
        closing,       // the close frame in flight, within kCloseGrace
        ended,
    };
    enum class Resume { walk, after_write, replay_turn };

    void pump(Resume how);
    void pump_filed(Resume how);
    void release_pending();
    bool replay();
    void watch_replay();
    void watch_replay_write();
    void schedule_replay(bool later);
    bool passes_cursor(std::uint64_t seq, const PublishedEvent& ev);
    bool write_now();
    enum class Added { yes, batch_ends, failed };
    Added add_to_batch(std::uint64_t seq, const EventPtr& ev, std::size_t& bytes);
    void settle_batch(std::size_t transferred);
    void on_written(boost::system::error_code ec, std::size_t transferred);
    void count_sent(std::size_t messages, std::uint64_t payload);
    const WireMessage* message_of(const PublishedEvent& ev, std::string& error) const;

    void read_client();
    void on_client_bytes(boost::system::error_code ec, std::size_t n);

    void log_lag(std::uint64_t missed);
    void lagged(std::uint64_t missed);        // idle: close now
    void lagged_in_flight(std::uint64_t missed);
    void fail(const std::string& error);      // DEBUG line, then close with send_error
    void finish(metrics::Reason reason);      // close frame, then end
    void finish_with(metrics::Reason reason, boost::asio::const_buffer frame);
    void arm_grace();
    void close_transport();
    void end(metrics::Reason reason);

    // Runs `fn`; an exception ends this connection alone (ERROR line, reason send_error).
    template <class Fn>
    void contained(const char* step, Fn&& fn);

    SubscriberHub& hub_;
    boost::asio::ip::tcp::socket socket_;
    Subscription sub_;
    std::shared_ptr<const SubscriberServiceState> state_;
    boost::asio::steady_timer grace_;
    State st_ = State::idle;
    bool grace_expired_ = false;
    bool draining_ = false;              // a close with code 1001 follows the write in flight
    bool transport_closed_ = false;
    metrics::Reason reason_ = metrics::Reason::send_error;
    std::string peer_error_;             // why the client's side went away, once it did

    std::uint64_t cursor_;               // first event not yet taken (a bus position), until filed
    // Once filed: the positions of the events handed to it and not yet written, in bus order,
    // from pending_[pending_at_] on. Its position is the first of them, or the head when none.
    std::vector<std::uint64_t> pending_;
    std::size_t pending_at_ = 0;
    // While replaying the archive: the sequence number of the first archived event not yet taken.
    // Positions of the batch fields below are then sequence numbers too.
    std::optional<std::uint64_t> replay_next_;
    std::optional<std::int64_t> skip_below_us_;  // see ReplayStart
    std::uint64_t skip_until_ = 0;
    bool replay_scheduled_ = false;      // a turn or a retry of the replay is on its way
    bool replay_complete_ = false;       // the replay was announced complete
    bool replay_kept_up_ = true;         // the last replay batch went out at once
    std::uint64_t first_seq_ = 0;        // the write in flight: its first message's event
    std::uint64_t batch_end_ = 0;        //   and the event after its last
    std::size_t batch_bytes_ = 0;        //   and its size on the wire
    std::vector<boost::asio::const_buffer> bufs_;  // the batch being written
    std::vector<boost::asio::const_buffer> rest_;  // what the socket did not take at once
    std::size_t written_now_ = 0;                  // what it did
    std::vector<EventPtr> held_;         // keeps the bytes in flight alive
    std::uint64_t payload_bytes_ = 0;    // payloads in flight, for the counter
    std::size_t client_bytes_ = 0;       // read from the client in this hub tick
};

}  // namespace vantrel
