// FilterSet: a subscriber's set of wanted texts (collections or DIDs).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

std::uint64_t filter_hash(std::string_view s);

// A subscriber's set of wanted texts, compared by exact byte equality. Empty = no filter.
class FilterSet {
public:
    FilterSet() = default;
    explicit FilterSet(std::vector<std::string> items);

    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    bool contains(std::string_view s, std::uint64_t hash) const;
    bool contains(std::string_view s) const { return contains(s, filter_hash(s)); }

private:
    std::vector<std::pair<std::uint64_t, std::string>> items_;  // sorted by hash, unique
};

}  // namespace vantrel
