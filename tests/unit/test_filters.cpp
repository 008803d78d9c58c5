// What a subscriber receives of one event: the filter rule, the WebSocket frame around the
// payload, and the payload built once per event for every connection.
#include <gtest/gtest.h>

#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/encode.hpp"
#include "server/bus/compression.hpp"
#include "server/bus/published_event.hpp"
#include "server/subscribers/filters.hpp"

namespace {

using namespace std::literals;
using vantrel::FilterSet;
using vantrel::matches_filters;
using vantrel::PublishedEvent;
using vantrel::WireMessage;
namespace core = vantrel::core;

core::Event commit_event(std::string did, std::string collection) {
    core::Event e;
    e.did = std::move(did);
    e.time_us = 1700000000000000;
    e.kind = core::EventKind::commit;
    // The third field is the collection that collection filters compare; the last is a JSON record
    // payload.
    e.commit = core::Commit{"3k2", core::CommitOperation::create, std::move(collection), "r1", "bafy",
                            core::JsonValue{core::JsonValue::Object{{"text", core::JsonValue{"hi"s}}}}};
    return e;
}

core::Event identity_event(std::string did) {
    core::Event e;
    // `did` is copied into `e.did` before it is moved into the record; in the other order `e.did`
    // would take a moved-from string.
    e.did = did;
    e.time_us = 2;
    e.kind = core::EventKind::identity;
    e.identity = core::Identity{5, std::move(did), "2024-01-01T00:00:00.000Z", "alice.test"};
    return e;
}

core::Event account_event(std::string did) {
    core::Event e;
    e.did = did;
    e.time_us = 3;
    e.kind = core::EventKind::account;
    e.account = core::Account{7, std::move(did), "t", false, "deactivated"};
    return e;
}

TEST(MatchesFilters, FollowsRuleTable) {
    core::Event bare_commit = commit_event("did:a", "app.post");
    // A commit-kind event with no commit record passes with no filters but fails any collection
    // filter.
    bare_commit.commit.reset();
    // Only the kind decides whether an event is a commit: a commit record on another kind
    // does not make it pass a collection filter.
    core::Event identity_with_commit = identity_event("did:a");
    // Gives an identity event a commit record, to show that only the kind allows a collection
    // match.
    identity_with_commit.commit = commit_event("did:a", "app.post").commit;

    const PublishedEvent post(commit_event("did:a", "app.post"));
    const PublishedEvent like(commit_event("did:b", "app.like"));
    const PublishedEvent star(commit_event("did:a", "app.*"));
    const PublishedEvent no_commit(bare_commit);
    const PublishedEvent identity(identity_event("did:a"));
    const PublishedEvent identity_commit(identity_with_commit);
    const PublishedEvent account(account_event("did:a"));

    const FilterSet none;
    const FilterSet posts({"app.post"});
    const FilterSet posts_and_likes({"app.like", "app.post"});
    const FilterSet did_a({"did:a"});
    const FilterSet did_b({"did:b"});

    struct Case {
        const char* name;
        // A reference to the events above, which outlive `cases`.
        const PublishedEvent& event;
        FilterSet collections;
        FilterSet dids;
        bool pass;
    };
    // The rule shown by these rows: an empty set imposes nothing; a collection set needs a
    // commit-kind event whose record's collection is in it; a did set needs the event's did in it;
    // both must hold when both are set.
    const Case cases[] = {
        {"no filter: commit", post, none, none, true},
        {"no filter: commit without payload", no_commit, none, none, true},
        {"no filter: identity", identity, none, none, true},
        {"no filter: account", account, none, none, true},
        {"collection hit", post, posts, none, true},
        {"collection miss", like, posts, none, false},
        {"second of two collections", like, posts_and_likes, none, true},
        {"commit kind without payload", no_commit, posts, none, false},
        {"identity never passes a collection filter", identity, posts, none, false},
        {"even with a commit record", identity_commit, posts, none, false},
        {"account never passes a collection filter", account, posts, none, false},
        {"identity, collections and its did", identity, posts, did_a, false},
        {"did hit: commit", post, none, did_a, true},
        {"did hit: identity", identity, none, did_a, true},
        {"did hit: account", account, none, did_a, true},
        {"did miss", post, none, did_b, false},
        {"did miss: identity", identity, none, did_b, false},
        {"both hit", post, posts, did_a, true},
        {"collection hit, did miss", post, posts, did_b, false},
        {"did hit, collection miss", like, posts, did_b, false},
        // Membership is whole-string byte equality: no case folding, prefixes or wildcards.
        {"upper case collection", post, FilterSet({"App.Post"}), none, false},
        {"upper case did", post, none, FilterSet({"DID:A"}), false},
        {"star is not a wildcard", post, FilterSet({"app.*"}), none, false},
        {"star matches a literal star", star, FilterSet({"app.*"}), none, true},
        {"bare star", post, FilterSet({"*"}), none, false},
        {"prefix", post, FilterSet({"app"}), none, false},
        {"longer", post, FilterSet({"app.posts"}), none, false},
        {"trailing space", post, FilterSet({"app.post "}), none, false},
        {"did prefix", post, none, FilterSet({"did:"}), false},
    };
    for (const auto& c : cases) {
        // Tags any failure with the row name, so the loop reports which rule broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(matches_filters(c.event, c.collections, c.dids), c.pass);
    }
}

TEST(FilterSet, ComparesBytesNotHashes) {
    // Duplicates collapse: {"b","a","b","","a"} keeps 3 values, and the empty string counts as one
    // of them.
    const FilterSet set({"b", "a", "b", "", "a"});
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains("a"));
    EXPECT_TRUE(set.contains(""));
    EXPECT_FALSE(set.contains("c"));
    // Values that are prefixes of one another, bytes above 0x7f and embedded NULs are
    // values of their own.
    const FilterSet tricky({"did:a", "did:ab", "did", "\xc3\xa9", std::string("a\0b", 3), "a"});
    EXPECT_EQ(tricky.size(), 6u);
    for (std::string_view v : {"did:a"sv, "did:ab"sv, "did"sv, "\xc3\xa9"sv, "a\0b"sv, "a"sv})
        EXPECT_TRUE(tricky.contains(v)) << v;
    // Negatives are near-misses of members: a prefix, an extension, the first byte of the two-byte
    // value, and "a\0" missing its last byte.
    for (std::string_view v : {"did:"sv, "did:abc"sv, "\xc3"sv, "a\0"sv, ""sv, "b"sv})
        EXPECT_FALSE(tricky.contains(v)) << v;
    EXPECT_TRUE(FilterSet().empty());
    EXPECT_TRUE(FilterSet(std::vector<std::string>{}).empty());
}

