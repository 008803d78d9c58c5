// The history store: what goes in comes out byte for byte, in order, across a reopen; cursor
// seeks over times that do not increase; retention by size and age, and by pages for events of
// a few KiB; what retention dropped, holes and crashes keeping replays truncated; readers
// beside the writer; stores that must not be opened.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <lmdb.h>

#include "server/history/store.hpp"

namespace vantrel::history {
namespace {

namespace fs = std::filesystem;

EventPtr event(std::int64_t time_us, std::string did = "did:plc:a",
               std::optional<std::string> collection = "app.a") {
    std::string json = fmt::format(R"({{"did":"{}","time_us":{},"kind":"commit"}})", did, time_us);
    return std::make_shared<const PublishedEvent>(std::move(did), time_us, std::move(collection), json);
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vantrel-history-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::unique_ptr<Store> open(Limits limits = {}) {
        auto s = Store::open(dir_ / "store", limits);
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        return s ? std::move(*s) : nullptr;
    }
    // A clean stop, then an open.
    std::unique_ptr<Store> reopen(std::unique_ptr<Store>& s, Limits limits = {}) {
        auto stopped = s->mark_stopped();
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error().message());
        s.reset();
        return open(limits);
    }

    // Appends events with the given times at consecutive numbers from next_seq().
    static void append_times(Store& s, const std::vector<std::int64_t>& times, std::int64_t arrival_us = 0) {
        std::vector<Entry> batch;
        std::uint64_t seq = s.next_seq();
        for (std::int64_t t : times) batch.push_back(Entry{seq++, arrival_us, event(t)});
        auto r = s.append(batch);
        ASSERT_TRUE(r) << r.error().message();
    }

    static std::vector<std::int64_t> read_times(Store& s, std::uint64_t from) {
        std::vector<std::int64_t> out;
        for (;;) {
            auto chunk = s.read(from, 100, 1 << 20);
            EXPECT_TRUE(chunk);
            for (const auto& [seq, ev] : chunk->events) out.push_back(ev->time_us());
            if (chunk->end == from || chunk->end >= s.next_seq()) return out;
            from = chunk->end;
        }
    }

    fs::path dir_;
};

TEST_F(StoreTest, KeepsBytesAndOrderAcrossAReopen) {
    auto s = open();
    std::vector<Entry> batch{{0, 1, event(10, "did:plc:x", "app.bsky.feed.post")},
                             {1, 2, event(20, "did:plc:y", std::nullopt)}};
    ASSERT_TRUE(s->append(batch));
    EXPECT_EQ(s->next_seq(), 2u);
    s = reopen(s);
    EXPECT_FALSE(s->opened_after_crash());
    EXPECT_EQ(s->next_seq(), 2u);
    EXPECT_EQ(s->oldest_seq(), 0u);
    auto chunk = s->read(0, 10, 1 << 20);
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->events.size(), 2u);
    EXPECT_EQ(chunk->end, 2u);
    const PublishedEvent& a = *chunk->events[0].second;
    EXPECT_EQ(a.json(), R"({"did":"did:plc:x","time_us":10,"kind":"commit"})");
    EXPECT_EQ(a.text().frame().substr(2), a.json());  // a ready text frame
    EXPECT_EQ(a.did(), "did:plc:x");
    ASSERT_NE(a.filter_collection(), nullptr);
    EXPECT_EQ(*a.filter_collection(), "app.bsky.feed.post");
    EXPECT_EQ(chunk->events[1].second->filter_collection(), nullptr);
    EXPECT_EQ(s->stats().events, 2u);
    EXPECT_EQ(s->stats().oldest_time_us, 10);

    // Appends go on from where the stream stopped.
    append_times(*s, {30});
    EXPECT_EQ(read_times(*s, 0), (std::vector<std::int64_t>{10, 20, 30}));
}

