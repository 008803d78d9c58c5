// JsonReader: a strict JSON reader over one body of bytes, one pass left to right, no tree.
//
// The reader owns the position, the nesting depth and the failure. It reads the pieces of
// JSON (white space, literals, strings, numbers, the punctuation between members and
// elements) and whole values, either kept as a JsonValue or skipped; what the values mean is
// the caller's business (decode.cpp maps them onto the event records).
//
// Every reading function returns false on failure, after recording what went wrong and where
// reading stopped. Which byte that is decides the position in the message: a fault found after
// reading something stops at the last byte read (fail_read); a fault found by looking at the
// next byte stops at that byte (fail_peek). A caller that finds a fault of its own reports it
// through the same two functions.
//
// The functions the decoder runs for every byte (white space, strings, member names, integers)
// are inline here; whole values, escapes other than the one-letter ones, floats and failures
// are in json_reader.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/event.hpp"
#include "core/utf8.hpp"

namespace vantrel::core {

// A number as the reader holds it: an unsigned integer when written without sign, fraction or
// exponent and it fits; a signed integer when written with a minus sign (and neither fraction
// nor exponent) and it fits; a float otherwise. "-0" is therefore the signed integer 0, while
// "-0.0" and "-0e0" stay the float -0.0: the sign of zero survives only in a float.
struct JsonNumber {
    enum Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};

class JsonReader {
public:
    // Nesting allowed, counting the outermost object or array; the `[` or `{` that would open
    // one more level is refused. This bounds the recursion of value() and skip_value() and of
    // the JsonValue they build.
    static constexpr int kMaxDepth = 127;

    explicit JsonReader(std::string_view body) noexcept
        : begin_(body.data()), p_(body.data()), end_(body.data() + body.size()) {}

    // ---- where reading stands ----

    bool at_end() const { return p_ == end_; }
    // The next byte, not yet read; only when !at_end().
    char peek() const { return *p_; }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    // Reads the byte peek() shows.
    void advance() { ++p_; }

    void skip_ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }

    // Skips white space up to the first byte of a value: false (EOF while parsing a value) when
    // the body ends first.
    bool value_ahead() {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing a value");
        return true;
    }

    // ---- failure ----

    [[gnu::cold, gnu::noinline]] bool fail_read(std::string what);
    [[gnu::cold, gnu::noinline]] bool fail_peek(std::string what);

    struct Position {
        std::size_t line;    // from 1
        std::size_t column;  // 1-based byte in its line; 0 before the first byte of a line
    };
    // Where reading stopped, after a failure.
    Position stop_position() const;
    // What the failure was.
    std::string& failure() { return what_; }

    // ---- nesting ----

    // Reads the `[` or `{` that peek() shows, opening one more level.
    bool enter() {
        if (depth_ == kMaxDepth) return fail_peek("recursion limit exceeded");
        ++depth_;
        ++p_;
        return true;
    }
    // Closes the level once the container has been read.
    void leave() { --depth_; }

    // ---- pieces ----

    // The rest of `null`, `true` or `false` after its first letter.
    bool ident(std::string_view rest) {
        for (char expected : rest) {
            if (p_ == end_) return fail_read("EOF while parsing a value");
            if (*p_++ != expected) return fail_read("expected ident");
        }
        return true;
    }

    // Blanks and the `:` after a member name.
    bool colon() {
        skip_ws();
        if (p_ == end_) return fail_peek("EOF while parsing an object");
        if (*p_ != ':') return fail_peek("expected `:`");
        ++p_;
        return true;
    }

    // A string after its opening quote, through the closing quote; its text (escapes
    // resolved) is appended to out. Text that is not UTF-8 is reported at the closing quote,
    // once the string has been read to its end.
    bool string(std::string& out) { return string_body<true>(out); }
    // The same, keeping nothing.
    bool skip_string() { return string_body<false>(scratch_); }

    // A member name after its opening quote: a view into the body when it has no escapes and
    // is plain ASCII (the usual case), else the decoded text, valid until the next call.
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

    // A number, from its first byte ('-' or a digit).
    bool number(JsonNumber& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        // Set by scan_number when it succeeds; initialised so that the optimiser can see it.
        bool integral = false;
        std::uint64_t significand = 0;
        bool overflow = false;
        if (!scan_number(integral, significand, overflow)) return false;
        if (integral && !overflow) {
            if (!negative) {
                out.kind = JsonNumber::u64;
                out.u = significand;
                return true;
            }
            if (significand <= std::uint64_t(1) << 63) {
                out.kind = JsonNumber::i64;
                out.i = std::int64_t(0 - significand);
                return true;
            }
        }
        return float_number(start, negative, out);
    }

    // Between array elements: reads up to the next element, or the closing `]` (consumed;
    // `first` is then set to signal the end). On entry `first` tells whether no element came
    // before.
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

    // ---- whole values ----

    // Any value, kept: objects with their members sorted by key byte-wise, of equal keys the
    // later one in the text.
    bool value(JsonValue& out);
    // Any value, read and checked like any other (strings, numbers, nesting depth) but not
    // kept.
    bool skip_value();

private:
    static constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
    static constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // First byte at or after p that a string reader must look at: `"`, `\`, a control byte or
    // a non-ASCII byte. Plain ASCII runs are skipped 16 bytes at a time.
    static const char* scan_plain(const char* p, const char* end) {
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
            case 'u': return unicode_escape(Store ? &out : nullptr);
            default: return fail_read("invalid escape");
        }
        if constexpr (Store) out.push_back(c);
        return true;
    }

    // A \u escape after its `u` (and a second one for a surrogate pair); appends the code
    // point to *out unless out is null.
    bool unicode_escape(std::string* out);
    bool hex4(std::uint32_t& out);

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

    // The number text [start, p_) as a float: a fraction, an exponent, or an integer too large
    // for its integer form.
    bool float_number(const char* start, bool negative, JsonNumber& out);

    const char* begin_;
    const char* p_;  // next byte not yet read
    const char* end_;
    int depth_ = 0;
    std::string what_;
    std::size_t stop_ = 0;  // bytes read up to and including the one where reading stopped
    std::string scratch_;   // member names with escapes; strings being skipped
};

}  // namespace vantrel::core
