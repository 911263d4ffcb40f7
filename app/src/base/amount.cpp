/*
 * Does decimal arithmetic on integers: coefficients are widened to 256 or 512 bits, so aligning
 * scales and multiplying lose nothing. Results of add, multiply and percent_of then pass through
 * normalize, the one place where they are rounded back to 96 bits or refused. Parsing builds a
 * coefficient digit by digit and refuses what does not fit instead of rounding it. Amounts leave
 * through from_parts in nearly all paths, which checks the limits and removes the sign of a zero,
 * so the comparisons can rely on zero not being negative.
 */
#include "base/amount.h"

#include <algorithm>
#include <array>

namespace ledora {

namespace {

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

constexpr const char* kOutOfRange = "Amount is outside the supported range.";
constexpr const char* kNotANumeral = "Enter a valid amount.";

// An unsigned integer of N 64-bit limbs. Four are wide enough for the
// product of two coefficients (2^192) and for any coefficient aligned to
// scale 28; eight for such a product aligned to the scale of another.
template <std::size_t N>
struct Limbs {
    std::array<u64, N> limb{};  // least significant first

    static Limbs of(u128 v) {
        Limbs w;
        w.limb[0] = static_cast<u64>(v);
        w.limb[1] = static_cast<u64>(v >> 64);
        return w;
    }

    template <std::size_t M>
    static Limbs widened(const Limbs<M>& narrow) {
        static_assert(M <= N);
        Limbs w;
        for (std::size_t i = 0; i < M; ++i) w.limb[i] = narrow.limb[i];
        return w;
    }

    // 96 bits are limb 0 plus the lower half of limb 1; everything above must be zero.
    bool fits96() const {
        for (std::size_t i = 2; i < N; ++i)
            if (limb[i] != 0) return false;
        return (limb[1] >> 32) == 0;
    }
    // Ignores limbs 2 and up, so the value must already be known to fit 128 bits.
    u128 low128() const { return (u128(limb[1]) << 64) | limb[0]; }

    // this *= m (m below 2^64); the product must fit (callers keep it so).
    void mul_small(u64 m) {
        u128 carry = 0;
        for (auto& l : limb) {
            // Cannot overflow: (2^64 - 1)^2 plus a carry below 2^64 stays under 2^128.
            u128 p = u128(l) * m + carry;
            l = static_cast<u64>(p);
            carry = p >> 64;
        }
    }

    // this /= d, answering the remainder.
    u64 div_small(u64 d) {
        // Long division from the top limb down. The remainder stays below d, so each quotient
        // digit fits one limb.
        u128 rem = 0;
        for (std::size_t i = N; i-- > 0;) {
            u128 cur = (rem << 64) | limb[i];
            limb[i] = static_cast<u64>(cur / d);
            rem = cur % d;
        }
        return static_cast<u64>(rem);
    }

    void add(const Limbs& o) {
        u128 carry = 0;
        for (std::size_t i = 0; i < N; ++i) {
            u128 s = u128(limb[i]) + o.limb[i] + carry;
            limb[i] = static_cast<u64>(s);
            carry = s >> 64;
        }
    }

    // this -= o; requires this >= o.
    void sub(const Limbs& o) {
        u64 borrow = 0;
        for (std::size_t i = 0; i < N; ++i) {
            u64 a = limb[i], b = o.limb[i];
            u64 d = a - b - borrow;
            // A limb borrows when a is smaller, or equal with a borrow already pending. For 2^64 -
            // 1, limb 0 wraps to 2^64 - 1 and borrows, and limb 1 becomes 1 - 0 - 1 = 0.
            borrow = (a < b || (a == b && borrow)) ? 1 : 0;
            limb[i] = d;
        }
    }

