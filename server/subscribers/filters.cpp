#include "server/subscribers/filters.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace vantrel {

// SipHash-2-4 keyed with a secret drawn at the first call: a client that names values cannot
// predict where they land in a table, so it cannot crowd one place of it.
std::uint64_t filter_hash(std::string_view s) {
    static const auto key = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
        std::array<unsigned char, crypto_shorthash_KEYBYTES> k;
        crypto_shorthash_keygen(k.data());
        return k;
    }();
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, reinterpret_cast<const unsigned char*>(s.data()), s.size(), key.data());
    std::uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

FilterSet::FilterSet(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    std::size_t total = 0;
    for (const auto& s : items) total += s.size();
    // A request's header bounds what a subscriber can name far below this.
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("filter set too large");
    text_.reserve(total);
    ends_.reserve(items.size());
    for (const auto& s : items) {
        text_ += s;
        ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    }
}

bool FilterSet::contains(std::string_view s) const {
    std::size_t lo = 0, hi = ends_.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const int c = (*this)[mid].compare(s);
        if (c == 0) return true;
        if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    return false;
}

}  // namespace vantrel
