#include "server/subscribers/admission.hpp"

#include <algorithm>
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
    {"less than a whole token", {.max_subscribers = 9, .max_new_per_sec = 5}, {.tokens = 0.999, .address_tokens = 3},
     Refusal::rate},
    {"address's share spent", {.max_subscribers = 9, .max_new_per_sec = 5}, {.tokens = 5, .address_tokens = 0.999},
     Refusal::rate},
    {"one whole token in both", {.max_subscribers = 9, .max_new_per_sec = 5}, {.tokens = 1, .address_tokens = 1},
     Refusal::none},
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

TEST(AdmissionKey, IPv6ByPrefixIPv4AsItIs) {
    struct Case {
        const char* peer;
        unsigned prefix;
        const char* key;
    };
    const Case cases[] = {
        {"2001:db8::2", 64, "2001:db8::"},
        {"2001:db8::3", 64, "2001:db8::"},
        {"2001:db8:0:1::2", 64, "2001:db8:0:1::"},
        {"2001:db8:abcd:12ff::1", 56, "2001:db8:abcd:1200::"},
        {"2001:db8:0:0:ffff::1", 65, "2001:db8:0:0:8000::"},
        {"2001:db8::2", 128, "2001:db8::2"},
        {"2001:db8::2", 200, "2001:db8::2"},
        {"ffff::1", 1, "8000::"},
        {"::ffff:192.0.2.8", 64, "192.0.2.8"},  // an IPv4 client in IPv6 form
        {"192.0.2.8", 64, "192.0.2.8"},
        {"192.0.2.8", 1, "192.0.2.8"},           // the prefix is for IPv6 only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + "/" + std::to_string(c.prefix));
        EXPECT_EQ(admission_key(asio::ip::make_address(c.peer), c.prefix).to_string(), c.key);
    }
}

