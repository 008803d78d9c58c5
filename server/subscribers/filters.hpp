// FilterSet: a subscriber's set of wanted texts (collections or DIDs).
//
// A subscriber may name thousands of values, and a server may hold a hundred thousand
// subscribers, so a set keeps its values in one buffer, sorted, with a 4-byte end offset
// each: a value costs its bytes and 4 more, not a string object and a heap block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/bus/published_event.hpp"

namespace vantrel {


// A subscriber's set of wanted texts, compared by exact byte equality. Empty = no filter.
class FilterSet {
public:
    FilterSet() = default;
    explicit FilterSet(std::vector<std::string> items);

    bool empty() const { return ends_.empty(); }
    std::size_t size() const { return ends_.size(); }
    // The values in byte order.
    std::string_view operator[](std::size_t i) const {
        const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    bool contains(std::string_view s) const;

private:
    std::string text_;                 // the values, concatenated in byte order
    std::vector<std::uint32_t> ends_;  // where each value ends in text_
};

// The subscriber filter rule: a non-empty DID set must hold the event's did; a non-empty
// collection set accepts only commit events carrying a commit of one of its collections.
bool matches_filters(const PublishedEvent& ev, const FilterSet& collections, const FilterSet& dids);

}  // namespace vantrel
