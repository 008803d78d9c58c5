// Ingest: the one road by which an event enters the node, whatever its source (the
// translator link, or the NATS stream on an edge).
//
// publish() sends the event on the bus, hands it to every place it is kept besides the bus
// (its sinks: the history, the stream publisher), and then holds back a burst: when a
// subscriber hub falls more than half the bus capacity behind, the source's thread waits
// (at most kHubCatchUpWait) until the hubs have drained to a quarter, so that the source's
// bytes wait in its socket (or the stream's flow control) instead of lagging subscribers
// whose hub could not see the burst in time.
//
// Called by one source, one event at a time (on the link's thread, or under the stream
// source's delivery lock on the NATS client's threads): the bus has one sender at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "server/bus/bus.hpp"
#include "server/bus/published_event.hpp"

namespace vantrel {

// The longest a source waits for a hub to drain a burst; a hub held up longer lags itself.
inline constexpr std::chrono::milliseconds kHubCatchUpWait{250};

// A place an event is kept besides the bus. record() is called on the source's thread, for
// every event sent on the bus, in bus order, and must never wait.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void record(std::uint64_t bus_position, EventPtr event) = 0;
};

class Ingest {
public:
    Ingest(EventBus::Sender bus, std::vector<std::shared_ptr<EventSink>> sinks)
        : bus_(std::move(bus)), sinks_(std::move(sinks)) {}

    // The bus position the next event will take.
    std::uint64_t head() const { return bus_.head(); }
    void publish(EventPtr event);

private:
    EventBus::Sender bus_;
    std::vector<std::shared_ptr<EventSink>> sinks_;
};

}  // namespace vantrel
