// The JSON text of an Event, written straight into one growing buffer.
#include "core/encode.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::core {

namespace {

// The buffer's first allocation; a larger event grows it by doubling, a few times at most.
constexpr std::size_t initial_capacity = 128;

// N counts the literal's terminating NUL, so N - 1 leaves it out: "null" has N = 5 and appends 4
// bytes.
template <std::size_t N>
inline void append_literal(std::string& out, const char (&text)[N]) {
    out.append(text, N - 1);
}

// First byte at or after p that needs an escape: `"`, `\` or 0x00-0x1F.
inline const char* scan_unescaped(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    // Works in 16-byte blocks while at least 16 bytes remain; the scalar loop below finishes the
    // remainder.
    while (end - p >= 16) {
        // An unaligned load, so `p` may point anywhere in the text.
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // c <= 0x1F unsigned exactly when min(c, 0x1F) == c.
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)),
            _mm_cmpeq_epi8(_mm_min_epu8(c, control_max), c));
        // movemask sets one bit per byte lane in memory order, so the lowest set bit is the first
        // hit: a mask of 0b1000 returns p + 3.
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#endif
    // Handles the tail shorter than 16 bytes, or the whole text when SSE2 is absent, with the same
    // test as the vector path.
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        // The unsigned cast keeps UTF-8 bytes of 0x80 and above from reading as negative and
        // passing `c < 0x20`, so multibyte text is copied unescaped.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p;
    }
    return p;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': append_literal(out, "\\\""); return;
        case '\\': append_literal(out, "\\\\"); return;
        case '\b': append_literal(out, "\\b"); return;
        case '\t': append_literal(out, "\\t"); return;
        case '\n': append_literal(out, "\\n"); return;
        case '\f': append_literal(out, "\\f"); return;
        case '\r': append_literal(out, "\\r"); return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(u, 6);
        }
    }
}

// 24 bytes hold any 64-bit integer, which needs at most 20 digits plus a sign, so to_chars cannot
// run out of room and r.ptr marks the end.
template <class Int>
inline void append_integer(std::string& out, Int value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, std::size_t(r.ptr - buf));
}

// The word is copied between quotes as it is, without the escaping that append_json_string
// applies.
inline void append_kind(std::string& out, const char* word) {
    out.push_back('"');
    out.append(word);
    out.push_back('"');
}

// The members are written in declared order. An absent cid or record is left out entirely rather
// than written as null; the decoder reads a missing member and a null member alike as absent.
void append_commit(std::string& out, const Commit& c) {
    append_literal(out, "{\"rev\":");
    append_json_string(out, c.rev);
    append_literal(out, ",\"operation\":");
    append_kind(out, to_string(c.operation));
    append_literal(out, ",\"collection\":");
    append_json_string(out, c.collection);
    append_literal(out, ",\"rkey\":");
    append_json_string(out, c.rkey);
    if (c.cid) {
        append_literal(out, ",\"cid\":");
        append_json_string(out, *c.cid);
    }
    if (c.record) {
        append_literal(out, ",\"record\":");
        append_json_value(out, *c.record);
    }
    out.push_back('}');
}

// `active` is always written; `status` is written only when present.
void append_account(std::string& out, const Account& a) {
    append_literal(out, "{\"seq\":");
    append_integer(out, a.seq);
    append_literal(out, ",\"did\":");
    append_json_string(out, a.did);
    append_literal(out, ",\"time\":");
    append_json_string(out, a.time);
    if (a.active) append_literal(out, ",\"active\":true");
    else append_literal(out, ",\"active\":false");
    if (a.status) {
        append_literal(out, ",\"status\":");
        append_json_string(out, *a.status);
    }
    out.push_back('}');
}

void append_identity(std::string& out, const Identity& i) {
    append_literal(out, "{\"seq\":");
    append_integer(out, i.seq);
    append_literal(out, ",\"did\":");
    append_json_string(out, i.did);
    append_literal(out, ",\"time\":");
    append_json_string(out, i.time);
    if (i.handle) {
        append_literal(out, ",\"handle\":");
        append_json_string(out, *i.handle);
    }
    out.push_back('}');
}

}  // namespace

// Copies each run of bytes that needs no escape with one append, then escapes the byte that
// stopped the scan and resumes just after it. Empty text scans straight to `end` and yields "".
void append_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        const char* q = scan_unescaped(p, end);
        out.append(p, std::size_t(q - p));
        if (q == end) break;
        append_escape(out, static_cast<unsigned char>(*q));
        p = q + 1;
    }
    out.push_back('"');
}