TEST_F(StoreTest, ReadStopsAtItsLimitsAndSaysWhereToGoOn) {
    auto s = open();
    append_times(*s, {1, 2, 3, 4, 5});
    auto by_count = s->read(1, 2, 1 << 20);
    ASSERT_TRUE(by_count);
    EXPECT_EQ(by_count->events.size(), 2u);
    EXPECT_EQ(by_count->end, 3u);
    auto by_bytes = s->read(0, 100, 1);  // the first event passes the byte budget
    EXPECT_EQ(by_bytes->events.size(), 1u);
    EXPECT_EQ(by_bytes->end, 1u);
    auto at_end = s->read(5, 100, 1 << 20);
    EXPECT_TRUE(at_end->events.empty());
    EXPECT_EQ(at_end->end, 5u);
}

// The first event in stream order whose time reached the cursor, whatever the order of times.
TEST_F(StoreTest, SeekFindsTheFirstEventInStreamOrderAtOrAfterTheCursor) {
    auto s = open();
    std::mt19937_64 rng(7);
    std::vector<std::int64_t> times;
    for (int i = 0; i < 3000; ++i) {
        // Mostly increasing, with jumps back and repeats, some negative.
        std::int64_t t = i * 10 - 5000 + static_cast<std::int64_t>(rng() % 4000) - 2000;
        if (rng() % 50 == 0) t = -100000;
        times.push_back(t);
    }
    for (std::size_t i = 0; i < times.size(); i += 97)
        append_times(*s, std::vector<std::int64_t>(times.begin() + i, times.begin() + std::min(times.size(), i + 97)));

    // Complete when the cursor reaches the first event and is above every dropped one.
    auto check = [&](std::int64_t cursor, std::size_t oldest) {
        auto seek = s->seek(cursor);
        ASSERT_TRUE(seek);
        std::size_t expect = times.size();
        for (std::size_t i = oldest; i < times.size(); ++i)
            if (times[i] >= cursor) {
                expect = i;
                break;
            }
        const bool above_dropped = std::all_of(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(oldest),
                                               [&](std::int64_t t) { return t < cursor; });
        EXPECT_EQ(seek->start, expect) << "cursor " << cursor;
        EXPECT_EQ(seek->found, expect < times.size()) << "cursor " << cursor;
        EXPECT_EQ(seek->complete, cursor >= times[0] && above_dropped) << "cursor " << cursor;
    };
    for (int i = 0; i < 400; ++i) check(static_cast<std::int64_t>(rng() % 60000) - 30000, 0);
    for (std::int64_t c : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-100000}, times[0],
                           std::numeric_limits<std::int64_t>::max()})
        check(c, 0);

    // The same after retention dropped the oldest third, times that stepped back among them.
    const std::uint64_t third_bytes = s->stats().bytes * 2 / 3;
    s = reopen(s, Limits{86400, third_bytes});
    auto dropped = s->trim(0);
    ASSERT_TRUE(dropped);
    ASSERT_GT(*dropped, 900u);
    EXPECT_LE(s->stats().bytes, third_bytes);
    const std::size_t oldest = s->oldest_seq();
    EXPECT_EQ(oldest, *dropped);
    EXPECT_EQ(s->stats().oldest_time_us, times[oldest]);
    for (int i = 0; i < 400; ++i) check(static_cast<std::int64_t>(rng() % 60000) - 30000, oldest);
    const std::int64_t dropped_max = *std::max_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(oldest));
    ASSERT_GT(dropped_max, times[oldest]);  // the case of a mark above the oldest event kept
    for (std::int64_t c : {times[oldest], dropped_max, dropped_max + 1}) check(c, oldest);
    // Known across a restart.
    s = reopen(s, Limits{86400, third_bytes});
    for (std::int64_t c : {times[oldest], dropped_max, dropped_max + 1}) check(c, oldest);
}

