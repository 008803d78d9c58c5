// A stream message holds a batch of events: the body splits back into exactly the texts the
// publishing node joined, or the message is refused whole.
#include "server/nats/batch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::nats {
namespace {

struct Split {
    std::string_view name;
    std::string_view body;
    std::uint64_t count;
    std::vector<std::string_view> events;  // empty: refused
};

const Split splits[] = {
    {"one event, the body whole", R"({"time_us":1})", 1, {R"({"time_us":1})"}},
    // A message of an older node, or an event whose text holds a raw newline, goes alone.
    {"one event with a raw newline", "{\n\"time_us\":1}", 1, {"{\n\"time_us\":1}"}},
    {"three events", "{\"a\":1}\n{\"b\":\"x\\ny\"}\n{}", 3, {"{\"a\":1}", "{\"b\":\"x\\ny\"}", "{}"}},
    {"fewer than announced", "{}\n{}", 3, {}},
    {"more than announced", "{}\n{}\n{}", 2, {}},
    {"an empty text inside", "{}\n\n{}", 3, {}},
    {"a trailing newline", "{}\n{}\n", 2, {}},
    {"none announced", "{}", 0, {}},
    {"a count no body can hold", "{}", 1u << 30, {}},
};

TEST(SplitBatch, ExactTextsOrRefused) {
    for (const auto& c : splits) {
        SCOPED_TRACE(c.name);
        auto got = split_batch(c.body, c.count);
        if (c.events.empty()) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.events);
    }
}

TEST(SplitBatch, WhatIsJoinedSplitsBack) {
    // The publishing node joins batchable texts with newlines; an edge gets them back.
    const std::vector<std::string> texts = {R"({"s":"a\nb"})", R"({"t":2})", R"([1, 2])"};
    std::string body;
    for (const auto& t : texts) {
        ASSERT_TRUE(batchable(t));
        if (!body.empty()) body += '\n';
        body += t;
    }
    auto got = split_batch(body, texts.size());
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*got)[i], texts[i]);
    EXPECT_FALSE(batchable("{\n}"));
}

}  // namespace
}  // namespace vantrel::nats
