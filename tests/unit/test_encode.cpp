// encode_event_json: exact bytes, and the round trip through decode_event.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "core/decode.hpp"
#include "core/encode.hpp"

namespace {

using namespace std::literals;
using vantrel::core::Account;
using vantrel::core::append_json_double;
using vantrel::core::Commit;
using vantrel::core::CommitOperation;
using vantrel::core::decode_event;
using vantrel::core::encode_event_json;
using vantrel::core::Event;
using vantrel::core::EventKind;
using vantrel::core::Identity;
using vantrel::core::JsonValue;

// Builds an event with only the fields every case shares: did "did:plc:a", the given time and
// kind, and no commit, account or identity payload. This is why every expected text starts with
// the same did, time_us and kind.
Event base(EventKind kind, std::int64_t time_us = 1) {
    Event e;
    e.did = "did:plc:a";
    e.time_us = time_us;
    e.kind = kind;
    return e;
}

// Each case is compared byte for byte, so key order, missing whitespace and omitted keys all
// count. An optional that is nullopt produces no key at all, never a null.
TEST(EncodeEvent, WritesExactCompactText) {
    struct Golden {
        const char* name;
        Event event;
        std::string_view json;
    };
    Event identity = base(EventKind::identity);
    identity.identity = Identity{5, "did:plc:b", "2024-01-01T00:00:00.000Z", std::nullopt};
    // A copy that differs only in the handle, so the two cases show "handle" is written after
    // "time" and only when set.
    Event identity_handle = identity;
    identity_handle.identity->handle = "alice.test";

    Event active = base(EventKind::account);
    active.account = Account{7, "did:plc:a", "t", true, std::nullopt};
    // The status only appears once it is set, shown next to an active account that has none.
    Event inactive = active;
    inactive.account->active = false;
    inactive.account->status = "deactivated";

    // With cid and record both nullopt, the commit object ends after "rkey". A delete is written
    // the same way as any other operation.
    Event bare_commit = base(EventKind::commit);
    bare_commit.commit = Commit{"3k2", CommitOperation::delete_, "app.post", "r1", std::nullopt,
                                std::nullopt};
    Event full_commit = base(EventKind::commit);
    full_commit.commit = Commit{"3k2", CommitOperation::create, "app.post", "r1", "bafy",
                                JsonValue{JsonValue::Object{{"text", JsonValue{"hi"s}}}}};
    Event update = full_commit;
    update.commit->operation = CommitOperation::update;
    // The cid is kept and the record dropped, so "cid" can be written without a "record" after it.
    update.commit->record.reset();

    // Payloads are written in the order commit, account, identity whatever the kind says.
    Event mixed = base(EventKind::account);
    mixed.identity = identity.identity;
    mixed.account = inactive.account;
    mixed.commit = bare_commit.commit;

    // The last three cases cover time_us at -1 and at both int64 limits. They check that the
    // minimum, whose magnitude does not fit in int64, is still written whole.
    const Golden cases[] = {
        {"kind without its payload", base(EventKind::commit),
         R"({"did":"did:plc:a","time_us":1,"kind":"commit"})"},
        {"identity without handle", identity,
         R"({"did":"did:plc:a","time_us":1,"kind":"identity","identity":{"seq":5,"did":"did:plc:b",)"
         R"("time":"2024-01-01T00:00:00.000Z"}})"},
        {"identity with handle", identity_handle,
         R"({"did":"did:plc:a","time_us":1,"kind":"identity","identity":{"seq":5,"did":"did:plc:b",)"
         R"("time":"2024-01-01T00:00:00.000Z","handle":"alice.test"}})"},
        {"active account", active,
         R"({"did":"did:plc:a","time_us":1,"kind":"account","account":{"seq":7,"did":"did:plc:a",)"
         R"("time":"t","active":true}})"},
        {"inactive account with status", inactive,
         R"({"did":"did:plc:a","time_us":1,"kind":"account","account":{"seq":7,"did":"did:plc:a",)"
         R"("time":"t","active":false,"status":"deactivated"}})"},
        {"commit without cid and record", bare_commit,
         R"({"did":"did:plc:a","time_us":1,"kind":"commit","commit":{"rev":"3k2",)"
         R"("operation":"delete","collection":"app.post","rkey":"r1"}})"},
        {"commit with everything", full_commit,
         R"({"did":"did:plc:a","time_us":1,"kind":"commit","commit":{"rev":"3k2",)"
         R"("operation":"create","collection":"app.post","rkey":"r1","cid":"bafy",)"
         R"("record":{"text":"hi"}}})"},
        {"update with cid only", update,
         R"({"did":"did:plc:a","time_us":1,"kind":"commit","commit":{"rev":"3k2",)"
         R"("operation":"update","collection":"app.post","rkey":"r1","cid":"bafy"}})"},
        {"all payloads", mixed,
         R"({"did":"did:plc:a","time_us":1,"kind":"account","commit":{"rev":"3k2",)"
         R"("operation":"delete","collection":"app.post","rkey":"r1"},"account":{"seq":7,)"
         R"("did":"did:plc:a","time":"t","active":false,"status":"deactivated"},)"
         R"("identity":{"seq":5,"did":"did:plc:b","time":"2024-01-01T00:00:00.000Z"}})"},
        {"time -1", base(EventKind::commit, -1),
         R"({"did":"did:plc:a","time_us":-1,"kind":"commit"})"},
        {"time max", base(EventKind::commit, std::numeric_limits<std::int64_t>::max()),
         R"({"did":"did:plc:a","time_us":9223372036854775807,"kind":"commit"})"},
        {"time min", base(EventKind::commit, std::numeric_limits<std::int64_t>::min()),
         R"({"did":"did:plc:a","time_us":-9223372036854775808,"kind":"commit"})"},
    };
    // SCOPED_TRACE tags any failure with the case name, so one bad case does not hide which one it
    // was.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_event_json(c.event), c.json);
    }
}