// Frame headers follow the WebSocket rule: the first byte is FIN plus opcode (0x81 text, 0x82
// binary) and the mask bit is never set. Lengths up to 125 fit the second byte, up to 65535 take
// 126 plus two big-endian bytes, and larger ones take 127 plus eight, e.g. 70000 = 0x011170 gives
// 0,0,0,0,0,0x01,0x11,0x70.
TEST(WireMessage, HeaderFitsPayloadSize) {
    struct Case {
        std::size_t size;
        std::uint8_t opcode;
        std::vector<std::uint8_t> header;
    };
    const Case cases[] = {
        {0, WireMessage::kText, {0x81, 0}},
        {1, WireMessage::kBinary, {0x82, 1}},
        {125, WireMessage::kText, {0x81, 125}},
        {126, WireMessage::kBinary, {0x82, 126, 0x00, 0x7E}},
        {65535, WireMessage::kText, {0x81, 126, 0xFF, 0xFF}},
        {65536, WireMessage::kBinary, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
        {70000, WireMessage::kText, {0x81, 127, 0, 0, 0, 0, 0, 0x01, 0x11, 0x70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, '\0');
        // Cycling letters make a shifted or truncated payload visible, unlike a run of NULs.
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>('a' + i % 26);
        // `build` passes the output buffer to the writer; the writer appends the payload and
        // returns true, and `ok` must come back true for these cases.
        auto [msg, ok] = WireMessage::build(c.opcode, [&](std::string& out) {
            out += payload;
            return true;
        });
        ASSERT_TRUE(ok);
        const std::string_view frame = msg.frame();
        // The frame is exactly the header plus the payload, with nothing between or after.
        ASSERT_EQ(frame.size(), c.header.size() + c.size);
        const std::string header(c.header.begin(), c.header.end());
        EXPECT_EQ(frame.substr(0, c.header.size()), header);
        EXPECT_EQ(frame.substr(c.header.size()), payload);
        EXPECT_EQ(msg.payload(), payload);
        EXPECT_EQ(msg.payload_size(), c.size);
    }
}

TEST(PublishedEvent, KeepsTheBytesAndTheFilterFieldsOnly) {
    const core::Event events[] = {commit_event("did:plc:a", "app.post"), identity_event("did:plc:b"),
                                  account_event("did:plc:c")};
    for (const auto& e : events) {
        const PublishedEvent ev(e);
        const std::string json = core::encode_event_json(e);
        SCOPED_TRACE(json);
        const WireMessage& text = ev.text();
        EXPECT_EQ(text.payload(), json);
        EXPECT_EQ(static_cast<std::uint8_t>(text.frame()[0]), 0x81);
        // A second call returns the same object, so the text frame is built once and kept by the
        // event.
        EXPECT_EQ(&ev.text(), &text);
        EXPECT_EQ(ev.json(), json);
        EXPECT_EQ(ev.did(), e.did);
        EXPECT_EQ(ev.time_us(), e.time_us);
        // Only commit events expose a collection to filters; every other kind gives null.
        const std::string* collection = ev.filter_collection();
        if (e.kind == core::EventKind::commit) {
            ASSERT_NE(collection, nullptr);
            EXPECT_EQ(*collection, e.commit->collection);
        } else {
            EXPECT_EQ(collection, nullptr);
        }
    }
}

// Connections on several threads ask for the same event's bytes at the same moment: all
// of them get the one buffer, holding the right text.
TEST(PublishedEvent, ConcurrentFirstUseBuildsOneBuffer) {
    constexpr int kThreads = 8;
    const core::Event e = commit_event("did:plc:a", "app.post");
    const PublishedEvent ev(e);
    const std::string json = core::encode_event_json(e);
    // A spin barrier: each thread counts itself in, then waits until all are in, so the first
    // calls to `text()` and `binary()` race.
    std::atomic<int> ready{0};
    std::vector<const char*> text_data(kThreads), binary_data(kThreads);
    std::vector<std::string> text_seen(kThreads), binary_errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            const WireMessage& text = ev.text();
            // The data pointer is recorded, not just the text, so the check below can show that
            // every thread got one shared buffer.
            text_data[t] = text.payload().data();
            text_seen[t] = std::string(text.payload());
            // Each thread writes its error into its own slot, so threads share no string.
            const WireMessage* binary = ev.binary(binary_errors[t]);
            binary_data[t] = binary ? binary->payload().data() : nullptr;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(text_data[t], text_data[0]);
        EXPECT_EQ(text_seen[t], json);
        // A null means building the compressed frame failed; its error is printed.
        ASSERT_NE(binary_data[t], nullptr) << binary_errors[t];
        EXPECT_EQ(binary_data[t], binary_data[0]);
    }
}

TEST(PublishedEvent, BinaryIsOneFrameOfTheJson) {
    const PublishedEvent ev(identity_event("did:plc:b"));
    std::string error;
    const WireMessage* binary = ev.binary(error);
    ASSERT_NE(binary, nullptr) << error;
    EXPECT_EQ(static_cast<std::uint8_t>(binary->frame()[0]), 0x82);

    const auto dict = vantrel::compression_dictionary();
    ASSERT_TRUE(dict);
    const std::string json(ev.text().payload());
    // The JSON size plus 64 bytes of room; `ZSTD_decompress_usingDict` reports an error if the
    // output does not fit.
    std::string back(json.size() + 64, '\0');
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    const std::size_t n = ZSTD_decompress_usingDict(dctx, back.data(), back.size(),
                                                    binary->payload().data(), binary->payload_size(),
                                                    dict->data(), dict->size());
    ZSTD_freeDCtx(dctx);
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    // Trims the buffer to the `n` bytes actually decompressed before comparing.
    back.resize(n);
    EXPECT_EQ(back, json);
    // The compressed frame is cached too: a later call returns the same pointer.
    EXPECT_EQ(ev.binary(error), binary);
}

}  // namespace
