// Clocks and resource usage for the load generator's report: monotonic and wall-clock time in
// microseconds, this process's CPU time and peak memory, another process's CPU time.
#pragma once

#include <cstdint>

namespace vantrel::loadgen {

std::int64_t monotonic_us();
std::int64_t wall_clock_us();  // microseconds since the epoch, as time_us

// This process's user + system CPU seconds.
double cpu_seconds();

// This process's peak resident memory since exec (VmHWM): getrusage's ru_maxrss also holds
// what the parent had when it forked this process, a script's included.
std::uint64_t peak_rss_kib();

// CPU time (user + system) of another process, from /proc/PID/stat; negative when it cannot be
// read (the process is gone).
double process_cpu_seconds(long pid);

}  // namespace vantrel::loadgen
