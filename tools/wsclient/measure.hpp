// What the clients measure on a received event: its send time, and the spread of delays.
//
// find_time_us() is the load generator's fast path: it reads the `time_us` member out of the
// JSON text without parsing the rest. In the event JSON form `time_us` is the second member,
// right after `did`, so the first hundred bytes or so of a message are enough. A quote inside
// a JSON string is always escaped, so the pattern cannot match inside the `did` value.
//
// LatencyHistogram counts delays in microseconds with exact buckets below 1024 µs and 512
// buckets per power of two above, so every reported percentile is within 0.2% of the true
// value, in 230 KiB of counters whatever the range.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vantrel::wsclient {

// Finds `"time_us":<integer>` in `json` and stores the integer. False when the member is not
// there, or its number is cut off by the end of `json` or does not fit in 64 bits.
inline bool find_time_us(std::string_view json, std::int64_t& out) {
    static constexpr std::string_view key = "\"time_us\":";
    const void* hit = ::memmem(json.data(), json.size(), key.data(), key.size());
    if (hit == nullptr) return false;
    const char* p = static_cast<const char*>(hit) + key.size();
    const char* end = json.data() + json.size();
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    std::uint64_t value = 0;
    const char* digits = p;
    while (p < end && *p >= '0' && *p <= '9') {
        if (value > (UINT64_C(9223372036854775808) - static_cast<unsigned>(*p - '0')) / 10) return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        ++p;
    }
    // A number must have digits and be followed by something: at the end of `json` it may
    // continue in bytes not seen.
    if (p == digits || p == end) return false;
    if (!negative && value > INT64_MAX) return false;
    out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return true;
}

class LatencyHistogram {
public:
    LatencyHistogram() : counts_(bucket_count, 0) {}

    void record(std::uint64_t us) {
        ++counts_[bucket_of(us)];
        ++count_;
        if (us > max_) max_ = us;
    }

    std::uint64_t count() const { return count_; }
    std::uint64_t max() const { return max_; }

    // The smallest recorded value v such that at least q (0 < q <= 1) of all values are <= v,
    // as the top of its bucket (never above max()); 0 when nothing was recorded.
    std::uint64_t percentile(double q) const {
        if (count_ == 0) return 0;
        auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
        if (static_cast<double>(rank) < q * static_cast<double>(count_)) ++rank;
        if (rank == 0) rank = 1;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen >= rank) return std::min(top_of(i), max_);
        }
        return max_;
    }

    void reset() {
        std::fill(counts_.begin(), counts_.end(), 0);
        count_ = 0;
        max_ = 0;
    }

private:
    static constexpr unsigned exact = 1024;      // 1 µs buckets below this
    static constexpr unsigned sub_bits = 9;      // 512 buckets per power of two above
    static constexpr std::size_t bucket_count = exact + (64 - 10) * (1u << sub_bits);

    static std::size_t bucket_of(std::uint64_t v) {
        if (v < exact) return static_cast<std::size_t>(v);
        const unsigned e = 63 - static_cast<unsigned>(std::countl_zero(v));  // >= 10
        const unsigned shift = e - sub_bits;
        const std::size_t sub = static_cast<std::size_t>(v >> shift) - (1u << sub_bits);
        return exact + (e - 10) * (1u << sub_bits) + sub;
    }

    static std::uint64_t top_of(std::size_t i) {
        if (i < exact) return i;
        const std::size_t j = i - exact;
        const unsigned e = static_cast<unsigned>(j >> sub_bits) + 10;
        const unsigned shift = e - sub_bits;
        const std::uint64_t low = (std::uint64_t{(1u << sub_bits) + (j & ((1u << sub_bits) - 1))}) << shift;
        return low + ((std::uint64_t{1} << shift) - 1);
    }

    std::vector<std::uint64_t> counts_;
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

}  // namespace vantrel::wsclient
