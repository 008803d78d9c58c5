// The load generator's options messages: what a strict JSON reader makes of them, which
// accounts they name, and that the filtered subscribers can receive only the accounts of their
// current message.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/json_reader.hpp"
#include "tools/common/synthetic.hpp"
#include "tools/loadgen/options_plan.hpp"

namespace vantrel::loadgen {
namespace {

// The server's default limit on one options message (max_options_bytes).
constexpr std::size_t server_options_limit = 512 * 1024;

const std::vector<std::string>& pool() {
    static const std::vector<std::string> dids = tools::SyntheticGenerator(7).dids();
    return dids;
}

// The members of the message's object, read strictly; a failure when it is not JSON.
core::JsonValue::Object members(const std::string& text) {
    core::JsonReader reader(text);
    core::JsonValue doc;
    EXPECT_TRUE(reader.value(doc)) << reader.failure() << " in " << text.substr(0, 200);
    reader.skip_ws();
    EXPECT_TRUE(reader.at_end());
    const auto* object = std::get_if<core::JsonValue::Object>(&doc.v);
    return object ? *object : core::JsonValue::Object{};
}

std::vector<std::string> strings(const core::JsonValue& v) {
    std::vector<std::string> out;
    for (const auto& e : std::get<core::JsonValue::Array>(v.v)) out.push_back(std::get<std::string>(e.v));
    return out;
}

// The accounts a message names ("wantedDids"), empty when it has no such key.
std::vector<std::string> wanted_dids(const std::string& text) {
    for (const auto& [key, value] : members(text)) {
        if (key == "wantedDids") return strings(value);
    }
    return {};
}

TEST(LoadgenOptions, GeneratedAccountsHaveTheSizeOfRealOnesAndNeverTheirForm) {
    const std::set<std::string> real(pool().begin(), pool().end());
    std::set<std::string> seen;
    for (const std::uint64_t n : {0ull, 1ull, 2ull, 31ull, 32ull, 999'999ull, 1ull << 40, ~0ull, ~0ull - 1}) {
        const std::string did = unused_did(n);
        SCOPED_TRACE(did);
        EXPECT_EQ(did.size(), 32u);
        EXPECT_EQ(did.rfind("did:plc:0", 0), 0u);
        EXPECT_EQ(did.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567", 9), std::string::npos);
        EXPECT_FALSE(real.count(did));
        seen.insert(did);
    }
    for (std::uint64_t n = 0; n < 200'000; ++n) seen.insert(unused_did(n));
    EXPECT_EQ(seen.size(), 200'000u + 4);  // the four above 200,000 are new
}

TEST(LoadgenOptions, MessagesAreStrictJsonWithTheirFiltersExactly) {
    struct Case {
        std::vector<std::string> collections;
        std::uint64_t dids, pool_dids;
        std::string start;  // the message up to its accounts
    };
    const Case cases[] = {
        {{}, 0, 0, R"({"type":"options"})"},
        {{"app.post", R"(we"ird\)"}, 0, 0, R"({"type":"options","wantedCollections":["app.post","we\"ird\\"]})"},
        {{}, 5, 0, R"({"type":"options","wantedDids":["did:plc:0)"},
        {{"app.post"}, 1000, 10, R"({"type":"options","wantedCollections":["app.post"],"wantedDids":["did:plc:)"},
        {{}, 3000, 3000, R"({"type":"options","wantedDids":["did:plc:)"},  // every pool account, once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        const OptionsPlan plan(c.collections, pool(), c.dids, c.pool_dids, 100);
        const std::string text = plan.message(42, 3);
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text.substr(0, 200);
        std::set<std::string> keys;
        for (const auto& [key, value] : members(text)) {
            keys.insert(key);
            if (key == "wantedCollections") {
                EXPECT_EQ(strings(value), c.collections);
            }
        }
        EXPECT_EQ(keys.count("type"), 1u);
        EXPECT_EQ(keys.count("wantedDids"), c.dids ? 1u : 0u);

        const auto dids = wanted_dids(text);
        const std::set<std::string> distinct(dids.begin(), dids.end());
        EXPECT_EQ(dids.size(), c.dids);
        EXPECT_EQ(distinct.size(), c.dids);
        std::uint64_t from_pool = 0;
        for (const auto& d : dids) {
            const bool real = std::find(pool().begin(), pool().end(), d) != pool().end();
            from_pool += real;
            EXPECT_EQ(plan.wants(42, 3, d), real) << d;
        }
        EXPECT_EQ(from_pool, c.pool_dids);
        EXPECT_LE(text.size(), server_options_limit);
    }
}

// Every change replaces the whole list, and the subscriber is checked against the message in
// force: a pool account of the previous one is no longer wanted.
TEST(LoadgenOptions, EachMessageOfEachSubscriberNamesItsOwnAccounts) {
    const OptionsPlan plan({}, pool(), 50, 5, 20);
    std::set<std::string> generated;
    std::size_t moved = 0;
    for (std::uint64_t i = 0; i < 20; ++i) {
        std::vector<std::string> before;
        for (std::uint64_t g = 0; g < 5; ++g) {
            const auto dids = wanted_dids(plan.message(i, g));
            ASSERT_EQ(dids.size(), 50u);
            EXPECT_EQ(dids, wanted_dids(plan.message(i, g)));  // the same message when made again
            std::vector<std::string> picked(dids.begin(), dids.begin() + 5);
            for (std::size_t j = 5; j < dids.size(); ++j) generated.insert(dids[j]);
            for (const auto& d : before) {
                if (!plan.wants(i, g, d)) ++moved;
            }
            before = picked;
        }
    }
    EXPECT_EQ(generated.size(), 20u * 5 * 45);
    EXPECT_GT(moved, 300u);  // 20 x 4 changes x 5 accounts, nearly all drawn anew from 3,000
}

// The largest messages the options benchmark could send fit the server's default limits.
TEST(LoadgenOptions, TenThousandAccountsFitOneMessage) {
    const OptionsPlan plan({}, pool(), 10'000, 100, 1000);
    const std::string text = plan.message(999, 3600);
    EXPECT_EQ(wanted_dids(text).size(), 10'000u);
    EXPECT_LE(text.size(), server_options_limit);
}

}  // namespace
}  // namespace vantrel::loadgen
