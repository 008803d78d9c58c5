// The frame-body decoder: one strict left-to-right pass over the bytes, no intermediate tree.
//
// Where decoding stops decides the position in the message. A fault found after reading
// something stops at the last byte read (fail_read); a fault found by looking at the next byte
// stops at that byte (fail_peek). Errors raised by a record as a whole (missing field,
// duplicate field, short array) first finish the record's closing bracket the way the
// object/array reader would, so that, for example, "missing field" points at the `}`.
#include "core/decode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/encode.hpp"
#include "core/utf8.hpp"

namespace vantrel::core {

std::string DecodeError::message() const {
    std::string out = what;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

namespace {

// Nesting allowed, counting the Event object itself; the `[` or `{` that would open one more
// level is refused. This bounds the recursion of the value reader and of JsonValue.
constexpr int max_depth = 127;

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// First byte at or after p that a string reader must look at: `"`, `\`, a control byte or a
// non-ASCII byte. Plain ASCII runs are skipped 16 bytes at a time.
inline const char* scan_plain(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // The signed compare flags 0x00-0x1F and every byte >= 0x80 at once.
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(c, quote), _mm_cmpeq_epi8(c, backslash)),
            _mm_cmplt_epi8(c, space));
        if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(unsigned(mask));
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    return p;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Converts well-formed JSON number text to the nearest double; result_out_of_range when the
// value is too large or too small for one (out is then left alone). from_chars is exact and
// locale-free; libc++ 14 (used only by the fuzz build) lacks it for floating point, so there
// strtod stands in, which the fuzz binary runs in the "C" locale.
inline std::errc text_to_double(const char* first, const char* last, double& out) {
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

// A number as the reader holds it: an unsigned integer when written without sign, fraction or
// exponent and it fits; a signed integer when written with a minus sign (and neither fraction
// nor exponent) and it fits; a float otherwise. "-0" is therefore the signed integer 0, while
// "-0.0" and "-0e0" stay the float -0.0: the sign of zero survives only in a float.
struct Number {
    enum Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

// How a value the record did not expect is named in "invalid type" messages.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::u64: return "integer `" + std::to_string(n.u) + "`";
        case Number::i64: return "integer `" + std::to_string(n.i) + "`";
        case Number::f64: break;
    }
    std::string text;
    append_json_double(text, n.d);
    // Messages write exponents without the plus sign the JSON text carries: 1e16, 1e-7.
    if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
    return "floating point `" + text + "`";
}

struct Decoder;

// The records: member names in declared order, the required ones, and how each member is read.
struct EventRecord {
    using Type = Event;
    static constexpr std::array<std::string_view, 6> names{"did",    "time_us", "kind",
                                                          "commit", "account", "identity"};
    static constexpr std::uint32_t required = 0b000111;
    static constexpr std::string_view name = "struct Event";
    static constexpr std::string_view length_text = "struct Event with 6 elements";
    static bool field(Decoder& d, int index, Event& e);
};
struct CommitRecord {
    using Type = Commit;
    static constexpr std::array<std::string_view, 6> names{"rev",  "operation", "collection",
                                                          "rkey", "cid",       "record"};
    static constexpr std::uint32_t required = 0b001111;
    static constexpr std::string_view name = "struct Commit";
    static constexpr std::string_view length_text = "struct Commit with 6 elements";
    static bool field(Decoder& d, int index, Commit& c);
};
struct AccountRecord {
    using Type = Account;
    static constexpr std::array<std::string_view, 5> names{"seq", "did", "time", "active",
                                                          "status"};
    static constexpr std::uint32_t required = 0b01111;
    static constexpr std::string_view name = "struct Account";
    static constexpr std::string_view length_text = "struct Account with 5 elements";
    static bool field(Decoder& d, int index, Account& a);
};
struct IdentityRecord {
    using Type = Identity;
    static constexpr std::array<std::string_view, 4> names{"seq", "did", "time", "handle"};
    static constexpr std::uint32_t required = 0b0111;
    static constexpr std::string_view name = "struct Identity";
    static constexpr std::string_view length_text = "struct Identity with 4 elements";
    static bool field(Decoder& d, int index, Identity& i);
};

template <class R>
int field_index(std::string_view key) {
    for (std::size_t i = 0; i < R::names.size(); ++i) {
        const std::string_view n = R::names[i];
        if (n.size() == key.size() && std::memcmp(n.data(), key.data(), n.size()) == 0)
            return int(i);
    }
    return -1;
}

// The enumerations: variant names in declared order and the "expected one of" list.
struct KindEnum {
    using Type = EventKind;
    static constexpr std::array<std::string_view, 3> names{"commit", "identity", "account"};
    static constexpr std::array<EventKind, 3> values{EventKind::commit, EventKind::identity,
                                                     EventKind::account};
    static constexpr std::string_view one_of = "`commit`, `identity`, `account`";
};
struct OperationEnum {
    using Type = CommitOperation;
    static constexpr std::array<std::string_view, 3> names{"create", "update", "delete"};
    static constexpr std::array<CommitOperation, 3> values{
        CommitOperation::create, CommitOperation::update, CommitOperation::delete_};
    static constexpr std::string_view one_of = "`create`, `update`, `delete`";
};

struct Decoder {
    explicit Decoder(std::string_view body)
        : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

    const char* begin_;
    const char* p_;  // next byte not yet read
    const char* end_;
    int depth_ = 0;
    std::string what_;
    std::size_t stop_ = 0;  // bytes read up to and including the one where decoding stopped
    std::string scratch_;   // member names with escapes, texts for messages

    // ---- errors ----

    [[gnu::cold, gnu::noinline]] bool fail_read(std::string what) {
        what_ = std::move(what);
        stop_ = std::size_t(p_ - begin_);
        return false;
    }
    [[gnu::cold, gnu::noinline]] bool fail_peek(std::string what) {
        what_ = std::move(what);
        stop_ = std::size_t(p_ - begin_) + (p_ < end_ ? 1 : 0);
        return false;
    }

    DecodeError error() const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < stop_; ++i) {
            if (begin_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return DecodeError{what_, line, stop_ - line_start};
    }

    // ---- lexical pieces ----

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    bool at(char c) const { return p_ < end_ && *p_ == c; }

    bool enter() {
        if (depth_ == max_depth) return fail_peek("recursion limit exceeded");
        ++depth_;
        ++p_;
        return true;
    }

    // The rest of `null`, `true` or `false` after its first letter.
    bool ident(std::string_view rest) {
        for (char expected : rest) {
            if (p_ == end_) return fail_read("EOF while parsing a value");
            if (*p_++ != expected) return fail_read("expected ident");
        }
        return true;
    }

    bool colon() {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing an object");
        if (*p_ != ':') return fail_peek("expected `:`");
        ++p_;
        return true;
    }

    // Four hex digits of a \u escape.
    bool hex4(std::uint32_t& out) {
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

    // One escape, after its backslash; appends what it stands for when Store.
    template <bool Store>
    bool escape(std::string& out) {
        if (p_ == end_) return fail_read("EOF while parsing a string");
        char c = *p_++;
        switch (c) {
            case '"': break;
            case '\\': break;
            case '/': break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': return unicode_escape<Store>(out);
            default: return fail_read("invalid escape");
        }
        if constexpr (Store) out.push_back(c);
        return true;
    }

    template <bool Store>
    bool unicode_escape(std::string& out) {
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
            if (n2 < 0xDC00 || n2 > 0xDFFF)
                return fail_read("lone leading surrogate in hex escape");
            n = 0x10000 + ((n - 0xD800) << 10 | (n2 - 0xDC00));
        }
        if constexpr (Store) utf8::append(out, n);
        return true;
    }

    // A string's contents after its opening quote, through the closing quote. With Store the
    // text (escapes resolved) is appended to out. Text that is not UTF-8 is reported at the
    // closing quote, once the string has been read to its end.
    template <bool Store>
    bool string_body(std::string& out) {
        const char* run = p_;
        bool bad_utf8 = false;
        for (;;) {
            const char* q = scan_plain(p_, end_);
            if (q == end_) {
                p_ = end_;
                return fail_read("EOF while parsing a string");
            }
            const auto c = static_cast<unsigned char>(*q);
            if (c == '"') {
                if constexpr (Store) out.append(run, std::size_t(q - run));
                p_ = q + 1;
                if (bad_utf8) return fail_read("invalid unicode code point");
                return true;
            }
            if (c == '\\') {
                if constexpr (Store) out.append(run, std::size_t(q - run));
                p_ = q + 1;
                if (!escape<Store>(out)) return false;
                run = p_;
                continue;
            }
            if (c < 0x20) {
                p_ = q + 1;
                return fail_read("control character (\\u0000-\\u001F) found while parsing a string");
            }
            const int n = utf8::sequence_length(q, end_);
            if (n == 0) {
                bad_utf8 = true;
                p_ = q + 1;
            } else {
                p_ = q + n;
            }
        }
    }

    bool string(std::string& out) { return string_body<true>(out); }
    bool skip_string() { return string_body<false>(scratch_); }

    // A member name after its opening quote: a view into the body when it has no escapes and
    // is plain ASCII (the usual case), else the decoded text in scratch_.
    bool key(std::string_view& out) {
        const char* start = p_;
        const char* q = scan_plain(p_, end_);
        if (q < end_ && *q == '"') {
            out = std::string_view(start, std::size_t(q - start));
            p_ = q + 1;
            return true;
        }
        scratch_.clear();
        if (!string(scratch_)) return false;
        out = scratch_;
        return true;
    }

    // The grammar of a number, from its first byte ('-' or a digit). Leaves p_ after it.
    bool scan_number(bool& integral, std::uint64_t& significand, bool& overflow) {
        if (*p_ == '-') ++p_;
        if (p_ == end_) return fail_read("EOF while parsing a value");
        const char first = *p_++;
        significand = 0;
        overflow = false;
        if (first == '0') {
            if (p_ < end_ && is_digit(*p_)) return fail_peek("invalid number");
        } else if (first >= '1' && first <= '9') {
            std::uint64_t s = std::uint64_t(first - '0');
            while (p_ < end_ && is_digit(*p_)) {
                const auto digit = std::uint64_t(*p_ - '0');
                if (s > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
                else if (!overflow) s = s * 10 + digit;
                ++p_;
            }
            significand = s;
        } else {
            return fail_read("invalid number");
        }
        integral = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_) return fail_peek("EOF while parsing a value");
            if (!is_digit(*p_)) return fail_peek("invalid number");
            while (p_ < end_ && is_digit(*p_)) ++p_;
            integral = false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return fail_read("EOF while parsing a value");
            if (!is_digit(*p_++)) return fail_read("invalid number");
            while (p_ < end_ && is_digit(*p_)) ++p_;
            integral = false;
        }
        return true;
    }

    bool number(Number& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        bool integral;
        std::uint64_t significand;
        bool overflow;
        if (!scan_number(integral, significand, overflow)) return false;
        if (integral && !overflow) {
            if (!negative) {
                out.kind = Number::u64;
                out.u = significand;
                return true;
            }
            if (significand <= std::uint64_t(1) << 63) {
                out.kind = Number::i64;
                out.i = std::int64_t(0 - significand);
                return true;
            }
        }
        out.kind = Number::f64;
        if (text_to_double(start, p_, out.d) == std::errc::result_out_of_range) {
            if (magnitude_positive(start, p_)) return fail_read("number out of range");
            out.d = negative ? -0.0 : 0.0;  // too small: rounds to zero
        }
        return true;
    }

    // Whether the (nonzero, well-formed) number text is at least 1 in magnitude: tells an
    // overflow from an underflow when the conversion is out of range.
    static bool magnitude_positive(const char* p, const char* end) {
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

    // ---- "invalid type": read the unexpected value to name it, then stop after it ----

    [[gnu::cold, gnu::noinline]] bool invalid_type(std::string_view expected) {
        std::string found;
        switch (*p_) {
            case 'n':
                ++p_;
                if (!ident("ull")) return false;
                found = "null";
                break;
            case 't':
                ++p_;
                if (!ident("rue")) return false;
                found = "boolean `true`";
                break;
            case 'f':
                ++p_;
                if (!ident("alse")) return false;
                found = "boolean `false`";
                break;
            case '"': {
                ++p_;
                std::string text;
                if (!string(text)) return false;
                found = "string ";
                append_json_string(found, text);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                Number n;
                if (!number(n)) return false;
                found = describe(n);
                break;
            }
            default: return fail_peek("expected value");
        }
        std::string what = "invalid type: ";
        what += found;
        what += ", expected ";
        what += expected;
        return fail_read(std::move(what));
    }

    // ---- typed members ----

    bool string_member(std::string& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '"') return invalid_type("a string");
        ++p_;
        return string(out);
    }

    bool optional_string_member(std::optional<std::string>& out) {
        skip_ws();
        if (at('n')) {
            ++p_;
            out.reset();
            return ident("ull");
        }
        return string_member(out.emplace());
    }

    bool i64_member(std::int64_t& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '-' && !is_digit(*p_)) return invalid_type("i64");
        Number n;
        if (!number(n)) return false;
        switch (n.kind) {
            case Number::i64: out = n.i; return true;
            case Number::u64:
                if (n.u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
                    return fail_read("invalid value: integer `" + std::to_string(n.u) +
                                     "`, expected i64");
                out = std::int64_t(n.u);
                return true;
            case Number::f64: break;
        }
        return fail_read("invalid type: " + describe(n) + ", expected i64");
    }

    bool bool_member(bool& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ == 't') {
            ++p_;
            out = true;
            return ident("rue");
        }
        if (*p_ == 'f') {
            ++p_;
            out = false;
            return ident("alse");
        }
        return invalid_type("a boolean");
    }

