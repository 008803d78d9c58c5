#include "server/process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace vantrel::process_metrics {
namespace {

// /proc/self/stat, about 300 bytes, read whole. The file is opened once and kept: each read
// from offset 0 makes the kernel write it afresh, a scrape costs no open() and close(), and
// the series are still there when every other descriptor is taken (when they matter most).
std::optional<std::string> read_self_stat() {
    static const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 1024> buf;  // room for a command name of any length the kernel keeps (16)
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

std::optional<std::uint64_t> open_fds() {
    // Since Linux 6.2 the size of /proc/<pid>/fd is the number of open descriptors: one
    // system call however many subscribers are connected. Before, it is 0 (a process always
    // has some open), and the directory is listed instead.
    struct stat st{};
    if (::stat("/proc/self/fd", &st) == 0 && st.st_size > 0) return static_cast<std::uint64_t>(st.st_size);
    return count_open_fds_by_listing();
}

double seconds_of(const timespec& ts) { return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9; }

// The start as a Unix time: the kernel gives it in clock ticks since boot, and the boot's own
// time is now (wall clock) less the time since boot (CLOCK_BOOTTIME, the clock it counts on).
// Worked out once: it does not change, and /proc/stat (btime) is hidden under ProcSubset=pid.
std::optional<double> start_time_seconds() {
    static const std::optional<double> start = []() -> std::optional<double> {
        const auto text = read_self_stat();
        if (!text) return std::nullopt;
        const auto fields = parse_stat(*text);
        const long ticks = ::sysconf(_SC_CLK_TCK);
        timespec real{}, boot{};
        if (!fields || ticks <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
            ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
            return std::nullopt;
        const double since_boot = static_cast<double>(fields->start_ticks) / static_cast<double>(ticks);
        // Rounded to the tick, the kernel's own precision, so that every scrape shows one value.
        const double start = seconds_of(real) - seconds_of(boot) + since_boot;
        return static_cast<double>(static_cast<std::int64_t>(start * ticks + 0.5)) / static_cast<double>(ticks);
    }();
    return start;
}

std::string& role_text() {
    static std::string r = "single";
    return r;
}

void append_family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

std::optional<StatFields> parse_stat(std::string_view text) {
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    // Field numbers as proc(5) gives them: the state is field 3, the first after the name.
    constexpr int kUtime = 14, kStime = 15, kStart = 22, kVsize = 23, kRss = 24;
    StatFields f;
    int field = 2;
    while (field < kRss) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find_first_of(" \n"), rest.size());
        const std::string_view token = rest.substr(0, end);
        rest.remove_prefix(end);
        ++field;
        std::uint64_t* target = field == kUtime ? &f.utime_ticks
                                : field == kStime ? &f.stime_ticks
                                : field == kStart ? &f.start_ticks
                                : field == kVsize ? &f.vsize_bytes
                                : field == kRss   ? &f.rss_pages
                                                  : nullptr;
        if (target && !parse_u64(token, *target)) return std::nullopt;
    }
    return f;
}

std::optional<std::uint64_t> count_open_fds_by_listing() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::uint64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n > 0 ? n - 1 : 0;  // not the descriptor of the listing itself
}

void set_role(std::string_view role) { role_text() = std::string(role); }
const std::string& role() { return role_text(); }

double uptime_seconds() {
    const auto start = start_time_seconds();
    timespec real{};
    if (!start || ::clock_gettime(CLOCK_REALTIME, &real) != 0) return 0;
    const double up = seconds_of(real) - *start;
    return up > 0 ? up : 0;
}

void append(std::string& out) {
    auto it = std::back_inserter(out);
    append_family(out, "vantrel_server_build_info", "Version and role of this server (always 1)", "gauge");
    fmt::format_to(it, "vantrel_server_build_info{{version=\"{}\",role=\"{}\"}} 1\n", VANTREL_VERSION, role_text());

    // The texts and units client libraries use, so that dashboards made for them work as they are.
    const auto text = read_self_stat();
    const auto stat = text ? parse_stat(*text) : std::nullopt;
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    static const long page = ::sysconf(_SC_PAGESIZE);
    if (stat && ticks > 0) {
        append_family(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
        fmt::format_to(it, "process_cpu_seconds_total {}\n",
                       static_cast<double>(stat->utime_ticks + stat->stime_ticks) / static_cast<double>(ticks));
    }
    if (const auto fds = open_fds()) {
        append_family(out, "process_open_fds", "Number of open file descriptors.", "gauge");
        fmt::format_to(it, "process_open_fds {}\n", *fds);
    }
    if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        append_family(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge");
        fmt::format_to(it, "process_max_fds {}\n", static_cast<std::uint64_t>(lim.rlim_cur));
    }
    if (stat) {
        append_family(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
        fmt::format_to(it, "process_virtual_memory_bytes {}\n", stat->vsize_bytes);
        if (page > 0) {
            append_family(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
            fmt::format_to(it, "process_resident_memory_bytes {}\n", stat->rss_pages * static_cast<std::uint64_t>(page));
        }
    }
    if (const auto start = start_time_seconds()) {
        append_family(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
        fmt::format_to(it, "process_start_time_seconds {:.2f}\n", *start);
    }
}

}  // namespace vantrel::process_metrics
