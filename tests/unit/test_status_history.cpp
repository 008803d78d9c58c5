// The status page's five minutes: the ring of samples and its JSON, and /status.json.
//
// The metrics are singletons of this test process, registered in the order the steps touch
// them, so the ring's whole life is one test.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <chrono>
#include <string>

#include "server/metrics.hpp"
#include "server/status_history.hpp"
#include "server/status_page.hpp"

namespace {

namespace m = vantrel::metrics;
namespace bhttp = boost::beast::http;
using vantrel::StatusHistory;
using std::chrono::milliseconds;

TEST(StatusHistory, SamplesEverySeriesAndKeepsFiveMinutes) {
    StatusHistory h;
    const auto t0 = StatusHistory::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(h.json(t0), R"({"series":[],"samples":[]})");

    // Before any series exists, then a gauge, then a labelled counter: a series that appeared
    // after a sample was taken is null in it.
    h.sample(t0);
    m::translator_connected().set(1);
    h.sample(t0 + milliseconds(1000));
    m::events_sent_total(true).inc(5);
    m::events_sent_total(false);  // selected, never counted: not listed
    m::history_write_errors_total().inc();
    h.sample(t0 + milliseconds(2001));
    EXPECT_EQ(h.json(t0 + milliseconds(2500)),
              R"({"series":["vantrel_server_translator_connected",)"
              R"("vantrel_server_events_sent_total{compressed=\"true\"}",)"
              R"("vantrel_server_history_write_errors_total"],)"
              R"("samples":[{"age_ms":2500,"values":[null,null,null]},)"
              R"({"age_ms":1500,"values":[1,null,null]},)"
              R"({"age_ms":499,"values":[1,5,1]}]})");

    // Five minutes and more later, only the last 300 samples are kept, oldest first; a value
    // that changes shows in the sample taken after.
    for (int i = 3; i < 310; ++i) {
        if (i == 305) m::translator_connected().set(0);
        h.sample(t0 + milliseconds(1000 * i));
    }
    const std::string json = h.json(t0 + milliseconds(309'000));
    const std::string series = R"({"series":["vantrel_server_translator_connected",)"
                               R"("vantrel_server_events_sent_total{compressed=\"true\"}",)"
                               R"("vantrel_server_history_write_errors_total"],"samples":[)";
    std::string expected = series;
    for (int i = 10; i < 310; ++i) {
        expected += "{\"age_ms\":" + std::to_string(1000 * (309 - i)) + ",\"values\":[" + (i >= 305 ? "0" : "1") +
                    ",5,1]}" + (i < 309 ? "," : "");
    }
    expected += "]}";
    EXPECT_EQ(json, expected);
}

TEST(StatusPageData, NodeClockAndHistory) {
    StatusHistory h;
    h.sample(StatusHistory::Clock::now());
    // A bind text is the configuration's: quotes, backslashes and control characters escaped.
    const vantrel::status_page::Node node{"edge", "NATS stream VANTREL", "[::1]:6008 \"x\"\\\n", "127.0.0.1:9002"};
    vantrel::http::Request get{bhttp::verb::get, "/status.json", 11};
    const auto before = std::chrono::duration_cast<milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const auto res = vantrel::status_page::data_response(get, node, h);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res[bhttp::field::content_type], "application/json");
    EXPECT_EQ(res[bhttp::field::cache_control], "no-store");
    const std::string& body = res.body();
    const std::string head = R"({"node":{"role":"edge","source":"NATS stream VANTREL","ws_bind":"[::1]:6008 \"x\"\\\n",)"
                             R"("metrics_bind":"127.0.0.1:9002","version":")" VANTREL_VERSION R"(","uptime_ms":)";
    ASSERT_TRUE(body.starts_with(head)) << body;
    // The uptime and the server's clock, then the ring as it is.
    const auto uptime_end = body.find(",\"now_ms\":", head.size());
    ASSERT_NE(uptime_end, std::string::npos) << body;
    EXPECT_GE(std::stoll(body.substr(head.size(), uptime_end - head.size())), 0);
    const auto now_start = uptime_end + 10;
    const auto now_end = body.find(",\"history\":", now_start);
    ASSERT_NE(now_end, std::string::npos) << body;
    const long long now_ms = std::stoll(body.substr(now_start, now_end - now_start));
    EXPECT_GE(now_ms, before);
    EXPECT_LT(now_ms, before + 60'000);
    const std::string history = body.substr(now_end + 11);
    EXPECT_TRUE(history.starts_with(R"({"series":[)")) << history;
    EXPECT_TRUE(history.ends_with("]}}")) << history;

    for (auto method : {bhttp::verb::post, bhttp::verb::put}) {
        vantrel::http::Request req{method, "/status.json", 11};
        const auto refused = vantrel::status_page::data_response(req, node, h);
        EXPECT_EQ(refused.result_int(), 405u);
        EXPECT_EQ(refused[bhttp::field::allow], "GET,HEAD");
    }
}

}  // namespace
