// What a scrape of /metrics and the status page's sampler cost: the whole /metrics body (every
// family registered, then the build and process series), the process series alone with many
// descriptors open (one per subscriber), the descriptor count by listing /proc/self/fd (the way
// of kernels before 6.2), and one second's sample and the JSON of the status page's ring.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server/http.hpp"
#include "server/metrics.hpp"
#include "server/process_metrics.hpp"
#include "server/status_history.hpp"

namespace {

namespace m = vantrel::metrics;

// Every family a node with a history and the NATS stream lists.
void register_everything() {
    m::subscribers_connected().set(1000);
    m::translator_connected().set(1);
    for (auto o : {m::Outcome::opened, m::Outcome::rejected_capacity, m::Outcome::rejected_per_ip,
                   m::Outcome::rejected_rate})
        m::subscribers_total(o).inc();
    for (auto r : {m::Reason::lagged, m::Reason::send_error, m::Reason::upstream_closed}) m::subscriber_dropouts_total(r).inc();
    for (bool c : {false, true}) {
        m::events_sent_total(c).inc(123456789);
        m::bytes_sent_total(c).inc(987654321);
        m::replays_total(c).inc();
    }
    m::history_events().set(1000000);
    m::history_bytes().set(500000000);
    m::history_oldest_time_us().set(1700000000000000);
    m::history_write_errors_total().inc();
    m::nats_connected().set(1);
    m::nats_published_total().inc();
    m::nats_publish_errors_total().inc();
    m::nats_received_total().inc();
}

// Holds `n` more descriptors open for as long as it lives (the soft limit raised to the hard
// one, and 64 left free below it for the code measured); `fds` reports how many it got.
class OpenDescriptors {
public:
    explicit OpenDescriptors(int n) {
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        const int most = lim.rlim_max > 100064 ? n : std::min<int>(n, static_cast<int>(lim.rlim_max) - 64);
        if (most <= 0) return;
        const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        fds_.push_back(first);
        while (static_cast<int>(fds_.size()) < most && first >= 0) {
            const int fd = ::dup(first);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    ~OpenDescriptors() {
        for (int fd : fds_) ::close(fd);
    }
    int count() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
};

void BM_MetricsResponse(benchmark::State& state) {
    register_everything();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto res = vantrel::http::metrics_response();
        bytes = res.body().size();
        benchmark::DoNotOptimize(res);
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsResponse);

void BM_ProcessSeries(benchmark::State& state) {
    OpenDescriptors open(static_cast<int>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        out.clear();
        vantrel::process_metrics::append(out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["fds"] = open.count();
}
BENCHMARK(BM_ProcessSeries)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_OpenFdsByListing(benchmark::State& state) {
    OpenDescriptors open(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vantrel::process_metrics::count_open_fds_by_listing());
    state.counters["fds"] = open.count();
}
BENCHMARK(BM_OpenFdsByListing)->Arg(0)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_StatusHistorySample(benchmark::State& state) {
    register_everything();
    vantrel::StatusHistory h;
    auto t = vantrel::StatusHistory::Clock::now();
    for (auto _ : state) {
        h.sample(t);
        t += std::chrono::seconds(1);
    }
}
BENCHMARK(BM_StatusHistorySample);

void BM_StatusHistoryJson(benchmark::State& state) {
    register_everything();
    vantrel::StatusHistory h;
    auto t = vantrel::StatusHistory::Clock::now();
    for (std::size_t i = 0; i < vantrel::StatusHistory::kSamples; ++i) h.sample(t += std::chrono::seconds(1));
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto json = h.json(t);
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusHistoryJson)->Unit(benchmark::kMicrosecond);

}  // namespace
