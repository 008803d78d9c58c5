/*
 * Decodes the subscribe query string and the comma lists inside it, and trims filter values the
 * same way the options message does. parse_subscribe_query splits on '&', form-decodes each key
 * and value, and sets each of the five known fields at most once. A repeat, a bad integer or a bad
 * boolean refuses the whole query, while unknown keys are ignored. parse_filter_set then splits a
 * list on commas and trims each piece.
 */
#include "server/subscribers/subscribe_options.hpp"

#include <vector>

#include "core/utf8.hpp"
#include "core/hex.hpp"

namespace vantrel {
namespace {

// '+' is a space; %XX is a byte; a '%' not followed by two hex digits stays as it is.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && core::hex_value(s[i + 1]) >= 0 &&
                   core::hex_value(s[i + 2]) >= 0) {
            // Two hex digits form one byte: "a%2Fb+c" gives "a/b c", while "%zz", or a '%' among
            // the last two characters, is copied unchanged.
            out += static_cast<char>(core::hex_value(s[i + 1]) * 16 + core::hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Invalid sequences become U+FFFD, one per maximal subpart, as form decoding does.
    std::string text;
    text.reserve(out.size());
    core::utf8::append_lossy(text, out);
    return text;
}

// Signed 64-bit integer: optional sign, then decimal digits, checked left to right.
Result<std::int64_t> parse_i64(std::string_view s) {
    if (s.empty()) return Error("cannot parse integer from empty string");
    bool negative = false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
        if (s.size() == 1) return Error("invalid digit found in string");
    }
    std::int64_t value = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return Error("invalid digit found in string");
        const int d = c - '0';
        // Negative numbers are built by subtraction so that the full range is reachable:
        // "-9223372036854775808" fits, while "9223372036854775808" overflows the addition and is
        // refused.
        if (__builtin_mul_overflow(value, 10, &value) ||
            (negative ? __builtin_sub_overflow(value, d, &value) : __builtin_add_overflow(value, d, &value)))
            return Error(negative ? "number too small to fit in target type"
                                  : "number too large to fit in target type");
    }
    return value;
}

Result<bool> parse_bool(std::string_view s) {
    if (s == "true") return true;
    if (s == "false") return false;
    return Error("provided string was not `true` or `false`");
}

// These are the code points of the Unicode White_Space property: tab through carriage return,
// space, NEL, the no-break spaces and the wide spaces.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_filter_value(std::string_view s) {
    // Leading: decode forward.
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto cp = core::utf8::decode(s, begin);
        // Trimming stops at the first byte that does not decode, so invalid UTF-8 is never
        // stripped.
        if (!cp.valid || !is_unicode_space(cp.value)) break;
        begin += cp.length;
    }
    // Trailing: step back over continuation bytes to each sequence's first byte.
    std::size_t end = s.size();
    while (end > begin) {
        // This walks back over continuation bytes to a lead byte, never past `begin`. For "post"
        // followed by C2 A0 (a no-break space), start lands on C2, the sequence ends exactly at
        // `end`, and it is trimmed.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto cp = core::utf8::decode(s, start);
        // A decoded length that falls short of `end` means stray continuation bytes, which end the
        // trim.
        if (!cp.valid || cp.length != end - start || !is_unicode_space(cp.value)) break;
        end = start;
    }
    // The result views `s`, so it is valid only as long as the caller's string.
    return s.substr(begin, end - begin);
}


Result<SubscribeOptions> parse_subscribe_query(std::string_view query) {
    SubscribeOptions o;
    auto text_field = [](std::optional<std::string>& field, std::string value) { field = std::move(value); };
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Empty pairs, such as the one in "a=1&&b=2", are skipped. A pair without '=' gets an
        // empty value, which the cursor and boolean fields then refuse.
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

        auto duplicate = [&key]() { return Error("duplicate field `" + key + "`"); };
        if (key == "wantedCollections") {
            if (o.wantedCollections) return duplicate();
            text_field(o.wantedCollections, std::move(value));
        } else if (key == "wantedDids") {
            if (o.wantedDids) return duplicate();
            text_field(o.wantedDids, std::move(value));
        } else if (key == "cursor") {
            if (o.cursor) return duplicate();
            auto r = parse_i64(value);
            if (!r) return r.error();
            o.cursor = *r;
        } else if (key == "compress" || key == "requireHello") {
            // Both boolean keys share one path through a reference to the field the key names.
            auto& field = key == "compress" ? o.compress : o.requireHello;
            if (field) return duplicate();
            auto r = parse_bool(value);
            if (!r) return r.error();
            field = *r;
        }
    }
    return o;
}

FilterSet parse_filter_set(const std::optional<std::string>& value) {
    if (!value) return FilterSet();
    std::vector<std::string> pieces;
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = trim_filter_value(rest.substr(0, comma));
        // "a, ,b," gives a and b: blank pieces, including the one after a trailing comma, are
        // dropped, and an absent value gives an empty set, meaning no filter.
        if (!piece.empty()) pieces.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return FilterSet(std::move(pieces));
}

}  // namespace vantrel
