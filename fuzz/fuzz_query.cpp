// Fuzzes the /subscribe query string and the filter lists in it.
//
// A query either parses or fails with one of the known texts (a duplicate field names one of
// the five keys). What parses is text made valid UTF-8, and it survives being written back:
// a query rebuilt from the options, every byte of every value percent-encoded, parses to the
// same options. The filter sets hold exactly the pieces found by an independent reading of
// the list: split at commas, Unicode white space trimmed, empty pieces dropped; none is
// empty or has white space at an end, and each is valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/subscribers/filters.hpp"
#include "server/subscribers/subscribe_options.hpp"

namespace {

using vantrel::FilterSet;
using vantrel::SubscribeOptions;

[[noreturn]] void fail(const char* what, std::string_view a = {}, std::string_view b = {}) {
    std::fprintf(stderr, "invariant broken: %s\n  %.*s\n  %.*s\n", what, int(a.size()), a.data(),
                 int(b.size()), b.data());
    std::abort();
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF. Yields the code
// points with the offset of each, or nothing when s is not valid.
std::optional<std::vector<std::pair<std::size_t, char32_t>>> code_points(std::string_view s) {
    std::vector<std::pair<std::size_t, char32_t>> out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = s[i];
        int extra = b < 0x80             ? 0
                    : (b & 0xE0) == 0xC0 ? 1
                    : (b & 0xF0) == 0xE0 ? 2
                    : (b & 0xF8) == 0xF0 ? 3
                                         : -1;
        if (extra < 0 || i + std::size_t(extra) >= s.size()) return std::nullopt;
        char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const unsigned char c = s[i + k];
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = cp << 6 | (c & 0x3F);
        }
        static constexpr char32_t shortest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < shortest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.emplace_back(i, cp);
        i += 1 + extra;
    }
    return out;
}

bool is_white_space(char32_t c) {
    static constexpr char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t s : spaces)
        if (c == s) return true;
    return false;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The pieces of a filter list, read independently of the parser.
std::set<std::string> expected_pieces(std::string_view value) {
    const auto cps = code_points(value);
    if (!cps) fail("filter text is not valid UTF-8", value);
    std::set<std::string> pieces;
    std::size_t k = 0;
    while (k <= cps->size()) {
        std::size_t end = k;  // code points [k, end) form one piece
        while (end < cps->size() && (*cps)[end].second != ',') ++end;
        std::size_t first = k, last = end;
        while (first < last && is_white_space((*cps)[first].second)) ++first;
        while (last > first && is_white_space((*cps)[last - 1].second)) --last;
        if (first < last) {
            const std::size_t from = (*cps)[first].first;
            const std::size_t to = last < cps->size() ? (*cps)[last].first : value.size();
            pieces.emplace(value.substr(from, to - from));
        }
        k = end + 1;
    }
    return pieces;
}

void check_filter(const std::optional<std::string>& value) {
    const FilterSet set = vantrel::parse_filter_set(value);
    if (!value) {
        if (!set.empty()) fail("absent list gives a non-empty set");
        return;
    }
    if (set.contains("")) fail("empty piece kept", *value);
    // Untrimmed pieces are never in the set.
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view raw = rest.substr(0, comma);
        if (!raw.empty() && (is_ascii_space(raw.front()) || is_ascii_space(raw.back())) &&
            set.contains(raw))
            fail("piece kept with white space at an end", raw, *value);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    const auto want = expected_pieces(*value);
    if (set.size() != want.size()) fail("filter set has the wrong size", *value);
    for (const auto& piece : want) {
        if (piece.empty() || is_ascii_space(piece.front()) || is_ascii_space(piece.back()))
            fail("reference piece malformed", piece);
        if (!set.contains(piece)) fail("piece missing from the set", piece, *value);
    }
}

void append_encoded(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
}

// The options written back as a query. Keys go plain or percent-encoded, in two orders,
// with an unknown key and empty pairs between them.
std::string rebuild(const SubscribeOptions& o, unsigned style) {
    std::vector<std::string> pairs;
    auto add = [&](std::string_view key, std::string_view value, bool encode_value) {
        std::string pair;
        if (style & 1)
            append_encoded(pair, key);
        else
            pair += key;
        pair += '=';
        if (encode_value)
            append_encoded(pair, value);
        else
            pair += value;
        pairs.push_back(std::move(pair));
    };
    if (o.wantedCollections) add("wantedCollections", *o.wantedCollections, true);
    if (o.wantedDids) add("wantedDids", *o.wantedDids, true);
    if (o.cursor) add("cursor", std::to_string(*o.cursor), style & 4);
    if (o.compress) add("compress", *o.compress ? "true" : "false", style & 4);
    if (o.requireHello) add("requireHello", *o.requireHello ? "true" : "false", style & 4);
    pairs.push_back("other=%ZZ&&");
    std::string query;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        query += pairs[(style & 2) ? pairs.size() - 1 - i : i];
        query += '&';
    }
    return query;
}

bool same(const SubscribeOptions& a, const SubscribeOptions& b) {
    return a.wantedCollections == b.wantedCollections && a.wantedDids == b.wantedDids &&
           a.cursor == b.cursor && a.compress == b.compress && a.requireHello == b.requireHello;
}

void check_error(const std::string& message, std::string_view query) {
    static const std::string_view known[] = {
        "cannot parse integer from empty string",    "invalid digit found in string",
        "number too large to fit in target type",    "number too small to fit in target type",
        "provided string was not `true` or `false`",
    };
    for (auto k : known)
        if (message == k) return;
    static const std::string_view keys[] = {"wantedCollections", "wantedDids", "cursor", "compress",
                                            "requireHello"};
    for (auto k : keys)
        if (message == "duplicate field `" + std::string(k) + "`") return;
    fail("unknown error text", message, query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view query(reinterpret_cast<const char*>(data), size);
    auto parsed = vantrel::parse_subscribe_query(query);
    if (!parsed) {
        check_error(parsed.error().message(), query);
        return 0;
    }
    const SubscribeOptions& o = *parsed;
    for (const auto* text : {&o.wantedCollections, &o.wantedDids})
        if (*text && !code_points(**text)) fail("decoded text is not valid UTF-8", **text, query);
    check_filter(o.wantedCollections);
    check_filter(o.wantedDids);

    const unsigned style = size > 0 ? data[size - 1] : 0;
    const std::string again_text = rebuild(o, style);
    auto again = vantrel::parse_subscribe_query(again_text);
    if (!again) fail("rebuilt query does not parse", again_text, again.error().message());
    if (!same(*again, o)) fail("rebuilt query parses differently", again_text, query);
    return 0;
}