TEST_F(StoreTest, RetentionDropsByAgeThenBySizeOldestFirst) {
    auto s = open(Limits{10, 1 << 20});
    append_times(*s, {1, 2, 3}, /*arrival_us=*/1'000'000);
    append_times(*s, {4, 5}, /*arrival_us=*/20'000'000);
    // At 15 s, the first three arrived more than 10 s ago.
    auto dropped = s->trim(15'000'000);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, 3u);
    EXPECT_EQ(s->oldest_seq(), 3u);
    EXPECT_EQ(read_times(*s, 0), (std::vector<std::int64_t>{4, 5}));
    EXPECT_EQ(*s->trim(15'000'000), 0u);
    // Everything expired: the store is empty and the stream goes on at the same number.
    EXPECT_EQ(*s->trim(100'000'000), 2u);
    EXPECT_EQ(s->stats().events, 0u);
    EXPECT_EQ(s->stats().bytes, 0u);
    EXPECT_EQ(s->oldest_seq(), 5u);
    append_times(*s, {6}, 100'000'000);
    EXPECT_EQ(s->oldest_seq(), 5u);
    EXPECT_EQ(read_times(*s, 0), (std::vector<std::int64_t>{6}));

    // The budget bounds one call; the next one goes on.
    s = Store::open(dir_ / "other", Limits{1, 1 << 20}).value();
    append_times(*s, std::vector<std::int64_t>(50, 7), 0);
    EXPECT_EQ(*s->trim(100'000'000, 20), 20u);
    EXPECT_EQ(*s->trim(100'000'000, 20), 20u);
    EXPECT_EQ(*s->trim(100'000'000, 20), 10u);
    EXPECT_EQ(*s->trim(100'000'000, 20), 0u);
}

TEST_F(StoreTest, HolesMakeReplaysThatCrossThemIncomplete) {
    auto s = open(Limits{10, 1 << 20});
    append_times(*s, {1, 2, 3}, /*arrival_us=*/0);
    // 3 and 4 were published but never stored, their times unknown: the event stored after
    // them bounds them (times are taken not to decrease).
    std::vector<Entry> after{{5, 100'000'000, event(6)}, {6, 100'000'000, event(7)}};
    ASSERT_TRUE(s->append(after));
    EXPECT_EQ(read_times(*s, 0), (std::vector<std::int64_t>{1, 2, 3, 6, 7}));
    struct Case {
        std::int64_t cursor;
        std::uint64_t start;
        bool complete;
    };
    // A hole after the start belongs to the replay; one before it may have held the first
    // event that reached the cursor, up to the time of the event after it.
    for (auto c : {Case{1, 0, false}, Case{3, 2, false}, Case{4, 5, false}, Case{6, 5, false}, Case{7, 6, true},
                   Case{8, 7, true}}) {
        auto seek = s->seek(c.cursor);
        EXPECT_EQ(seek->start, c.start) << c.cursor;
        EXPECT_EQ(seek->complete, c.complete) << c.cursor;
    }
    // Known across a reopen.
    s = reopen(s, Limits{10, 1 << 20});
    EXPECT_FALSE(s->seek(1)->complete);

    // Retention across the hole: what is left is counted right, and the hole's bound stays.
    EXPECT_EQ(*s->trim(50'000'000), 3u);
    EXPECT_EQ(s->oldest_seq(), 5u);
    EXPECT_EQ(s->stats().events, 2u);
    EXPECT_FALSE(s->seek(6)->complete);
    EXPECT_TRUE(s->seek(7)->complete);

    // Lost at the end: no replay is complete until the next append records the hole, which
    // then counts the lost events at their greatest time.
    s->mark_lost(7, 12);
    for (std::int64_t c : {7, 8, 100}) EXPECT_FALSE(s->seek(c)->complete) << c;
    std::vector<Entry> next{{9, 100'000'000, event(9)}};
    ASSERT_TRUE(s->append(next));
    EXPECT_FALSE(s->seek(7)->complete);   // the hole lies after the start
    EXPECT_FALSE(s->seek(9)->complete);   // before it, but its events reached 12
    EXPECT_FALSE(s->seek(12)->complete);
    EXPECT_TRUE(s->seek(13)->complete);

    // Lost numbers recorded at once as a hole: the stream goes on after them, across a reopen;
    // a cursor above them starts after the hole.
    s->mark_lost(10, 14);
    ASSERT_TRUE(s->skip_to(12));
    EXPECT_EQ(s->next_seq(), 12u);
    EXPECT_FALSE(s->seek(14)->complete);
    s = reopen(s, Limits{10, 1 << 20});
    EXPECT_EQ(s->next_seq(), 12u);
    EXPECT_FALSE(s->seek(14)->complete);
    EXPECT_TRUE(s->seek(15)->complete);
    EXPECT_EQ(s->seek(15)->start, 12u);
    std::vector<Entry> after_skip{{12, 100'000'000, event(16)}};
    ASSERT_TRUE(s->append(after_skip));
    EXPECT_EQ(s->seek(15)->start, 12u);
    EXPECT_TRUE(s->seek(15)->complete);
}

