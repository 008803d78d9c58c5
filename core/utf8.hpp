// UTF-8 as the whole program reads it: the event decoder refuses text that is not well-formed,
// the configuration loader refuses such a file, and the log and error messages show such text
// with replacement characters.
//
// Well-formed means the shortest form of a Unicode scalar value: no overlong forms, no encoded
// surrogates (U+D800-U+DFFF), nothing above U+10FFFF. Where ill-formed text is shown rather
// than refused, each maximal subpart becomes one U+FFFD: the lead byte together with the
// continuation bytes that could still have completed it, so "\xE2\x82x" shows as U+FFFD then
// "x" and "\xC0\x80" as two U+FFFD (0xC0 can begin no sequence).
//
// sequence_length and maximal_subpart are inline: the decoder calls them for every non-ASCII
// byte of a frame body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::core::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence that starts at p (p < end): 1 for ASCII, 2 to 4
// otherwise; 0 when the bytes there are not one, including a sequence cut short by `end`.
inline int sequence_length(const char* first, const char* end) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(first);
    const unsigned c = p[0];
    const auto avail = end - first;
    // Multi-byte forms first: the decoder asks only about non-ASCII bytes.
    if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && is_continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3) return 0;
        // E0 would be overlong below A0; ED would encode a surrogate above 9F.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && is_continuation(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4) return 0;
        // F0 would be overlong below 90; F4 would pass U+10FFFF above 8F.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && is_continuation(p[2]) && is_continuation(p[3]) ? 4 : 0;
    }
    return c < 0x80 ? 1 : 0;
}

// Length of the maximal subpart at p (p < end) when sequence_length(p, end) is 0: the bytes
// one U+FFFD stands for, at least 1. For a well-formed sequence it is the sequence's length.
inline int maximal_subpart(const char* first, const char* end) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(first);
    const unsigned c = p[0];
    int length;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    int n = 1;
    for (; n < length && n < end - first; ++n) {
        const unsigned b = p[n];
        if (n == 1 ? (b < lo || b > hi) : !is_continuation(static_cast<unsigned char>(b))) break;
    }
    return n;
}

// Appends the encoding of a Unicode scalar value.
inline void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        const char b[2] = {char(0xC0 | cp >> 6), char(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        const char b[3] = {char(0xE0 | cp >> 12), char(0x80 | (cp >> 6 & 0x3F)),
                           char(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else {
        const char b[4] = {char(0xF0 | cp >> 18), char(0x80 | (cp >> 12 & 0x3F)),
                           char(0x80 | (cp >> 6 & 0x3F)), char(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    }
}

// One code point read from text: the well-formed sequence at the position, or U+FFFD standing
// for the maximal subpart there.
struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes read, at least 1
    bool valid;          // false: value is U+FFFD replacing `length` ill-formed bytes
};

// Reads the code point at s[i]; i < s.size().
CodePoint decode(std::string_view s, std::size_t i) noexcept;

// Whether s is well-formed from end to end.
bool is_valid(std::string_view s) noexcept;

// Appends s with every maximal subpart of an ill-formed sequence replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view s);

}  // namespace vantrel::core::utf8
