#include "server/bus/filter_keys.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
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

}  // namespace vantrel