    // A variant name, after its opening quote.
    template <class E>
    bool variant_name(typename E::Type& out) {
        std::string_view name;
        if (!key(name)) return false;
        for (std::size_t i = 0; i < E::names.size(); ++i) {
            if (E::names[i] == name) {
                out = E::values[i];
                return true;
            }
        }
        std::string what = "unknown variant `";
        what += name;
        what += "`, expected one of ";
        what += E::one_of;
        return fail_read(std::move(what));
    }

    // An enumeration member: "create", or the object form {"create":null}.
    template <class E>
    bool enum_member(typename E::Type& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ == '"') {
            ++p_;
            return variant_name<E>(out);
        }
        if (*p_ != '{') return fail_peek("expected value");
        if (!enter()) return false;
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != '"') return invalid_type("variant identifier");
        ++p_;
        if (!variant_name<E>(out) || !colon()) return false;
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ != 'n') return invalid_type("unit");
        ++p_;
        if (!ident("ull")) return false;
        --depth_;
        skip_ws();
        if (p_ == end_) return fail_read("EOF while parsing an object");
        if (*p_ != '}') return fail_read("expected value");
        ++p_;
        return true;
    }

    template <class R>
    bool optional_record_member(std::optional<typename R::Type>& out) {
        skip_ws();
        if (at('n')) {
            ++p_;
            out.reset();
            return ident("ull");
        }
        return record<R>(out.emplace());
    }

    // ---- records: object form or array form ----

    template <class R>
    bool record(typename R::Type& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ == '{') {
            if (!enter() || !record_object<R>(out)) return false;
        } else if (*p_ == '[') {
            if (!enter() || !record_array<R>(out)) return false;
        } else {
            return invalid_type(R::name);
        }
        --depth_;
        return true;
    }

    template <class R>
    bool record_object(typename R::Type& out) {
        std::uint32_t seen = 0;
        bool first = true;
        for (;;) {
            skip_ws();
            if (p_ == end_) return fail_peek("EOF while parsing an object");
            if (*p_ == '}') break;
            if (first) {
                first = false;
            } else if (*p_ == ',') {
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek("EOF while parsing a value");
                if (*p_ == '}') return fail_peek("trailing comma");
            } else {
                return fail_peek("expected `,` or `}`");
            }
            if (*p_ != '"') return fail_peek("key must be a string");
            ++p_;
            std::string_view name;
            if (!key(name)) return false;
            const int index = field_index<R>(name);
            if (index < 0) {
                if (!colon() || !skip_value()) return false;
                continue;
            }
            const std::uint32_t bit = std::uint32_t(1) << index;
            if (seen & bit) {
                // Stops after the repeated name; only blanks and a closing brace would still
                // be read before the error is reported.
                skip_ws();
                if (at('}')) ++p_;
                return fail_read("duplicate field `" + std::string(R::names[index]) + "`");
            }
            seen |= bit;
            if (!colon() || !R::field(*this, index, out)) return false;
        }
        ++p_;  // the closing brace is read before missing members are reported
        if (const std::uint32_t missing = R::required & ~seen) {
            const int index = __builtin_ctz(missing);
            return fail_read("missing field `" + std::string(R::names[index]) + "`");
        }
        return true;
    }

    // The array form: one element per field in declared order, no more, no fewer. Extra
    // elements are found where the closing bracket was due: "trailing characters" at the
    // first byte of the first extra element (or "trailing comma" at a `]` after a comma).
    template <class R>
    bool record_array(typename R::Type& out) {
        constexpr int count = int(R::names.size());
        for (int index = 0; index < count; ++index) {
            skip_ws();
            if (p_ == end_) return fail_peek("EOF while parsing a list");
            if (*p_ == ']') {
                ++p_;
                return fail_read("invalid length " + std::to_string(index) + ", expected " +
                                 std::string(R::length_text));
            }
            if (index > 0) {
                if (*p_ != ',') return fail_peek("expected `,` or `]`");
                ++p_;
                skip_ws();
                if (p_ == end_) return fail_peek("EOF while parsing a value");
                if (*p_ == ']') return fail_peek("trailing comma");
            }
            if (!R::field(*this, index, out)) return false;
        }
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a list");
        if (*p_ == ']') {
            ++p_;
            return true;
        }
        if (*p_ == ',') {
            ++p_;
            skip_ws();
            if (at(']')) return fail_peek("trailing comma");
        }
        return fail_peek("trailing characters");
    }

    // ---- any JSON value: `record`, and members nobody asked for ----

    bool value(JsonValue& out) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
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
                --depth_;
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
                --depth_;
                return true;
            }
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                Number n;
                if (!number(n)) return false;
                switch (n.kind) {
                    case Number::u64: out.v = n.u; break;
                    case Number::i64: out.v = n.i; break;
                    case Number::f64: out.v = n.d; break;
                }
                return true;
            }
            default: return fail_peek("expected value");
        }
    }

    // Ascending byte-wise by key; of equal keys the later one in the text stays.
    static void sort_members(JsonValue::Object& object) {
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

    // Between array elements: reads up to the next element, or the closing `]` (consumed;
    // `first` is then set to signal the end). On entry `first` tells whether any element
    // came before.
    bool next_element(bool& first) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a list");
        if (*p_ == ']') {
            ++p_;
            first = true;
            return true;
        }
        if (first) {
            first = false;
            return true;
        }
        if (*p_ != ',') return fail_peek("expected `,` or `]`");
        ++p_;
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        if (*p_ == ']') return fail_peek("trailing comma");
        return true;
    }

    // Between object members: reads up to and including the opening quote of the next name,
    // or the closing `}` (consumed; `first` is then set to signal the end).
    bool next_member(bool& first) {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing an object");
        if (*p_ == '}') {
            ++p_;
            first = true;
            return true;
        }
        if (first) {
            first = false;
        } else if (*p_ == ',') {
            ++p_;
            skip_ws();
            if (p_ == end_) return fail_peek("EOF while parsing a value");
            if (*p_ == '}') return fail_peek("trailing comma");
        } else {
            return fail_peek("expected `,` or `}`");
        }
        if (*p_ != '"') return fail_peek("key must be a string");
        ++p_;
        return true;
    }

    // A value nobody keeps: read and checked like any other (strings, numbers, nesting
    // depth), but nothing is stored.
    bool skip_value() {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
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
                --depth_;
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
                --depth_;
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

    bool optional_value_member(std::optional<JsonValue>& out) {
        skip_ws();
        if (at('n')) {
            ++p_;
            out.reset();
            return ident("ull");
        }
        return value(out.emplace());
    }

    bool decode(Event& event) {
        if (!record<EventRecord>(event)) return false;
        skip_ws();
        if (p_ != end_) return fail_peek("trailing characters");
        return true;
    }
};

