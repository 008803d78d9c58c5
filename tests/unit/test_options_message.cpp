// The options message: what it accepts, and the exact refusal of everything else.
#include "server/subscribers/options_message.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vantrel;

// Copies the set out in index order; the expected lists below are sorted and without duplicates
// (["b","a","a"] gives a, b), so these tests hold FilterSet to that order.
std::vector<std::string> values(const FilterSet& f) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < f.size(); ++i) out.emplace_back(f[i]);
    return out;
}

TEST(OptionsMessage, Accepts) {
    struct Case {
        std::string text;
        std::vector<std::string> collections, dids;
        std::optional<std::uint64_t> max;
    };
    const Case cases[] = {
        {R"({"type":"options"})", {}, {}, std::nullopt},
        {R"({"type":"options","wantedCollections":["b","a","a"],"wantedDids":["did:1"],"maxMessageBytes":1024})",
         {"a", "b"}, {"did:1"}, 1024},
        // Values as in the query: trimmed, empty ones dropped; a comma is part of a value.
        {R"( { "wantedDids" : [" did:2 ", "", "\u3000", "a,b"], "type" : "options" } )", {}, {"a,b", "did:2"},
         std::nullopt},
        {R"({"type":"options","wantedCollections":[]})", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Default limits are used since none of these cases should hit a cap.
        auto o = parse_options_message(c.text, OptionLimits{});
        // Stops this case before the dereferences below run on a refusal, printing the refusal's
        // reason.
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(values(o->collections), c.collections);
        EXPECT_EQ(values(o->dids), c.dids);
        // An absent maxMessageBytes stays nullopt rather than taking a default.
        EXPECT_EQ(o->max_message_bytes, c.max);
    }
}

TEST(OptionsMessage, RefusesWithExactReason) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // Parse-error columns count the characters read: the unclosed object is 17 characters long,
    // and in the trailing case the object ends at 18, the space is 19 and the x is column 20.
    const Case cases[] = {
        {"", "bad options: EOF while parsing a value at line 1 column 0"},
        {"{\"type\":\"options\"", "bad options: EOF while parsing an object at line 1 column 17"},
        {R"({"type":"options"} x)", "bad options: trailing characters at line 1 column 20"},
        {"[]", "bad options: not an object"},
        {R"({"wantedDids":[]})", "bad options: missing key `type`"},
        {R"({"type":"subscribe"})", "bad options: unknown type `subscribe`"},
        {R"({"type":1})", "bad options: `type` must be \"options\""},
        {R"({"type":"options","wantedDID":["did:1"]})", "bad options: unknown key `wantedDID`"},
        {R"({"type":"options","wantedDids":[],"wantedDids":[]})", "bad options: duplicate key `wantedDids`"},
        {R"({"type":"options","wantedDids":"did:1"})", "bad options: `wantedDids` must be an array of strings"},
        {R"({"type":"options","wantedDids":null})", "bad options: `wantedDids` must be an array of strings"},
        {R"({"type":"options","wantedCollections":[1]})",
         "bad options: `wantedCollections` must be an array of strings"},
        {R"({"type":"options","maxMessageBytes":1023})",
         "bad options: `maxMessageBytes` must be an integer of at least 1024"},
        {R"({"type":"options","maxMessageBytes":2048.5})",
         "bad options: `maxMessageBytes` must be an integer of at least 1024"},
        {R"({"type":"options","maxMessageBytes":"2048"})",
         "bad options: `maxMessageBytes` must be an integer of at least 1024"},
        {R"({"type":"options","wantedCollections":["a","b","c"]})", "bad options: 3 wantedCollections values, at most 2"},
    };
    // The second limit caps wantedCollections at 2, which only the last case exceeds with 3.
    const OptionLimits limits{10, 2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto o = parse_options_message(c.text, limits);
        // Stops before error() is read on a message that was accepted.
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message(), c.reason);
    }
    // The limit counts distinct values.
    EXPECT_TRUE(parse_options_message(R"({"type":"options","wantedCollections":["a","a","b","b"]})", limits));
}

TEST(OptionsMessage, Ack) {
    auto o = parse_options_message(R"({"type":"options","wantedDids":["a","b","a"]})", OptionLimits{});
    ASSERT_TRUE(o);
    // The ack reports distinct counts: the three given wantedDids count as 2.
    EXPECT_EQ(options_ack(1, *o, 4194304, "complete"),
              R"({"kind":"options_ack","seq":1,"wantedCollections":0,"wantedDids":2,"maxMessageBytes":4194304,"replay":"complete"})");
    // With no replay state the "replay" key is left out entirely.
    EXPECT_EQ(options_ack(2, *o, 4194304, std::nullopt),
              R"({"kind":"options_ack","seq":2,"wantedCollections":0,"wantedDids":2,"maxMessageBytes":4194304})");
    // Each of the two distinct dids counts its length, 1, plus 4.
    EXPECT_EQ(o->filter_bytes(), 2u * (1 + 4));
}

}  // namespace
