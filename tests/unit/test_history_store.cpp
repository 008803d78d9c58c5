// The history store: what goes in comes out byte for byte, in order, across a reopen; cursor
// seeks over times that do not increase; retention by size and age; holes; readers beside the
// writer; stores that must not be opened.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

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
    {
        auto s = open();
        std::vector<Entry> batch{{0, 1, event(10, "did:plc:x", "app.bsky.feed.post")},
                                 {1, 2, event(20, "did:plc:y", std::nullopt)}};
        ASSERT_TRUE(s->append(batch));
        EXPECT_EQ(s->next_seq(), 2u);
    }
    auto s = open();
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

    auto check = [&](std::int64_t cursor, std::size_t oldest) {
        auto seek = s->seek(cursor);
        ASSERT_TRUE(seek);
        std::size_t expect = times.size();
        for (std::size_t i = oldest; i < times.size(); ++i)
            if (times[i] >= cursor) {
                expect = i;
                break;
            }
        EXPECT_EQ(seek->start, expect) << "cursor " << cursor;
        EXPECT_EQ(seek->found, expect < times.size()) << "cursor " << cursor;
        EXPECT_EQ(seek->complete, cursor >= times[oldest]) << "cursor " << cursor;
    };
    for (int i = 0; i < 400; ++i) check(static_cast<std::int64_t>(rng() % 60000) - 30000, 0);
    for (std::int64_t c : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-100000}, times[0],
                           std::numeric_limits<std::int64_t>::max()})
        check(c, 0);

    // The same after retention dropped the oldest third.
    s.reset();
    const std::uint64_t third_bytes = [&] {
        auto tmp = open();
        return tmp->stats().bytes * 2 / 3;
    }();
    s = open(Limits{86400, third_bytes});
    auto dropped = s->trim(0);
    ASSERT_TRUE(dropped);
    ASSERT_GT(*dropped, 900u);
    EXPECT_LE(s->stats().bytes, third_bytes);
    const std::size_t oldest = s->oldest_seq();
    EXPECT_EQ(oldest, *dropped);
    EXPECT_EQ(s->stats().oldest_time_us, times[oldest]);
    for (int i = 0; i < 400; ++i) check(static_cast<std::int64_t>(rng() % 60000) - 30000, oldest);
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
    // 3 and 4 were published but never stored.
    std::vector<Entry> after{{5, 100'000'000, event(6)}, {6, 100'000'000, event(7)}};
    ASSERT_TRUE(s->append(after));
    EXPECT_EQ(read_times(*s, 0), (std::vector<std::int64_t>{1, 2, 3, 6, 7}));
    struct Case {
        std::int64_t cursor;
        std::uint64_t start;
        bool complete;
    };
    // A hole between the last stored event before the start and the start may have held
    // events that reached the cursor, whether the cursor falls inside it or just after it.
    for (auto c : {Case{1, 0, false}, Case{3, 2, false}, Case{4, 5, false}, Case{6, 5, false}, Case{7, 6, true},
                   Case{8, 7, true}}) {
        auto seek = s->seek(c.cursor);
        EXPECT_EQ(seek->start, c.start) << c.cursor;
        EXPECT_EQ(seek->complete, c.complete) << c.cursor;
    }
    // Known across a reopen.
    s.reset();
    s = open(Limits{10, 1 << 20});
    EXPECT_FALSE(s->seek(1)->complete);

    // Retention across the hole: what is left is counted right.
    EXPECT_EQ(*s->trim(50'000'000), 3u);
    EXPECT_EQ(s->oldest_seq(), 5u);
    EXPECT_EQ(s->stats().events, 2u);
    EXPECT_TRUE(s->seek(6)->complete);

    // Lost at the end: no replay is complete until the next append records the hole.
    s->mark_lost(7);
    EXPECT_FALSE(s->seek(8)->complete);
    EXPECT_FALSE(s->seek(6)->complete);
    std::vector<Entry> next{{9, 100'000'000, event(9)}};
    ASSERT_TRUE(s->append(next));
    EXPECT_FALSE(s->seek(9)->complete);  // 7 and 8 are a hole just before it
    EXPECT_FALSE(s->seek(6)->complete);
    EXPECT_TRUE(s->seek(10)->complete);

    // Lost numbers recorded at once as a hole: the stream goes on after them, across a reopen.
    s->mark_lost(10);
    ASSERT_TRUE(s->skip_to(12));
    EXPECT_EQ(s->next_seq(), 12u);
    EXPECT_FALSE(s->seek(10)->complete);
    s.reset();
    s = open(Limits{10, 1 << 20});
    EXPECT_EQ(s->next_seq(), 12u);
    EXPECT_FALSE(s->seek(10)->complete);
    std::vector<Entry> after_skip{{12, 100'000'000, event(12)}};
    ASSERT_TRUE(s->append(after_skip));
    EXPECT_TRUE(s->seek(13)->complete);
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