bool EventRecord::field(Decoder& d, int index, Event& e) {
    switch (index) {
        case 0: return d.string_member(e.did);
        case 1: return d.i64_member(e.time_us);
        case 2: return d.enum_member<KindEnum>(e.kind);
        case 3: return d.optional_record_member<CommitRecord>(e.commit);
        case 4: return d.optional_record_member<AccountRecord>(e.account);
        default: return d.optional_record_member<IdentityRecord>(e.identity);
    }
}

bool CommitRecord::field(Decoder& d, int index, Commit& c) {
    switch (index) {
        case 0: return d.string_member(c.rev);
        case 1: return d.enum_member<OperationEnum>(c.operation);
        case 2: return d.string_member(c.collection);
        case 3: return d.string_member(c.rkey);
        case 4: return d.optional_string_member(c.cid);
        default: return d.optional_value_member(c.record);
    }
}

bool AccountRecord::field(Decoder& d, int index, Account& a) {
    switch (index) {
        case 0: return d.i64_member(a.seq);
        case 1: return d.string_member(a.did);
        case 2: return d.string_member(a.time);
        case 3: return d.bool_member(a.active);
        default: return d.optional_string_member(a.status);
    }
}

bool IdentityRecord::field(Decoder& d, int index, Identity& i) {
    switch (index) {
        case 0: return d.i64_member(i.seq);
        case 1: return d.string_member(i.did);
        case 2: return d.string_member(i.time);
        default: return d.optional_string_member(i.handle);
    }
}

}  // namespace

Result<Event, DecodeError> decode_event(std::string_view body) {
    Decoder decoder(body);
    Event event;
    if (decoder.decode(event)) return event;
    return decoder.error();
}

}  // namespace vantrel::core
