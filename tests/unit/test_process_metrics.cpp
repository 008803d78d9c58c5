// The process series: parsing /proc/<pid>/stat, the open descriptor count, and the text
// appended to /metrics for this very test process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/process_metrics.hpp"

namespace {

namespace pm = vantrel::process_metrics;

// Fields 3..24 after the name; utime 14 = 1234, stime 15 = 56, starttime 22 = 98765,
// vsize 23 = 123456789, rss 24 = 4321.
constexpr std::string_view kTail =
    " S 1 2 3 0 -1 4194560 100 0 0 0 1234 56 0 0 20 0 9 0 98765 123456789 4321 18446744073709551615 1 1 0 0 0 0 0 "
    "4096 0 0 0 17 1 0 0 0 0 0\n";

TEST(ParseStat, TakesFieldsCountedFromTheLastParenthesis) {
    for (std::string name : {"(vantrel-server)", "(a b)", "(x) S 9 9 (y)", "()", "((()"}) {
        SCOPED_TRACE(name);
        const auto f = pm::parse_stat("4242 " + name + std::string(kTail));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->utime_ticks, 1234u);
        EXPECT_EQ(f->stime_ticks, 56u);
        EXPECT_EQ(f->start_ticks, 98765u);
        EXPECT_EQ(f->vsize_bytes, 123456789u);
        EXPECT_EQ(f->rss_pages, 4321u);
    }
    // The last field needed is the last of the text.
    EXPECT_TRUE(pm::parse_stat("1 (x) S 1 2 3 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 10 11"));
}

TEST(ParseStat, RefusesWhatIsNotAStatLine) {
    const std::string cut = "1 (x) S 1 2 3 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 10";  // no rss
    const std::string texts[] = {
        "", "1 x S 1 2", "1 ) (x", cut,
        "1 (x) S 1 2 3 0 -1 0 0 0 0 0 7 -8 0 0 20 0 1 0 9 10 11",                    // negative stime
        "1 (x) S 1 2 3 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 1e3 11",                    // not an integer
        "1 (x) S 1 2 3 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 10 99999999999999999999",  // beyond 64 bits
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(pm::parse_stat(text));
    }
}

TEST(OpenFds, ListingFollowsDescriptorsOpenedAndClosed) {
    const auto before = pm::count_open_fds_by_listing();
    ASSERT_TRUE(before);
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(pm::count_open_fds_by_listing(), *before + 10);
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(pm::count_open_fds_by_listing(), *before);
}

// The appended text as {name: value}, checking every family's HELP and TYPE on the way.
std::map<std::string, std::string> series_of(const std::string& text, std::map<std::string, std::string>& types) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, help_of;
    while (std::getline(in, line)) {
        if (line.starts_with("# HELP ")) {
            help_of = line.substr(7, line.find(' ', 7) - 7);
        } else if (line.starts_with("# TYPE ")) {
            std::istringstream t(line.substr(7));
            std::string name, type;
            t >> name >> type;
            EXPECT_EQ(name, help_of) << "TYPE follows its HELP";
            types[name] = type;
        } else {
            const auto space = line.rfind(' ');
            out[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return out;
}

TEST(AppendProcessSeries, DescribesThisProcess) {
    pm::set_role("edge");
    std::string text = "kept\n";
    pm::append(text);
    ASSERT_TRUE(text.starts_with("kept\n"));
    std::map<std::string, std::string> types;
    const auto s = series_of(text.substr(5), types);

    EXPECT_EQ(s.at("vantrel_server_build_info{version=\"" VANTREL_VERSION "\",role=\"edge\"}"), "1");
    const std::map<std::string, std::string> expected_types = {
        {"vantrel_server_build_info", "gauge"},     {"process_cpu_seconds_total", "counter"},
        {"process_open_fds", "gauge"},              {"process_max_fds", "gauge"},
        {"process_virtual_memory_bytes", "gauge"},  {"process_resident_memory_bytes", "gauge"},
        {"process_start_time_seconds", "gauge"},
    };
    EXPECT_EQ(types, expected_types);

    rlimit lim{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(s.at("process_max_fds"), std::to_string(lim.rlim_cur));
    // The kernel's own count (stat of /proc/self/fd) and the listing agree.
    EXPECT_EQ(s.at("process_open_fds"), std::to_string(*pm::count_open_fds_by_listing()));

    const double rss = std::stod(s.at("process_resident_memory_bytes"));
    const double vsize = std::stod(s.at("process_virtual_memory_bytes"));
    EXPECT_GT(rss, 1 << 20);
    EXPECT_GE(vsize, rss);
    EXPECT_GE(std::stod(s.at("process_cpu_seconds_total")), 0.0);

    // Started a little before now, and reported the same at every scrape.
    const double start = std::stod(s.at("process_start_time_seconds"));
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(start, now + 1);
    EXPECT_GT(start, now - 600);
    EXPECT_NEAR(pm::uptime_seconds(), now - start, 2.0);
    std::string again;
    pm::append(again);
    std::map<std::string, std::string> ignored;
    EXPECT_EQ(series_of(again, ignored).at("process_start_time_seconds"), s.at("process_start_time_seconds"));
}

// When the server runs out of descriptors (its subscribers took them all), the series that
// tell so must still be scraped.
TEST(AppendProcessSeries, StillThereWithEveryDescriptorTaken) {
    std::string first;
    pm::append(first);  // as the server's first scrape
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(*pm::count_open_fds_by_listing() + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    std::string text;
    pm::append(text);
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(taken.empty());

    std::map<std::string, std::string> types;
    const auto s = series_of(text, types);
    for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
                             "process_open_fds", "process_max_fds", "process_start_time_seconds"}) {
        EXPECT_TRUE(s.count(name)) << name << " missing from\n" << text;
    }
    EXPECT_EQ(s.at("process_max_fds"), std::to_string(low.rlim_cur));
    // Every descriptor number below the limit is taken (one above it may have been before).
    EXPECT_GE(std::stoull(s.at("process_open_fds")), low.rlim_cur);
}

TEST(AppendProcessSeries, CpuSecondsCountThisProcessWork) {
    auto cpu = [] {
        std::string text;
        pm::append(text);
        std::map<std::string, std::string> types;
        return std::stod(series_of(text, types).at("process_cpu_seconds_total"));
    };
    const double before = cpu();
    // Spin until the process's own CPU clock moved 0.3 s (bounded by its own measure).
    timespec t0{}, t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
    volatile std::uint64_t sink = 0;
    do {
        for (int i = 0; i < 100000; ++i) sink = sink + static_cast<std::uint64_t>(i);
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    } while ((t.tv_sec - t0.tv_sec) + (t.tv_nsec - t0.tv_nsec) / 1e9 < 0.3);
    const double spent = cpu() - before;
    // Ticks of 10 ms each side.
    EXPECT_GT(spent, 0.25);
    EXPECT_LT(spent, 0.6);
}

}  // namespace
