// What one load-generator run measured, and its two printed forms: lines for a person, or one
// JSON object on one line for the benchmark scripts, which read its member names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vantrel::loadgen {

struct Report {
    std::uint64_t subscribers = 0;             // asked for
    std::uint64_t compressed_subscribers = 0;  // of those, asking for compression
    std::uint64_t connected_at_start = 0;      // open when the measurement began
    std::uint64_t upgraded = 0;                // upgraded at any time
    double measured_s = 0;                     // 0 when the run stopped before measuring
    std::uint64_t messages = 0;                // received while measuring
    std::uint64_t bytes = 0;                   // their payload bytes
    std::uint64_t latency_p50_us = 0;
    std::uint64_t latency_p99_us = 0;
    std::uint64_t latency_max_us = 0;
    std::uint64_t latency_samples = 0;
    std::uint64_t messages_without_time_us = 0;
    std::uint64_t close_frames = 0;
    std::map<std::string, std::uint64_t> close_reasons;  // "1007 text is not UTF-8" -> how often
    std::uint64_t eofs = 0;    // connections that ended without a close frame, or were reset
    std::uint64_t refused = 0;
    std::uint64_t errors = 0;  // everything that went wrong, refusals included
    std::map<std::string, std::uint64_t> error_kinds;  // error text -> how often
    double cpu_s = 0;          // this process, while measuring
    std::uint64_t reads = 0;   // recv() calls on upgraded connections while measuring
    std::uint64_t polls = 0;   // epoll_wait() calls while measuring
    double server_cpu_s = -1;  // negative: the server was not watched, or was gone at the end
    // The connect phase: from the first connect() to the last upgrade (0 when none upgraded).
    double connect_s = 0;
    double connect_cpu_s = 0;  // this process's CPU time from its start to the connect phase's end
    std::uint32_t source_addresses = 0;
    // The measurement's bounds on the wall clock (microseconds since the epoch, as time_us),
    // 0 when the run stopped before measuring.
    std::int64_t window_start_us = 0;
    std::int64_t window_end_us = 0;
    std::uint64_t max_rss_kib = 0;  // this process's peak resident memory
    // Text messages stamped (time_us) inside the window, arrived by the end of the drain.
    std::uint64_t stamped_in_window = 0;
    // The options protocol: messages sent (the first ones included) and acknowledged; changes
    // that came due, and of those the ones that had to wait for an acknowledgement; changes
    // acknowledged while measuring, and the time from sending a message to its
    // acknowledgement while measuring.
    std::uint64_t options_sent = 0;
    std::uint64_t options_acked = 0;
    std::uint64_t changes_due = 0;
    std::uint64_t changes_deferred = 0;
    std::uint64_t changes_in_window = 0;
    std::uint64_t ack_p50_us = 0;
    std::uint64_t ack_p99_us = 0;
    std::uint64_t ack_max_us = 0;
};

// Prints `r` on standard output, as text lines or (json) one JSON object.
void print_report(const Report& r, bool json);

// The errors of a run, for Report::errors and Report::error_kinds: every one is counted, and
// the first kMaxKinds distinct texts each with how often it came; the rest go under
// "(other errors)".
class ErrorTally {
public:
    static constexpr std::size_t kMaxKinds = 16;

    void note(std::string text);
    std::uint64_t count() const { return count_; }
    const std::map<std::string, std::uint64_t>& kinds() const { return kinds_; }

private:
    std::uint64_t count_ = 0;
    std::map<std::string, std::uint64_t> kinds_;
};

}  // namespace vantrel::loadgen