// What the store no longer holds keeps the replays that would have needed it truncated,
// whatever is left, across a clean restart: retention that emptied the store (by age, by
// size), times that stepped back below what was dropped, holes of known and unknown times.
TEST_F(StoreTest, ReplaysAreCompleteOnlyAboveEverythingDroppedOrLost) {
    struct Expect {
        std::int64_t cursor;
        std::uint64_t start;
        bool complete;
    };
    struct Scenario {
        const char* name;
        Limits limits;
        std::function<void(Store&)> run;
        std::vector<Expect> expect;
    };
    auto trim_at = [](std::int64_t now_us) {
        return [now_us](Store& s) { ASSERT_TRUE(s.trim(now_us)); };
    };
    const Scenario scenarios[] = {
        {"age emptied the store", Limits{2, 1 << 20},
         [&](Store& s) {
             std::vector<std::int64_t> times;
             for (std::int64_t t = 100; t < 120; ++t) times.push_back(t);
             append_times(s, times, 0);
             trim_at(4'000'000)(s);
             ASSERT_EQ(s.stats().events, 0u);
         },
         {{0, 20, false}, {100, 20, false}, {119, 20, false}, {120, 20, true}}},
        {"size emptied the store", Limits{86400, 10},
         [&](Store& s) {
             append_times(s, {100, 101, 102}, 0);
             trim_at(0)(s);
             ASSERT_EQ(s.stats().events, 0u);
         },
         {{0, 3, false}, {102, 3, false}, {103, 3, true}}},
        {"times stepped back below what expired", Limits{2, 1 << 20},
         [&](Store& s) {
             append_times(s, {1000, 2000}, 0);
             trim_at(3'000'000)(s);
             append_times(s, {500, 600}, 3'000'000);
         },
         {{1500, 4, false}, {550, 3, false}, {2000, 4, false}, {2001, 4, true}}},
        {"a write failure's hole counts its events' times", Limits{},
         [&](Store& s) {
             append_times(s, {10, 20});
             s.mark_lost(2, 35);
             s.mark_lost(3, 30);
             ASSERT_TRUE(s.skip_to(4));
             append_times(s, {40, 50});
         },
         {{15, 1, false}, {30, 4, false}, {35, 4, false}, {36, 4, true}, {10, 0, false}, {51, 6, true}}},
        {"a hole no one marked is bounded by the event after it", Limits{},
         [&](Store& s) {
             append_times(s, {10, 20});
             std::vector<Entry> after_gap{{3, 0, event(40)}};
             ASSERT_TRUE(s.append(after_gap));
         },
         {{20, 1, false}, {21, 3, false}, {40, 3, false}, {41, 4, true}}},
        {"skipped numbers with no mark wait for the next event", Limits{},
         [&](Store& s) {
             append_times(s, {10});
             ASSERT_TRUE(s.skip_to(3));
         },
         {{10, 0, false}, {1000, 3, false}}},
        {"nothing lost", Limits{},
         [&](Store& s) { append_times(s, {10, 20}); },
         {{9, 0, false}, {10, 0, true}, {20, 1, true}, {21, 2, true}}},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        fs::remove_all(dir_ / "store");
        auto s = open(sc.limits);
        sc.run(*s);
        for (int pass = 0; pass < 2; ++pass) {
            for (const Expect& e : sc.expect) {
                auto seek = s->seek(e.cursor);
                ASSERT_TRUE(seek);
                EXPECT_EQ(seek->start, e.start) << "cursor " << e.cursor << (pass ? " after a restart" : "");
                EXPECT_EQ(seek->complete, e.complete) << "cursor " << e.cursor << (pass ? " after a restart" : "");
            }
            s = reopen(s, sc.limits);
            EXPECT_FALSE(s->opened_after_crash());
        }
    }
}

