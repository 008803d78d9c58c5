// The filter index against the plain filter rule: whatever members come and go, an event
// reaches exactly the filtered members whose filters admit it, each once.
#include "server/subscribers/filter_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace vantrel;
namespace core = vantrel::core;

// Test subscriber handed to `FilterIndex` by raw pointer; an empty set leaves that field
// unfiltered, as the rule table in the filter tests shows.
struct Member {
    FilterSet cols, ds;
    const FilterSet& collections() const { return cols; }
    const FilterSet& dids() const { return ds; }
};

// Only commit events carry `collection`; identity and account events ignore that argument, and
// every other field is a fixed placeholder.
PublishedEvent make_event(const std::string& did, core::EventKind kind, const std::string& collection) {
    core::Event e;
    e.did = did;
    e.time_us = 1;
    e.kind = kind;
    switch (kind) {
        case core::EventKind::commit:
            e.commit = core::Commit{"r", core::CommitOperation::create, collection, "k", "c", std::nullopt};
            break;
        case core::EventKind::identity: e.identity = core::Identity{1, did, "t", std::nullopt}; break;
        case core::EventKind::account: e.account = core::Account{1, did, "t", true, std::nullopt}; break;
    }
    return PublishedEvent(std::move(e));
}

// Random churn checked against a brute-force scan: at every step the index's matches must equal,
// as a multiset, the members whose own filters pass `matches_filters`, so any miss, extra or
// double delivery fails.
TEST(FilterIndex, AgreesWithTheFilterRuleWhileMembersComeAndGo) {
    // A fixed seed makes every run draw the same sequence, so a failing step can be reproduced by
    // its number.
    std::mt19937 rng(12345);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Events use 20 accounts and 4 collections; members also name values that never occur.
    auto did = [](int i) { return "did:plc:" + std::to_string(i); };
    auto col = [](int i) { return "app.c" + std::to_string(i); };
    // Draws `count` names from a universe of `universe`; repeated draws collapse inside
    // `FilterSet`, so the set may hold fewer than `count` values.
    auto values = [&](auto name, int universe, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(name(pick(universe)));  // repeats included
        return FilterSet(std::move(out));
    };
    auto random_member = [&] {
        auto m = std::make_unique<Member>();
        // The six draws mix sizes and overlaps; case 4 names values no event uses, so such a
        // member never matches and only tests that unused keys stay silent.
        switch (pick(6)) {
            case 0: m->ds = values(did, 20, 1); break;                   // one account
            case 1: m->ds = values(did, 40, 1 + pick(30)); break;        // many, some never seen
            case 2: m->cols = values(col, 6, 1 + pick(3)); break;        // collections only
            case 3:                                                       // both
                m->ds = values(did, 20, 1 + pick(5));
                m->cols = values(col, 5, 1 + pick(2));
                break;
            case 4: m->ds = values([](int i) { return "never:" + std::to_string(i); }, 1000, 50); break;
            // Reached by draw 5: two picks from three dids pile many members onto the same few
            // keys.
            default: m->ds = values(did, 3, 2); break;                    // crowds on a few keys
        }
        return m;
    };

    FilterIndex<Member> index;
    std::vector<std::unique_ptr<Member>> members;
    const core::EventKind kinds[] = {core::EventKind::commit, core::EventKind::commit, core::EventKind::identity,
                                     core::EventKind::account};
    // Each step adds with chance 1/3, or always when the list is empty, removes with chance 2/9,
    // and otherwise only queries.
    for (int step = 0; step < 4000; ++step) {
        // Adding whenever `members` is empty keeps the `pick(members.size())` below from taking a
        // modulo by zero.
        if (members.empty() || pick(3) == 0) {
            members.push_back(random_member());
            index.add(members.back().get());
        } else if (pick(3) == 0) {
            const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(members.size())));
            // The index holds raw pointers, so the member leaves the index before `erase` destroys
            // it.
            index.remove(members[i].get());
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
        }
        const PublishedEvent ev = make_event(did(pick(24)), kinds[pick(4)], col(pick(5)));
        // A multiset rather than a set, so a member reported twice counts 2 and differs from the
        // single entry in `want`.
        std::multiset<const Member*> got;
        index.for_each_match(ev, [&](Member* m) { got.insert(m); });
        std::multiset<const Member*> want;
        for (const auto& m : members)
            if (matches_filters(ev, m->cols, m->ds)) want.insert(m.get());
        ASSERT_EQ(got, want) << "step " << step << ", did " << ev.did();
    }
    // After every member is removed, `empty()` shows no key is left behind.
    for (const auto& m : members) index.remove(m.get());
    EXPECT_TRUE(index.empty());
}

// A crowd on one key that leaves again gives the key back, and the last member left on a
// shared key is still found.
TEST(FilterIndex, SharedKeysShrinkBackToOneMemberAndToNothing) {
    FilterIndex<Member> index;
    std::vector<std::unique_ptr<Member>> crowd;
    // Each member shares "did:x" and has its own "did:y<i>", so 100 members give 101 distinct
    // keys.
    for (int i = 0; i < 100; ++i) {
        crowd.push_back(std::make_unique<Member>(Member{{}, FilterSet({"did:x", "did:y" + std::to_string(i)})}));
        index.add(crowd.back().get());
    }
    EXPECT_EQ(index.keys(), 101u);
    const PublishedEvent x = make_event("did:x", core::EventKind::identity, "");
    // Removes all but the last, leaving "did:x" with a single member.
    for (int i = 0; i < 99; ++i) index.remove(crowd[static_cast<std::size_t>(i)].get());
    std::vector<Member*> got;
    index.for_each_match(x, [&](Member* m) { got.push_back(m); });
    EXPECT_EQ(got, std::vector<Member*>{crowd.back().get()});
    index.remove(crowd.back().get());
    EXPECT_TRUE(index.empty());
    got.clear();
    // With the index empty, the shared key must produce no callback at all.
    index.for_each_match(x, [&](Member* m) { got.push_back(m); });
    EXPECT_TRUE(got.empty());
}

}  // namespace
