#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace ledora {
namespace {

std::string nested(int depth, const char* open, const char* close, const char* inner = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(JsonWriter, SortsKeysInByteOrderAndWritesCompactly) {
    Json v = Json::object();
    v["secret_hash"] = "h";
    v["device_uuid"] = "d";
    v["friendly_name"] = "f";
    v["Zeta"] = 1;
    v["\xc3\xa9"] = 2;  // U+00E9 sorts after every ASCII key
    v["nested"] = {{"b", 1}, {"a", Json::array({1, 2})}};
    EXPECT_EQ(write_json(v),
              "{\"Zeta\":1,\"device_uuid\":\"d\",\"friendly_name\":\"f\",\"nested\":{\"a\":[1,2],\"b\":1},"
              "\"secret_hash\":\"h\",\"\xc3\xa9\":2}");
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""},
        {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
        {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
        {"/", "\"/\""},                                      // solidus stays
        {"\x7f", "\"\x7f\""},                                // DEL is not a control below U+0020
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // non-ASCII as UTF-8
        {"<script>", "\"<script>\""},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(Json(c.text)), c.written) << c.text;
}

TEST(JsonWriter, IntegersArePlainDigits) {
    EXPECT_EQ(write_json(Json(-42)), "-42");
    EXPECT_EQ(write_json(Json(9007199254740993LL)), "9007199254740993");
    EXPECT_EQ(write_json(Json(nullptr)), "null");
    EXPECT_EQ(write_json(Json(true)), "true");
}

TEST(JsonReader, TakesOneWholeDocument) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"{}", true},
        {"  {\"a\" : [1, 2] }\n\t", true},
        {"\"text\"", true},
        {"7", true},
        {"null", true},
        {"", false},
        {"   ", false},
        {"{} {}", false},
        {"{}x", false},
        {"[1,]", false},
        {"{'a':1}", false},
        {"// c\n{}", false},
        {"\"\xff\"", false},       // invalid UTF-8
        {"\"a\nb\"", false},       // raw control in a string
        {"NaN", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_json(c.text).has_value(), c.accepted) << c.text;
}

// Only space, tab, line feed and carriage return may surround a document: a
// byte-order mark or any other white space is text, and no JSON.
TEST(JsonReader, OnlyFourWhiteSpaceCharactersSurroundADocument) {
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {" \t\n\r{\"a\":1} \t\n\r", true},
        {"\xEF\xBB\xBF{\"a\":1}", false},      // a byte-order mark first
        {"\xEF\xBB\xBF \"text\"", false},
        {"\xEF\xBB\xBF", false},
        {" \xEF\xBB\xBF{}", false},             // after white space
        {"{}\xEF\xBB\xBF", false},              // after the document
        {"{\"a\":\xEF\xBB\xBF" "1}", false},    // between tokens
        {"[\"\xEF\xBB\xBF\"]", true},           // inside a string it is text
        {"\xC2\xA0{}", false},                  // no-break space
        {"{}\xE2\x80\xA8", false},              // line separator
        {"\v{}", false},
        {"{}\f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_json(c.text).has_value(), c.accepted) << testing::PrintToString(c.text);
        if (!c.accepted) {
            EXPECT_FALSE(is_written_json(c.text)) << testing::PrintToString(c.text);
        }
    }
}

// The text is read by its length: a NUL byte is text like any other, and
// never JSON outside an escape.
TEST(JsonReader, ANulByteIsTextNotTheEnd) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"{\"cmd\":\"cancel_draft\",\"args\":{\"id\":\"nul\"}}\0this is not json {{{"s, false},
        {"{\"status\":\"SYNCED\"}\0<html><body>502 Bad Gateway</body></html>"s, false},
        {"{}\0"s, false},
        {"\0{}"s, false},
        {"{} \0 "s, false},
        {"[1,\0 2]"s, false},
        {"\"a\0b\""s, false},   // raw, not escaped, inside a string
        {"\"a\\\0\""s, false},  // after a reverse solidus
        {"\"a\\u0000b\""s, true},
    };
    for (const auto& c : cases) EXPECT_EQ(read_json(c.text).has_value(), c.accepted) << testing::PrintToString(c.text);
}

