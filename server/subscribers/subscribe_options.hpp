// The /subscribe query string: form-urlencoded pairs parsed into SubscribeOptions, and the
// filter lists turned into sets. Pure functions of their text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "server/subscribers/filters.hpp"

namespace vantrel {

struct SubscribeOptions {
    std::optional<std::string> wantedCollections{};
    std::optional<std::string> wantedDids{};
    std::optional<std::int64_t> cursor{};
    std::optional<bool> compress{};
    std::optional<bool> requireHello{};
};

// Parses the raw query (the text after '?', without it). Pairs are taken left to right and
// the first problem is the one reported; unknown keys are ignored; a key may occur once.
Result<SubscribeOptions> parse_subscribe_query(std::string_view query);

// Splits at ',', trims Unicode white space, drops empty pieces. Absent gives the empty set.
FilterSet parse_filter_set(const std::optional<std::string>& value);

// One filter value as subscribers give it: Unicode white space trimmed at both ends.
std::string_view trim_filter_value(std::string_view value);

}  // namespace vantrel
