/*
 * Checks exact decimal arithmetic and its two readers: parse_amount, which takes a JSON value and
 * refuses with a message, and parse_decimal, which takes bare text and also accepts negative,
 * larger and finer values. Later tests build their operands from text through dec, so a fault in
 * parse_decimal shows up in formatting, comparison and arithmetic as well. Tables drive parsing,
 * rounding and product comparison, while single checks cover add, subtract, multiply and
 * percent_of, whose results may hold no value. No test leaves state behind for another.
 */
#include "base/amount.h"

#include <gtest/gtest.h>

namespace ledora {
namespace {

// The three refusals tell apart a JSON value that is not a string, a text that is no numeral the
// decimal type can hold, and a numeral outside what an amount allows.
constexpr const char* kNotExact = "Use an exact decimal amount.";
constexpr const char* kInvalid = "Enter a valid amount.";
constexpr const char* kRange = "Amount is outside the supported range.";

// A refused text is recorded as a failure but does not stop the test: ASSERT macros need a void
// function, so the caller goes on with a default Amount.
Amount dec(std::string_view text) {
    auto a = parse_decimal(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(Amount());
}

// An accepted row sets formatted and scale; a refused one leaves formatted null and sets error,
// and its scale is not looked at.
struct ParseCase {
    Json input;
    const char* formatted;  // null when refused
    const char* error;
    unsigned scale = 0;
};

// Accepted values run from 0 to 1000000000 inclusive with a scale of at most 4. The scale counts
// decimals as written, less a positive exponent: "1.5e-2" has 1 + 2 = 3 and passes, while
// "1.00000" has 5 and is refused although it equals 1.
TEST(Amount, ParseAmountTable) {
    const ParseCase cases[] = {
        {Json(5), nullptr, kNotExact},
        {Json(5.5), nullptr, kNotExact},
        {Json(nullptr), nullptr, kNotExact},
        {Json(true), nullptr, kNotExact},
        {Json::array({"1"}), nullptr, kNotExact},
        {Json::object({{"a", "1"}}), nullptr, kNotExact},
        {Json(" 1"), nullptr, kInvalid},
        {Json("1 "), nullptr, kInvalid},
        {Json(""), nullptr, kInvalid},
        {Json("-"), nullptr, kInvalid},
        {Json("."), nullptr, kInvalid},
        {Json("1.2.3"), nullptr, kInvalid},
        {Json("1,5"), nullptr, kInvalid},
        {Json("abc"), nullptr, kInvalid},
        {Json("_1"), nullptr, kInvalid},
        {Json("0x10"), nullptr, kInvalid},
        {Json("1e"), nullptr, kInvalid},
        {Json("e5"), nullptr, kInvalid},
        {Json("1e1.5"), nullptr, kInvalid},
        {Json("79228162514264337593543950336"), nullptr, kInvalid},  // 2^96
        {Json("0"), "0.0000", nullptr, 0},
        {Json("-0"), "0.0000", nullptr, 0},
        {Json("+7"), "7.0000", nullptr, 0},
        {Json("1000000000"), "1000000000.0000", nullptr, 0},
        {Json("1000000000.0000"), "1000000000.0000", nullptr, 4},
        {Json("1000000000.0001"), nullptr, kRange},
        {Json("-0.01"), nullptr, kRange},
        {Json("1.00000"), nullptr, kRange},
        {Json("12.345"), "12.3450", nullptr, 3},
        {Json("12.34567"), nullptr, kRange},
        {Json(".5"), "0.5000", nullptr, 1},
        {Json("5."), "5.0000", nullptr, 0},
        {Json("1e3"), "1000.0000", nullptr, 0},
        {Json("1E3"), "1000.0000", nullptr, 0},
        {Json("1.5e-2"), "0.0150", nullptr, 3},
        {Json("1e-5"), nullptr, kRange},
        {Json("1e+2"), "100.0000", nullptr, 0},
        {Json("1e10"), nullptr, kRange},
        {Json("1_000"), "1000.0000", nullptr, 0},
        {Json("1_000.5_0"), "1000.5000", nullptr, 2},
        {Json("79228162514264337593543950335"), nullptr, kRange},  // 2^96 - 1: a numeral, too large
        // A zero mantissa is zero whatever its exponent; the scale counts as
        // for any other numeral.
        {Json("0e1001"), "0.0000", nullptr, 0},
        {Json("-0E+99999999999999999999999"), "0.0000", nullptr, 0},
        {Json("0.00e1001"), "0.0000", nullptr, 0},
        {Json("0.0e-3"), "0.0000", nullptr, 4},
        {Json("0e-5"), nullptr, kRange},
        {Json("0e-1001"), nullptr, kRange},
        {Json("1e1001"), nullptr, kInvalid},
        {Json("1e-1001"), nullptr, kInvalid},
        {Json("0e1001x"), nullptr, kInvalid},
        {Json("0e"), nullptr, kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto a = parse_amount(c.input);
        if (c.formatted) {
            // Stops the whole table at the first wrongly refused row, since the lines below
            // dereference the result.
            ASSERT_TRUE(a.has_value()) << a.error();
            EXPECT_EQ(format_amount(*a), c.formatted);
            // Formatting pads to four decimals and so hides the scale: "12.345" prints as 12.3450
            // but must keep scale 3.
            EXPECT_EQ(a->scale(), c.scale);
        } else {
            ASSERT_FALSE(a.has_value());
            EXPECT_EQ(a.error(), c.error);
        }
    }
}

// 2.00005 tells this rule from half-to-even, which would give 2.0000. A negative value that rounds
// to zero loses its sign, and 9.99995 carries into a new integer digit.
TEST(Amount, FormatRoundsHalfAwayFromZero) {
    const std::pair<const char*, const char*> cases[] = {
        {"12", "12.0000"},          {"0.5", "0.5000"},         {"0.00005", "0.0001"},
        {"0.00004", "0.0000"},      {"2.00005", "2.0001"},     {"-2.00005", "-2.0001"},
        {"2.00004", "2.0000"},      {"-0.00004", "0.0000"},    {"6.66665", "6.6667"},
        {"-12.5", "-12.5000"},      {"9.99995", "10.0000"},    {"1000000000", "1000000000.0000"},
        {"79228162514264337593543950335", "79228162514264337593543950335.0000"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(format_amount(dec(in)), out) << in;
}

TEST(Amount, ComparesByValue) {
    EXPECT_EQ(dec("1.5"), dec("1.50"));
    EXPECT_EQ(dec("0"), dec("-0.000"));
    EXPECT_LT(dec("1.4999"), dec("1.5"));
    EXPECT_LT(dec("-2"), dec("-1.9999"));
    EXPECT_GT(dec("0.0000000000000000000000000001"), dec("0"));
    // Both operands have the same 29 digits, one with scale 1. Bringing them to a common scale
    // would multiply the larger by ten, past 96 bits, so the comparison needs wider room.
    EXPECT_GT(dec("79228162514264337593543950335"), dec("7922816251426433759354395033.5"));
    EXPECT_TRUE(dec("2.0000").is_whole());
    EXPECT_FALSE(dec("2.0001").is_whole());
}

TEST(Amount, ArithmeticIsExact) {
    EXPECT_EQ(format_amount(*add(dec("0.1"), dec("0.2"))), "0.3000");
    EXPECT_EQ(*subtract(dec("10"), dec("9.99")), dec("0.01"));
    EXPECT_EQ(*subtract(dec("1"), dec("3")), dec("-2"));
    EXPECT_EQ(*add(dec("-1.25"), dec("1.25")), dec("0"));
    // Equality would not notice a minus sign left on a zero, so the sign is checked by itself.
    EXPECT_FALSE(add(dec("-1.25"), dec("1.25"))->negative());
    EXPECT_EQ(*multiply(dec("9.99"), dec("15")), dec("149.85"));
    EXPECT_EQ(*percent_of(dec("9.99"), dec("15")), dec("1.4985"));
    // 8.4915 × 5 / 100 needs six decimals, which shows that percent_of does not round to the four
    // used in formatting.
    EXPECT_EQ(*percent_of(dec("8.4915"), dec("5")), dec("0.424575"));
    EXPECT_EQ(multiply(dec("1.5"), dec("-2"))->negative(), true);
    // The scales add up: exactness is kept, not rounded away.
    EXPECT_EQ(multiply(dec("1.0001"), dec("1.0001"))->scale(), 8u);
    EXPECT_EQ(dec("1.23456789").rounded(4), dec("1.2346"));
    EXPECT_EQ(dec("-1.23455").rounded(4), dec("-1.2346"));
    // Rounding only removes decimals; a shorter value is not padded to the asked scale.
    EXPECT_EQ(dec("1.2").rounded(4).scale(), 1u);
}

TEST(Amount, ArithmeticNeverWrapsSilently) {
    // This is 2^96 - 1 with scale 0: there are no decimals to give up, so adding one has to fail.
    Amount max = dec("79228162514264337593543950335");
    auto sum = add(max, dec("1"));
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(sum.error(), kRange);
    EXPECT_FALSE(multiply(max, dec("2")).has_value());
    EXPECT_FALSE(multiply(dec("1000000000000000"), dec("1000000000000000")).has_value());
    // Beyond 28-29 significant digits the fractional tail is rounded, as the
    // decimal type keeps it, and the integer part stays exact.
    auto big = multiply(dec("1000000000.0000000001"), dec("1000000000.0000000001"));
    ASSERT_TRUE(big.has_value());
    // The exact square is 10^18 + 0.2 + 10^-20; only the last term is beyond the digits available.
    EXPECT_EQ(format_amount(*big), "1000000000000000000.2000");
    // The exact result, 10^-30, lies below the 28th decimal: it becomes zero and is not an error.
    auto tiny = percent_of(dec("0.0000000000000000000000000001"), dec("1"));
    ASSERT_TRUE(tiny.has_value());
    EXPECT_TRUE(tiny->is_zero());
}

TEST(Amount, ScientificReading) {
    EXPECT_EQ(dec("1.5e2"), dec("150"));
    EXPECT_EQ(dec("-2.5E-1"), dec("-0.25"));
    EXPECT_EQ(dec("1_0e1"), dec("100"));
    EXPECT_FALSE(parse_decimal("1e99").has_value());
    // A nonzero numeral needing 29 decimals is refused, whereas arithmetic rounds such a tail
    // away.
    EXPECT_FALSE(parse_decimal("1e-29").has_value());
    EXPECT_FALSE(parse_decimal("1e 2").has_value());
    EXPECT_FALSE(parse_decimal("1e_2").has_value());
    // For a zero the scale is capped at 28 instead of refused, which is still over the 4 that
    // parse_amount allows.
    EXPECT_EQ(dec("0e-1001").scale(), 28u);
    // One written decimal plus 27 from the exponent just reaches the limit of 28; the next check
    // goes one past it.
    EXPECT_EQ(dec("0.5e-27").scale(), 28u);
    EXPECT_FALSE(parse_decimal("0.5e-28").has_value());
}

// a × b against c × d where the products need more than the type holds, or
// differ below its 28th decimal.
TEST(Amount, ComparesProductsExactly) {
    // Rounded products would give wrong answers here: 0.01 × 100 is 1, while 0.1 ×
    // 9.999999999999999999999999999 falls short of it by 10^-28. The rows near 2^96 need products
    // of up to 192 bits, and those with a zero or negative factor check that signs are settled
    // before sizes.
    struct Case {
        const char *a, *b, *c, *d;
        int expected;  // the sign of a × b - c × d
    } cases[] = {
        {"5", "100", "50", "10", 0},
        {"5.0001", "100", "50", "10", 1},
        {"0", "100", "10000000", "1e24", -1},
        {"79228162514264337593543950335", "79228162514264337593543950335", "79228162514264337593543950335",
         "79228162514264337593543950334", 1},
        {"0.1", "100", "1", "9.999999999999999999999999999", 1},
        {"0.01", "100", "0.1", "9.999999999999999999999999999", 1},
        {"0.0099999999999999999999999999", "100", "0.1", "9.999999999999999999999999999", -1},
        {"0.0000000000000000000000000001", "0.0000000000000000000000000001", "0", "5", 1},
        {"0", "1", "1", "-5", 1},
        {"-2", "3", "2", "-3", 0},
        {"-2", "3", "1", "-5", -1},
        {"-1", "0", "0", "1", 0},
    };
    for (const auto& c : cases) {
        auto order = compare_products(dec(c.a), dec(c.b), dec(c.c), dec(c.d));
        EXPECT_EQ(order, c.expected < 0 ? std::strong_ordering::less
                         : c.expected > 0 ? std::strong_ordering::greater
                                          : std::strong_ordering::equal)
            << c.a << " * " << c.b << " against " << c.c << " * " << c.d;
    }
}

}  // namespace
}  // namespace ledora
