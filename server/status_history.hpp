// The last five minutes of the server's series, one sample a second, for the status page:
// it reads them once when it opens, so that its charts start full instead of empty.
//
// A sampler on one loop calls sample() every second; json() may be called from any loop.
// A sample is a row of integers, one per series seen so far: the ring holds kSamples rows
// whose storage is reused, so that sampling allocates nothing once every series appeared.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vantrel {

class StatusHistory {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{1};
    static constexpr std::size_t kSamples = 300;  // five minutes, the page's window

    // Takes the current value of every series the metrics list.
    void sample(Clock::time_point now);

    // {"series":["name{label=\"value\"}",...],"samples":[{"age_ms":N,"values":[v|null,...]},...]},
    // oldest sample first; a series that appeared after a sample was taken is null in it.
    // Series are written as /metrics writes them.
    std::string json(Clock::time_point now) const;

private:
    struct Column {
        const char* name;
        const char* label;
        const char* label_value;
    };
    struct Sample {
        Clock::time_point at;
        std::vector<std::int64_t> values;  // in column order; fewer than columns_ when taken earlier
    };

    mutable std::mutex mu_;
    std::vector<Column> columns_;
    std::array<Sample, kSamples> ring_;
    std::size_t next_ = 0;   // the slot the next sample goes to
    std::size_t count_ = 0;  // samples held, at most kSamples
};

// Samples `history` every kPeriod, from now on, for ever (on the caller's executor).
boost::asio::awaitable<void> run_status_sampler(StatusHistory& history);

}  // namespace vantrel