TEST(JsonReader, DuplicateKeyKeepsTheLastValue) {
    auto v = read_json(R"({"a":1,"a":2})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["a"], 2);
}

TEST(JsonReader, NestingLimitIs128Levels) {
    EXPECT_TRUE(read_json(nested(128, "[", "]")));
    EXPECT_FALSE(read_json(nested(129, "[", "]")));
    EXPECT_TRUE(read_json(nested(127, "{\"a\":", "}", "[]")));
    EXPECT_FALSE(read_json(nested(128, "{\"a\":", "}", "[]")));
    // Brackets inside strings do not count as nesting.
    EXPECT_TRUE(read_json("[\"" + std::string(500, '[') + "\"]"));
    // Escaped quotes do not end a string early.
    EXPECT_TRUE(read_json("[\"\\\"" + std::string(500, '[') + "\"]"));
    // A hostile document far beyond the limit is refused without trouble.
    EXPECT_FALSE(read_json(std::string(1'000'000, '[')));
}

TEST(JsonReader, RoundTripKeepsValues) {
    const char* text = R"({"a":[true,false,null,1.5,-3,"x\u0000y"],"b":{"c":"\u00e9"}})";
    auto v = read_json(text);
    ASSERT_TRUE(v);
    auto again = read_json(write_json(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*v, *again);
    EXPECT_EQ((*v)["a"][5].get<std::string>(), std::string("x\0y", 3));
}

TEST(JsonLenientReaders, OnlyTrueAndStringsCount) {
    auto v = *read_json(R"({"t":true,"s":"true","n":1,"str":"x","num":5})");
    EXPECT_TRUE(json_is_true(v, "t"));
    EXPECT_FALSE(json_is_true(v, "s"));
    EXPECT_FALSE(json_is_true(v, "n"));
    EXPECT_FALSE(json_is_true(v, "missing"));
    EXPECT_FALSE(json_is_true(Json::array(), "t"));
    EXPECT_EQ(json_string(v, "str"), "x");
    EXPECT_EQ(json_string(v, "num"), std::nullopt);
    EXPECT_TRUE(json_member(v, "missing").is_null());
    EXPECT_EQ(json_member(v, "num"), 5);
}

TEST(JsonStrictEquality, NumbersOfAnotherFormDifferAndEverythingElseComparesByValue) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"10", "10", true},
        {"10", "10.0", false},  // == of the value type calls these equal
        {"10.0", "10.00", true},
        {"10.0", "1e1", true},  // both written with a fraction or an exponent
        {"10", "1e1", false},
        {"-0", "0", true},
        {"0", "0.0", false},
        {"-1", "18446744073709551615", false},  // signed against unsigned
        {"5", "5", true},
        {"9223372036854775807", "9223372036854775807", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"1.5", "1.50", true},
        {"1.5", "1.25", false},
        {"null", "null", true},
        {"null", "false", false},
        {"null", "0", false},
        {"true", "true", true},
        {"true", "1", false},
        {"\"10\"", "10", false},
        {"\"a\"", "\"a\"", true},
        {"\"a\"", "\"A\"", false},
        {"[]", "{}", false},
        {"[1,2]", "[1,2]", true},
        {"[1,2]", "[2,1]", false},
        {"[1,2]", "[1,2,3]", false},
        {"[1,[2.0]]", "[1,[2]]", false},
        {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
        {"{\"a\":1}", "{\"a\":1,\"b\":null}", false},  // a missing key is not a null member
        {"{\"a\":{\"p\":10.0}}", "{\"a\":{\"p\":10}}", false},
        {"{\"a\":{\"p\":10.0}}", "{\"a\":{\"p\":10.0}}", true},
    };
    for (const auto& c : cases) {
        auto a = read_json(c.a);
        auto b = read_json(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(json_equal_strict(*a, *b), c.equal) << c.a << " against " << c.b;
        EXPECT_EQ(json_equal_strict(*b, *a), c.equal) << c.b << " against " << c.a;
    }
}

}  // namespace
}  // namespace ledora
