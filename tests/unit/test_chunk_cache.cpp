// The NATS archive's chunk cache: what stays while replays read it, which fetch may start,
// and that many replays spread over more of the stream than the cache holds read it about once.
#include "server/history/chunk_cache.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <vector>

namespace vantrel::history {
namespace {

using namespace std::chrono_literals;
using Clock = ChunkCache::Clock;

// Events 1..last of `size` bytes each, as a fetch of [first, end) would bring them.
std::shared_ptr<const history::Chunk> stream_chunk(const ChunkCache::Fetch& f, std::uint64_t last, std::size_t size,
                                                   std::size_t chunk_bytes) {
    auto c = std::make_shared<history::Chunk>();
    c->first = c->end = f.first;
    for (std::uint64_t seq = f.first; seq < f.end && seq <= last; ++seq) {
        if (!c->events.empty() && c->bytes + size > chunk_bytes) break;
        c->events.emplace_back(seq, nullptr);
        c->bytes += size;
        c->end = seq + 1;
    }
    return c;
}

// Chunks of 10 events of 100 bytes; room for two chunks (or one chunk and one fetch).
constexpr ChunkCache::Limits kSmall{10, 1000, 2000};
constexpr std::uint64_t kLast = 1000;

struct Small : ::testing::Test {
    ChunkCache cache{kSmall};
    Clock::time_point now = Clock::time_point{} + 1h;