// After a crash, what the process had not committed is lost, its times unknown: replays across
// the crash are truncated, until the first event stored after it bounds what was lost.
TEST_F(StoreTest, ACrashLeavesAHoleBoundedByTheFirstEventAfterIt) {
    auto s = open();
    append_times(*s, {10, 20});
    s.reset();  // no clean stop
    s = open();
    EXPECT_TRUE(s->opened_after_crash());
    EXPECT_EQ(s->next_seq(), 2u);
    struct Expect {
        std::int64_t cursor;
        std::uint64_t start;
        bool complete;
    };
    auto check = [&](std::initializer_list<Expect> cases) {
        for (const Expect& e : cases) {
            auto seek = s->seek(e.cursor);
            ASSERT_TRUE(seek);
            EXPECT_EQ(seek->start, e.start) << e.cursor;
            EXPECT_EQ(seek->complete, e.complete) << e.cursor;
        }
    };
    check({{10, 0, false}, {21, 2, false}, {1000, 2, false}});
    // A clean restart before any event keeps it so.
    s = reopen(s);
    EXPECT_FALSE(s->opened_after_crash());
    check({{10, 0, false}, {21, 2, false}});
    append_times(*s, {30, 40});
    const std::initializer_list<Expect> after_event = {
        {10, 0, false}, {20, 1, false}, {21, 2, false}, {30, 2, false}, {31, 3, true}, {41, 4, true}};
    check(after_event);
    s = reopen(s);
    check(after_event);

    // A crash of a store that never held an event: its first event bounds what was lost.
    fs::remove_all(dir_ / "store");
    s = open();
    s.reset();
    s = open();
    EXPECT_TRUE(s->opened_after_crash());
    check({{0, 0, false}});
    append_times(*s, {50});
    check({{50, 0, false}, {51, 1, true}});
}

