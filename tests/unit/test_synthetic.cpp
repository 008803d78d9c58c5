// SyntheticGenerator: reproducible, decodable, realistic in mix and size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/decode.hpp"
#include "core/encode.hpp"
#include "tools/common/synthetic.hpp"

namespace {

using namespace vantrel;
using core::EventKind;
using core::JsonValue;
using tools::SyntheticGenerator;

// Microseconds since the Unix epoch, the unit that next() and iso_time take; every generated
// stream starts here.
constexpr std::int64_t t0 = 1'714'557'600'000'000;  // 2024-05-01T10:00:00Z

// Builds n events from a fresh generator with the given seed, stamped 1000 µs apart from t0, so
// equal arguments must give equal vectors if the output depends only on the seed.
std::vector<core::Event> generate(std::uint64_t seed, int n) {
    SyntheticGenerator g(seed);
    std::vector<core::Event> out;
    for (int i = 0; i < n; ++i) out.push_back(g.next(t0 + i * 1000));
    return out;
}

// True when every character of s is in alphabet: find_first_not_of returns npos only then, so an
// empty s also passes.
bool all_of_alphabet(std::string_view s, std::string_view alphabet) {
    return s.find_first_not_of(alphabet) == std::string_view::npos;
}

// Walks the entries of an object value in order and returns the first one whose key matches;
// yields nullptr when v is not an object or lacks the key, so callers can test instead of
// catching.
const JsonValue* member(const JsonValue& v, std::string_view key) {
    const auto* o = std::get_if<JsonValue::Object>(&v.v);
    if (!o) return nullptr;
    for (const auto& [k, val] : *o)
        if (k == key) return &val;
    return nullptr;
}

// Narrows member() to strings: nullptr when the key is missing or holds any other kind of value.
const std::string* text_member(const JsonValue& v, std::string_view key) {
    const JsonValue* m = member(v, key);
    return m ? std::get_if<std::string>(&m->v) : nullptr;
}

// One long run shared by the statistical tests; generating it is the expensive part.
const std::vector<core::Event>& sample() {
    // A function-local static is built on the first call (seed 42, 5000 events) and shared by
    // every later test; tests that need the matching DID pool or handles rebuild a generator with
    // seed 42.
    static const std::vector<core::Event> events = generate(42, 5000);
    return events;
}

TEST(SyntheticGenerator, SameSeedSameStreamOtherSeedOtherStream) {
    // Same seed: identical events and an identical DID pool.
    EXPECT_EQ(generate(7, 500), generate(7, 500));
    EXPECT_EQ(SyntheticGenerator(7).dids(), SyntheticGenerator(7).dids());

    // Other seed: the stream must differ within 50 events, and the two DID pools must not share
    // one DID.
    EXPECT_NE(generate(7, 50), generate(8, 50));
    const auto a = SyntheticGenerator(7).dids();
    const auto b = SyntheticGenerator(8).dids();
    EXPECT_TRUE(std::none_of(a.begin(), a.end(), [&](const auto& d) {
        return std::find(b.begin(), b.end(), d) != b.end();
    }));
}

// Each event must decode to an equal value and re-encode to the same bytes, so the encoding of
// generated events is a fixed point.
TEST(SyntheticGenerator, EveryEventSurvivesEncodeAndDecode) {
    for (const auto& ev : sample()) {
        const std::string json = core::encode_event_json(ev);
        auto decoded = core::decode_event(json);
        ASSERT_TRUE(decoded) << json << "\n" << decoded.error().message();
        ASSERT_EQ(*decoded, ev) << json;
        ASSERT_EQ(core::encode_event_json(*decoded), json);
    }
}

// Shares over the 5000 events: commits 90% within 2 points (4400 to 4600), identity and account 5%
// each within 1.5 points (175 to 325).
TEST(SyntheticGenerator, MixOfKindsCollectionsAndOperations) {
    std::map<EventKind, int> kinds;
    std::map<std::string, int> collections;
    std::map<core::CommitOperation, int> operations;
    for (const auto& ev : sample()) {
        ++kinds[ev.kind];
        if (ev.commit) {
            ++collections[ev.commit->collection];
            ++operations[ev.commit->operation];
        }
    }
    const int n = static_cast<int>(sample().size());
    EXPECT_NEAR(kinds[EventKind::commit], n * 0.90, n * 0.02);
    EXPECT_NEAR(kinds[EventKind::identity], n * 0.05, n * 0.015);
    EXPECT_NEAR(kinds[EventKind::account], n * 0.05, n * 0.015);

    const auto& names = SyntheticGenerator::collection_names();
    // With the next line this pins the collections to exactly the published names: none outside
    // the list, each used more than 40 times.
    EXPECT_EQ(collections.size(), names.size());
    for (const auto& name : names) EXPECT_GT(collections[name], 40) << name;
    // Compares counts only; on a tie max_element keeps the first entry in key order.
    const auto most = std::max_element(collections.begin(), collections.end(),
                                       [](auto& x, auto& y) { return x.second < y.second; });
    EXPECT_EQ(most->first, "app.vantrel.feed.like");

    // Operation shares are of commits only: creates above 75%, deletes above 5%, and at least one
    // update.
    const int commits = kinds[EventKind::commit];
    EXPECT_GT(operations[core::CommitOperation::create], commits * 0.75);
    EXPECT_GT(operations[core::CommitOperation::update], 0);
    EXPECT_GT(operations[core::CommitOperation::delete_], commits * 0.05);
}

TEST(SyntheticGenerator, PayloadsMatchTheirKindAndOperation) {
    SyntheticGenerator g(42);
    // Seed 42 is sample()'s seed, so this pool holds every DID the sample may use.
    const std::set<std::string> pool(g.dids().begin(), g.dids().end());
    std::int64_t last_seq = 0;
    for (const auto& ev : sample()) {
        SCOPED_TRACE(core::encode_event_json(ev));
        ASSERT_TRUE(pool.count(ev.did));
        // Exactly one payload is set, and it is the one its kind names.
        ASSERT_EQ(ev.commit.has_value(), ev.kind == EventKind::commit);
        ASSERT_EQ(ev.identity.has_value(), ev.kind == EventKind::identity);
        ASSERT_EQ(ev.account.has_value(), ev.kind == EventKind::account);
        if (ev.commit) {
            // Deletes carry neither CID nor record; every other operation carries both, and the
            // record's $type must name its collection.
            const bool removed = ev.commit->operation == core::CommitOperation::delete_;
            ASSERT_EQ(ev.commit->cid.has_value(), !removed);
            ASSERT_EQ(ev.commit->record.has_value(), !removed);
            if (!removed) {
                const std::string* type = text_member(*ev.commit->record, "$type");
                ASSERT_TRUE(type);
                EXPECT_EQ(*type, ev.commit->collection);
            }
        }
        // Identity and account payloads carry a sequence number; commits count as 0 and are
        // skipped. Numbers must rise strictly across both kinds together, and the payload's DID
        // must equal the event's.
        const std::int64_t seq = ev.identity ? ev.identity->seq : ev.account ? ev.account->seq : 0;
        if (seq != 0) {
            ASSERT_GT(seq, last_seq);
            last_seq = seq;
            const std::string& did = ev.identity ? ev.identity->did : ev.account->did;
            EXPECT_EQ(did, ev.did);
        }
        if (ev.account) {
            // An account carries a status exactly when it is inactive.
            EXPECT_EQ(ev.account->status.has_value(), !ev.account->active);
        }
    }
}

TEST(SyntheticGenerator, IdentifiersHaveTheirShapes) {
    constexpr std::string_view base32 = "abcdefghijklmnopqrstuvwxyz234567";
    const SyntheticGenerator g(3);
    ASSERT_EQ(g.dids().size(), SyntheticGenerator::account_count);
    EXPECT_EQ(std::set<std::string>(g.dids().begin(), g.dids().end()).size(), g.dids().size());
    EXPECT_EQ(std::set<std::string>(g.handles().begin(), g.handles().end()).size(), g.handles().size());
    for (const auto& did : g.dids()) {
        // A DID is did:plc: followed by 24 base32 characters; the pool size is account_count, and
        // DIDs and handles are each distinct.
        ASSERT_EQ(did.size(), 8u + 24u) << did;
        ASSERT_EQ(did.substr(0, 8), "did:plc:");
        ASSERT_TRUE(all_of_alphabet(did.substr(8), base32)) << did;
    }
    for (const auto& ev : sample()) {
        if (!ev.commit) continue;
        const auto& c = *ev.commit;
        // rev must be 13 characters of base32.
        ASSERT_EQ(c.rev.size(), 13u) << c.rev;
        ASSERT_TRUE(all_of_alphabet(c.rev, base32)) << c.rev;
        // Profile records are exempt; every other collection must use a 13-character rkey.
        if (c.collection != "app.vantrel.actor.profile") {
            ASSERT_EQ(c.rkey.size(), 13u) << c.rkey;
        }
        if (c.cid) {
            // 7-character prefix plus 52 characters; the prefix letters are themselves in the
            // alphabet, so the whole string is checked.
            ASSERT_EQ(c.cid->size(), 7u + 52u) << *c.cid;
            ASSERT_EQ(c.cid->substr(0, 7), "bafyrei");
            ASSERT_TRUE(all_of_alphabet(*c.cid, base32)) << *c.cid;
        }
    }
}

TEST(SyntheticGenerator, TidsSortLikeTheirTimes) {
    // For each adjacent pair, the largest second argument (1023) at the earlier time must still
    // sort below 0 at the later time, so time alone decides the order; steps range from 1 µs to a
    // whole day.
    const std::int64_t times[] = {0, 1, 999, t0 - 1, t0, t0 + 1, t0 + 86'400'000'000};
    for (std::size_t i = 1; i < std::size(times); ++i) {
        EXPECT_LT(tools::make_tid(times[i - 1], 1023), tools::make_tid(times[i], 0)) << times[i];
    }
    // All-zero inputs give thirteen '2' characters, so '2' is the digit for zero.
    EXPECT_EQ(tools::make_tid(0, 0), "2222222222222");
}

TEST(SyntheticGenerator, IsoTime) {
    struct Case { std::int64_t us; std::string_view text; };
    // -1 µs shows the previous millisecond, so negative times round down rather than toward zero;
    // 123 456 µs shows .123, dropping the rest; the last two cover a leap day in a year divisible
    // by 400 and the end of February in a century year that is not a leap year.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {t0 + 123'456, "2024-05-01T10:00:00.123Z"},
        {951'782'400'000'000, "2000-02-29T00:00:00.000Z"},
        {4'107'542'399'999'999, "2100-02-28T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(tools::iso_time(c.us), c.text) << c.us;
}

TEST(SyntheticGenerator, SizesAndTextsAreRealistic) {
    const SyntheticGenerator g(42);
    std::map<std::string, std::string> handle_of;
    // dids() and handles() are parallel, so index i pairs a DID with the handle a mention of it
    // must show.
    for (std::size_t i = 0; i < g.dids().size(); ++i) handle_of[g.dids()[i]] = g.handles()[i];

    std::vector<std::size_t> sizes;
    int multibyte = 0, escaped_quote = 0, newline = 0, facets_checked = 0;
    for (const auto& ev : sample()) {
        const std::string json = core::encode_event_json(ev);
        sizes.push_back(json.size());
        // A byte with its high bit set means the JSON holds raw non-ASCII UTF-8.
        if (std::any_of(json.begin(), json.end(), [](char ch) { return (ch & 0x80) != 0; })) ++multibyte;
        // These are the JSON escapes of a quote and a newline inside some string.
        if (json.find("\\\"") != std::string::npos) ++escaped_quote;
        if (json.find("\\n") != std::string::npos) ++newline;

        // Facets point at the exact bytes of what they mark up.
        if (!ev.commit || !ev.commit->record) continue;
        const std::string* text = text_member(*ev.commit->record, "text");
        const JsonValue* facets = member(*ev.commit->record, "facets");
        if (!text || !facets) continue;
        // byteStart and byteEnd are byte offsets into the UTF-8 text, so substr on the std::string
        // gives the marked bytes; a mention must read @ plus its DID's handle, a link its URI, a
        // tag # plus the tag.
        for (const auto& f : std::get<JsonValue::Array>(facets->v)) {
            const JsonValue* index = member(f, "index");
            ASSERT_TRUE(index);
            const auto start = std::get<std::uint64_t>(member(*index, "byteStart")->v);
            const auto end = std::get<std::uint64_t>(member(*index, "byteEnd")->v);
            ASSERT_LT(start, end);
            ASSERT_LE(end, text->size());
            const std::string_view marked = std::string_view(*text).substr(start, end - start);
            const JsonValue& feature = std::get<JsonValue::Array>(member(f, "features")->v).at(0);
            if (const auto* did = text_member(feature, "did")) {
                EXPECT_EQ(marked, "@" + handle_of.at(*did));
            } else if (const auto* uri = text_member(feature, "uri")) {
                EXPECT_EQ(marked, *uri);
            } else {
                EXPECT_EQ(marked, "#" + *text_member(feature, "tag"));
            }
            ++facets_checked;
        }
    }
    std::sort(sizes.begin(), sizes.end());
    // Over the sorted sizes: nothing under 150 bytes or over 8192, the 4950th of 5000 above 1200,
    // and the median between 250 and 800.
    EXPECT_GE(sizes.front(), 150u);
    EXPECT_LE(sizes.back(), 8192u);
    EXPECT_GT(sizes[sizes.size() * 99 / 100], 1200u);  // a tail of posts with images and long texts
    EXPECT_GT(sizes[sizes.size() / 2], 250u);
    EXPECT_LT(sizes[sizes.size() / 2], 800u);
    const int n = static_cast<int>(sample().size());
    // More than 2% of events, over 100 of 5000, must carry multibyte text.
    EXPECT_GT(multibyte, n / 50);
    EXPECT_GT(escaped_quote, 10);
    EXPECT_GT(newline, 10);
    EXPECT_GT(facets_checked, 50);
}

}  // namespace