    std::strong_ordering operator<=>(const Limbs& o) const {
        for (std::size_t i = N; i-- > 0;)
            if (limb[i] != o.limb[i]) return limb[i] <=> o.limb[i];
        return std::strong_ordering::equal;
    }
    // Has to be declared as well, since a hand-written <=> does not bring == with it.
    bool operator==(const Limbs& o) const = default;
};

using Wide = Limbs<4>;

// Schoolbook multiplication on 64-bit halves: p01 and p10 both weigh 2^64, p11 weighs 2^128. `mid`
// and `high` add values below 2^64, so neither can overflow, and their upper halves carry into the
// next limb.
Wide product(u128 a, u128 b) {
    u64 a0 = static_cast<u64>(a), a1 = static_cast<u64>(a >> 64);
    u64 b0 = static_cast<u64>(b), b1 = static_cast<u64>(b >> 64);
    Wide r;
    u128 p00 = u128(a0) * b0, p01 = u128(a0) * b1, p10 = u128(a1) * b0, p11 = u128(a1) * b1;
    r.limb[0] = static_cast<u64>(p00);
    u128 mid = (p00 >> 64) + static_cast<u64>(p01) + static_cast<u64>(p10);
    r.limb[1] = static_cast<u64>(mid);
    u128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<u64>(p11);
    r.limb[2] = static_cast<u64>(high);
    r.limb[3] = static_cast<u64>((high >> 64) + (p11 >> 64));
    return r;
}

// Multiplies by 10^n, in steps that fit 64 bits; the caller's width holds
// the product.
template <std::size_t N>
void scale_up(Limbs<N>& w, unsigned n) {
    // 10^19 is the largest power of ten that fits 64 bits. For n = 28 the value is multiplied by
    // 10^19, then by 10^9.
    while (n >= 19) {
        w.mul_small(10'000'000'000'000'000'000ull);
        n -= 19;
    }
    u64 m = 1;
    while (n-- > 0) m *= 10;
    w.mul_small(m);
}

// Builds an amount from an exact wide value: while the coefficient needs more
// than 96 bits, or the scale is above 28, drops trailing digits and rounds
// the dropped part half away from zero. Fails when even scale 0 cannot hold
// the value.
Result<Amount> normalize(bool negative, Wide coef, int scale) {
    // Only the last digit removed is kept, because it is the highest of the dropped ones and alone
    // decides a half-away-from-zero rounding. Coefficient 25 at scale 29 drops its 5, becomes 2 at
    // scale 28 and rounds up to 3.
    bool dropped = false;
    u64 last = 0;
    for (;;) {
        while ((!coef.fits96() && scale > 0) || scale > static_cast<int>(Amount::kMaxScale)) {
            last = coef.div_small(10);
            dropped = true;
            --scale;
        }
        if (dropped && last >= 5) {
            coef.add(Wide::of(1));
            // Clearing both stops the next pass from adding one again. That pass matters when the
            // carry turns 2^96 - 1 into 2^96, which no longer fits.
            dropped = false;
            last = 0;
            continue;  // the carry may need one more digit dropped
        }
        break;
    }
    if (!coef.fits96()) return fail(kOutOfRange);
    auto value = Amount::from_parts(negative, coef.low128(), static_cast<unsigned>(scale));
    if (!value) return fail(kOutOfRange);
    return *value;
}

// Requires scale >= a.scale(), as the unsigned difference would wrap otherwise. The widest case,
// 2^96 * 10^28, stays below 2^190.
Wide aligned(const Amount& a, unsigned scale) {
    Wide w = Wide::of(a.coefficient());
    scale_up(w, scale - a.scale());
    return w;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The plain numeral: [+-] digits with at most one '.', at least one digit,
// '_' ignored once a digit has been read.
std::optional<Amount> read_plain(std::string_view text, bool& overflow) {
    overflow = false;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    Wide coef;
    bool any_digit = false, point = false;
    unsigned scale = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (is_digit(c)) {
            any_digit = true;
            // "12.50" gives coefficient 1250 and scale 2: trailing zeros count towards the scale,
            // and parse_amount depends on that.
            coef.mul_small(10);
            coef.add(Wide::of(static_cast<u128>(c - '0')));
            if (point) ++scale;
            // Keep the running value bounded; it cannot fit once past 96 bits.
            if (!coef.fits96() || scale > Amount::kMaxScale) overflow = true;
            // Overflow stays set once raised; zeroing the coefficient keeps further digits from
            // outgrowing the limbs while the syntax is still checked.
            if (overflow) coef = Wide{};
        } else if (c == '.') {
            if (point) return std::nullopt;
            point = true;
        } else if (c == '_') {
            if (!any_digit) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!any_digit || overflow) return std::nullopt;
    return Amount::from_parts(negative, coef.low128(), scale);
}

std::optional<Amount> read_scientific(std::string_view text) {
    size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) return std::nullopt;
    bool overflow = false;
    auto mantissa = read_plain(text.substr(0, e), overflow);
    if (!mantissa) return std::nullopt;
    std::string_view exp = text.substr(e + 1);
    size_t i = 0;
    bool exp_negative = false;
    if (i < exp.size() && (exp[i] == '+' || exp[i] == '-')) {
        exp_negative = exp[i] == '-';
        ++i;
    }
    if (i == exp.size()) return std::nullopt;
    // Past 1000 the exponent is far beyond what the type can hold, except
    // for a zero, which stays zero whatever its exponent.
    constexpr u64 kFar = 1001;
    u64 n = 0;
    for (; i < exp.size(); ++i) {
        if (!is_digit(exp[i])) return std::nullopt;
        // Capping n keeps a very long exponent from wrapping 64 bits, while the loop goes on to
        // check that the rest are digits.
        n = std::min(kFar, n * 10 + static_cast<u64>(exp[i] - '0'));
    }
    unsigned scale = mantissa->scale();
    // "0.00e1" becomes zero at scale 1, and "0e-99" zero at scale 28.
    if (mantissa->is_zero()) {
        // The scale moves as for any other numeral, within what the type holds.
        u64 moved = exp_negative ? std::min<u64>(scale + n, Amount::kMaxScale) : (scale > n ? scale - n : 0);
        return Amount::from_parts(false, 0, static_cast<unsigned>(moved));
    }
    if (n >= kFar) return std::nullopt;
    Wide coef = Wide::of(mantissa->coefficient());
    if (exp_negative) {
        // "1.5e-3" is coefficient 15 at scale 1 + 3 = 4. A value that would need more than 28
        // places is refused, not rounded.
        if (scale + n > Amount::kMaxScale) return std::nullopt;
        return Amount::from_parts(mantissa->negative(), coef.low128(), static_cast<unsigned>(scale + n));
    }
    // A positive exponent lowers the scale first, then multiplies by ten.
    while (n > 0 && scale > 0) {
        --scale;
        --n;
    }
    while (n-- > 0) {
        coef.mul_small(10);
        if (!coef.fits96()) return std::nullopt;
    }
    return Amount::from_parts(mantissa->negative(), coef.low128(), scale);
}

}  // namespace

std::optional<Amount> Amount::from_parts(bool negative, Coefficient coefficient, unsigned scale) {
    if (coefficient > kMaxCoefficient || scale > kMaxScale) return std::nullopt;
    Amount a;
    a.negative_ = negative && coefficient != 0;
    a.coefficient_ = coefficient;
    a.scale_ = scale;
    return a;
}

Amount Amount::from_int(std::int64_t value) {
    Amount a;
    a.negative_ = value < 0;
    // Negating the smallest int64 directly would overflow. Adding one first gives 2^63 - 1, and
    // the missing one is put back in 128 bits.
    a.coefficient_ = value < 0 ? Coefficient(-(value + 1)) + 1 : Coefficient(value);
    return a;
}

bool Amount::is_whole() const {
    // The power is at most 10^28, well within 128 bits. 2.0000 is 20000 at scale 4, and 20000 %
    // 10^4 is 0.
    Coefficient p = 1;
    for (unsigned i = 0; i < scale_; ++i) p *= 10;
    return coefficient_ % p == 0;
}

Amount Amount::rounded(unsigned scale) const {
    if (scale >= scale_) return *this;
    Wide w = Wide::of(coefficient_);
    u64 last = 0;
    // Ends with the highest dropped digit. To two places, 2.345 leaves 234 and last = 5, giving
    // 2.35; 2.3449 leaves 234 and last = 4, giving 2.34.
    for (unsigned i = scale; i < scale_; ++i) last = w.div_small(10);
    if (last >= 5) w.add(Wide::of(1));
    // (2^96 - 1) / 10 + 1 always fits.
    return *from_parts(negative_, w.low128(), scale);
}

std::strong_ordering Amount::operator<=>(const Amount& other) const {
    if (negative_ != other.negative_) return negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
    unsigned s = scale_ > other.scale_ ? scale_ : other.scale_;
    auto magnitude = aligned(*this, s) <=> aligned(other, s);
    // With both values negative, the larger magnitude is the smaller number, so the order is
    // turned round.
    if (negative_) return 0 <=> magnitude;
    return magnitude;
}

Result<Amount> add(const Amount& a, const Amount& b) {
    unsigned s = a.scale() > b.scale() ? a.scale() : b.scale();
    Wide x = aligned(a, s), y = aligned(b, s);
    if (a.negative() == b.negative()) {
        x.add(y);
        return normalize(a.negative(), x, static_cast<int>(s));
    }
    // With opposite signs the smaller magnitude is taken from the larger, as sub requires, and the
    // larger one's sign is kept. 1.5 + -2.25 aligns to 150 and 225 and gives -0.75.
    if (x >= y) {
        x.sub(y);
        return normalize(a.negative(), x, static_cast<int>(s));
    }
    y.sub(x);
    return normalize(b.negative(), y, static_cast<int>(s));
}

Result<Amount> subtract(const Amount& a, const Amount& b) {
    auto negated = Amount::from_parts(!b.negative(), b.coefficient(), b.scale());
    // Dereferencing is sound because the parts come from an existing amount and so are within the
    // limits.
    return add(a, *negated);
}

Result<Amount> multiply(const Amount& a, const Amount& b) {
    Wide p = product(a.coefficient(), b.coefficient());
    // The summed scale may reach 56; normalize brings it down to 28 or less.
    return normalize(a.negative() != b.negative(), p, static_cast<int>(a.scale() + b.scale()));
}

Result<Amount> percent_of(const Amount& base, const Amount& percent) {
    Wide p = product(base.coefficient(), percent.coefficient());
    // The extra 2 in the scale is the division by 100, so it costs no rounding step of its own.
    // 7.5 percent of 200 is 200 * 75 = 15000 at scale 3, which is 15.
    return normalize(base.negative() != percent.negative(), p, static_cast<int>(base.scale() + percent.scale() + 2));
}

std::strong_ordering compare_products(const Amount& a, const Amount& b, const Amount& c, const Amount& d) {
    // The zero tests are needed because 0 * -5 has factors of differing sign but is not below
    // zero.
    const bool left_negative = a.negative() != b.negative() && !a.is_zero() && !b.is_zero();
    const bool right_negative = c.negative() != d.negative() && !c.is_zero() && !d.is_zero();
    if (left_negative != right_negative) return left_negative ? std::strong_ordering::less : std::strong_ordering::greater;
    // Each product below 2^192, aligned by at most 56 digits: within 512 bits.
    unsigned left_scale = a.scale() + b.scale(), right_scale = c.scale() + d.scale();
    auto left = Limbs<8>::widened(product(a.coefficient(), b.coefficient()));
    auto right = Limbs<8>::widened(product(c.coefficient(), d.coefficient()));
    // Aligns the side with the smaller scale. For 1.5 * 2 against 3 * 1, 30 at scale 1 meets 3 at
    // scale 0, which becomes 30, so they are equal.
    if (left_scale < right_scale) scale_up(left, right_scale - left_scale);
    if (right_scale < left_scale) scale_up(right, left_scale - right_scale);
    auto magnitude = left <=> right;
    return left_negative ? 0 <=> magnitude : magnitude;
}

Result<Amount> parse_decimal(std::string_view text) {
    bool overflow = false;
    // The plain reading refuses an 'e', so scientific text falls through to the second attempt.
    if (auto plain = read_plain(text, overflow)) return *plain;
    if (text.find_first_of("eE") != std::string_view::npos) {
        if (auto sci = read_scientific(text)) return *sci;
    }
    return fail(kNotANumeral);
}

Result<Amount> parse_amount(const Json& value) {
    if (!value.is_string()) return fail("Use an exact decimal amount.");
    auto amount = parse_decimal(value.get_ref<const std::string&>());
    if (!amount) return fail(amount.error());
    static const Amount kUpper = Amount::from_int(1'000'000'000);
    // The scale is the one left after reading: "1.00000" is refused though whole, and "1e9" is
    // accepted as exactly the upper limit. "-0" passes, since a zero loses its sign.
    if (amount->scale() > 4 || amount->negative() || *amount > kUpper) return fail(kOutOfRange);
    return *amount;
}

std::string format_amount(const Amount& amount) {
    // Rounding comes before the sign is read, so -0.00001 becomes zero and prints without '-'.
    Amount v = amount.rounded(4);
    u128 c = v.coefficient();
    // Pads to four places: 1.5 is 15 at scale 1, becomes 15000, and splits into 1 and 5000.
    for (unsigned i = v.scale(); i < 4; ++i) c *= 10;  // below 2^96 * 10^4: fits
    u128 integer = c / 10'000;
    unsigned fraction = static_cast<unsigned>(c % 10'000);
    std::string digits;
    // Runs at least once, so a value below one still gets its leading "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(integer % 10)));
        integer /= 10;
    } while (integer != 0);
    std::string out = v.negative() ? "-" : "";
    out += digits;
    out += '.';
    // Each place is written separately to keep leading zeros: for 0.05 the fraction is 500 and
    // prints as "0500".
    char frac[5] = {static_cast<char>('0' + fraction / 1000), static_cast<char>('0' + fraction / 100 % 10),
                    static_cast<char>('0' + fraction / 10 % 10), static_cast<char>('0' + fraction % 10), 0};
    out += frac;
    return out;
}

}  // namespace ledora
