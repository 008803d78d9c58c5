/*
 * Builds compact sorted sets of filter values, searches them, and applies the subscriber filter
 * rule that combines a DID set and a collection set against an event.
 */
#include "server/subscribers/filters.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vantrel {

FilterSet::FilterSet(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    // Sorting and dropping repeats lets contains binary-search strictly increasing values:
    // {"b","a","b"} becomes text "ab" with ends {1,2}.
    items.erase(std::unique(items.begin(), items.end()), items.end());
    std::size_t total = 0;
    for (const auto& s : items) total += s.size();
    // A request's header bounds what a subscriber can name far below this.
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("filter set too large");
    text_.reserve(total);
    ends_.reserve(items.size());
    for (const auto& s : items) {
        text_ += s;
        // The total checked above keeps every end offset within 32 bits.
        ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    }
}

bool FilterSet::contains(std::string_view s) const {
    std::size_t lo = 0, hi = ends_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        // string_view::compare orders by bytes, like std::sort on std::string, so the search
        // follows the stored order.
        const int c = (*this)[mid].compare(s);
        if (c == 0) return true;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return false;
}

bool matches_filters(const PublishedEvent& ev, const FilterSet& collections, const FilterSet& dids) {
    if (!dids.empty() && !dids.contains(ev.did())) return false;
    if (!collections.empty()) {
        const std::string* c = ev.filter_collection();
        // A non-commit event has no filter collection and fails any non-empty collection set.
        return c && collections.contains(*c);
    }
    return true;
}

}  // namespace vantrel
