// The lag rule, in the one form every path of the subscriber layer uses.
#include "server/subscribers/lag.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vantrel;

TEST(LagRule, LaggedOnceTheHeadIsMoreThanTheCapacityBeyond) {
    struct Case {
        const char* what;
        std::uint64_t position, head, capacity, missed;
    };
    constexpr std::uint64_t cap = 1024;
    const Case cases[] = {
        {"caught up", 10, 10, cap, 0},
        {"at the floor", 10, 10 + cap, cap, 0},
        {"one beyond", 10, 11 + cap, cap, 1},
        {"far beyond", 0, 5000, cap, 5000 - cap},
        {"early in the stream", 0, cap, cap, 0},
        // A write in flight whose first message is the event at 10 stands at 11.
        {"writing: head at first + 1 + capacity", lag::position_writing(10), 10 + 1 + cap, cap, 0},
        {"writing: one more", lag::position_writing(10), 10 + 2 + cap, cap, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lag::missed(c.position, c.head, c.capacity), c.missed);
        // The lag watch visits a filed connection exactly when it turns lagged.
        EXPECT_EQ(c.missed > 0, c.head >= lag::lagged_at(c.position, c.capacity));
    }
}

}  // namespace