TEST(RateShare, DividesTheRateAmongThoseAsking) {
    EXPECT_DOUBLE_EQ(rate_share(20, 1), 20);
    EXPECT_DOUBLE_EQ(rate_share(20, 2), 10);
    EXPECT_DOUBLE_EQ(rate_share(20, 40), 0.5);
    EXPECT_DOUBLE_EQ(rate_share(20, 0), 20);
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

TEST(Admission, CountsIPv6ClientsByPrefix) {
    Admission admission({.max_subscribers = 100, .max_per_ip = 1});
    play(admission, {
                        {0ms, "2001:db8::2", Refusal::none},
                        {0ms, "2001:db8::3", Refusal::per_ip},  // the same /64
                        {0ms, "2001:db8:0:1::2", Refusal::none},
                        {0ms, "192.0.2.8", Refusal::none},
                        {0ms, "::ffff:192.0.2.8", Refusal::per_ip},
                        {0ms, "2001:db8::2", Refusal::none, true},
                        {0ms, "2001:db8::3", Refusal::none},
                    });
    Admission exact({.max_subscribers = 100, .max_per_ip = 1, .ipv6_prefix_length = 128});
    play(exact, {
                    {0ms, "2001:db8::2", Refusal::none},
                    {0ms, "2001:db8::3", Refusal::none},
                    {0ms, "2001:db8::3", Refusal::per_ip},
                });
}

// A reload: new limits for admissions from then on; those already in were counted all along.
TEST(Admission, ReconfiguredLimitsApplyToNewAdmissions) {
    Admission admission({.max_subscribers = 1});
    play(admission, {{0ms, "192.0.2.1", Refusal::none}, {0ms, "192.0.2.1", Refusal::capacity}});
    admission.reconfigure({.max_subscribers = 3, .max_per_ip = 2, .ipv6_prefix_length = 128});
    play(admission, {
                        {0ms, "192.0.2.1", Refusal::none},
                        {0ms, "192.0.2.1", Refusal::per_ip},  // the one admitted before the limit counts
                        {0ms, "2001:db8::2", Refusal::none},
                    });
    admission.reconfigure({.max_subscribers = 9, .max_per_ip = 1});
    play(admission, {
                        // The prefix is the first one: ::3 is in the /64 of ::2.
                        {0ms, "2001:db8::3", Refusal::per_ip},
                        {0ms, "192.0.2.1", Refusal::per_ip},  // above the lowered limit, none is let in
                        {0ms, "192.0.2.1", Refusal::none, true},
                        {0ms, "192.0.2.1", Refusal::per_ip},
                        {0ms, "192.0.2.1", Refusal::none, true},
                        {0ms, "192.0.2.1", Refusal::none},
                    });
    EXPECT_EQ(admission.settings().max_subscribers, 9u);
    EXPECT_EQ(admission.settings().ipv6_prefix_length, 64u);
}

// Clients that each try at a steady pace for a while; the rate is shared out among them.
struct Pace {
    const char* peer;
    std::chrono::milliseconds every;
    std::chrono::milliseconds from;  // first attempt
    int attempts;
    std::size_t client;              // addresses of one client share an index
};

struct Admitted {
    int min, max;  // per client
};

struct FairnessCase {
    std::string_view name;
    std::uint64_t rate;
    std::vector<Pace> paces;
    std::vector<Admitted> admitted;
};

const FairnessCase fairness_cases[] = {
    // Alone, a client may use the whole rate: the bucket's second, then 20 a second.
    {"one client alone", 20, {{"192.0.2.1", 10ms, 0ms, 300, 0}}, {{79, 80}}},
    // A client connecting and closing 100 times a second beside a polite one (5 a second):
    // the polite one gets every attempt, the other about its half of the rate.
    {"a loop beside a polite client", 20,
     {{"192.0.2.2", 200ms, 0ms, 20, 0}, {"192.0.2.1", 10ms, 5ms, 400, 1}},
     {{20, 20}, {40, 50}}},
    // The loop began first and took the whole bucket: the polite client's first attempt may
    // find it empty, every later one gets in; the loop has the whole rate for 2 s, then half.
    {"a loop that began first", 20,
     {{"192.0.2.1", 10ms, 0ms, 400, 0}, {"192.0.2.2", 200ms, 2000ms, 10, 1}},
     {{70, 80}, {9, 10}}},
    // Three loops share the rate in thirds.
    {"three loops", 30,
     {{"192.0.2.1", 10ms, 0ms, 300, 0}, {"192.0.2.2", 10ms, 3ms, 300, 1}, {"192.0.2.3", 10ms, 6ms, 300, 2}},
     {{35, 45}, {35, 45}, {35, 45}}},
    // A /64 is one client, however many of its addresses it uses: two addresses of one
    // network take one half together (counted apart they would take two thirds).
    {"one IPv6 network on two addresses", 20,
     {{"2001:db8::1", 20ms, 0ms, 100, 0}, {"2001:db8::2", 20ms, 10ms, 100, 0}, {"2001:db8:1::1", 250ms, 5ms, 8, 1}},
     {{25, 31}, {8, 8}}},
};

TEST(Admission, SharesTheRateOutByAddress) {
    for (const auto& c : fairness_cases) {
        SCOPED_TRACE(c.name);
        Admission admission({.max_subscribers = 1'000'000, .max_new_per_sec = c.rate});
        struct Attempt {
            std::chrono::milliseconds at;
            const Pace* pace;
        };
        std::vector<Attempt> attempts;
        for (const auto& p : c.paces)
            for (int k = 0; k < p.attempts; ++k) attempts.push_back({p.from + k * p.every, &p});
        std::stable_sort(attempts.begin(), attempts.end(), [](auto& a, auto& b) { return a.at < b.at; });
        std::vector<int> admitted(c.admitted.size());
        const auto t0 = Admission::Clock::now();
        for (const auto& a : attempts) {
            const auto peer = asio::ip::make_address(a.pace->peer);
            // Each admitted client leaves at once, as one that connects in a loop does.
            if (admission.admit(peer, t0 + a.at) == Refusal::none) {
                ++admitted[a.pace->client];
                admission.release(peer);
            }
        }
        for (std::size_t i = 0; i < c.admitted.size(); ++i) {
            SCOPED_TRACE("client " + std::to_string(i));
            EXPECT_GE(admitted[i], c.admitted[i].min);
            EXPECT_LE(admitted[i], c.admitted[i].max);
        }
    }
}

TEST(Admission, ForgetsAddressesThatStoppedAsking) {
    Admission admission({.max_subscribers = 100'000, .max_new_per_sec = 1'000'000});
    const auto t0 = Admission::Clock::now();
    for (unsigned i = 0; i < 5000; ++i) {
        const auto peer = asio::ip::make_address_v4(0x0a000000u + i);
        ASSERT_EQ(admission.admit(peer, t0), Refusal::none);
        if (i % 2) admission.release(peer);
    }
    EXPECT_EQ(admission.footprint().counted, 2500u);  // those still connected
    EXPECT_EQ(admission.footprint().sharing, 5000u);
    // A second later only the last one to ask is remembered for the shares.
    ASSERT_EQ(admission.admit(asio::ip::make_address("192.0.2.1"), t0 + kShareWindow), Refusal::none);
    EXPECT_EQ(admission.footprint().sharing, 1u);
    EXPECT_EQ(admission.footprint().counted, 2501u);
}

}  // namespace
}  // namespace vantrel