// Each case puts its text in the did and checks the quoted output. Quote, backslash and bytes
// below 0x20 are escaped. Slash, DEL and bytes at 0x80 and above, including invalid UTF-8 lead
// bytes, pass through unchanged.
TEST(EncodeEvent, EscapesOnlyQuoteBackslashAndControlBytes) {
    const struct {
        std::string_view did;
        std::string_view json;
    } cases[] = {
        {"a\"b\\c\td\x01", R"("a\"b\\c\td\u0001")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"\x00\x0b\x1f\x1e"sv, R"("\u0000\u000b\u001f\u001e")"},
        {"\xc3\xa9/\x7f \xf0\x9f\x98\x80", "\"\xc3\xa9/\x7f \xf0\x9f\x98\x80\""},
        {"", R"("")"},
        // Long runs around the escapes (the bulk-copy path).
        {"0123456789abcdef0123456789abcdef\"0123456789abcdef\n",
         R"("0123456789abcdef0123456789abcdef\"0123456789abcdef\n")"},
        {"0123456789abcdef\x80\xff\x7f", "\"0123456789abcdef\x80\xff\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Event e = base(EventKind::commit);
        e.did = std::string(c.did);
        // Only the did differs between cases, so the rest of the expected text is fixed around the
        // escaped string.
        EXPECT_EQ(encode_event_json(e),
                  R"({"did":)" + std::string(c.json) + R"(,"time_us":1,"kind":"commit"})");
    }
}

