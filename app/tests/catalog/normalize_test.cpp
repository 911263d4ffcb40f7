// The search text's normalisation and the full-text expression built from it.
#include "base/unicode.h"
#include "catalog/search.h"

#include <gtest/gtest.h>

namespace ledora::catalog {
namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(Normalize, TrimsUnicodeWhiteSpaceAndLowerCasesFully) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"  Latte\t", "latte"},
        {"\u3000\u00a0Caf\u00c9\u2029\u0085", "caf\u00e9"},  // ideographic space, no-break space, É
        {"\u0130stanbul", "i\u0307stanbul"},                 // İ -> i + combining dot above
        {"\u1e9e", "\u00df"},                                // capital sharp s
        {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // ΟΔΟΣ: final sigma at the end of a word
        {"\u03a3", "\u03c3"},                                       // a sigma alone is not word-final
        {"\u0391\u03a3 \u0392", "\u03b1\u03c2 \u03b2"},             // final before a space
        {"\u0391\u03a3\u0392", "\u03b1\u03c3\u03b2"},               // inside a word
        {"\u0391\u03a3'", "\u03b1\u03c2'"},                         // a case-ignorable mark after it
        {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},               // Cyrillic
        {"\U00010400", "\U00010428"},                               // Deseret, beyond the BMP
        {"  ", ""},
        {"\u200b", "\u200b"},  // zero width space is not White_Space
    };
    for (const auto& c : cases) {
        auto got = normalize_search_query(c.input);
        ASSERT_TRUE(got) << c.input;
        EXPECT_EQ(*got, c.expected) << c.input;
    }
}

TEST(Normalize, BoundIs128CodePointsAfterTrimmingAndLowerCasing) {
    EXPECT_TRUE(normalize_search_query(repeat("a", 128)));
    EXPECT_FALSE(normalize_search_query(repeat("a", 129)));
    EXPECT_TRUE(normalize_search_query("   " + repeat("a", 128) + "\u3000"));
    EXPECT_TRUE(normalize_search_query(repeat("\u00e9", 128)));   // two bytes each, counted once
    EXPECT_FALSE(normalize_search_query(repeat("\u00e9", 129)));
    // İ becomes two code points: 64 of them make 128, 65 make 130.
    EXPECT_TRUE(normalize_search_query(repeat("\u0130", 64)));
    EXPECT_FALSE(normalize_search_query(repeat("\u0130", 65)));
}

TEST(Normalize, UpperPrefixBoundAppendsTheLastCodePoint) {
    EXPECT_EQ(upper_prefix_bound("ab"), "ab\xF4\x8F\xBF\xBF");
    EXPECT_EQ(upper_prefix_bound(""), "\xF4\x8F\xBF\xBF");
}

TEST(MatchExpression, KeepsLettersAndDigitsOfUpToEightWords) {
    struct Case {
        const char* normalized;
        const char* expected;
    } cases[] = {
        {"caf\u00e9 latte", "\"caf\u00e9\"* AND \"latte\"*"},
        {"t-shirt 1.5", "\"tshirt\"* AND \"15\"*"},
        {"a\"b*c_d", "\"abcd\"*"},
        {"a ! b", "\"a\"* AND \"b\"*"},
        {"!!! ...", "\"no_token_available\""},
        {"", "\"no_token_available\""},
        {"a\u3000b\tc", "\"a\"* AND \"b\"* AND \"c\"*"},
        {"\u00bd \u2167", "\"\u00bd\"* AND \"\u2167\"*"},  // No and Nl numbers
        {"1 2 3 4 5 6 7 8 9", "\"1\"* AND \"2\"* AND \"3\"* AND \"4\"* AND \"5\"* AND \"6\"* AND \"7\"* AND \"8\"*"},
        {"- 1 2 3 4 5 6 7 8 9", "\"1\"* AND \"2\"* AND \"3\"* AND \"4\"* AND \"5\"* AND \"6\"* AND \"7\"* AND \"8\"*"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_match_expression(c.normalized), c.expected) << c.normalized;
}

}  // namespace
}  // namespace ledora::catalog
