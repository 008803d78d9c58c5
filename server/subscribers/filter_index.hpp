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
// Keys are the 64-bit hashes an event already carries (did_hash, collection_hash), keyed with
// a secret drawn when the process starts, so that a client cannot choose values that crowd
// one place of a table. Values that share a hash share a key, and the final check against
// each member's own set keeps the result exact. A key costs one 16-byte slot of an
// open-addressing table (at a load between ~0.44 and 0.875) holding the one member filed
// under it, or a pointer to the crowd of members when several are: a short list, or a set
// for a large crowd. The tables shrink when most of their keys are gone, and a crowd's
// memory goes with it.
//
// Not thread-safe: one hub's loop owns it. A member must be removed before it is destroyed,
// and its filter sets must not change while it is filed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "server/bus/filter_keys.hpp"
#include "server/bus/published_event.hpp"
#include "server/subscribers/filters.hpp"

namespace vantrel {

// Member has `const FilterSet& collections() const` and `const FilterSet& dids() const`.
template <class Member>
class FilterIndex {
    static_assert(alignof(Member) >= 4, "a key's value tells a member from a crowd by its lowest two bits");

public:
    FilterIndex() = default;
    FilterIndex(const FilterIndex&) = delete;
    FilterIndex& operator=(const FilterIndex&) = delete;
    ~FilterIndex() { clear(); }

    void add(Member* m) {
        each_key(m, [&](Table& table, std::uint64_t key) { file(table, key, m); });
    }

    void remove(Member* m) {
        each_key(m, [&](Table& table, std::uint64_t key) { unfile(table, key, m); });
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
            switch (kind(it->second)) {
                case Kind::one: check(reinterpret_cast<Member*>(it->second)); break;
                case Kind::few:
                    for (Member* m : *few(it->second)) check(m);
                    break;
                case Kind::many:
                    for (Member* m : *many(it->second)) check(m);
                    break;
            }
        };
        if (!by_did_.empty()) visit(by_did_, ev.did_hash());
        if (!by_collection_.empty() && ev.filter_collection()) visit(by_collection_, ev.collection_hash());
    }

    std::size_t keys() const { return by_did_.size() + by_collection_.size(); }
    bool empty() const { return keys() == 0; }

    void clear() {
        for (Table* t : {&by_did_, &by_collection_}) {
            for (const auto& [key, v] : *t) drop_crowd(v);
            Table().swap(*t);
        }
    }

private:
    using Table = boost::unordered_flat_map<std::uint64_t, std::uintptr_t>;
    // The members of a key filed by several: a short list, or a set once the list would pass
    // kFewMost (so that a crowd leaving one by one costs constant time each), back to a list
    // when the set falls to kFewMost / 4.
    using Few = std::vector<Member*>;
    using Many = boost::unordered_flat_set<Member*>;
    static constexpr std::size_t kFewMost = 16;
    enum class Kind : std::uintptr_t { one = 0, few = 1, many = 2 };

    // A member is filed under each DID it names, or, naming none, each collection.
    template <class Fn>
    void each_key(Member* m, Fn&& fn) {
        const bool by_did = !m->dids().empty();
        const FilterSet& values = by_did ? m->dids() : m->collections();
        Table& table = by_did ? by_did_ : by_collection_;
        for (std::size_t i = 0; i < values.size(); ++i) fn(table, filter_hash(values[i]));
    }

    static Kind kind(std::uintptr_t v) { return static_cast<Kind>(v & 3); }
    static Few* few(std::uintptr_t v) { return reinterpret_cast<Few*>(v & ~std::uintptr_t{3}); }
    static Many* many(std::uintptr_t v) { return reinterpret_cast<Many*>(v & ~std::uintptr_t{3}); }
    static std::uintptr_t tag(Few* f) { return reinterpret_cast<std::uintptr_t>(f) | 1; }
    static std::uintptr_t tag(Many* m) { return reinterpret_cast<std::uintptr_t>(m) | 2; }
    static void drop_crowd(std::uintptr_t v) {
        if (kind(v) == Kind::few) delete few(v);
        if (kind(v) == Kind::many) delete many(v);
    }

    void file(Table& table, std::uint64_t key, Member* m) {
        const auto single = reinterpret_cast<std::uintptr_t>(m);
        auto [it, inserted] = table.try_emplace(key, single);
        if (inserted) return;
        std::uintptr_t& v = it->second;
        switch (kind(v)) {
            case Kind::one:
                if (v != single) v = tag(new Few{reinterpret_cast<Member*>(v), m});
                return;
            case Kind::few: {
                Few* f = few(v);
                if (std::find(f->begin(), f->end(), m) != f->end()) return;
                if (f->size() < kFewMost) {
                    f->push_back(m);
                    return;
                }
                auto* crowd = new Many(f->begin(), f->end());
                crowd->insert(m);
                delete f;
                v = tag(crowd);
                return;
            }
            case Kind::many: many(v)->insert(m); return;
        }
    }

    void unfile(Table& table, std::uint64_t key, Member* m) {
        const auto it = table.find(key);
        if (it == table.end()) return;
        std::uintptr_t& v = it->second;
        switch (kind(v)) {
            case Kind::one:
                if (v != reinterpret_cast<std::uintptr_t>(m)) return;
                table.erase(it);
                // Keys left by a crowd that went away are given back once few remain.
                if (table.size() * 8 < table.bucket_count() && table.bucket_count() > 1024) table.rehash(0);
                return;
            case Kind::few: {
                Few* f = few(v);
                const auto at = std::find(f->begin(), f->end(), m);
                if (at == f->end()) return;
                *at = f->back();
                f->pop_back();
                if (f->size() == 1) {
                    v = reinterpret_cast<std::uintptr_t>(f->front());
                    delete f;
                }
                return;
            }
            case Kind::many: {
                Many* crowd = many(v);
                crowd->erase(m);
                if (crowd->size() > kFewMost / 4) return;
                v = tag(new Few(crowd->begin(), crowd->end()));
                delete crowd;
                return;
            }
        }
    }

    Table by_did_;
    Table by_collection_;
};

}  // namespace vantrel
