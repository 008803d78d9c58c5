#include "server/subscribers/filters.hpp"

#include <algorithm>
#include <functional>

namespace vantrel {

std::uint64_t filter_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

FilterSet::FilterSet(std::vector<std::string> items) {
    items_.reserve(items.size());
    for (auto& s : items) items_.emplace_back(filter_hash(s), std::move(s));
    std::sort(items_.begin(), items_.end());
    items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
}

bool FilterSet::contains(std::string_view s, std::uint64_t hash) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), hash,
                               [](const auto& item, std::uint64_t h) { return item.first < h; });
    for (; it != items_.end() && it->first == hash; ++it)
        if (it->second == s) return true;
    return false;
}

}  // namespace vantrel
