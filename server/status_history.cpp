#include "server/status_history.hpp"

#include <iterator>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "server/metrics.hpp"

namespace vantrel {

void StatusHistory::sample(Clock::time_point now) {
    std::lock_guard lock(mu_);
    Sample& s = ring_[next_];
    s.at = now;
    s.values.clear();  // keeps its capacity
    s.values.resize(columns_.size(), 0);
    metrics::for_each_series([&](const metrics::SeriesValue& v) {
        // A handful of series: a linear search by the static strings' addresses is cheapest.
        std::size_t i = 0;
        while (i < columns_.size() && !(columns_[i].name == v.name && columns_[i].label_value == v.label_value)) ++i;
        if (i == columns_.size()) {
            columns_.push_back({v.name, v.label, v.label_value});
            s.values.resize(columns_.size(), 0);
        }
        s.values[i] = v.value;
    });
    next_ = (next_ + 1) % kSamples;
    if (count_ < kSamples) ++count_;
}

std::string StatusHistory::json(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    std::string out;
    out.reserve(64 + columns_.size() * 48 + count_ * (24 + columns_.size() * 8));
    auto it = std::back_inserter(out);
    out += "{\"series\":[";
    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        if (i) out += ',';
        // Names and label values are fixed words of the metrics module: nothing to escape
        // but the quotes of the label.
        if (c.label) fmt::format_to(it, "\"{}{{{}=\\\"{}\\\"}}\"", c.name, c.label, c.label_value);
        else fmt::format_to(it, "\"{}\"", c.name);
    }
    out += "],\"samples\":[";
    const std::size_t first = (next_ + kSamples - count_) % kSamples;
    for (std::size_t k = 0; k < count_; ++k) {
        const Sample& s = ring_[(first + k) % kSamples];
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.at).count();
        fmt::format_to(it, "{}{{\"age_ms\":{},\"values\":[", k ? "," : "", age < 0 ? 0 : age);
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (i) out += ',';
            if (i < s.values.size()) fmt::format_to(it, "{}", s.values[i]);
            else out += "null";
        }
        out += "]}";
    }
    out += "]}";
    return out;
}

boost::asio::awaitable<void> run_status_sampler(StatusHistory& history) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = StatusHistory::Clock::now();
    for (;;) {
        history.sample(StatusHistory::Clock::now());
        // On a fixed beat: a late wake-up does not shift the samples after it.
        next += StatusHistory::kPeriod;
        if (const auto now = StatusHistory::Clock::now(); next < now) next = now;
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace vantrel
