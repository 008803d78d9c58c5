// SubscriberHub: the subscriber connections of one worker loop.
//
// A hub holds the loop's only receiver on the bus and a mirror of the bus ring (the same
// events, so no extra memory), so an event crosses threads once per loop, not once per
// subscriber. The hub sleeps until a walk is due, then drains the bus into the mirror and
// walks the connections that have something to do. Walks are spaced by kMinWalkInterval so
// that events arriving close together share one write per connection, but a walk starts at
// once when an eighth of the bus capacity is pending. One walk at a time; the next wait
// begins when it ends.
//
// What a walk visits:
// - connections without filters (they take every event), and those replaying the archive or
//   catching up from a position behind the hub: each reads the mirror from its own position;
// - filtered connections only when an event is for them. They are filed in a FilterIndex by
//   DID (or, with only collections, by collection); each new event is looked up there and
//   its position queued on the connections it passes, so an event costs nothing for the
//   subscribers that do not want it;
// - a filtered connection whose write in flight the bus head has overtaken by more than its
//   capacity (found in a set ordered by that point, so a crowd of stalled clients costs
//   nothing until they are due), to be ended as lagged;
// - every connection once when the bus closes or the hub itself lost events.
// A filtered connection starts reading the mirror like the others and is filed once it has
// reached the head with nothing to skip; from then on it is handed the events from there on.
//
// The hub's receiver is a gate of the bus, reporting the position its last walk reached: a
// producer burst waits for the hub instead of outrunning it. A connection writes at once
// whatever its socket takes, so a subscriber that reads as fast as events come never falls
// behind, however the hub's thread is scheduled; only a write its client does not take
// leaves a connection behind, and that is what the lag rule measures.
//
// A failure inside the hub (an exception out of draining or a walk) ends every connection of
// the hub, logged at ERROR and counted as "upstream_closed", and the hub starts over from
// the bus head, so new subscribers on this loop are served again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/bus/published_event.hpp"
#include "server/subscribers/connection.hpp"
#include "server/subscribers/filter_index.hpp"
#include "server/subscribers/replay.hpp"

namespace vantrel {

// The shortest time between two walks of a hub over its connections while fewer than an
// eighth of the bus capacity are pending. Bounds the latency the coalescing adds.
inline constexpr std::chrono::milliseconds kMinWalkInterval{5};
// How soon a replay that found the history behind the hub looks again.
inline constexpr std::chrono::milliseconds kReplayRetry{10};
inline constexpr std::chrono::microseconds kReplaySlice{1000};

class SubscriberHub {
public:
    SubscriberHub(boost::asio::io_context& loop, const EventBus::Sender& bus);
    ~SubscriberHub();
    SubscriberHub(const SubscriberHub&) = delete;
    SubscriberHub& operator=(const SubscriberHub&) = delete;

    // Starts following the bus. Call once.
    void start();
    // Closes every connection with code 1001 after its write in flight, spread evenly over
    // `over`; connections added from now on are closed at once. On the loop's thread.
    void drain(std::chrono::steady_clock::duration over);

    // Serves an upgraded socket on this hub's loop; call on that loop's thread. The place
    // under max_subscribers was taken by the caller and is given back when the connection ends.
    // The connection takes the live events from bus position `start` on (fixed when it was
    // admitted); with `replay`, it first reads the archive from there.
    void add(boost::asio::ip::tcp::socket socket, Subscription sub,
             std::shared_ptr<const SubscriberServiceState> state, std::uint64_t start,
             std::optional<ReplayStart> replay = std::nullopt);

    // --- For the connections, on the loop's thread ---