// A store written before the loss mark was kept: the same records, none of the new meta keys.
// It opens; what it dropped counts at its oldest event's time, a hole at the time of the event
// after it (times are taken not to decrease, as across a crash), an emptied store as a hole
// that waits for the next event.
TEST_F(StoreTest, AStoreWrittenWithoutTheLossMarkOpensWithBoundsForWhatItLost) {
    auto forget_marks = [&] {
        MDB_env* env = nullptr;
        ASSERT_EQ(mdb_env_create(&env), 0);
        mdb_env_set_maxdbs(env, 4);
        ASSERT_EQ(mdb_env_open(env, (dir_ / "store").c_str(), 0, 0640), 0);
        MDB_txn* txn = nullptr;
        ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
        MDB_dbi meta;
        ASSERT_EQ(mdb_dbi_open(txn, "meta", 0, &meta), 0);
        for (std::string_view key : {"lost_max_time_us", "lost_unknown", "running"}) {
            MDB_val k{key.size(), const_cast<char*>(key.data())};
            const int rc = mdb_del(txn, meta, &k, nullptr);
            EXPECT_TRUE(rc == 0 || rc == MDB_NOTFOUND) << key;
        }
        ASSERT_EQ(mdb_txn_commit(txn), 0);
        mdb_env_close(env);
    };
    struct Expect {
        std::int64_t cursor;
        std::uint64_t start;
        bool complete;
    };
    struct Scenario {
        const char* name;
        std::function<void(Store&)> run;
        std::vector<Expect> expect;
        std::vector<Expect> after_next_event;  // at 2000
    };
    const Scenario scenarios[] = {
        {"retention dropped the oldest",
         [&](Store& s) {
             append_times(s, {10}, 0);
             append_times(s, {20, 30}, 10'000'000);
             ASSERT_EQ(*s.trim(5'000'000), 1u);
         },
         {{0, 1, false}, {20, 1, false}, {21, 2, true}},
         {{2000, 3, true}}},
        {"a hole", [&](Store& s) {
             append_times(s, {10});
             std::vector<Entry> after_gap{{3, 0, event(40)}};
             ASSERT_TRUE(s.append(after_gap));
         },
         {{10, 0, false}, {40, 3, false}, {41, 4, true}},
         {{2000, 4, true}}},
        {"retention emptied it", [&](Store& s) {
             append_times(s, {10, 20}, 0);
             ASSERT_EQ(*s.trim(5'000'000), 2u);
         },
         {{21, 2, false}, {1000, 2, false}},
         {{2000, 2, false}, {2001, 3, true}}},
    };
    for (const Scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        fs::remove_all(dir_ / "store");
        auto s = open(Limits{2, 1 << 20});
        sc.run(*s);
        ASSERT_TRUE(s->mark_stopped());
        s.reset();
        forget_marks();
        s = open(Limits{2, 1 << 20});
        EXPECT_FALSE(s->opened_after_crash());
        auto check = [&](const std::vector<Expect>& cases) {
            for (const Expect& e : cases) {
                auto seek = s->seek(e.cursor);
                ASSERT_TRUE(seek);
                EXPECT_EQ(seek->start, e.start) << e.cursor;
                EXPECT_EQ(seek->complete, e.complete) << e.cursor;
            }
        };
        check(sc.expect);
        append_times(*s, {2000}, 100'000'000);
        check(sc.after_next_event);
    }
}

// With events of a few KiB each record takes pages of its own (one or two here): retention
// counts them, so that max_bytes bounds the file.
TEST_F(StoreTest, RetentionBoundsTheFileWithEventsOfAFewKiB) {
    constexpr std::uint64_t kMax = 2u << 20;
    struct Case {
        std::size_t json_bytes;
        std::uint64_t pages_per_event;
    };
    for (const Case c : {Case{2100, 1}, Case{4150, 2}}) {
        SCOPED_TRACE(c.json_bytes);
        fs::remove_all(dir_ / "store");
        auto s = open(Limits{86400, kMax});
        std::uint64_t seq = 0;
        for (int round = 0; round < 200; ++round) {
            std::vector<Entry> batch;
            for (int i = 0; i < 20; ++i, ++seq) {
                const auto t = static_cast<std::int64_t>(seq);
                std::string json = fmt::format(R"({{"did":"did:plc:a","time_us":{},"record":"{}"}})", t,
                                               std::string(c.json_bytes, 'x'));
                batch.push_back(Entry{seq, 0, std::make_shared<const PublishedEvent>("did:plc:a", t, "app.a", json)});
            }
            ASSERT_TRUE(s->append(batch));
            ASSERT_TRUE(s->trim(0));
        }
        // The file holds the records and the pages the last three commits freed.
        EXPECT_LE(fs::file_size(dir_ / "store" / "data.mdb"), kMax);
        // And retention keeps what fits beside those, not less (a few pages for the tree's
        // leaves and branches).
        constexpr std::uint64_t kPages = kMax / 4096;
        EXPECT_GE(s->stats().events * c.pages_per_event, kPages - 3 * 20 * c.pages_per_event - 8);
    }
}

