#include "server/bus/bus.hpp"

#include <bit>

namespace vantrel {

std::size_t bus_capacity(std::uint64_t per_subscriber_buffer) {
    // At least 1024 slots, so that a small configured buffer still absorbs bursts.
    const std::uint64_t wanted = per_subscriber_buffer < 1024 ? 1024 : per_subscriber_buffer;
    return static_cast<std::size_t>(std::bit_ceil(wanted));
}

}  // namespace vantrel
