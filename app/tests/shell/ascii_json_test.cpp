// The window's replies in ASCII alone: the same JSON value, every character
// outside ASCII as its escape.
#include "shell/ascii_json.h"

#include "base/json.h"

#include <gtest/gtest.h>

namespace ledora::shell {
namespace {

TEST(AsciiJson, EscapesEveryCharacterOutsideAsciiAndKeepsTheValue) {
    struct Case {
        const char* name;
        std::string text;
        const char* ascii;  // nullptr: the text is ASCII already
    };
    // The raw strings hold a backslash, u and hex digits as plain ASCII, so the first row has
    // nothing to convert. Above U+FFFF a character needs a surrogate pair: U+1F600 less 0x10000 is
    // 0xF600, whose top ten bits give d83d and low ten de00.
    const Case cases[] = {
        {"ASCII already", R"({"a":"caf\u00e9 \"q\"","n":[1,2.5]})", nullptr},
        {"two bytes", "{\"a\":\"caf\xC3\xA9\"}", R"({"a":"caf\u00e9"})"},
        {"three bytes, the line separator among them", "[\"\xE2\x80\xA8\xE2\x82\xAC\"]", R"(["\u2028\u20ac"])"},
        {"four bytes: a pair of escapes", "[\"\xF0\x9F\x98\x80\"]", R"(["\ud83d\ude00"])"},
        {"the last code point", "[\"\xF4\x8F\xBF\xBF\"]", R"(["\udbff\udfff"])"},
        {"in a member name", "{\"\xC3\xA9t\xC3\xA9\":1}", R"({"\u00e9t\u00e9":1})"},
        {"ASCII around it kept as it is", "[\"a\\n\",\"\xC3\xA9\",\"z\"]", R"(["a\n","\u00e9","z"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ascii = ascii_json(c.text);
        // An empty result means no rewrite was needed, and skipping here also keeps the null
        // pointer out of the string comparison below.
        if (!c.ascii) {
            EXPECT_FALSE(ascii);
            continue;
        }
        ASSERT_TRUE(ascii);
        EXPECT_EQ(*ascii, c.ascii);
        // Parsing both texts shows that the escapes, in member names too, decode to the same
        // value.
        auto before = read_json(c.text);
        auto after = read_json(*ascii);
        ASSERT_TRUE(before && after);
        EXPECT_EQ(*after, *before) << "the same value";
    }
}

TEST(AsciiJson, ABrokenCharacterBecomesTheReplacementCharacter) {
    struct Case {
        const char* name;
        std::string text;
        const char* ascii;
    };
    // Each broken byte gets its own escape, not each sequence: E2 82 at the end gives two. After
    // the lone C3 the closing quote must survive, not be swallowed as a continuation byte.
    const Case cases[] = {
        {"a lone continuation byte", "[\"\x80\"]", R"(["\ufffd"])"},
        {"a lead byte cut short", "[\"\xC3\"]", R"(["\ufffd"])"},
        {"an overlong form", "[\"\xC0\xAF\"]", R"(["\ufffd\ufffd"])"},
        {"an overlong three-byte form", "[\"\xE0\x80\xAF\"]", R"(["\ufffd\ufffd\ufffd"])"},
        {"a surrogate written as UTF-8", "[\"\xED\xA0\x80\"]", R"(["\ufffd\ufffd\ufffd"])"},
        {"past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", R"(["\ufffd\ufffd\ufffd\ufffd"])"},
        {"at the very end", "\"\xE2\x82", "\"\\ufffd\\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ascii = ascii_json(c.text);
        ASSERT_TRUE(ascii);
        // Only text is compared, since the last row has no closing quote and is not valid JSON.
        EXPECT_EQ(*ascii, c.ascii);
    }
}

}  // namespace
}  // namespace ledora::shell
