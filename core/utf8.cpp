/*
 * Decodes, checks and lossily copies UTF-8 through the header's sequence_length and
 * maximal_subpart, so all three apply the same well-formedness rules and the same subpart
 * boundaries.
 */
#include "core/utf8.hpp"

namespace vantrel::core::utf8 {

CodePoint decode(std::string_view s, std::size_t i) noexcept {
    const char* p = s.data() + i;
    const char* const end = s.data() + s.size();
    const auto b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80) return {b0, 1, true};
    const int n = sequence_length(p, end);
    // The replacement spans the maximal subpart, at least one byte, so a caller stepping by length
    // always advances.
    if (n == 0) return {U'\uFFFD', std::size_t(maximal_subpart(p, end)), false};
    // The lead byte keeps 5, 4 or 3 payload bits; each continuation byte adds 6.
    char32_t cp = b0 & (0x7F >> n);
    // For E2 82 AC, n is 3 and cp goes 0x2, then 0x82, then 0x20AC.
    for (int k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(p[k]) & 0x3F);
    return {cp, std::size_t(n), true};
}

bool is_valid(std::string_view s) noexcept {
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        const int n = sequence_length(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

void append_lossy(std::string& out, std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;  // start of the well-formed bytes not yet appended
    while (p < end) {
        if (static_cast<unsigned char>(*p) < 0x80) {
            ++p;
            continue;
        }
        if (const int n = sequence_length(p, end)) {
            p += n;
            continue;
        }
        // The pending valid run is flushed before the replacement; valid bytes are copied in runs,
        // not one by one.
        out.append(run, std::size_t(p - run));
        out += kReplacement;
        p += maximal_subpart(p, end);
        run = p;
    }
    out.append(run, std::size_t(p - run));
}

}  // namespace vantrel::core::utf8
