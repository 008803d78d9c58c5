// The process series every Prometheus client library exports (CPU, memory, descriptors,
// start time) and vantrel_server_build_info, appended to /metrics after the server's own
// families, which they leave byte for byte as they were.
//
// Everything is read at scrape time: one read of /proc/self/stat (kept open), one stat() of
// /proc/self/fd (a listing only on kernels older than 6.2, which do not report the count
// there) and getrlimit. The start time is worked out once. Only /proc/self is read, so the
// series are there under the unit's ProcSubset=pid as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::process_metrics {

// What /proc/<pid>/stat says, in its own units.
struct StatFields {
    std::uint64_t utime_ticks = 0;
    std::uint64_t stime_ticks = 0;
    std::uint64_t start_ticks = 0;  // since boot
    std::uint64_t vsize_bytes = 0;
    std::uint64_t rss_pages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name is parenthesised and may itself hold
// spaces and parentheses: the fields are counted from the last ')'.
std::optional<StatFields> parse_stat(std::string_view text);

// Open descriptors of this process, by listing /proc/self/fd (what a kernel before 6.2
// needs; also the check of the faster answer in the tests).
std::optional<std::uint64_t> count_open_fds_by_listing();

// The role this node plays, set once before the listeners start: "single" (no [nats]),
// "ingest" (publishes to the stream) or "edge" (takes its events from it).
void set_role(std::string_view role);
const std::string& role();

// Seconds since the process started (its start as /proc/self/stat gives it).
double uptime_seconds();

// Appends vantrel_server_build_info and the process series to `out`. A /proc file that
// cannot be read leaves its series out rather than show a false value.
void append(std::string& out);

}  // namespace vantrel::process_metrics
