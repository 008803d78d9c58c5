// A cursor replay's road through the archive, against an archive made of numbers: when it
// sends, passes over a hole, joins the bus, waits, lags or fails.
#include "server/subscribers/replay.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace vantrel;
using Kind = Replay::Step::Kind;

// Archived events 0 ... end - 1 but the holes; bus position p is archive number p.
class FakeArchive final : public history::Archive {
public:
    FakeArchive(std::uint64_t oldest, std::uint64_t end, std::set<std::uint64_t> holes = {})
        : oldest_(oldest), end_(end), holes_(std::move(holes)) {}

    bool failing = false;
    bool read_fails = false;
    std::set<std::uint64_t> not_events;  // of the absent numbers: those that hold no event

    Result<history::Seek> seek(std::int64_t) override { return Error("not used"); }
    Result<std::shared_ptr<const history::Chunk>> chunk_at(std::uint64_t seq) override {
        if (read_fails) return Error("MDB_PANIC: Update of meta page failed or environment had fatal error");
        if (seq >= end_) return std::shared_ptr<const history::Chunk>{};
        auto c = std::make_shared<history::Chunk>();
        c->first = seq;
        c->end = std::min(end_, seq + 256);
        for (std::uint64_t s = seq; s < c->end; ++s) {
            if (!holes_.count(s)) c->events.emplace_back(s, event());
            else if (!not_events.count(s)) c->holes.emplace_back(s, s + 1);
        }
        return std::shared_ptr<const history::Chunk>(std::move(c));
    }
    std::uint64_t oldest_seq() const override { return oldest_; }
    bool writes_failing() const override { return failing; }
    std::uint64_t seq_of(std::uint64_t position) const override { return position; }
    std::uint64_t position_of(std::uint64_t seq) const override { return seq; }

private:
    static EventPtr event() {
        static const EventPtr ev = std::make_shared<const PublishedEvent>("did:plc:a", 1, std::nullopt, "{}");
        return ev;
    }
    std::uint64_t oldest_, end_;
    std::set<std::uint64_t> holes_;
};

struct Outcome {
    Kind kind;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sent;  // runs [first, end) of numbers sent
    std::uint64_t position = 0;                                 // join
    std::uint64_t missed = 0;                                   // lagged
};

// Runs the replay until it does something else than send, taking every event offered.
Outcome run(Replay& r, FakeArchive& a, const LiveWindow& live) {
    Outcome out{Kind::send, {}};
    for (int steps = 0; steps < 10000; ++steps) {
        const Replay::Step s = r.next(a, live, true);
        if (s.kind != Kind::send) {
            out.kind = s.kind;
            out.position = s.position;
            out.missed = s.missed;
            return out;
        }
        const auto end = r.batch(s, [&](std::uint64_t seq, const EventPtr&) {
            if (!out.sent.empty() && out.sent.back().second == seq) ++out.sent.back().second;
            else out.sent.emplace_back(seq, seq + 1);
            return Replay::Offer::taken;
        });
        EXPECT_TRUE(end);
        r.sent(*end, true);
    }
    ADD_FAILURE() << "the replay did not stop sending";
    return out;
}

using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(Replay, Road) {
    // The hub holds 976 ... 1999 of a bus of 1024: a replay joins at 2000 - 1024 / 8 = 1872.
    const LiveWindow live{976, 2000, 1024};
    struct Case {
        const char* what;
        FakeArchive archive;
        bool complete;
        Kind kind;
        Runs sent;
        std::uint64_t position_or_missed;
    };
    std::set<std::uint64_t> hole;
    for (std::uint64_t s = 300; s < 400; ++s) hole.insert(s);
    auto failing = [](FakeArchive a) {
        a.failing = true;
        return a;
    };
    auto not_events = [&hole](FakeArchive a) {
        a.not_events = hole;
        return a;
    };
    auto unreadable = [](FakeArchive a) {
        a.read_fails = true;
        return a;
    };
    Case cases[] = {
        {"reads the archive, then joins the bus near its head", FakeArchive(0, 1900), true, Kind::join,
         {{100, 1872}}, 1872},
        {"a hole the answer announced is passed over", FakeArchive(0, 1900, hole), false, Kind::join,
         {{100, 300}, {400, 1872}}, 1872},
        {"a hole that appeared after it was promised complete lags it", FakeArchive(0, 1900, hole), true,
         Kind::lagged, {{100, 300}}, 100},
        {"the store behind the hub: wait for it", FakeArchive(0, 500), true, Kind::wait_store, {{100, 500}}, 0},
        {"the store not being written: a truncated replay joins where the hub holds", failing(FakeArchive(0, 500)),
         false, Kind::join, {{100, 500}}, 976},
        {"the store not being written: a complete one lags", failing(FakeArchive(0, 500)), true, Kind::lagged,
         {{100, 500}}, 476},
        {"nothing stored near the head: join there", FakeArchive(0, 1600), true, Kind::join, {{100, 1600}}, 1600},
        {"retention overtook it", FakeArchive(300, 1900), true, Kind::lagged, {}, 200},
        {"the archive cannot be read", unreadable(FakeArchive(0, 1900)), true, Kind::failed, {}, 0},
        {"numbers that hold no event are passed over, complete or not", not_events(FakeArchive(0, 1900, hole)), true,
         Kind::join, {{100, 300}, {400, 1872}}, 1872},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Replay r(ReplayStart{100, {}, c.complete});
        const Outcome o = run(r, c.archive, live);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.sent, c.sent);
        if (c.kind == Kind::join) {
            EXPECT_EQ(o.position, c.position_or_missed);
        }
        if (c.kind == Kind::lagged) {
            EXPECT_EQ(o.missed, c.position_or_missed);
        }
    }
}

TEST(Replay, AClientThatFellBehindReadsTheArchiveToItsEnd) {
    const LiveWindow live{976, 2000, 1024};
    FakeArchive a(0, 1990);
    Replay r(ReplayStart{1800, {}, true});
    Replay::Step s = r.next(a, live, true);
    ASSERT_EQ(s.kind, Kind::send);
    r.fell_behind();
    // Past the join point, as long as the client has not taken a batch at once.
    s = r.next(a, live, true);
    ASSERT_EQ(s.kind, Kind::send);
    EXPECT_EQ(s.end, 1990u);
    r.sent(1990, false);
    // The archive's end, the bus head not reached yet: it waits for the store.
    EXPECT_EQ(r.next(a, live, true).kind, Kind::wait_store);
    // A turn's batches are bounded.
    EXPECT_EQ(r.next(a, live, false).kind, Kind::wait_turn);
}

TEST(CursorSkip, PassesOverEarlierEventsPublishedBeforeTheAdmission) {
    CursorSkip skip(1000, 50);  // cursor 1000; numbers from 50 on were published after the admission
    EXPECT_FALSE(skip.passes(40, 999));
    EXPECT_TRUE(skip.passes(41, 1000));  // the first that reached the cursor ends the skip
    EXPECT_TRUE(skip.passes(42, 1));
    CursorSkip later(1000, 50);
    EXPECT_TRUE(later.passes(50, 1));  // published after the admission: never passed over
    CursorSkip reached(1000, 50);
    reached.reached(50);
    EXPECT_FALSE(reached.active());
}

}  // namespace