    // Asks at `seq` and lands the fetch that starts, if any; returns that fetch.
    std::optional<ChunkCache::Fetch> fill(std::uint64_t seq) {
        auto a = cache.ask(seq, now);
        if (a.fetch) cache.landed(*a.fetch, stream_chunk(*a.fetch, kLast, 100, kSmall.chunk_bytes), now);
        return a.fetch;
    }
};

TEST_F(Small, AFetchedChunkIsHandedToTheReplayThatWaitedForIt) {
    auto first = cache.ask(5, now);
    ASSERT_TRUE(first.fetch);
    EXPECT_EQ(first.fetch->first, 5u);
    EXPECT_EQ(first.fetch->end, 15u);
    EXPECT_FALSE(cache.ask(9, now).fetch);  // inside the fetch in flight: waits for it
    EXPECT_FALSE(cache.ask(5, now).fetch);
    cache.landed(*first.fetch, stream_chunk(*first.fetch, kLast, 100, 1000), now);
    auto got = cache.ask(9, now);
    ASSERT_TRUE(got.chunk);
    EXPECT_EQ(got.chunk->first, 5u);
    EXPECT_EQ(got.chunk->end, 15u);
}

TEST_F(Small, AFetchEndsWhereTheNextCachedChunkBegins) {
    ASSERT_TRUE(fill(20));
    auto f = fill(14);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->end, 20u);
    EXPECT_EQ(cache.ask(19, now).chunk->first, 14u);
    EXPECT_EQ(cache.ask(20, now).chunk->first, 20u);
}

// The fault this cache mends: replays spread over more than the cache holds dropped each
// other's chunks before they were read.
TEST_F(Small, AChunkSomeoneStandsInStaysAndANewFetchWaits) {
    ASSERT_TRUE(fill(1));    // replay A reads [1, 11)
    ASSERT_TRUE(fill(100));  // replay B reads [100, 110): the cache is full
    now += 10ms;
    auto c = cache.ask(500, now);  // replay C elsewhere: no room, and nothing dropped
    EXPECT_FALSE(c.fetch);
    EXPECT_FALSE(c.chunk);
    EXPECT_TRUE(cache.ask(3, now).chunk);
    EXPECT_TRUE(cache.ask(104, now).chunk);
    // B reads to the end of its chunk: nobody stands in it any more, so its room goes to the
    // next fetch (B's own, which asks first).
    ASSERT_TRUE(fill(110));
    EXPECT_FALSE(cache.ask(500, now).fetch);
    EXPECT_TRUE(cache.ask(5, now).chunk);  // A's chunk stayed
    EXPECT_FALSE(cache.ask(104, now).chunk);
}

TEST_F(Small, AReplayThatStopsAskingReleasesItsChunk) {
    ASSERT_TRUE(fill(1));
    ASSERT_TRUE(fill(100));
    now += ChunkCache::kReaderGone - 1ms;
    EXPECT_FALSE(cache.ask(500, now).fetch);
    now += 1ms;
    EXPECT_TRUE(cache.ask(500, now).fetch);
}

TEST_F(Small, TheStreamsEndIsLookedAtAgainAfterAWhileOnly) {
    auto f = cache.ask(kLast + 1, now);
    ASSERT_TRUE(f.fetch);
    cache.landed(*f.fetch, stream_chunk(*f.fetch, kLast, 100, 1000), now);  // empty
    const auto at_end = cache.ask(kLast + 1, now);
    EXPECT_FALSE(at_end.chunk);
    EXPECT_FALSE(at_end.fetch);
    now += ChunkCache::kRefetchInterval;
    EXPECT_TRUE(cache.ask(kLast + 1, now).fetch);
}

TEST_F(Small, AFailedFetchIsToldToTheNextReplayOnceThenFetchedAgain) {
    auto f = cache.ask(7, now);
    ASSERT_TRUE(f.fetch);
    cache.failed(*f.fetch, Error("NATS stream read failed: Timeout"));
    auto told = cache.ask(7, now);
    ASSERT_TRUE(told.error);
    EXPECT_EQ(told.error->message(), "NATS stream read failed: Timeout");
    EXPECT_TRUE(cache.ask(7, now).fetch);
}

TEST_F(Small, FetchesOfAForgottenStreamAreIgnored) {
    auto f = cache.ask(7, now);
    ASSERT_TRUE(f.fetch);
    cache.clear();
    cache.landed(*f.fetch, stream_chunk(*f.fetch, kLast, 100, 1000), now);
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_EQ(cache.fetches(), 0u);
    EXPECT_TRUE(cache.ask(7, now).fetch);
}

// Replays that read a turn's worth (32 events) every `pace` ms from cursors spread over a
// stream larger than the cache; fetches land 2 ms after they start. Every replay reads to the
// end, and the bytes fetched stay within twice the stream's.
struct Crowd {
    const char* name;
    std::uint64_t replays;
    std::uint64_t events;
    std::size_t event_bytes;
    std::vector<int> paces_ms;  // the replays' paces, in turn
};

const Crowd crowds[] = {
    {"30 replays, 47 MB of 16 KB events, one pace", 30, 2900, 16 << 10, {1}},
    {"30 replays, 47 MB of 16 KB events, paces 1-7 ms", 30, 2900, 16 << 10, {1, 3, 7}},
    {"200 replays, 52 MB of 2 KB events, paces 1-2 ms", 200, 25600, 2 << 10, {1, 2}},
};

TEST(ChunkCache, ManyReplaysReadTheStreamAboutOnce) {
    const ChunkCache::Limits limits{256, 4u << 20, 32u << 20};
    for (const Crowd& c : crowds) {
        SCOPED_TRACE(c.name);
        ChunkCache cache(limits);
        struct Replay {
            std::uint64_t next;
            int pace;
        };
        std::vector<Replay> replays;
        for (std::uint64_t i = 0; i < c.replays; ++i)
            replays.push_back({1 + i * c.events / c.replays, c.paces_ms[i % c.paces_ms.size()]});
        std::deque<std::pair<Clock::time_point, ChunkCache::Fetch>> in_flight;
        std::size_t fetched = 0;
        auto now = Clock::time_point{} + 1h;
        std::size_t done = 0;
        for (int ms = 0; done < replays.size(); ++ms, now += 1ms) {
            ASSERT_LT(ms, 600'000) << "replays still reading after 10 minutes";
            while (!in_flight.empty() && in_flight.front().first <= now) {
                auto chunk = stream_chunk(in_flight.front().second, c.events, c.event_bytes, limits.chunk_bytes);
                fetched += chunk->bytes;
                cache.landed(in_flight.front().second, std::move(chunk), now);
                in_flight.pop_front();
            }
            done = 0;
            for (Replay& r : replays) {
                if (r.next > c.events) {
                    ++done;
                    continue;
                }
                if (ms % r.pace != 0) continue;
                auto a = cache.ask(r.next, now);
                ASSERT_FALSE(a.error);
                if (a.chunk) r.next = std::min(a.chunk->end, r.next + 32);
                if (a.fetch) in_flight.emplace_back(now + 2ms, *a.fetch);
            }
            ASSERT_LE(cache.bytes() + cache.fetches() * limits.chunk_bytes, limits.cache_bytes);
        }
        const std::size_t stream = c.events * c.event_bytes;
        std::printf("%s: fetched %.2fx the stream\n", c.name, static_cast<double>(fetched) / stream);
        EXPECT_LE(fetched, 2 * stream) << "fetched " << fetched << " for a stream of " << stream;
    }
}

}  // namespace
}  // namespace vantrel::history
