// The six process-wide metrics and their exposition text.
//
// The metrics are singletons of this test process and are never cleared, so the whole life
// of the registry is one test: each step touches what a running server would and checks the
// complete text. Families are listed in the order of their first use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics.hpp"

namespace {

namespace m = vantrel::metrics;

constexpr auto kSubscribersConnected =
    "# HELP vantrel_server_subscribers_connected Currently-connected WS subscribers\n"
    "# TYPE vantrel_server_subscribers_connected gauge\n";
constexpr auto kTranslatorConnected =
    "# HELP vantrel_server_translator_connected 1 if the node's source (the translator, or on an edge the NATS stream) is attached, else 0\n"
    "# TYPE vantrel_server_translator_connected gauge\n";
constexpr auto kSubscribersTotal =
    "# HELP vantrel_server_subscribers_total Lifetime count of subscriber connections\n"
    "# TYPE vantrel_server_subscribers_total counter\n";
constexpr auto kDropouts =
    "# HELP vantrel_server_subscriber_dropouts_total Subscribers disconnected by reason\n"
    "# TYPE vantrel_server_subscriber_dropouts_total counter\n";
constexpr auto kEventsSent =
    "# HELP vantrel_server_events_sent_total Events sent to subscribers\n"
    "# TYPE vantrel_server_events_sent_total counter\n";
constexpr auto kBytesSent =
    "# HELP vantrel_server_bytes_sent_total Bytes written to subscribers (post-compression)\n"
    "# TYPE vantrel_server_bytes_sent_total counter\n";

TEST(RenderMetrics, ListsWhatWasUsedWithExactText) {
    // Nothing touched yet: nothing listed.
    EXPECT_EQ(m::render_metrics(), "");

    // The translator link's first attempt reads the gauge: listed at 0.
    EXPECT_EQ(m::translator_connected().get(), 0);
    std::string translator = std::string(kTranslatorConnected) + "vantrel_server_translator_connected 0\n";
    EXPECT_EQ(m::render_metrics(), translator);

    // A refused /subscribe with max_subscribers = 0: the gauge read, one rejected series.
    EXPECT_EQ(m::subscribers_connected().get(), 0);
    m::subscribers_total(m::Outcome::rejected_capacity).inc();
    const std::string rejected = std::string(kSubscribersTotal) +
                                 "vantrel_server_subscribers_total{outcome=\"rejected_capacity\"} 1\n";
    std::string connected = std::string(kSubscribersConnected) + "vantrel_server_subscribers_connected 0\n";
    EXPECT_EQ(m::render_metrics(), translator + connected + rejected);

    // Selecting a counter series without adding to it lists nothing.
    EXPECT_EQ(m::subscriber_dropouts_total(m::Reason::lagged).get(), 0u);
    EXPECT_EQ(m::render_metrics(), translator + connected + rejected);

    // Gauges are signed and may be set to any value.
    m::translator_connected().set(1);
    m::subscribers_connected().inc();
    m::subscribers_connected().dec();
    m::subscribers_connected().dec();
    translator = std::string(kTranslatorConnected) + "vantrel_server_translator_connected 1\n";
    connected = std::string(kSubscribersConnected) + "vantrel_server_subscribers_connected -1\n";
    EXPECT_EQ(m::render_metrics(), translator + connected + rejected);
    m::subscribers_connected().set(0);
    connected = std::string(kSubscribersConnected) + "vantrel_server_subscribers_connected 0\n";

    // Uncompressed messages sent from many threads at once, each counter used first by all
    // of them together: each family is registered once and no update is lost.
    constexpr int kThreads = 8;
    constexpr int kMessages = 1000;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            for (int i = 0; i < kMessages; ++i) {
                m::events_sent_total(false).inc();
                m::bytes_sent_total(false).inc(200);
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string rendered = m::render_metrics();
    const std::string events_false = "vantrel_server_events_sent_total{compressed=\"false\"} 8000\n";
    const std::string bytes_false = "vantrel_server_bytes_sent_total{compressed=\"false\"} 1600000\n";
    // Which of the two families the threads touched first is a race; both orders are fine.
    const std::string events = kEventsSent + events_false;
    const std::string bytes = kBytesSent + bytes_false;
    EXPECT_TRUE(rendered == translator + connected + rejected + events + bytes ||
                rendered == translator + connected + rejected + bytes + events)
        << rendered;
    const bool events_first = rendered.find(kEventsSent) < rendered.find(kBytesSent);

    // A compressed message adds the "true" series next to "false"; dropouts appear with the
    // reasons counted, here two of three. The lagged series was selected earlier without an
    // increment and only now shows, at 1.
    m::events_sent_total(true).inc();
    m::bytes_sent_total(true).inc(std::uint64_t{1} << 40);
    m::subscriber_dropouts_total(m::Reason::lagged).inc();
    m::subscriber_dropouts_total(m::Reason::upstream_closed).inc();
    m::subscriber_dropouts_total(m::Reason::upstream_closed).inc();
    const std::string events2 =
        events + "vantrel_server_events_sent_total{compressed=\"true\"} 1\n";
    const std::string bytes2 =
        bytes + "vantrel_server_bytes_sent_total{compressed=\"true\"} 1099511627776\n";
    const std::string dropouts = std::string(kDropouts) +
                                 "vantrel_server_subscriber_dropouts_total{reason=\"lagged\"} 1\n"
                                 "vantrel_server_subscriber_dropouts_total{reason=\"upstream_closed\"} 2\n";
    // The dropouts family was registered when its series was first selected, before the
    // sent counters, and keeps that place.
    EXPECT_EQ(m::render_metrics(), translator + connected + rejected + dropouts +
                                       (events_first ? events2 + bytes2 : bytes2 + events2));
}

}  // namespace
