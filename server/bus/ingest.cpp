/*
 * Sends each event on the bus, records it in every sink at the bus position it took, then
 * throttles bursts.
 */
#include "server/bus/ingest.hpp"

namespace vantrel {

void Ingest::publish(EventPtr event) {
    const std::uint64_t position = bus_.head();  // the bus's only sender
    const std::uint64_t behind = bus_.send(event);
    for (const auto& sink : sinks_) sink->record(position, event);
    if (behind > bus_.capacity() / 2) bus_.wait_for_room(bus_.capacity() / 4, kHubCatchUpWait);
}

}  // namespace vantrel
