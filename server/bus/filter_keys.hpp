// The keys filters are looked up by: a 64-bit hash of a filter value (a DID, a collection),
// computed once per event when it is published, and once per value a subscriber names.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel {

// A 64-bit hash keyed with a secret of this process, so that equal texts give equal keys and
// nobody outside can choose colliding ones.
std::uint64_t filter_hash(std::string_view s);

}  // namespace vantrel
