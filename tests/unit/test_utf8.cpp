// core::utf8: which byte sequences are well-formed, and how ill-formed ones are shown.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace {

namespace utf8 = vantrel::core::utf8;
using namespace std::literals;

std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        static constexpr char digits[] = "0123456789abcdef";
        out += digits[c >> 4];
        out += digits[c & 0xF];
        out += ' ';
    }
    return out;
}

// "R" stands for one U+FFFD in the expected lossy text.
std::string with_replacements(std::string_view pattern) {
    std::string out;
    for (char c : pattern) {
        if (c == 'R') out += utf8::kReplacement;
        else out += c;
    }
    return out;
}

TEST(Utf8, ValidatesAndReplacesByMaximalSubpart) {
    const struct {
        std::string_view bytes;
        bool valid;
        std::string_view lossy;  // as with_replacements reads it
    } cases[] = {
        {"", true, ""},
        {"plain \x7f"sv, true, "plain \x7f"},
        {"\0"sv, true, "\0"sv},
        // The first and last sequence of each length, and around the surrogates.
        {"\xc2\x80", true, "\xc2\x80"},
        {"\xdf\xbf", true, "\xdf\xbf"},
        {"\xe0\xa0\x80", true, "\xe0\xa0\x80"},
        {"\xed\x9f\xbf", true, "\xed\x9f\xbf"},
        {"\xee\x80\x80", true, "\xee\x80\x80"},
        {"\xef\xbf\xbf", true, "\xef\xbf\xbf"},
        {"\xf0\x90\x80\x80", true, "\xf0\x90\x80\x80"},
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},
        {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z", true, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z"},
        // Bytes that begin no sequence: each is its own maximal subpart.
        {"\x80", false, "R"},
        {"a\xbf\x80z", false, "aRRz"},
        {"\xc0\x80", false, "RR"},  // overlong U+0000
        {"\xc1\xbf", false, "RR"},
        {"\xf5\x80\x80\x80", false, "RRRR"},
        {"\xfe\xff", false, "RR"},
        // A second byte outside the lead byte's range ends the subpart at the lead byte.
        {"\xe0\x9f\xbf", false, "RRR"},       // overlong
        {"\xf0\x8f\xbf\xbf", false, "RRRR"},  // overlong
        {"\xed\xa0\x80", false, "RRR"},       // surrogate U+D800
        {"\xed\xbf\xbf", false, "RRR"},       // surrogate U+DFFF
        {"\xf4\x90\x80\x80", false, "RRRR"},  // U+110000
        {"\xe2(\xa1", false, "R(R"},
        // Cut short, by the end or by a byte that does not continue: one U+FFFD for the prefix.
        {"\xc3", false, "R"},
        {"a\xe2\x82", false, "aR"},
        {"\xe2\x82x", false, "Rx"},
        {"\xf0\x9f\x98", false, "R"},
        {"\xf0\x9f\x98\xe2\x82\xac", false, "R\xe2\x82\xac"},
        {"\xf4\x8f\xbf", false, "R"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid);
        std::string out = "<";
        utf8::append_lossy(out, c.bytes);
        // Appended: "<" + ... draws a false -Wrestrict from GCC 12 at -O3.
        EXPECT_EQ(out, std::string("<").append(with_replacements(c.lossy)));
    }
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
    const struct {
        std::string_view bytes;
        char32_t cp;
    } cases[] = {
        {"\x7f", 0x7F},         {"\xc2\x80", 0x80},         {"\xdf\xbf", 0x7FF},
        {"\xe0\xa0\x80", 0x800}, {"\xe2\x82\xac", 0x20AC},   {"\xef\xbf\xbf", 0xFFFF},
        {"\xf0\x90\x80\x80", 0x10000}, {"\xf0\x9f\x98\x80", 0x1F600},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        const std::string text = std::string("x").append(c.bytes).append("y");  // as above
        const auto read = utf8::decode(text, 1);
        EXPECT_TRUE(read.valid);
        EXPECT_EQ(read.value, c.cp);
        EXPECT_EQ(read.length, c.bytes.size());
        std::string written;
        utf8::append(written, c.cp);
        EXPECT_EQ(written, c.bytes);
    }
    // An ill-formed sequence reads as U+FFFD over its maximal subpart.
    const auto bad = utf8::decode("\xf0\x9f\x98z", 0);
    EXPECT_FALSE(bad.valid);
    EXPECT_EQ(bad.value, U'\uFFFD');
    EXPECT_EQ(bad.length, 3u);
}

}  // namespace
