/*
 * Reads the clocks and resource counters that the report uses, from clock_gettime, getrusage and
 * the /proc files of Linux.
 */
#include "tools/loadgen/usage.hpp"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vantrel::loadgen {

std::int64_t monotonic_us() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds in microseconds plus the nanoseconds truncated to microseconds.
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

std::int64_t wall_clock_us() {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

double cpu_seconds() {
    rusage ru;
    ::getrusage(RUSAGE_SELF, &ru);
    // User and system times are added field by field. The microsecond sum can exceed one second,
    // and dividing by 1e6 accounts for that.
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::uint64_t peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The value follows the six-character label, and strtoull skips the blanks in front of it.
        // It is 0 when the file or the line is missing.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

double process_cpu_seconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields that matter follow the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping ") " starts the stream at field 3, the first field after the command name.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting from field 3, fields 14 and 15 are user and system time in clock ticks.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // A stat with fewer than 15 fields leaves the stream failed, and the result is -1.
    if (!fields) return -1;
    // Converts ticks to seconds: 250 ticks at 100 per second gives 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace vantrel::loadgen
