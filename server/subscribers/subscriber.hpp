// Subscriber connections, served by one SubscriberHub per worker loop.
//
// A hub holds the loop's only receiver on the bus and a local mirror of the bus ring, so an
// event crosses threads once per loop, not once per subscriber. When events arrive it walks
// its connections: an idle connection filters everything it has not seen yet, inline and
// without a system call for what it rejects, and hands what passes to the socket in one
// gather write of prepared messages (each still its own WebSocket message, in bus order).
// Counters move after the write completed.
//
// Lag: a connection's position is its first event not yet written. When the bus has moved
// more than its capacity beyond that position the connection is lagged: it logs the number
// it missed, sends nothing more, ends the write in flight (bounded by kLaggedWriteGrace),
// sends an empty close frame (bounded the same way) and ends with reason "lagged". A client
// that stopped reading therefore never keeps its connection, or its place under
// max_subscribers, for ever.
//
// A connection never reads from its client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/bus/published_event.hpp"

namespace vantrel {

// Shared, read-only, by the subscriber listener's handlers and every connection.
struct SubscriberServiceState {
    EventBus::Sender bus;
    std::uint64_t max_subscribers;
};

struct Subscription {
    FilterSet collections;
    FilterSet dids;
    bool compress = false;
};

// How long a lagged connection's pending write, and then its close frame, may take before
// the transport is closed. A healthy reader drains a few hundred KiB in far less.
inline constexpr std::chrono::seconds kLaggedWriteGrace{5};
// Bounds of one gather write: enough to amortise the system call, small enough that a
// connection does not run far ahead of its position for lag.
inline constexpr std::size_t kMaxBatchMessages = 64;
inline constexpr std::size_t kMaxBatchBytes = 256 * 1024;

class SubscriberHub {
public:
    SubscriberHub(boost::asio::io_context& loop, const EventBus::Sender& bus);
    ~SubscriberHub();

    // Starts following the bus. Call once.
    void start();

    // Serves an upgraded socket on this hub's loop; call on that loop's thread.
    void add(boost::asio::ip::tcp::socket socket, Subscription sub,
             std::shared_ptr<const SubscriberServiceState> state);

    std::size_t connections() const { return conns_.size(); }

private:
    class Connection;
    friend class Connection;

    boost::asio::awaitable<void> follow();
    boost::asio::awaitable<void> walk();
    void pump_all();
    void remove(Connection* c);

    const EventPtr& at(std::uint64_t seq) const { return mirror_[seq & mask_]; }

    boost::asio::io_context& loop_;
    EventBus::Receiver rx_;
    std::size_t capacity_;
    std::size_t mask_;
    std::vector<EventPtr> mirror_;  // the last `capacity_` events, by sequence
    std::uint64_t head_ = 0;        // sequence of the next event to arrive
    std::uint64_t floor_ = 0;       // oldest sequence still held
    bool closed_ = false;           // the bus closed and everything has arrived
    std::uint64_t walk_gen_ = 0;
    std::vector<std::shared_ptr<Connection>> conns_;
};

}  // namespace vantrel
