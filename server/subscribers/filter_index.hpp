// FilterIndex: the filtered subscribers of one hub, found from what an event carries.
//
// A member with a DID set is filed under each of its DIDs; one with only a collection set
// under each of its collections (only commit events carry a collection the filters look at).
// Members without filters are not filed: they take every event, and the hub serves them
// apart. for_each_match(ev) visits exactly the members whose filters admit the event, each
// once: matches_filters decides for every member found. So the work for an event is
// proportional to the members filed under its did and its collection, not to all members,
// and a member's other dimension (a DID set's collections) is checked as the rule says.
//
// Keys are the 64-bit hashes an event already carries (did_hash, collection_hash); values
// that share a hash share a key, and the final check against each member's own set keeps
// the result exact. A key costs one 16-byte slot of an open-addressing table (at a load
// between ~0.44 and 0.875) holding the one member filed under it, or the number of a set of
// members when several are. The tables shrink when most of their keys are gone.
//
// Not thread-safe: one hub's loop owns it. A member must be removed before it is destroyed,
// and its filter sets must not change while it is filed.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "server/bus/published_event.hpp"
#include "server/subscribers/filters.hpp"

namespace vantrel {

// Member has `const FilterSet& collections() const` and `const FilterSet& dids() const`.
template <class Member>
class FilterIndex {
    static_assert(alignof(Member) >= 2, "a key's value tells one member from a set by the lowest bit");

public:
    void add(Member* m) {
        if (!m->dids().empty()) {
            for (std::size_t i = 0; i < m->dids().size(); ++i) file(by_did_, filter_hash(m->dids()[i]), m);
        } else {
            for (std::size_t i = 0; i < m->collections().size(); ++i)
                file(by_collection_, filter_hash(m->collections()[i]), m);
        }
    }

    void remove(Member* m) {
        if (!m->dids().empty()) {
            for (std::size_t i = 0; i < m->dids().size(); ++i) unfile(by_did_, filter_hash(m->dids()[i]), m);
        } else {
            for (std::size_t i = 0; i < m->collections().size(); ++i)
                unfile(by_collection_, filter_hash(m->collections()[i]), m);
        }
    }

    // Calls fn(Member*) for every member whose filters admit `ev`. fn must not change the index.
    template <class Fn>
    void for_each_match(const PublishedEvent& ev, Fn&& fn) const {
        auto visit = [&](const Table& table, std::uint64_t key) {
            const auto it = table.find(key);
            if (it == table.end()) return;
            auto check = [&](Member* m) {
                if (matches_filters(ev, m->collections(), m->dids())) fn(m);
            };
            if (is_single(it->second)) check(reinterpret_cast<Member*>(it->second));
            else
                for (Member* m : shared_[shared_index(it->second)]) check(m);
        };
        if (!by_did_.empty()) visit(by_did_, ev.did_hash());
        if (!by_collection_.empty() && ev.filter_collection()) visit(by_collection_, ev.collection_hash());
    }

    std::size_t keys() const { return by_did_.size() + by_collection_.size(); }
    bool empty() const { return keys() == 0; }

private:
    using Table = boost::unordered_flat_map<std::uint64_t, std::uintptr_t>;
    using Shared = boost::unordered_flat_set<Member*>;

    static bool is_single(std::uintptr_t v) { return (v & 1) == 0; }
    static std::size_t shared_index(std::uintptr_t v) { return v >> 1; }

    void file(Table& table, std::uint64_t key, Member* m) {
        const auto single = reinterpret_cast<std::uintptr_t>(m);
        auto [it, inserted] = table.try_emplace(key, single);
        if (inserted || it->second == single) return;
        if (!is_single(it->second)) {
            shared_[shared_index(it->second)].insert(m);
            return;
        }
        std::size_t i;
        if (free_shared_.empty()) {
            i = shared_.size();
            shared_.emplace_back();
        } else {
            i = free_shared_.back();
            free_shared_.pop_back();
        }
        shared_[i].insert(reinterpret_cast<Member*>(it->second));
        shared_[i].insert(m);
        it->second = (std::uintptr_t{i} << 1) | 1;
    }

    void unfile(Table& table, std::uint64_t key, Member* m) {
        const auto it = table.find(key);
        if (it == table.end()) return;
        if (is_single(it->second)) {
            if (it->second != reinterpret_cast<std::uintptr_t>(m)) return;
            table.erase(it);
            // Keys left by a crowd that went away are given back once few remain.
            if (table.size() * 8 < table.bucket_count() && table.bucket_count() > 1024) table.rehash(0);
            return;
        }
        const std::size_t i = shared_index(it->second);
        Shared& members = shared_[i];
        members.erase(m);
        if (members.size() > 1) return;
        it->second = reinterpret_cast<std::uintptr_t>(*members.begin());
        Shared().swap(members);
        free_shared_.push_back(i);
    }

    Table by_did_;
    Table by_collection_;
    std::vector<Shared> shared_;  // members of keys filed by more than one
    std::vector<std::size_t> free_shared_;
};

}  // namespace vantrel