// JSON has no NaN or infinity, so non-finite values are written as null.
void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        append_literal(out, "null");
        return;
    }
    // Shortest round-trip digits, in the form [-]d[.ddd]e(+|-)xx.
    char sci[32];
    // Scientific format with no precision gives the shortest digits that read back to the same
    // double. The sign is copied first, and the digits are then gathered without the point.
    const char* const sci_end = std::to_chars(sci, sci + sizeof sci, value,
                                              std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        out.push_back('-');
        ++p;
    }
    char digits[20];
    int n = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    int exponent = 0;
    // Reads the exponent's magnitude after its sign character: "1.25e-03" leaves digits "125", n =
    // 3, exponent -3.
    std::from_chars(p + 1, sci_end, exponent);
    if (negative_exponent) exponent = -exponent;

    // Exponents from -5 to 15 are written in positional form, and all others in scientific form.
    if (exponent >= -5 && exponent <= 15) {
        // For 1.25e3, exponent 3 >= n - 1 = 2, so this writes "125", one zero and ".0", giving
        // "1250.0".
        if (exponent >= n - 1) {
            // Integral: all digits, zeros up to the units place, ".0".
            out.append(digits, std::size_t(n));
            out.append(std::size_t(exponent - (n - 1)), '0');
            append_literal(out, ".0");
        } else if (exponent >= 0) {
            out.append(digits, std::size_t(exponent + 1));
            out.push_back('.');
            out.append(digits + exponent + 1, std::size_t(n - exponent - 1));
        } else {
            append_literal(out, "0.");
            out.append(std::size_t(-exponent - 1), '0');
            out.append(digits, std::size_t(n));
        }
        return;
    }
    // Outside that range: 1e16 becomes "1e+16", and 1.5e-7 becomes "1.5e-7", with no padding on
    // the exponent.
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, std::size_t(n - 1));
    }
    out.push_back('e');
    out.push_back(negative_exponent ? '-' : '+');
    append_integer(out, negative_exponent ? -exponent : exponent);
}

// Dispatches on the variant index, where the cases fix the order of alternatives: null, bool,
// uint64, int64, double, string, array, object. Arrays and objects recurse once per nesting level,
// and object members come out in container order.
void append_json_value(std::string& out, const JsonValue& value) {
    const auto& v = value.v;
    switch (v.index()) {
        case 0: append_literal(out, "null"); return;
        case 1:
            if (*std::get_if<bool>(&v)) append_literal(out, "true");
            else append_literal(out, "false");
            return;
        case 2: append_integer(out, *std::get_if<std::uint64_t>(&v)); return;
        case 3: append_integer(out, *std::get_if<std::int64_t>(&v)); return;
        case 4: append_json_double(out, *std::get_if<double>(&v)); return;
        case 5: append_json_string(out, *std::get_if<std::string>(&v)); return;
        case 6: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : *std::get_if<JsonValue::Array>(&v)) {
                if (!first) out.push_back(',');
                first = false;
                append_json_value(out, element);
            }
            out.push_back(']');
            return;
        }
        default: {
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : *std::get_if<JsonValue::Object>(&v)) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                append_json_value(out, member);
            }
            out.push_back('}');
            return;
        }
    }
}

// `kind` is always written. Commit, account and identity are each written whenever present,
// whatever the kind says.
void append_event_json(std::string& out, const Event& event) {
    append_literal(out, "{\"did\":");
    append_json_string(out, event.did);
    append_literal(out, ",\"time_us\":");
    append_integer(out, event.time_us);
    append_literal(out, ",\"kind\":");
    append_kind(out, to_string(event.kind));
    if (event.commit) {
        append_literal(out, ",\"commit\":");
        append_commit(out, *event.commit);
    }
    if (event.account) {
        append_literal(out, ",\"account\":");
        append_account(out, *event.account);
    }
    if (event.identity) {
        append_literal(out, ",\"identity\":");
        append_identity(out, *event.identity);
    }
    out.push_back('}');
}

// Returns a fresh string on every call, so each encode allocates at least once.
std::string encode_event_json(const Event& event) {
    std::string out;
    out.reserve(initial_capacity);
    append_event_json(out, event);
    return out;
}

}  // namespace vantrel::core
