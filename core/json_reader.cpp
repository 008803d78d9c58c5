// The parts of the reader off the per-byte path: failures and their position, \u escapes,
// floats, and whole values.
#include "core/json_reader.hpp"
#include "core/hex.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace vantrel::core {

namespace {

// Converts well-formed JSON number text to the nearest double; result_out_of_range when the
// value is too large or too small for one (out is then left alone). from_chars is exact and
// locale-free; libc++ 14 (used only by the fuzz build) lacks it for floating point, so there
// strtod stands in, which the fuzz binary runs in the "C" locale.
std::errc text_to_double(const char* first, const char* last, double& out) {
#if defined(_LIBCPP_VERSION)
    const std::string text(first, last);
    const double d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(d)) return std::errc::result_out_of_range;
    out = d;  // an underflow gives a (signed) zero or a subnormal, as it should
    return {};
#else
    return std::from_chars(first, last, out).ec;
#endif
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the (nonzero, well-formed) number text is at least 1 in magnitude: tells an
// overflow from an underflow when the conversion is out of range.
bool magnitude_positive(const char* p, const char* end) {
    if (*p == '-') ++p;
    long long leading = 0;  // decimal exponent of the first significant digit, before 'e'
    bool seen = false;
    long long int_digits = 0;
    while (p < end && is_digit(*p)) {
        if (*p != '0' || seen) {
            seen = true;
            ++int_digits;
        }
        ++p;
    }
    if (seen) {
        leading = int_digits - 1;
    } else {
        leading = -1;
        if (p < end && *p == '.') {
            ++p;
            while (p < end && *p == '0') {
                --leading;
                ++p;
            }
        }
    }
    while (p < end && *p != 'e' && *p != 'E') ++p;
    long long exp = 0;
    if (p < end) {
        ++p;
        const bool neg = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        while (p < end && is_digit(*p)) {
            if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
            ++p;
        }
        if (neg) exp = -exp;
    }
    return leading + exp >= 0;
}

// Ascending byte-wise by key; of equal keys the later one in the text stays.
void sort_members(JsonValue::Object& object) {
    std::stable_sort(object.begin(), object.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < object.size(); ++i) {
        if (i + 1 < object.size() && object[i].first == object[i + 1].first) continue;
        if (kept != i) object[kept] = std::move(object[i]);
        ++kept;
    }
    object.resize(kept);
}

}  // namespace

bool JsonReader::fail_read(std::string what) {
    what_ = std::move(what);
    stop_ = std::size_t(p_ - begin_);
    return false;
}

bool JsonReader::fail_peek(std::string what) {
    what_ = std::move(what);
    stop_ = std::size_t(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return false;
}

JsonReader::Position JsonReader::stop_position() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < stop_; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, stop_ - line_start};
}

bool JsonReader::hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
        p_ = end_;
        return fail_read("EOF while parsing a string");
    }
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
        const int v = hex_value(*p_++);
        if (v < 0) return fail_read("invalid escape");
        n = n << 4 | std::uint32_t(v);
    }
    out = n;
    return true;
}

bool JsonReader::unicode_escape(std::string* out) {
    std::uint32_t n = 0;
    if (!hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail_read("lone leading surrogate in hex escape");
    if (n >= 0xD800 && n <= 0xDBFF) {
        // A leading surrogate must be followed at once by \u and a trailing one.
        for (char expected : {'\\', 'u'}) {
            if (p_ == end_) return fail_read("EOF while parsing a string");
            if (*p_++ != expected) return fail_read("unexpected end of hex escape");
        }
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_read("lone leading surrogate in hex escape");
        n = 0x10000 + ((n - 0xD800) << 10 | (n2 - 0xDC00));
    }
    if (out) utf8::append(*out, n);
    return true;
}

bool JsonReader::float_number(const char* start, bool negative, JsonNumber& out) {
    out.kind = JsonNumber::f64;
    if (text_to_double(start, p_, out.d) == std::errc::result_out_of_range) {
        if (magnitude_positive(start, p_)) return fail_read("number out of range");
        out.d = negative ? -0.0 : 0.0;  // too small: rounds to zero
    }
    return true;
}

bool JsonReader::value(JsonValue& out) {
    if (!value_ahead()) return false;
    switch (*p_) {
        case 'n':
            ++p_;
            out.v = JsonValue::Null{};
            return ident("ull");
        case 't':
            ++p_;
            out.v = true;
            return ident("rue");
        case 'f':
            ++p_;
            out.v = false;
            return ident("alse");
        case '"': {
            ++p_;
            auto& s = out.v.emplace<std::string>();
            return string(s);
        }
        case '[': {
            if (!enter()) return false;
            auto& array = out.v.emplace<JsonValue::Array>();
            bool first = true;
            for (;;) {
                if (!next_element(first)) return false;
                if (first) break;
                if (!value(array.emplace_back())) return false;
            }
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            auto& object = out.v.emplace<JsonValue::Object>();
            bool first = true;
            bool sorted = true;
            for (;;) {
                if (!next_member(first)) return false;
                if (first) break;
                auto& member = object.emplace_back();
                if (!string(member.first)) return false;
                if (object.size() > 1 && !(object[object.size() - 2].first < member.first))
                    sorted = false;
                if (!colon() || !value(member.second)) return false;
            }
            if (!sorted) sort_members(object);
            leave();
            return true;
        }
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            JsonNumber n;
            if (!number(n)) return false;
            switch (n.kind) {
                case JsonNumber::u64: out.v = n.u; break;
                case JsonNumber::i64: out.v = n.i; break;
                case JsonNumber::f64: out.v = n.d; break;
            }
            return true;
        }
        default: return fail_peek("expected value");
    }
}

bool JsonReader::skip_value() {
    if (!value_ahead()) return false;
    switch (*p_) {
        case 'n': ++p_; return ident("ull");
        case 't': ++p_; return ident("rue");
        case 'f': ++p_; return ident("alse");
        case '"': ++p_; return skip_string();
        case '[': {
            if (!enter()) return false;
            bool first = true;
            for (;;) {
                if (!next_element(first)) return false;
                if (first) break;
                if (!skip_value()) return false;
            }
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            bool first = true;
            for (;;) {
                if (!next_member(first)) return false;
                if (first) break;
                if (!skip_string() || !colon() || !skip_value()) return false;
            }
            leave();
            return true;
        }
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            bool integral, overflow;
            std::uint64_t significand;
            return scan_number(integral, significand, overflow);
        }
        default: return fail_peek("expected value");
    }
}

}  // namespace vantrel::core