TEST_F(StoreTest, ReadersSeeWholeOrderedEventsWhileTheWriterAppendsAndTrims) {
    auto s = open(Limits{86400, 400'000});
    constexpr std::int64_t kEvents = 30000;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    auto reader = [&](unsigned seed) {
        std::mt19937_64 rng(seed);
        while (!done.load()) {
            const std::uint64_t next = s->next_seq();
            const std::uint64_t from = next == 0 ? 0 : rng() % next;
            auto chunk = s->read(from, 256, 1 << 20);
            ASSERT_TRUE(chunk) << chunk.error().message();
            std::uint64_t expect = chunk->events.empty() ? 0 : chunk->events.front().first;
            EXPECT_GE(expect, from);
            for (const auto& [seq, ev] : chunk->events) {
                // Consecutive numbers (no holes here), each event the one appended under it.
                ASSERT_EQ(seq, expect++);
                ASSERT_EQ(ev->time_us(), static_cast<std::int64_t>(seq));
                ASSERT_EQ(ev->json(), fmt::format(R"({{"did":"did:plc:a","time_us":{},"kind":"commit"}})", seq));
            }
            auto seek = s->seek(static_cast<std::int64_t>(from));
            ASSERT_TRUE(seek);
            ++reads;
        }
    };
    std::thread r1(reader, 1), r2(reader, 2);
    for (std::int64_t i = 0; i < kEvents; i += 500) {
        std::vector<Entry> batch;
        for (std::int64_t j = i; j < i + 500; ++j) batch.push_back(Entry{static_cast<std::uint64_t>(j), 0, event(j)});
        ASSERT_TRUE(s->append(batch));
        ASSERT_TRUE(s->trim(0));
    }
    done = true;
    r1.join();
    r2.join();
    EXPECT_GT(reads.load(), 0u);
    EXPECT_LE(s->stats().bytes, 400'000u);
    EXPECT_EQ(s->next_seq(), static_cast<std::uint64_t>(kEvents));
}

TEST_F(StoreTest, RefusesWhatItCannotOpenAndLeavesItAlone) {
    const fs::path file = dir_ / "file";
    std::ofstream(file) << "x";
    auto not_dir = Store::open(file, {});
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error().message(), "Not a directory (os error 20)");

    fs::create_directories(dir_ / "corrupt");
    const std::string garbage(10000, 'g');
    std::ofstream(dir_ / "corrupt" / "data.mdb") << garbage;
    auto corrupt = Store::open(dir_ / "corrupt", {});
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().message(), "MDB_INVALID: File is not an LMDB file");
    std::ifstream in(dir_ / "corrupt" / "data.mdb");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

    // A file that lost its end (a copy or restore cut short) is refused before a page past
    // its end is read, and left as it is.
    {
        auto s = Store::open(dir_ / "cut", {}).value();
        for (int i = 0; i < 40; ++i) {
            std::vector<Entry> batch;
            for (int j = 0; j < 20; ++j) {
                const std::int64_t t = i * 20 + j;
                batch.push_back(Entry{s->next_seq() + static_cast<std::uint64_t>(j), 0,
                                      std::make_shared<const PublishedEvent>(
                                          "did:plc:a", t, "app.a", fmt::format(R"({{"time_us":{},"r":"{}"}})", t,
                                                                               std::string(1000, 'r')))});
            }
            ASSERT_TRUE(s->append(batch));
        }
        ASSERT_TRUE(s->mark_stopped());
    }
    const fs::path data = dir_ / "cut" / "data.mdb";
    const auto full = fs::file_size(data);
    ASSERT_GT(full, 512u << 10);
    fs::resize_file(data, full - (64u << 10));
    auto cut = Store::open(dir_ / "cut", {});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), fmt::format("data.mdb is shorter than the store it holds: {} bytes, where the "
                                                 "store reaches {} (a copy or restore cut short?)",
                                                 full - (64u << 10), full));
    EXPECT_EQ(fs::file_size(data), full - (64u << 10));

    auto first = open();
    auto second = Store::open(dir_ / "store", {});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "the store is in use by another process");
    first.reset();
    EXPECT_TRUE(Store::open(dir_ / "store", {}));
}

}  // namespace
}  // namespace vantrel::history