    boost::asio::io_context& loop() { return loop_; }
    // The events the hub holds, from `oldest` to the head.
    LiveWindow live() const { return {oldest(), head_, capacity_}; }
    const EventPtr& at(std::uint64_t seq) const { return mirror_[seq & mask_]; }
    bool closed() const { return closed_; }
    // Every event before the head has been handed to the filed connections it is for.
    bool all_handed_out() const { return handed_out_ == head_; }
    // The loop's one buffer for what clients send: a connection reads into it only in the
    // handler that consumes the bytes (no read may be left in flight on it).
    boost::asio::mutable_buffer read_buffer() { return boost::asio::buffer(read_buffer_); }
    // A filtered connection that has read the mirror up to the head: from now on the hub hands
    // it the events from the head on that pass its filters.
    void file(SubscriberConnection& c);
    // A connection that takes no more events (ending).
    void unfile(SubscriberConnection& c);
    // A filed connection whose filters change: everything before the head is handed to it
    // first, then it is taken out of the index and read the mirror again, from the head it
    // returns, until it is filed anew.
    std::uint64_t scan_again(SubscriberConnection& c);
    // A filed connection's write in flight: visit it once the head reaches `lagged_at` (0:
    // the write is done).
    void watch_lag(SubscriberConnection& c, std::uint64_t lagged_at);
    // Queues a turn of `c`'s replay: in the next round, or after kReplayRetry (`later`).
    // Replaying connections take turns in rounds of their own, each round at most
    // kReplaySlice long, so that the walk and the loop's other work come between rounds
    // however many replays run.
    void queue_replay(std::shared_ptr<SubscriberConnection> c, bool later);
    // `c` used up its read budget: it is read again at the next tick.
    void pause_reading(std::shared_ptr<SubscriberConnection> c);
    void remove(SubscriberConnection& c);

private:
    void follow_bus();
    void on_bus();
    void drain();
    void hand_out();
    std::uint64_t oldest() const;
    void mark_due(SubscriberConnection* c);
    void unscan(SubscriberConnection* c);
    void unwatch_lag(SubscriberConnection* c);
    void start_walk();
    boost::asio::awaitable<void> walk();
    void tick();
    void fail(const char* step, std::exception_ptr ep);
    void run_replays();

    boost::asio::io_context& loop_;
    const EventBus::Sender& bus_;
    EventBus::Receiver rx_;
    std::size_t capacity_;
    std::size_t mask_;
    std::vector<EventPtr> mirror_;  // the last `capacity_` events, by sequence
    std::uint64_t head_ = 0;        // sequence of the next event to arrive
    std::uint64_t oldest_ = 0;      // no event below this is held (the hub itself lagged)
    bool closed_ = false;           // the bus closed and everything has arrived
    std::uint64_t generation_ = 0;  // bumped when the hub starts over after a failure
    std::uint64_t wait_token_ = 0;  // the wait for the next walk that may still start it

    std::uint64_t walked_head_ = 0;       // head when the last walk started
    std::chrono::steady_clock::time_point last_walk_{};
    std::uint64_t walk_gen_ = 0;
    boost::asio::steady_timer walk_timer_;

    std::vector<std::shared_ptr<SubscriberConnection>> conns_;  // all of them
    std::vector<SubscriberConnection*> scanned_;  // visited by every walk (see the header comment)
    FilterIndex<SubscriberConnection> index_;     // the filed connections
    std::uint64_t handed_out_;                    // events before this were looked up in index_
    std::vector<std::shared_ptr<SubscriberConnection>> due_;  // filed, with something to do
    std::vector<std::shared_ptr<SubscriberConnection>> visiting_;  // due_ of the walk under way
    std::set<std::pair<std::uint64_t, SubscriberConnection*>> lag_watch_;
    bool visit_all_ = false;        // the bus closed or the hub lost events: every connection is due
    std::optional<std::uint64_t> lost_from_;  // the hub lost the events from here to oldest_
    std::vector<std::shared_ptr<SubscriberConnection>> paused_readers_;
    boost::asio::steady_timer tick_timer_;
    bool ticking_ = false;
    std::vector<std::shared_ptr<SubscriberConnection>> retries_;
    std::deque<std::shared_ptr<SubscriberConnection>> replay_ready_;
    bool replays_posted_ = false;
    boost::asio::steady_timer retry_timer_;
    bool draining_ = false;
    std::deque<std::weak_ptr<SubscriberConnection>> drain_queue_;
    std::chrono::steady_clock::time_point drain_start_{};
    std::chrono::steady_clock::duration drain_step_{};
    std::size_t drained_ = 0;
    boost::asio::steady_timer drain_timer_;
    void drain_due();
    char read_buffer_[4096];
};

}  // namespace vantrel
