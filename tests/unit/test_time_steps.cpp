/*
 * Checks TimeSteps by feeding each case's times through observe() on a fresh instance, comparing
 * the label returned for every event, then reading the episode counters after the last event. The
 * cases show the rules: an event below the greatest time seen begins an episode, a further drop
 * below the previous event steps back, and reaching or passing the greatest ends the episode.
 * steps_back counts the beginning too, so {10, 50, 20, 15, 30, 5, 60} gives 3, with 4 events
 * below. The counters describe the latest episode only and stay 0 when there was none.
 */
#include "server/sources/time_steps.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vantrel::TimeSteps;
using Seen = TimeSteps::Seen;

constexpr Seen o = Seen::in_order, s = Seen::stepped_back, b = Seen::began, e = Seen::ended;

struct Case {
    const char* name;
    std::vector<std::int64_t> times;
    std::vector<Seen> seen;
    // After the last event: the episode's greatest, steps back and events below it.
    std::int64_t greatest;
    std::uint64_t steps_back;
    std::uint64_t events_below;
};

// Starting a case at the smallest int64 shows that the comparisons and greatest() hold down to the
// type's minimum and across negative times.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

const Case cases[] = {
    {"non-decreasing, equal times included", {5, 5, 6, 100}, {o, o, o, o}, 0, 0, 0},
    {"one event below, then past the greatest", {1000, 2000, 1500, 3000}, {o, o, b, e}, 2000, 1, 1},
    {"rising below the greatest stays in the episode", {10, 50, 20, 30, 40, 50}, {o, o, b, o, o, e}, 50, 1, 3},
    {"several steps back in one episode", {10, 50, 20, 15, 30, 5, 60}, {o, o, b, s, o, s, e}, 50, 3, 4},
    {"two episodes counted apart", {10, 20, 15, 25, 22, 30}, {o, o, b, e, b, e}, 25, 1, 1},
    {"an episode that has not ended", {100, 1, 2}, {o, b, o}, 100, 1, 2},
    {"negative and extreme times", {kMin, -5, -6, 0}, {o, o, b, e}, -5, 1, 1},
};

TEST(TimeSteps, ClassifiesEachEventAndCountsTheEpisode) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.times.size(), c.seen.size());
        TimeSteps steps;
        std::vector<Seen> got;
        for (const auto t : c.times) got.push_back(steps.observe(t));
        EXPECT_EQ(got, c.seen);
        EXPECT_EQ(steps.greatest(), c.greatest);
        EXPECT_EQ(steps.steps_back(), c.steps_back);
        EXPECT_EQ(steps.events_below(), c.events_below);
    }
}

}  // namespace
