// The /subscribe query string: form decoding, the five keys and their errors, and the
// filter lists split into sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/subscribers/subscribe_options.hpp"

namespace {

using namespace std::literals;
using vantrel::parse_filter_set;
using vantrel::parse_subscribe_query;
using vantrel::SubscribeOptions;

constexpr std::string_view kBadBool = "provided string was not `true` or `false`";
constexpr std::string_view kBadDigit = "invalid digit found in string";
constexpr std::string_view kEmptyInt = "cannot parse integer from empty string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void expect_options(const SubscribeOptions& got, const SubscribeOptions& want) {
    EXPECT_EQ(got.wantedCollections, want.wantedCollections);
    EXPECT_EQ(got.wantedDids, want.wantedDids);
    EXPECT_EQ(got.cursor, want.cursor);
    EXPECT_EQ(got.compress, want.compress);
    EXPECT_EQ(got.requireHello, want.requireHello);
}

TEST(ParseSubscribeQuery, AcceptsAndDecodes) {
    struct Case {
        std::string_view query;
        SubscribeOptions want;
    };
    const Case cases[] = {
        {"", {}},
        {"&&", {}},
        {"wantedCollections=app.post&wantedDids=did:plc:a,did:plc:b&cursor=42&compress=true&requireHello=false",
         {"app.post", "did:plc:a,did:plc:b", 42, true, false}},
        {"compress=false", {.compress = false}},
        // Unknown keys are ignored whatever their value, and keys are case-sensitive.
        {"foo=bar&wantedcollections=x&Compress=yes&CURSOR=abc&cursor2=&=&x", {}},
        // '+' is a space; %XX is a byte, in keys as well as values; '&' and '=' only count raw.
        {"wantedCollections=+x+,+,y,x", {.wantedCollections = " x , ,y,x"}},
        {"wantedCollections=a%2Cb&wantedDids=a%26b%3Dc", {"a,b", "a&b=c"}},
        {"wanted%44ids=d&%63ursor=5", {.wantedDids = "d", .cursor = 5}},
        {"wantedDids=a=b", {.wantedDids = "a=b"}},
        {"wantedDids%3Dx=1", {}},
        {"wantedDids=%2B%20", {.wantedDids = "+ "}},
        // A '%' without two hex digits after it stays as written.
        {"wantedDids=%zz%4%", {.wantedDids = "%zz%4%"}},
        {"wantedDids=100%25", {.wantedDids = "100%"}},
        // A key without '=' has the empty value; text keys take it as is.
        {"wantedDids&wantedCollections=", {"", ""}},
        // Decoded bytes are UTF-8; what is not valid becomes U+FFFD.
        {"wantedDids=%C3%A9%E3%80%80", {.wantedDids = "\xC3\xA9\xE3\x80\x80"}},
        {"wantedDids=a%FFb", {.wantedDids = "a" + kReplacement + "b"}},
        {"wantedDids=%C0%80", {.wantedDids = kReplacement + kReplacement}},
        {"wantedDids=%ED%A0%80", {.wantedDids = kReplacement + kReplacement + kReplacement}},
        {"wantedDids=\xFF", {.wantedDids = kReplacement}},
        // cursor: optional sign, decimal digits, the whole signed 64-bit range.
        {"cursor=-9223372036854775808", {.cursor = INT64_MIN}},
        {"cursor=9223372036854775807", {.cursor = INT64_MAX}},
        {"cursor=%2B7", {.cursor = 7}},
        {"cursor=-0", {.cursor = 0}},
        {"cursor=000000000000000000000000001", {.cursor = 1}},
        {"requireHello=true", {.requireHello = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = parse_subscribe_query(c.query);
        ASSERT_TRUE(r) << r.error().message();
        expect_options(*r, c.want);
    }
}

TEST(ParseSubscribeQuery, RejectsWithExactMessage) {
    struct Case {
        std::string_view query;
        std::string_view message;
    };
    const Case cases[] = {
        {"wantedDids=a&wantedDids=b", "duplicate field `wantedDids`"},
        {"wantedCollections&wantedCollections", "duplicate field `wantedCollections`"},
        {"compress=true&compress=true", "duplicate field `compress`"},
        {"requireHello=false&requireHello=x", "duplicate field `requireHello`"},
        // The repeat is refused before its value is looked at.
        {"cursor=1&cursor=abc", "duplicate field `cursor`"},
        {"cursor=1&%63ursor=1", "duplicate field `cursor`"},
        {"cursor=abc", kBadDigit},
        {"cursor=", kEmptyInt},
        {"cursor", kEmptyInt},
        {"cursor=-", kBadDigit},
        {"cursor=%2B", kBadDigit},
        {"cursor=+7", kBadDigit},  // '+' is a space
        {"cursor=--1", kBadDigit},
        {"cursor=1.0", kBadDigit},
        {"cursor=0x10", kBadDigit},
        {"cursor=%EF%BC%91", kBadDigit},  // a full-width digit
        {"cursor=9223372036854775808", kTooLarge},
        {"cursor=%2B9223372036854775808", kTooLarge},
        {"cursor=-9223372036854775809", kTooSmall},
        {"cursor=99999999999999999999999", kTooLarge},
        // Digits are checked left to right: overflow met before a bad character wins, and
        // a bad character met before overflow wins.
        {"cursor=99999999999999999999x", kTooLarge},
        {"cursor=-99999999999999999999x", kTooSmall},
        {"cursor=9x9999999999999999999999", kBadDigit},
        {"compress=TRUE", kBadBool},
        {"compress=1", kBadBool},
        {"compress=", kBadBool},
        {"compress", kBadBool},
        {"compress=true+", kBadBool},
        {"requireHello=yes", kBadBool},
        // Left to right, the first problem is the one reported.
        {"cursor=abc&compress=x", kBadDigit},
        {"compress=x&cursor=abc", kBadBool},
        {"wantedDids=a&cursor=x&wantedDids=b", kBadDigit},
        {"wantedDids=a&wantedDids=b&cursor=x", "duplicate field `wantedDids`"},
        {"foo=1&requireHello=&cursor=", kBadBool},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = parse_subscribe_query(c.query);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Invalid UTF-8 is replaced the way standard lossy decoding does it: one U+FFFD for each
// maximal prefix of a valid sequence, not one per byte.
TEST(ParseSubscribeQuery, ReplacesTruncatedSequenceOnce) {
    struct Case {
        std::string_view query;
        std::string want;
    };
    const Case cases[] = {
        {"wantedDids=%E2%82", kReplacement},
        {"wantedDids=%E2%82A", kReplacement + "A"},
        {"wantedDids=%F0%9F%98", kReplacement},
        {"wantedDids=%F0%9F%98%C3%A9", kReplacement + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = parse_subscribe_query(c.query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->wantedDids, c.want);
    }
}

TEST(ParseFilterSet, SplitsTrimsAndDeduplicates) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::vector<std::string> want;  // distinct members
    };
    const Case cases[] = {
        {"absent", std::nullopt, {}},
        {"empty", "", {}},
        {"commas", ",,", {}},
        {"commas and spaces", " , \t,\n ", {}},
        {"two", "a,b", {"a", "b"}},
        {"repeated", "x,y,x,x", {"x", "y"}},
        {"ascii spaces", "  x , ,y,x", {"x", "y"}},
        {"interior space kept", " a b ,a  b", {"a b", "a  b"}},
        {"controls", "\t\n\v\f\rx\r\n", {"x"}},
        {"NEL and NBSP", "\xC2\x85\xC2\xA0x\xC2\xA0", {"x"}},
        {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", {"x"}},
        {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", {"x"}},
        {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", {"x"}},
        {"only white space", "\xE3\x80\x80,\xC2\xA0\xE2\x80\xA8", {}},
        // Not White_Space: zero-width space, BOM, Mongolian vowel separator.
        {"zero width space kept", "\xE2\x80\x8Bx", {"\xE2\x80\x8Bx"}},
        {"BOM kept", "x\xEF\xBB\xBF", {"x\xEF\xBB\xBF"}},
        {"MVS kept", "\xE1\xA0\x8Ex", {"\xE1\xA0\x8Ex"}},
        // A piece ending in a multi-byte character that is not white space.
        {"non-space tail", "\xC3\xA9 ", {"\xC3\xA9"}},
        {"space before non-space tail", " \xE3\x80\x81", {"\xE3\x80\x81"}},
        {"opaque text", "app.*,APP.post, *", {"app.*", "APP.post", "*"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = parse_filter_set(c.value);
        EXPECT_EQ(set.size(), c.want.size());
        EXPECT_EQ(set.empty(), c.want.empty());
        for (const auto& w : c.want) EXPECT_TRUE(set.contains(w)) << w;
    }
}

// The whole path a subscriber's text takes: decoded first, then split and trimmed.
TEST(ParseFilterSet, AppliesToDecodedQuery) {
    auto r = parse_subscribe_query("wantedCollections=a%2Cb,%E3%80%80c%C2%A0,+a+&wantedDids=%2C");
    ASSERT_TRUE(r);
    const auto collections = parse_filter_set(r->wantedCollections);
    EXPECT_EQ(collections.size(), 3u);
    for (auto s : {"a"sv, "b"sv, "c"sv}) EXPECT_TRUE(collections.contains(s)) << s;
    EXPECT_TRUE(parse_filter_set(r->wantedDids).empty());
}

}  // namespace
