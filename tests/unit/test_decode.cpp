// decode_event: accepted forms, and the exact text and position of every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/decode.hpp"

namespace {

using namespace std::literals;
using vantrel::core::Account;
using vantrel::core::Commit;
using vantrel::core::CommitOperation;
using vantrel::core::decode_event;
using vantrel::core::Event;
using vantrel::core::EventKind;
using vantrel::core::Identity;
using vantrel::core::JsonValue;

// One refusal case: a body and the full error text expected from decode_event, including its
// trailing "at line L column C" position. Both members are views, so each table is declared static
// const over string literals that outlive the checks.
struct BadBody {
    std::string_view body;
    std::string_view message;
};

// Walks a table of refusal cases and checks that each body fails to decode and that its message
// matches byte for byte. ASSERT_FALSE returns from this helper only, so a body that unexpectedly
// decodes leaves the rest of that table unchecked.
void expect_refusals(const BadBody* begin, const BadBody* end) {
    for (const BadBody* c = begin; c != end; ++c) {
        // Attaches the offending body to any failure below, so a failing row can be found in a
        // long table.
        SCOPED_TRACE(testing::Message() << "body: " << c->body);
        auto r = decode_event(c->body);
        // The message is read only after the result is known to be a failure, because error() is
        // meaningful only then.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c->message);
    }
}

// Deduces the table length from the array type, so tests pass a plain array with no separate count
// to keep in step.
template <std::size_t N>
void expect_refusals(const BadBody (&cases)[N]) {
    expect_refusals(cases, cases + N);
}

// Decodes a body that must be accepted. On failure it records a nonfatal failure with the
// decoder's message and returns a default Event, so the caller's comparisons still run and report
// what differs.
Event decode_ok(std::string_view body) {
    auto r = decode_event(body);
    if (!r) ADD_FAILURE() << "body: " << body << "\nerror: " << r.error().message();
    return r ? std::move(*r) : Event{};
}

// Wraps record text in the smallest commit event that decodes, so a record goes through the same
// parse path as a real one. For example, "5" becomes {"did":"a",...,"rkey":"k","record":5}}, and
// the two closing braces end the commit and then the Event.
JsonValue record_of(std::string_view record_json) {
    const std::string body = R"({"did":"a","time_us":1,"kind":"commit","commit":{"rev":"r",)"
                             R"("operation":"create","collection":"c","rkey":"k","record":)" +
                             std::string(record_json) + "}}";
    Event e = decode_ok(body);
    // A literal null record decodes as no record at all, so record_of("null") lands here and
    // reports a failure instead of returning a null value.
    if (!e.commit || !e.commit->record) {
        ADD_FAILURE() << "no record in " << body;
        return {};
    }
    return *e.commit->record;
}

// These builders give expected values with an explicit variant alternative. A decoded number's
// alternative depends on how it was written, so u64(0), i64(0) and f64(0.0) are three different
// expectations.
JsonValue object(std::initializer_list<JsonValue::Member> members) {
    return JsonValue{JsonValue::Object(members)};
}
JsonValue array(std::initializer_list<JsonValue> elements) {
    return JsonValue{JsonValue::Array(elements)};
}
JsonValue str(std::string s) { return JsonValue{std::move(s)}; }
JsonValue u64(std::uint64_t v) { return JsonValue{v}; }
JsonValue i64(std::int64_t v) { return JsonValue{v}; }
JsonValue f64(double v) { return JsonValue{v}; }

// ---------------------------------------------------------------------------------------------
// Accepted input

TEST(DecodeEvent, ReadsEveryMemberOfEveryRecord) {
    // One body fills every member of Event, Commit, Account and Identity at once. A negative
    // account seq and a kind that disagrees with the payloads present are both accepted.
    const Event e = decode_ok(
        R"({"did":"did:plc:a","time_us":1700000000000000,"kind":"commit",)"
        R"("commit":{"rev":"3k","operation":"update","collection":"app.post","rkey":"r1",)"
        R"("cid":"bafy","record":{"text":"hi"}},)"
        R"("account":{"seq":-3,"did":"did:plc:b","time":"2024-01-01T00:00:00Z","active":false,)"
        R"("status":"takendown"},)"
        R"("identity":{"seq":9,"did":"did:plc:c","time":"t","handle":"x.test"}})");
    // The expected Event is built member by member and then compared whole with operator==, so any
    // extra or missing member shows up as a mismatch.
    Event want;
    want.did = "did:plc:a";
    want.time_us = 1700000000000000;
    want.kind = EventKind::commit;
    // Commit's aggregate order is rev, operation, collection, rkey, cid, record. This is the same
    // order the six-element array form uses positionally.
    want.commit = Commit{"3k", CommitOperation::update, "app.post", "r1", "bafy",
                         object({{"text", str("hi")}})};
    want.account = Account{-3, "did:plc:b", "2024-01-01T00:00:00Z", false, "takendown"};
    want.identity = Identity{9, "did:plc:c", "t", "x.test"};
    EXPECT_EQ(e, want);
}

// An Event may also arrive as a six-element array in declared order: did, time_us, kind, commit,
// account, identity. Nested structs may be positional arrays too, and null in an optional slot
// equals leaving the member out of the object form.
TEST(DecodeEvent, ArrayFormMatchesObjectForm) {
    const std::string_view pairs[][2] = {
        {R"(["a",1,"account",null,null,null])", R"({"did":"a","time_us":1,"kind":"account"})"},
        {R"(["a",-5,"commit",["r","delete","c","k",null,null],null,null])",
         R"({"did":"a","time_us":-5,"kind":"commit",)"
         R"("commit":{"rev":"r","operation":"delete","collection":"c","rkey":"k"}})"},
        {R"(["a",1,"account",null,[2,"b","t",true,"s"],[3,"c","u","h"]])",
         R"({"did":"a","time_us":1,"kind":"account",)"
         R"("account":{"seq":2,"did":"b","time":"t","active":true,"status":"s"},)"
         R"("identity":{"seq":3,"did":"c","time":"u","handle":"h"}})"},
        {R"( [ "a" , 1 , "identity" , null , null , [ 3 , "c" , "u" , null ] ] )",
         R"({"did":"a","time_us":1,"kind":"identity","identity":{"seq":3,"did":"c","time":"u"}})"},
    };
    // Each pair is decoded both ways and the two results must be equal, so any drift between the
    // array reader and the object reader fails here.
    for (const auto& [array_form, object_form] : pairs) {
        SCOPED_TRACE(array_form);
        EXPECT_EQ(decode_ok(array_form), decode_ok(object_form));
    }
}

// An explicit null for an optional member leaves it empty, the same as omitting it.
TEST(DecodeEvent, NullOrMissingOptionalsAreAbsent) {
    const Event e = decode_ok(
        R"({"did":"a","time_us":1,"kind":"commit","commit":null,"account":null,"identity":null})");
    EXPECT_FALSE(e.commit);
    EXPECT_FALSE(e.account);
    EXPECT_FALSE(e.identity);

    // Empty strings satisfy required string members. A commit payload is accepted even though kind
    // says account.
    const Event c = decode_ok(
        R"({"did":"a","time_us":1,"kind":"account","commit":{"rev":"","operation":"create",)"
        R"("collection":"","rkey":"","cid":null,"record":null}})");
    ASSERT_TRUE(c.commit);
    EXPECT_FALSE(c.commit->cid);
    EXPECT_FALSE(c.commit->record);  // a null record is no record, not a null value
    EXPECT_EQ(c.commit->rev, "");
    EXPECT_EQ(c.kind, EventKind::account);  // kind and payloads are not checked against each other

    const Event a = decode_ok(R"({"did":"","time_us":0,"kind":"account",)"
                              R"("account":{"seq":0,"did":"","time":"","active":true,"status":null},)"
                              R"("identity":{"seq":0,"did":"","time":"","handle":null}})");
    ASSERT_TRUE(a.account && a.identity);
    EXPECT_FALSE(a.account->status);
    EXPECT_FALSE(a.identity->handle);
}

// Members that are not listed are skipped whatever their shape. The number 1e400 is accepted while
// being skipped, yet it is refused as time_us or as a record. "DID" and "commit " are distinct
// names here, so they cause neither a duplicate nor a type error.
TEST(DecodeEvent, SkipsUnlistedMembersOfAnyShape) {
    const Event e = decode_ok(
        R"({"x":[1,{"y":[true,null,"s\n"]},-2.5e-3],"did":"a","DID":"b","time_us":1,)"
        R"("kind":"commit","commit ":7,"huge":1e400,"deep":[[[[{}]]]]})");
    EXPECT_EQ(e.did, "a");  // names match exactly, case and blanks included
    EXPECT_EQ(e.kind, EventKind::commit);
    EXPECT_FALSE(e.commit);
}

TEST(DecodeEvent, AcceptsBothEnumerationForms) {
    const struct {
        std::string_view kind;
        EventKind want;
    } kinds[] = {{R"("commit")", EventKind::commit},
                 {R"("identity")", EventKind::identity},
                 {R"("account")", EventKind::account},
                 {R"({"account":null})", EventKind::account},
                 {R"( { "identity" : null } )", EventKind::identity},
                 {R"("\u0063ommit")", EventKind::commit}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        const std::string body = R"({"did":"a","time_us":1,"kind":)" + std::string(k.kind) + "}";
        EXPECT_EQ(decode_ok(body).kind, k.want);
    }
    // Operations follow the same two forms. delete maps to delete_, since delete itself cannot
    // name an enumerator.
    const struct {
        std::string_view op;
        CommitOperation want;
    } ops[] = {{R"("create")", CommitOperation::create},
               {R"("update")", CommitOperation::update},
               {R"("delete")", CommitOperation::delete_},
               {R"({"delete":null})", CommitOperation::delete_}};
    for (const auto& o : ops) {
        SCOPED_TRACE(o.op);
        const std::string body = R"({"did":"a","time_us":1,"kind":"commit","commit":{"rev":"r",)"
                                 R"("operation":)" +
                                 std::string(o.op) + R"(,"collection":"c","rkey":"k"}})";
        // value() throws if the commit is absent, which gtest reports as an error for that row.
        EXPECT_EQ(decode_ok(body).commit.value().operation, o.want);
    }
}

// Each text is used both for time_us and for account.seq, so the two signed members are checked
// against the same range, including both int64 limits.
TEST(DecodeEvent, IntegerMembersTakeTheWholeSignedRange) {
    const struct {
        std::string_view text;
        std::int64_t want;
    } cases[] = {{"-5", -5},
                 {"0", 0},
                 {"-0", 0},
                 {"-1", -1},
                 {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                 {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string body =
            R"({"did":"a","time_us":)" + std::string(c.text) +
            R"(,"kind":"account","account":{"seq":)" + std::string(c.text) +
            R"(,"did":"a","time":"t","active":true}})";
        const Event e = decode_ok(body);
        EXPECT_EQ(e.time_us, c.want);
        EXPECT_EQ(e.account.value().seq, c.want);
    }
}

TEST(DecodeEvent, ResolvesEscapesAndKeepsUtf8) {
    const Event e = decode_ok(
        "{\"did\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\u20AC\\ud83d\\ude00\\u0000|\xc3\xa9\xe2\x82\xac"
        "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbf\xed\x9f\xbf\x7f\",\"time_us\":1,\"kind\":\"commit\"}");
    // The expected text is built with the s suffix and '\0' appended, because a plain literal
    // passed as const char* would stop at the NUL.
    EXPECT_EQ(e.did,
              "\"\\/\b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"s + '\0' +
                  "|\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xef\xbf\xbf\xed\x9f\xbf\x7f");
    // A member name is matched after its escapes are resolved.
    EXPECT_EQ(decode_ok(R"({"d\u0069d":"x","time_us":1,"kind":"commit"})").did, "x");
}

// Space, tab, CR and LF are allowed before, between and after tokens.
TEST(DecodeEvent, BlankSurroundingsAreFine) {
    const Event e = decode_ok(" \r\n\t{ \"did\" :\n\"a\" ,\t\"time_us\"\r: 1 , \"kind\" : \"commit\" }\n\n ");
    EXPECT_EQ(e.did, "a");
    EXPECT_EQ(e.time_us, 1);
}

// An unsigned integer that fits becomes uint64, and a minus-signed integer that fits becomes
// int64. Anything with a fraction or exponent becomes double, even 1.0, and so does an integer
// that overflows its 64-bit type (2^64 or −2^63−1), after rounding. Underflow rounds to zero
// rather than failing, unlike 1e400, which is refused.
TEST(DecodeRecord, NumbersKeepTheirWrittenForm) {
    const struct {
        std::string_view text;
        JsonValue want;
    } cases[] = {
        {"0", u64(0)},
        {"18446744073709551615", u64(std::numeric_limits<std::uint64_t>::max())},
        {"18446744073709551616", f64(18446744073709551616.0)},
        {"-5", i64(-5)},
        {"-0", i64(0)},  // written with a minus sign: signed, even though its value is 0
        {"-9223372036854775808", i64(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", f64(-9223372036854775809.0)},
        {"1.0", f64(1.0)},
        {"1.50", f64(1.5)},
        {"1e3", f64(1000.0)},
        {"2E-2", f64(0.02)},
        {"1e+2", f64(100.0)},
        {"0.1", f64(0.1)},
        {"1.7976931348623157e308", f64(1.7976931348623157e308)},
        {"5e-324", f64(5e-324)},
        {"1e-400", f64(0.0)},  // too small for a double: rounds to zero
        {"123456789012345678901234567890", f64(1.2345678901234568e+29)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(record_of(c.text), c.want);
    }
    // With a fraction or an exponent, negative zero is the float -0.0 and keeps its sign.
    for (std::string_view text : {"-0.0", "-0e0", "-0E+3", "-1e-400"}) {
        SCOPED_TRACE(text);
        const JsonValue v = record_of(text);
        // v is the variant inside JsonValue. The alternative is checked first, because 0.0 ==
        // -0.0, so only signbit can tell them apart.
        ASSERT_TRUE(std::holds_alternative<double>(v.v));
        EXPECT_EQ(std::get<double>(v.v), 0.0);
        EXPECT_TRUE(std::signbit(std::get<double>(v.v)));
    }
}

// Record objects come out ordered by key bytes. A repeated key in a record keeps the later value,
// while a repeated Event member name is refused.
TEST(DecodeRecord, ObjectsAreSortedAndTheLaterDuplicateWins) {
    EXPECT_EQ(record_of(R"({"b":1,"a":2})"), object({{"a", u64(2)}, {"b", u64(1)}}));
    EXPECT_EQ(record_of(R"({"a":1,"b":2,"a":3})"), object({{"a", u64(3)}, {"b", u64(2)}}));
    // Sorting applies at every depth, arrays keep their element order, "" sorts first, and
    // uppercase "B" sorts before lowercase "a" because the comparison is by byte.
    EXPECT_EQ(record_of(R"({"k":{"z":null,"y":[3,{"q":1,"p":2}]},"B":true,"a":"x","\u00e9":0,"":[]})"),
              object({{"", array({})},
                      {"B", JsonValue{true}},
                      {"a", str("x")},
                      {"k", object({{"y", array({u64(3), object({{"p", u64(2)}, {"q", u64(1)}})})},
                                    {"z", JsonValue{}}})},
                      {"\xc3\xa9", u64(0)}}));
    // Byte-wise: "a" < "ab" < "b", and bytes above 0x7F come after ASCII.
    EXPECT_EQ(record_of(R"({"b":1,"ab":2,"a":3,"\u00ff":4,"~":5})"),
              object({{"a", u64(3)}, {"ab", u64(2)}, {"b", u64(1)}, {"~", u64(5)},
                      {"\xc3\xbf", u64(4)}}));
}

// The record may be any JSON value, not only an object. Null is the one value left out, because it
// reads as an absent record.
TEST(DecodeRecord, AnyValueCanBeTheRecord) {
    EXPECT_EQ(record_of(R"("text")"), str("text"));
    EXPECT_EQ(record_of("true"), JsonValue{true});
    EXPECT_EQ(record_of("false"), JsonValue{false});
    EXPECT_EQ(record_of(R"([3,1,"2",null,[]])"),
              array({u64(3), u64(1), str("2"), JsonValue{}, array({})}));
    EXPECT_EQ(record_of("{}"), object({}));
}

// ---------------------------------------------------------------------------------------------
// Refusals: exact texts and positions

TEST(DecodeEvent, RefusesWithThePositionsOfTheExamples) {
    // Lines start at 1, and a column counts the bytes consumed on the current line, so stopping
    // just after a line feed is column 0. A type or variant error points just past the value:
    // "Commit" ends at byte 38. Trailing characters point at the first extra byte: the second '{'
    // is byte 40.
    static const BadBody cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {" \n", "EOF while parsing a value at line 2 column 0"},
        {"\n \t", "EOF while parsing a value at line 2 column 2"},
        {"{}", "missing field `did` at line 1 column 2"},
        {R"({"did":"a","did":"b"})", "duplicate field `did` at line 1 column 16"},
        {R"({"did":7,"time_us":1,"kind":"commit"})",
         "invalid type: integer `7`, expected a string at line 1 column 8"},
        {R"({"did":"a","time_us":1,"kind":"Commit"})",
         "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 "
         "column 38"},
        {R"(["a",1,"account"])",
         "invalid length 3, expected struct Event with 6 elements at line 1 column 17"},
        {R"({"did":"a","time_us":1,"kind":"commit"} x)", "trailing characters at line 1 column 41"},
        {R"({"did":"a","time_us":1,"kind":"commit"}{"did":"a","time_us":1,"kind":"commit"})",
         "trailing characters at line 1 column 40"},
        {R"({"did":"a" })", "missing field `time_us` at line 1 column 12"},
        // Lines: a line feed ends a line; stopping right after one is column 0.
        {"{\n\"did\":1}", "invalid type: integer `1`, expected a string at line 2 column 7"},
        {"{\"did\":\"a\",\n\"did\":\"b\"}", "duplicate field `did` at line 2 column 5"},
        {"{\"did\":\"a\"\n\n}", "missing field `time_us` at line 3 column 1"},
        {"{\"did\":\"a\",\"did\"\n:\"b\"}", "duplicate field `did` at line 2 column 0"},
    };
    expect_refusals(cases);
}

// A scalar of the wrong type is reported after it has been read, and its text is echoed. Floats
// are shown in shortest form (1e3 as 1000.0), and -0 as an integer loses its sign. An integer
// above int64 but within uint64 is an invalid value, while one beyond uint64 has become a float
// and is an invalid type.
TEST(DecodeEvent, RefusesMembersOfTheWrongType) {
    static const BadBody cases[] = {
        {R"({"did":null})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"did":true})", "invalid type: boolean `true`, expected a string at line 1 column 11"},
        {R"({"did":false})",
         "invalid type: boolean `false`, expected a string at line 1 column 12"},
        {R"({"did":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 10"},
        {R"({"did":-3})", "invalid type: integer `-3`, expected a string at line 1 column 9"},
        // A map or sequence is named at its opening bracket, before it is read.
        {R"({"did":{}})", "invalid type: map, expected a string at line 1 column 7"},
        {R"({"did": []})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"did":"a","time_us":1.0})",
         "invalid type: floating point `1.0`, expected i64 at line 1 column 24"},
        {R"({"did":"a","time_us":1e3})",
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 24"},
        {R"({"did":"a","time_us":1.5e-7})",
         "invalid type: floating point `1.5e-7`, expected i64 at line 1 column 27"},
        {R"({"did":"a","time_us":-0.0})",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 25"},
        {R"({"did":"a","time_us":-0e0})",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 25"},
        {R"({"did":-0})", "invalid type: integer `0`, expected a string at line 1 column 9"},
        {R"({"did":"a","time_us":"1"})",
         "invalid type: string \"1\", expected i64 at line 1 column 24"},
        {R"({"did":"a","time_us":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
        {R"({"did":"a","time_us":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 41"},
        {R"({"did":"a","time_us":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 41"},
        {R"({"did":"a","time_us":-9223372036854775809})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 41"},
        {R"({"did":"a","time_us":true})",
         "invalid type: boolean `true`, expected i64 at line 1 column 25"},
        {R"({"did":"a","time_us":[1]})", "invalid type: sequence, expected i64 at line 1 column 21"},
        // The found string is shown with JSON escapes.
        {R"({"did":"a","time_us":"x\"\n\u0001"})",
         R"(invalid type: string "x\"\n\u0001", expected i64 at line 1 column 34)"},
        {R"(["a",1,"account",null,[1,"a","t","yes"],null])",
         "invalid type: string \"yes\", expected a boolean at line 1 column 38"},
        {R"(["a",1,"account",null,["1","a","t",true],null])",
         "invalid type: string \"1\", expected i64 at line 1 column 26"},
        {R"(["a",1,"identity",null,null,[1,"a","t",5]])",
         "invalid type: integer `5`, expected a string at line 1 column 40"},
        {R"(["a",1,"commit",["r","create","c","k",false,null],null,null])",
         "invalid type: boolean `false`, expected a string at line 1 column 43"},
        {R"([null,1,"commit",null,null,null])",
         "invalid type: null, expected a string at line 1 column 5"},
    };
    expect_refusals(cases);
}

// The top level must be an object or array. The first missing member is reported at the closing
// brace in declared order: did, time_us, kind for Event; rev, operation for Commit; seq, did,
// time, active for Account. An Account's status is optional.
TEST(DecodeEvent, RefusesMalformedRecords) {
    static const BadBody cases[] = {
        {"5", "invalid type: integer `5`, expected struct Event at line 1 column 1"},
        {R"( "x" )", "invalid type: string \"x\", expected struct Event at line 1 column 4"},
        {"null", "invalid type: null, expected struct Event at line 1 column 4"},
        {R"({"commit":"x"})", "invalid type: string \"x\", expected struct Commit at line 1 column 13"},
        {R"({"account":7})", "invalid type: integer `7`, expected struct Account at line 1 column 12"},
        {R"({"identity":true})",
         "invalid type: boolean `true`, expected struct Identity at line 1 column 16"},
        // Missing members: the first missing one in declared order, at the closing brace.
        {R"({"kind":"commit"})", "missing field `did` at line 1 column 17"},
        {R"({"did":"a","time_us":1})", "missing field `kind` at line 1 column 23"},
        {R"({"commit":{"rev":"r"}})", "missing field `operation` at line 1 column 21"},
        {R"({"account":{}})", "missing field `seq` at line 1 column 13"},
        {R"({"identity":{"seq":1,"did":"a"}})", "missing field `time` at line 1 column 31"},
        {R"({"account":{"seq":1,"did":"a","time":"t","status":"s"}})",
         "missing field `active` at line 1 column 54"},
        // Duplicates stop after the repeated name (and any blanks after it).
        {R"({"did":"a","did" :"b"})", "duplicate field `did` at line 1 column 17"},
        {R"({"did":"a","did"})", "duplicate field `did` at line 1 column 17"},
        {R"({"did":"a","did":"a"})", "duplicate field `did` at line 1 column 16"},
        {R"({"commit":null,"commit":null})", "duplicate field `commit` at line 1 column 23"},
        {R"({"commit":{"rev":"a","rev":"b"}})", "duplicate field `rev` at line 1 column 26"},
        // Array forms: too short at the closing bracket, too long at the first extra element.
        {"[]", "invalid length 0, expected struct Event with 6 elements at line 1 column 2"},
        {R"(["a", 1 ])", "invalid length 2, expected struct Event with 6 elements at line 1 column 9"},
        {R"(["a",1,"commit",["r","create"],null,null])",
         "invalid length 2, expected struct Commit with 6 elements at line 1 column 30"},
        {R"(["a",1,"account",null,[1,"a"],null])",
         "invalid length 2, expected struct Account with 5 elements at line 1 column 29"},
        {R"({"identity":[1,"a","t"]})",
         "invalid length 3, expected struct Identity with 4 elements at line 1 column 23"},
        {R"(["a",1,"account",null,null,null,null])", "trailing characters at line 1 column 33"},
        {R"({"identity":[1,"a","t",null,5]})", "trailing characters at line 1 column 29"},
        {R"(["a",1,"account",null,null,null,])", "trailing comma at line 1 column 33"},
        {R"(["a",1,"account",])", "trailing comma at line 1 column 18"},
        {R"(["a" 1])", "expected `,` or `]` at line 1 column 6"},
        {R"(["a",1,"account",null,null,null)", "EOF while parsing a list at line 1 column 31"},
    };
    expect_refusals(cases);
}

// Any kind or operation that is neither a string nor an object gives a bare "expected value" at
// its first byte. The object form needs exactly one string key whose value is null: another value
// expects unit, and a second key is refused.
TEST(DecodeEvent, RefusesBadEnumerations) {
    static const BadBody cases[] = {
        {R"({"kind":1})", "expected value at line 1 column 9"},
        {R"({"kind":null})", "expected value at line 1 column 9"},
        {R"({"kind":["commit"]})", "expected value at line 1 column 9"},
        {R"({"kind":""})",
         "unknown variant ``, expected one of `commit`, `identity`, `account` at line 1 column 10"},
        {R"({"kind":{"Commit":null}})",
         "unknown variant `Commit`, expected one of `commit`, `identity`, `account` at line 1 "
         "column 17"},
        {R"({"kind":{"commit":1}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
        {R"({"kind":{}})", "expected value at line 1 column 10"},
        {R"({"kind":{1:null}})",
         "invalid type: integer `1`, expected variant identifier at line 1 column 10"},
        {R"({"kind":{"commit":null,"x":null}})", "expected value at line 1 column 22"},
        {R"({"kind":{"commit" null}})", "expected `:` at line 1 column 19"},
        {R"({"kind":{"commit":null)", "EOF while parsing an object at line 1 column 22"},
        {R"({"commit":{"operation":"Create"}})",
         "unknown variant `Create`, expected one of `create`, `update`, `delete` at line 1 "
         "column 31"},
        {R"({"commit":{"operation":{"remove":null}}})",
         "unknown variant `remove`, expected one of `create`, `update`, `delete` at line 1 "
         "column 32"},
        {R"({"commit":{"operation":7}})", "expected value at line 1 column 24"},
    };
    expect_refusals(cases);
}

// Syntax errors point at the offending byte, or at the end for EOF. A leading byte-order mark is
// not skipped.
TEST(DecodeEvent, RefusesMalformedJson) {
    static const BadBody cases[] = {
        {R"({"did":"a)", "EOF while parsing a string at line 1 column 9"},
        {R"({"did")", "EOF while parsing an object at line 1 column 6"},
        {R"({"did" "a"})", "expected `:` at line 1 column 8"},
        {R"({"did":"a" "time_us":1})", "expected `,` or `}` at line 1 column 12"},
        {R"({"did":"a",})", "trailing comma at line 1 column 12"},
        {R"({"did":"a", })", "trailing comma at line 1 column 13"},
        {R"({,})", "key must be a string at line 1 column 2"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"({"did":"a",)", "EOF while parsing a value at line 1 column 11"},
        {R"({"did":"a")", "EOF while parsing an object at line 1 column 10"},
        {R"({"did":)", "EOF while parsing a value at line 1 column 7"},
        {"{\"did\":\n", "EOF while parsing a value at line 2 column 0"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},  // no byte-order mark
        {R"({"did":"a","time_us":tru})", "expected ident at line 1 column 25"},
        {R"({"did":nul)", "EOF while parsing a value at line 1 column 10"},
        {R"({"did":nulx})", "expected ident at line 1 column 11"},
        // Unlisted members are read as strictly as anything else.
        {R"({"x":})", "expected value at line 1 column 6"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":[,1]})", "expected value at line 1 column 7"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        {R"({"x":{"k" 1}})", "expected `:` at line 1 column 11"},
        {R"({"x":{"k":1,}})", "trailing comma at line 1 column 13"},
        {R"({"x":{"k":1 "j":2}})", "expected `,` or `}` at line 1 column 13"},
        {R"({"x":{1:1}})", "key must be a string at line 1 column 7"},
        {"{\"did\":\"a\",\"time_us\":1,\"kind\":\"commit\"} \n ]", "trailing characters at line 2 column 2"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        // So is the record.
        {R"({"commit":{"record":[1,]}})", "trailing comma at line 1 column 24"},
        {R"({"commit":{"record":{"a":1,,}}})", "key must be a string at line 1 column 28"},
        {R"({"commit":{"record":{"a" 1}}})", "expected `:` at line 1 column 26"},
        {R"({"commit":{"record":[1 2]}})", "expected `,` or `]` at line 1 column 24"},
        {R"({"commit":{"record":})", "expected value at line 1 column 21"},
    };
    expect_refusals(cases);
}

// Number syntax is checked before the type, so 1e400 as time_us is out of range rather than a
// float of the wrong type. A lone '-' or '.' followed by a closing brace is an invalid number,
// while input that ends mid-number is EOF.
TEST(DecodeEvent, RefusesBadNumbers) {
    static const BadBody cases[] = {
        {R"({"did":"a","time_us":01})", "invalid number at line 1 column 23"},
        {R"({"did":"a","time_us":-})", "invalid number at line 1 column 23"},
        {R"({"did":"a","time_us":-)", "EOF while parsing a value at line 1 column 22"},
        {R"({"did":"a","time_us":1.})", "invalid number at line 1 column 24"},
        {R"({"did":"a","time_us":1.)", "EOF while parsing a value at line 1 column 23"},
        {R"({"did":"a","time_us":1e})", "invalid number at line 1 column 24"},
        {R"({"did":"a","time_us":1e+})", "invalid number at line 1 column 25"},
        {R"({"did":"a","time_us":1e)", "EOF while parsing a value at line 1 column 23"},
        {R"({"did":"a","time_us":+1})", "expected value at line 1 column 22"},
        {R"({"did":"a","time_us":.5})", "expected value at line 1 column 22"},
        {R"({"did":"a","time_us":1e400})", "number out of range at line 1 column 26"},
        {R"({"commit":{"record":1e400}})", "number out of range at line 1 column 25"},
        {R"({"commit":{"record":-1.8e308}})", "number out of range at line 1 column 28"},
    };
    expect_refusals(cases);
}

TEST(DecodeEvent, RefusesBadStrings) {
    static const BadBody cases[] = {
        {R"({"did":"\q"})", "invalid escape at line 1 column 10"},
        {R"({"did":"\u12G4"})", "invalid escape at line 1 column 13"},
        {R"({"did":"\u12"})", "invalid escape at line 1 column 13"},
        {R"({"did":"\u12)", "EOF while parsing a string at line 1 column 12"},
        {R"({"did":"\)", "EOF while parsing a string at line 1 column 9"},
        {R"({"did":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"({"did":"\ud800"})", "unexpected end of hex escape at line 1 column 15"},
        {R"({"did":"\ud800\n"})", "unexpected end of hex escape at line 1 column 16"},
        {R"({"did":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
        {R"({"did":"\ud800)", "EOF while parsing a string at line 1 column 14"},
        {"{\"did\":\"a\x01b\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        {"{\"did\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        {"{\"did\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"did\":\"a\0b\"}"sv,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        // Text that is not UTF-8 is reported at the string's closing quote.
        {"{\"did\":\"a\xff" "b\"}", "invalid unicode code point at line 1 column 12"},
        {"{\"did\":\"\x80\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"did\":\"\xc0\x80\"}", "invalid unicode code point at line 1 column 11"},       // overlong
        {"{\"did\":\"\xe0\x9f\xbf\"}", "invalid unicode code point at line 1 column 12"},   // overlong
        {"{\"did\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 12"},   // surrogate
        {"{\"did\":\"\xf4\x90\x80\x80\"}", "invalid unicode code point at line 1 column 13"},  // > U+10FFFF
        {"{\"did\":\"\xf5\x80\x80\x80\"}", "invalid unicode code point at line 1 column 13"},
        {"{\"did\":\"\xe2\x82\"}", "invalid unicode code point at line 1 column 11"},       // cut short
        {"{\"did\":\"\xff", "EOF while parsing a string at line 1 column 9"},
        {"{\"did\":\"\xff\\q\"}", "invalid escape at line 1 column 11"},
        {"{\"d\xff\":1}", "invalid unicode code point at line 1 column 5"},
        {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
        {R"({"x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
        {"{\"x\":[\"\\u\"],\"y\":1}", "invalid escape at line 1 column 10"},
        {"{\"commit\":{\"record\":{\"\xc3\":1}}}", "invalid unicode code point at line 1 column 24"},
        // A long plain run before the fault (the fast scan) changes nothing.
        {"{\"did\":\"0123456789abcdef0123456789abcdef\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 41"},
        {"{\"did\":\"0123456789abcdef0123456789abcdef\xff\"}",
         "invalid unicode code point at line 1 column 42"},
        {"{\"did\":\"0123456789abcdef0123456789abcdef", "EOF while parsing a string at line 1 column 40"},
    };
    expect_refusals(cases);
}

// Nesting: at most 127 levels counting the Event object; the bracket that would open the
// 128th level is refused, wherever it is.
std::string nested(int levels, char open, char close) {
    // Builds levels opening brackets followed by the same number of closing ones:
    // nested(2,'[',']') gives "[[]]".
    return std::string(std::size_t(levels), open) + std::string(std::size_t(levels), close);
}

// The Event object and the commit object are nesting levels 1 and 2, so the record adds levels
// from 3 up to the limit of 127.
TEST(DecodeEvent, LimitsNestingTo127Levels) {
    const std::string record_prefix =
        R"({"did":"a","time_us":1,"kind":"commit","commit":{"rev":"r","operation":"create",)"
        R"("collection":"c","rkey":"k","record":)";
    // Event and commit are levels 1 and 2: 125 more fit in the record.
    auto with_record = [&](const std::string& record) { return record_prefix + record + "}}"; };
    // 125 arrays in the record reach exactly 127 levels; on the next line, 124 arrays plus one
    // object do the same.
    EXPECT_TRUE(decode_event(with_record(nested(125, '[', ']'))));
    EXPECT_TRUE(decode_event(with_record(std::string(124, '[') + "{\"a\":1}" + std::string(124, ']'))));

    const std::string deep_array = with_record(nested(126, '[', ']'));
    auto r = decode_event(deep_array);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column " +
                                       std::to_string(record_prefix.size() + 126));

    // Each object level is the 5 bytes {"k":, so the 126th '{' is at prefix + 125×5 + 1 = prefix +
    // 126×5 − 4.
    std::string deep_object = record_prefix;
    for (int i = 0; i < 126; ++i) deep_object += "{\"k\":";
    deep_object += "1" + std::string(126, '}') + "}}";
    r = decode_event(deep_object);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column " +
                                       std::to_string(record_prefix.size() + 126 * 5 - 4));

    // An unlisted member is bounded the same way, and a very deep one cannot exhaust the stack.
    const std::string skipped_ok = R"({"x":)" + nested(126, '[', ']') + R"(,"did":"a","time_us":1,"kind":"commit"})";
    EXPECT_TRUE(decode_event(skipped_ok));
    // With 200000 levels the refusal comes at the 127th '[' (level 128). That bracket is at column
    // 5 + 127 = 132 after the five bytes {"x":, so the depth actually reached stays at the limit.
    const std::string skipped_deep = R"({"x":)" + nested(200000, '[', ']') + "}";
    r = decode_event(skipped_deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 132");

}

}  // namespace
