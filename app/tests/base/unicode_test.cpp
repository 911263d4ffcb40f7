#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace ledora {
namespace {

TEST(UnicodeWhiteSpace, MatchesTheProperty) {
    for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                       0x2029, 0x202F, 0x205F, 0x3000})
        EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Look-alikes without the property: zero width space, joiners, BOM,
    // Mongolian vowel separator, the information separators.
    for (char32_t c : {0x00, 0x1C, 0x1F, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x180E, 0x41})
        EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(UnicodeTrim, RemovesWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string input, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"abc", "abc"},
        {"  a b  ", "a b"},
        {"\xE3\x80\x80" "a\xC2\xA0" "b\xE2\x80\xA8", "a\xC2\xA0" "b"},
        {"\xC2\x85x\xE1\x9A\x80", "x"},
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},  // zero width space stays
        {" \xFF ", "\xFF"},                         // a malformed byte is kept, not trimmed
    };
    for (const Case& c : cases) EXPECT_EQ(trim_unicode_white_space(c.input), c.trimmed) << c.input;
}

TEST(Utf8, DecodesMalformedSequencesAsReplacement) {
    EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), U"a\u00E9\u20AC\U0001F600");
    // Maximal ill-formed prefixes: a truncated three-byte sequence is one
    // U+FFFD; a lone continuation byte, an overlong and a surrogate are one per
    // byte.
    EXPECT_EQ(decode_utf8("\xE2\x82" "a"), U"\uFFFDa");
    EXPECT_EQ(decode_utf8("\x80"), U"\uFFFD");
    EXPECT_EQ(decode_utf8("\xC0\xAF"), U"\uFFFD\uFFFD");
    EXPECT_EQ(decode_utf8("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(decode_utf8("\xF4\x90\x80\x80"), U"\uFFFD\uFFFD\uFFFD\uFFFD");
    EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

TEST(Utf8, EncodesScalarValuesAndReplacesTheRest) {
    EXPECT_EQ(encode_utf8(U"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    std::string out;
    append_utf8(out, 0xD800);
    append_utf8(out, 0x110000);
    EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, CountsCodePoints) {
    EXPECT_EQ(count_code_points(""), 0u);
    EXPECT_EQ(count_code_points("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
    EXPECT_EQ(count_code_points("\xE2\x82" "a\x80"), 3u);
}

}  // namespace
}  // namespace ledora
