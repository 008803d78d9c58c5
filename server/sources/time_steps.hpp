// TimeSteps: watches the time_us of the translator's events for steps back, the one thing
// that makes resuming with a cursor inexact.
//
// A cursor T starts a replay at the first stored event with time_us >= T and goes on in stream
// order. While times never decrease that is exactly "everything after the event at T - 1".
// Once an event comes below the greatest time_us before it, a client that resumes after the
// greatest never gets it, and one that resumes after it gets the events between twice. So the
// link counts every step back (an event below the one before it) and tells the log when an
// episode begins (the first event below the greatest so far) and when it ends (the first event
// that reaches that greatest again), with how many steps back and events below it there were.
//
// observe() costs one compare for an event in order outside an episode.
#pragma once

#include <cstdint>
#include <limits>

namespace vantrel {

class TimeSteps {
public:
    enum class Seen : std::uint8_t {
        in_order,      // not below the event before it (inside an episode: still below the greatest)
        stepped_back,  // below the event before it, inside an episode that had begun already
        began,         // below the event before it, the greatest so far: an episode begins
        ended,         // reaches the greatest again: the episode is over
    };

    Seen observe(std::int64_t time_us) {
        if (time_us >= last_ && !in_episode_) [[likely]] {
            last_ = time_us;
            return Seen::in_order;
        }
        return observe_episode(time_us);
    }

    // The greatest time_us before the episode that is going on or ended last.
    std::int64_t greatest() const { return greatest_; }
    // Steps back, and events below the greatest, of the episode going on or ended last.
    std::uint64_t steps_back() const { return steps_back_; }
    std::uint64_t events_below() const { return events_below_; }

private:
    Seen observe_episode(std::int64_t time_us) {
        if (!in_episode_) {
            in_episode_ = true;
            greatest_ = last_;
            steps_back_ = 1;
            events_below_ = 1;
            last_ = time_us;
            return Seen::began;
        }
        const bool back = time_us < last_;
        last_ = time_us;
        if (time_us >= greatest_) {
            in_episode_ = false;
            return Seen::ended;
        }
        ++events_below_;
        if (!back) return Seen::in_order;
        ++steps_back_;
        return Seen::stepped_back;
    }

    std::int64_t last_ = std::numeric_limits<std::int64_t>::min();
    bool in_episode_ = false;
    std::int64_t greatest_ = 0;
    std::uint64_t steps_back_ = 0;
    std::uint64_t events_below_ = 0;
};

}  // namespace vantrel