// From the table: finite integral values below 1e16 keep a ".0" suffix, and 1e16 and above switch
// to "e+" notation. For example, 9999999999999998.0 stays plain while 1e16 becomes "1e+16". Small
// values stay plain down to 1e-5 and use an exponent from 1e-6, with no padding of its digits. NaN
// and both infinities become null.
TEST(EncodeEvent, WritesFloatsInShortestForm) {
    const struct {
        double value;
        std::string_view text;
    } cases[] = {
        {1.0, "1.0"},
        {1.5, "1.5"},
        {100.0, "100.0"},
        {12.34, "12.34"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {-1.2345678901234568e+17, "-1.2345678901234568e+17"},
        {1e100, "1e+100"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.00123, "0.00123"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.25e-10, "-1.25e-10"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        // out starts empty, so the comparison sees exactly what append_json_double appended.
        append_json_double(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

// What subscribers get for a record the translator wrote: decoded, then encoded.
TEST(EncodeEvent, RewritesRecordsCanonically) {
    // Each pair is a record as received and the text it must come back as. Keys are sorted and a
    // repeated key keeps its last value. Number forms are normalized, and escapes are replaced by
    // raw UTF-8 except for control bytes.
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"({ "z" : { "y" : 1 , "x" : [ 3 , 2 , { "q" : 0 , "p" : 0 } ] } , "a" : null })",
         R"({"a":null,"z":{"x":[3,2,{"p":0,"q":0}],"y":1}})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"1.50", "1.5"},
        {"1.0", "1.0"},
        {"1e16", "1e+16"},
        {"0.000001", "1e-6"},
        {"0.00001", "0.00001"},
        {"-0.0", "-0.0"},
        {"-0e0", "-0.0"},
        {"-0", "0"},  // a signed integer 0: integers carry no sign of zero
        {"[-0,0,-0.0]", "[0,0,-0.0]"},
        {"1E2", "100.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-5", "-5"},
        {"-9223372036854775808", "-9223372036854775808"},
        {R"("s\u00e9\/\ud83d\ude00")", "\"s\xc3\xa9/\xf0\x9f\x98\x80\""},
        {R"("\u001F\u007f")", "\"\\u001f\x7f\""},
        {"true", "true"},
        {"[]", "[]"},
        {"{}", "{}"},
    };
    // The record is the last key of the commit, so each case is spliced in and "}}" then closes
    // the commit and the event.
    const std::string prefix = R"({"did":"a","time_us":1,"kind":"commit","commit":{"rev":"r",)"
                               R"("operation":"create","collection":"c","rkey":"k","record":)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Decoding then encoding is the path under test, so the expected text depends on what
        // decode_event keeps: the object order, the integer or double choice, and the sign of
        // zero.
        auto e = decode_event(prefix + std::string(c.in) + "}}");
        // A decode failure stops the test with the decoder's message instead of dereferencing an
        // empty result.
        ASSERT_TRUE(e) << e.error().message();
        EXPECT_EQ(encode_event_json(*e), prefix + std::string(c.out) + "}}");
    }
}

// ---------------------------------------------------------------------------------------------
// Round trip over random events: decode(encode(e)) == e, floats to the bit.

class RandomEvents {
public:
    // The seed fixes the whole sequence of events, so a failing event is the same on every run.
    explicit RandomEvents(std::uint64_t seed) : rng_(seed) {}

    // The kind is drawn independently of which payloads are present, so events whose kind names a
    // missing payload, or that carry extra payloads, are both produced. Roughly half get a commit
    // and a third each get an account and an identity.
    Event event() {
        Event e;
        e.did = text();
        // Converting the full 64-bit draw to int64 wraps, so both signs and both limits can occur.
        e.time_us = std::int64_t(rng_());
        e.kind = EventKind(pick(3));
        if (chance(2)) {
            Commit c{text(), CommitOperation(pick(3)), text(), text(), {}, {}};
            if (chance(2)) c.cid = text();
            // A null record reads back as no record, so a held record is never null.
            if (chance(3) != 0) {
                // The record is redrawn until it is not Null, because a null record could not be
                // told apart from no record after the round trip.
                do c.record = value(0);
                while (std::holds_alternative<JsonValue::Null>(c.record->v));
            }
            e.commit = std::move(c);
        }
        if (chance(3) == 0) {
            e.account = Account{std::int64_t(rng_()), text(), text(), chance(2) == 0, {}};
            if (chance(2)) e.account->status = text();
        }
        if (chance(3) == 0) {
            e.identity = Identity{std::int64_t(rng_()), text(), text(), {}};
            if (chance(2)) e.identity->handle = text();
        }
        return e;
    }

private:
    // Returns a value in [0, n) by remainder; n must not be zero.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
    std::uint64_t chance(std::uint64_t n) { return pick(n); }

    // Text mixing plain ASCII, bytes that need escapes, and 2-, 3- and 4-byte characters.
    std::string text() {
        std::string s;
        // One string in four may be up to 39 units long, and the rest up to 7, so most strings
        // stay short but long runs still appear.
        const auto length = pick(4) == 0 ? pick(40) : pick(8);
        for (std::uint64_t i = 0; i < length; ++i) {
            switch (pick(6)) {
                // A control byte from 0x00 to 0x1F, each of which must be escaped.
                case 0: s.push_back(char(pick(0x20))); break;
                // One of quote, backslash, slash or DEL. Only the first two are escaped; the other
                // two must pass through unchanged.
                case 1: s.push_back("\"\\/\x7f"[pick(4)]); break;
                // A code point from 0x80 to 0x7FF, which takes two UTF-8 bytes.
                case 2: append_utf8(s, 0x80 + std::uint32_t(pick(0x800 - 0x80))); break;
                case 3: {
                    std::uint32_t cp = 0x800 + std::uint32_t(pick(0x10000 - 0x800));
                    // Surrogate code points have no valid UTF-8 form, so they are replaced by
                    // U+FFFD. That keeps every generated string well formed.
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
                    append_utf8(s, cp);
                    break;
                }
                // A code point from 0x10000 to 0x10FFFF, which takes four bytes.
                case 4: append_utf8(s, 0x10000 + std::uint32_t(pick(0x110000 - 0x10000))); break;
                // A printable ASCII byte from 0x20 to 0x7E. Quote and backslash can also appear
                // here.
                default: s.push_back(char(0x20 + pick(0x5F))); break;
            }
        }
        return s;
    }

    // Encodes cp, which must be at least 0x80 since there is no one-byte branch. For example, 0xE9
    // gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9. The shared last line always writes the low six
    // bits.
    static void append_utf8(std::string& s, std::uint32_t cp) {
        if (cp < 0x800) {
            s += char(0xC0 | cp >> 6);
        } else if (cp < 0x10000) {
            s += char(0xE0 | cp >> 12);
            s += char(0x80 | (cp >> 6 & 0x3F));
        } else {
            s += char(0xF0 | cp >> 18);
            s += char(0x80 | (cp >> 12 & 0x3F));
            s += char(0x80 | (cp >> 6 & 0x3F));
        }
        s += char(0x80 | (cp & 0x3F));
    }

    // One draw in four comes from the edge values: both zeros, the 1e15/1e16 and 1e-5/1e-6 switch
    // points, the smallest and largest doubles, and 2^53+1. The rest are random bit patterns.
    double number() {
        static const double special[] = {0.0, -0.0, 1.0, -1.0, 1e15, 1e16, 1e-5, 1e-6, 0.1,
                                         5e-324, 1.7976931348623157e308, 9007199254740993.0};
        if (chance(4) == 0) return special[pick(std::size(special))];
        for (;;) {
            // Random bits cover subnormals, negatives and every exponent. NaN and infinity are
            // redrawn because they would come back as null.
            const double d = std::bit_cast<double>(rng_());
            if (std::isfinite(d)) return d;
        }
    }

    // Values as decode_event holds them: objects sorted with unique keys, and signed integers
    // only below zero (a signed 0, read from "-0", is written as 0 and reads back unsigned).
    JsonValue value(int depth) {
        // From depth 4 only scalar kinds 0 to 5 are drawn, so nesting stops there.
        const auto kind = depth >= 4 ? pick(6) : pick(8);
        switch (kind) {
            case 0: return JsonValue{};
            case 1: return JsonValue{chance(2) == 0};
            // Half the unsigned values span the full 64-bit range and half are small.
            case 2: return JsonValue{chance(2) ? rng_() : pick(1000)};
            // Setting the top bit makes the value negative, since a signed zero or positive would
            // read back unsigned.
            case 3: return JsonValue{std::int64_t(rng_() | 1ull << 63)};
            case 4: return JsonValue{number()};
            case 5: return JsonValue{text()};
            case 6: {
                JsonValue::Array a;
                for (auto n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
                return JsonValue{std::move(a)};
            }
            default: {
                JsonValue::Object o;
                for (auto n = pick(6); n > 0; --n) o.emplace_back(text(), value(depth + 1));
                // stable_sort then unique keeps the first entry for each key, so the object is
                // sorted and unique, as decode_event would hold it.
                std::stable_sort(o.begin(), o.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                o.erase(std::unique(o.begin(), o.end(),
                                    [](const auto& a, const auto& b) { return a.first == b.first; }),
                        o.end());
                return JsonValue{std::move(o)};
            }
        }
    }

    // mt19937_64 produces the same sequence for the same seed.
    std::mt19937_64 rng_;
};

// Like ==, but doubles must match bit for bit (so 0.0 and -0.0 differ).
bool same(const JsonValue& a, const JsonValue& b) {
    // Matching indexes also make the std::get calls below unable to throw.
    if (a.v.index() != b.v.index()) return false;
    if (const auto* d = std::get_if<double>(&a.v))
        return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(std::get<double>(b.v));
    if (const auto* x = std::get_if<JsonValue::Array>(&a.v)) {
        const auto& y = std::get<JsonValue::Array>(b.v);
        // Elements are compared with same recursively, so doubles nested in arrays are checked bit
        // for bit too.
        return x->size() == y.size() && std::equal(x->begin(), x->end(), y.begin(), same);
    }
    if (const auto* x = std::get_if<JsonValue::Object>(&a.v)) {
        const auto& y = std::get<JsonValue::Object>(b.v);
        return x->size() == y.size() &&
               std::equal(x->begin(), x->end(), y.begin(), [](const auto& m, const auto& n) {
                   // Keys must match in order, which holds because both sides keep their keys
                   // sorted.
                   return m.first == n.first && same(m.second, n.second);
               });
    }
    // Null, bool, integers and strings fall back to the value's own ==.
    return a == b;
}

TEST(EncodeEvent, RoundTripsRandomEvents) {
    RandomEvents gen(0x5eed'cafe'f00dull);
    // 3000 events keep the run short while still reaching the rarer branches many times.
    for (int i = 0; i < 3000; ++i) {
        const Event e = gen.event();
        const std::string json = encode_event_json(e);
        SCOPED_TRACE(json);
        auto back = decode_event(json);
        ASSERT_TRUE(back) << back.error().message();
        // Event equality covers every field. The bitwise record check below adds what a value
        // comparison could miss, such as the sign of zero.
        ASSERT_EQ(*back, e);
        if (e.commit && e.commit->record) {
            ASSERT_TRUE(same(*back->commit->record, *e.commit->record));
        }
        // Re-encoding the decoded event must give the same bytes, so the encoded form is stable
        // under the round trip.
        ASSERT_EQ(encode_event_json(*back), json);
    }
}

}  // namespace
