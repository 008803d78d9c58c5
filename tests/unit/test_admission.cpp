#include "server/subscribers/admission.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string name(Refusal r) {
    switch (r) {
        case Refusal::none: return "none";
        case Refusal::capacity: return "capacity";
        case Refusal::per_ip: return "per_ip";
        case Refusal::rate: return "rate";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------
// The decision from numbers

struct DecideCase {
    std::string_view name;
    AdmissionSettings settings;
    AdmissionNumbers numbers;
    Refusal expected;
};

const DecideCase decide_cases[] = {
    {"room, no limits", {.max_subscribers = 2}, {.subscribers = 1}, Refusal::none},
    {"full", {.max_subscribers = 2}, {.subscribers = 2}, Refusal::capacity},
    {"no place at all", {.max_subscribers = 0}, {}, Refusal::capacity},
    {"capacity before the address", {.max_subscribers = 2, .max_per_ip = 1}, {.subscribers = 2, .from_address = 1},
     Refusal::capacity},
    {"address at its limit", {.max_subscribers = 9, .max_per_ip = 2}, {.subscribers = 2, .from_address = 2},
     Refusal::per_ip},
    {"address below its limit", {.max_subscribers = 9, .max_per_ip = 2}, {.subscribers = 2, .from_address = 1},
     Refusal::none},
    {"address count without a limit", {.max_subscribers = 9}, {.from_address = 1000}, Refusal::none},
    {"address before the rate", {.max_subscribers = 9, .max_per_ip = 1, .max_new_per_sec = 5},
     {.from_address = 1, .tokens = 0}, Refusal::per_ip},
    {"less than a whole token", {.max_subscribers = 9, .max_new_per_sec = 5}, {.tokens = 0.999}, Refusal::rate},
    {"one whole token", {.max_subscribers = 9, .max_new_per_sec = 5}, {.tokens = 1}, Refusal::none},
    {"tokens without a rate", {.max_subscribers = 9}, {.tokens = 0}, Refusal::none},
};

TEST(Decide, ChecksCapacityThenAddressThenRate) {
    for (const auto& c : decide_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(name(decide(c.settings, c.numbers)), name(c.expected));
    }
}

TEST(Refill, AddsElapsedTimesRateUpToTheCap) {
    struct Case {
        double tokens, per_sec, cap, elapsed, expected;
    };
    const Case cases[] = {
        {0, 10, 10, 0.25, 2.5},
        {9.5, 10, 10, 1, 10},    // held at the cap
        {0, 10, 10, -1, 0},      // a clock that went back adds nothing
        {-0.5, 2, 1, 0.5, 0.5},  // a debt is paid off first
        {12, 10, 10, 0, 10},     // a lowered cap applies at once
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(refill(c.tokens, c.per_sec, c.cap, c.elapsed), c.expected);
}

TEST(RefusalResponse, StatusTextAndRetryAfter) {
    struct Case {
        Refusal refusal;
        std::string_view body;
        std::string_view retry_after;
    };
    const Case cases[] = {
        {Refusal::capacity, "at subscriber capacity", ""},
        {Refusal::per_ip, "too many subscribers from this address", ""},
        {Refusal::rate, "subscriber admission rate exceeded", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.refusal));
        const http::Response res = refusal_response(c.refusal);
        EXPECT_EQ(res.result_int(), 503u);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(res[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(res[boost::beast::http::field::retry_after], c.retry_after);
    }
}

// ---------------------------------------------------------------------------------------
// Admission over time: a script of attempts and releases, each with its expected outcome.

struct Step {
    std::chrono::milliseconds at;  // since the script began
    const char* peer;
    Refusal expected;              // of admit(); for a release, unused
    bool release = false;
};

void play(Admission& admission, const std::vector<Step>& steps) {
    const auto t0 = Admission::Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at.count()) + " ms from " + s.peer);
        const auto peer = asio::ip::make_address(s.peer);
        if (s.release)
            admission.release(peer);
        else
            EXPECT_EQ(name(admission.admit(peer, t0 + s.at)), name(s.expected));
    }
}

TEST(Admission, CountsPlacesAndAddressesUntilReleased) {
    Admission admission({.max_subscribers = 3, .max_per_ip = 2});
    play(admission, {
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::per_ip},
                        {0ms, "192.0.2.2", Refusal::none},
                        {0ms, "192.0.2.3", Refusal::capacity},
                        {0ms, "192.0.2.1", Refusal::none, true},
                        {0ms, "192.0.2.3", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::capacity},
                        {0ms, "192.0.2.2", Refusal::none, true},
                        {0ms, "192.0.2.1", Refusal::none},  // the refused attempts took nothing
                        {0ms, "192.0.2.2", Refusal::capacity},
                        {0ms, "192.0.2.1", Refusal::none, true},
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::capacity},
                    });
}

TEST(Admission, RateBucketHoldsOneSecondAndRefillsContinuously) {
    Admission admission({.max_subscribers = 100, .max_new_per_sec = 4});
    play(admission, {
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::rate},
                        {200ms, "192.0.2.1", Refusal::rate},  // 0.8 of a token
                        {250ms, "192.0.2.1", Refusal::none},
                        {250ms, "192.0.2.1", Refusal::rate},
                        {5000ms, "192.0.2.1", Refusal::none},  // full again, not more than full
                        {5000ms, "192.0.2.1", Refusal::none},
                        {5000ms, "192.0.2.1", Refusal::none},
                        {5000ms, "192.0.2.1", Refusal::none},
                        {5000ms, "192.0.2.1", Refusal::rate},
                    });
}

}  // namespace
}  // namespace vantrel
