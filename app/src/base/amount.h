// Exact decimal amounts: a sign, a 96-bit coefficient and a scale from 0 to
// 28 (value = coefficient / 10^scale). Money and quantities travel as JSON
// text through parse_amount and format_amount; the arithmetic the pricing
// needs is exact where the result fits and reports overflow, never wraps.
#pragma once

#include "base/json.h"
#include "base/result.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledora {

class Amount {
public:
    __extension__ typedef unsigned __int128 Coefficient;
    static constexpr unsigned kMaxScale = 28;
    // 2^96 - 1, the largest coefficient.
    static constexpr Coefficient kMaxCoefficient = (Coefficient(1) << 96) - 1;

    Amount() = default;  // zero, scale 0

    // Nullopt when the coefficient needs more than 96 bits or the scale is
    // above 28. A zero is never negative.
    static std::optional<Amount> from_parts(bool negative, Coefficient coefficient, unsigned scale);
    static Amount from_int(std::int64_t value);

    bool negative() const { return negative_; }
    Coefficient coefficient() const { return coefficient_; }
    unsigned scale() const { return scale_; }

    bool is_zero() const { return coefficient_ == 0; }
    // True when the fractional part is zero (2.0000 is whole).
    bool is_whole() const;

    // Rounded to at most `scale` fractional digits, halves away from zero.
    // A value already within that scale is returned unchanged.
    Amount rounded(unsigned scale) const;

    // By value: 1.5 == 1.50.
    std::strong_ordering operator<=>(const Amount& other) const;
    bool operator==(const Amount& other) const { return (*this <=> other) == 0; }

private:
    bool negative_ = false;
    Coefficient coefficient_ = 0;
    unsigned scale_ = 0;
};

// Arithmetic. Each answers the exact result when it fits 96 bits and scale
// 28; a result with more digits than that keeps its 28-29 leading digits
// (rounded half away from zero) as the decimal type does; a result whose
// integer part does not fit fails with "Amount is outside the supported
// range.".
Result<Amount> add(const Amount& a, const Amount& b);
Result<Amount> subtract(const Amount& a, const Amount& b);
Result<Amount> multiply(const Amount& a, const Amount& b);
// base * percent / 100, with a single rounding at most.
Result<Amount> percent_of(const Amount& base, const Amount& percent);

// a * b against c * d by value, exactly: no product is rounded or can
// overflow.
std::strong_ordering compare_products(const Amount& a, const Amount& b, const Amount& c, const Amount& d);

// The numeral reading alone, without range or scale checks: an optional
// sign, digits with at most one '.', '_' separators after the first digit;
// else scientific notation when the text holds an 'e' or 'E' (a zero
// mantissa reads as zero whatever its exponent). No white space. "Enter a valid amount." when the text is no such numeral or does
// not fit the type.
Result<Amount> parse_decimal(std::string_view text);

// An amount from the page or a record: a JSON string holding a numeral with
// at most 4 fractional digits as written, from 0 to 1,000,000,000. Fails
// with "Use an exact decimal amount.", "Enter a valid amount." or "Amount is
// outside the supported range.".
Result<Amount> parse_amount(const Json& value);

// The text with exactly four fractional digits, rounded half away from zero
// when the value has more; '-' for a negative value, none for zero.
std::string format_amount(const Amount& amount);

}  // namespace ledora
