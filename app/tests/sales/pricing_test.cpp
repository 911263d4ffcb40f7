/*
 * Checks the price arithmetic and the discount rules on JSON lines held in memory. An edit is put
 * on a line by apply_price_edit or apply_discount_edit, reprice_line then works out the tax and
 * the price with tax, and price_lines adds up the lines and takes off the sale discount.
 * check_discount_policy is also tested directly, because its result is exact while totals are
 * rounded to four decimals. Tables hold the refusals beside the accepted values, so the wording of
 * a message and the order of the checks are fixed along with the sums.
 */
#include "sales/pricing.h"

#include "support/engine_fixture.h"

#include <gtest/gtest.h>

namespace ledora::sales {
namespace {

// Unwraps without a check, so pass only text that parse_decimal accepts.
Amount dec(std::string_view text) { return *parse_decimal(text); }

// Uses one price for both fields, as on an untaxed line. Totals are built from unit_price_inc_tax,
// while unit_price is what a line discount is checked against.
Json line(const char* quantity, const char* inc_tax) {
    return Json{{"quantity", quantity}, {"unit_price", inc_tax}, {"unit_price_inc_tax", inc_tax}};
}

Json pos_with(Json extra) {
    Json pos = Json::object();
    for (auto& [k, v] : extra.items()) pos[k] = v;
    return pos;
}

Json discount(const char* type, const char* amount) { return Json{{"discount_type", type}, {"discount_amount", amount}}; }

// Turns a result into one text, so a table column can hold either a total or a refusal.
std::string total_of(const Result<Amount>& r) { return r ? format_amount(*r) : "error: " + r.error(); }

TEST(Pricing, WorkedExampleOfLineAndSaleDiscount) {
    Json pos = pos_with({{"discount_edit", true}, {"max_discount_percent", "20"}});
    Json l = {{"unit_price", "9.99"}, {"tax_rate", "5"}, {"quantity", "1"}};
    // Must come before reprice_line, which takes the tax from the price after the line discount.
    // 15% off 9.99 leaves 8.4915; 5% of that is 0.424575, kept as 0.4246, and the two add up to
    // 8.9161.
    apply_discount_edit(l, Json{{"type", "percentage"}, {"amount", "15"}});
    ASSERT_TRUE(reprice_line(l, pos));
    EXPECT_EQ(l["item_tax"], "0.4246");
    EXPECT_EQ(l["unit_price_inc_tax"], "8.9161");
    // 10% of 8.9161 is 0.89161, which leaves 8.02449, rounded to 8.0245.
    auto total = price_lines(Json::array({l}), discount("percentage", "10"), pos);
    EXPECT_EQ(total_of(total), "8.0245");
    // The value taken off is exact, not rounded, before the total is.
    EXPECT_EQ(*check_discount_policy(dec("8.9161"), "percentage", dec("10"), pos), dec("0.89161"));
}

struct TotalCase {
    const char* name;
    Json lines;
    Json discount;
    Json pos;
    const char* expected;  // total, or "error: <message>"
};

TEST(Pricing, PriceLinesTable) {
    // A null policy grants nothing, but it does not stop a sale that has no discount or price
    // change.
    Json no_policy = nullptr;
    Json generous = pos_with({{"discount_edit", true}, {"max_discount_percent", "100"}});
    Json ten = pos_with({{"discount_edit", true}, {"max_discount_percent", "10"}});
    Json many = Json::array();
    // 200 lines at 0.01 make 2.0000 and are still accepted; one more line is refused.
    for (int i = 0; i < 200; ++i) many.push_back(line("1", "0.01"));
    Json too_many = many;
    too_many.push_back(line("1", "0.01"));
    Json decimal_line = line("1.5", "2");
    decimal_line["allow_decimal"] = true;
    Json string_flag = line("1.5", "2");
    // Only the boolean true permits fractions. The text "true" leaves the unit restricted to whole
    // quantities, although 2.0000 counts as whole.
    string_flag["allow_decimal"] = "true";
    Json audited = line("1", "5");
    // The presence of price_audit marks a changed price, even with an empty reason, and such a
    // line needs price_edit again whenever the sale is priced.
    audited["price_audit"] = Json{{"reason", ""}};
    // The first line lacks its permission and the third has an unreadable quantity. Expecting the
    // quantity message means the amounts of the lines are read in one pass before permissions are
    // tested in the next.
    Json bad_quantity_third = Json::array({audited, line("1", "1"), line("x", "1")});
    Json zero_bogus_line_discount = line("1", "5");
    // A zero line discount is skipped without looking at its type. The sale discount is stricter:
    // type FIXED is refused in the table even with an amount of 0.
    zero_bogus_line_discount["line_discount_type"] = "bogus";
    zero_bogus_line_discount["line_discount_amount"] = "0";
    Json numeric_line_discount = line("1", "5");
    // A discount amount given as a JSON number counts as no discount, on the line and on the sale
    // alike. A quantity given as a number is refused instead.
    numeric_line_discount["line_discount_amount"] = 5;
    // 0.5 × 13.3333 is 6.66665, exactly halfway. Rounding away from zero gives 6.6667, where
    // rounding to even would give 6.6666.
    Json half = line("0.5", "13.3333");
    half["allow_decimal"] = true;

    // The limit is tested even when nothing is taken off. A maximum of -5 on a base of 50 gives a
    // limit of -2.5, which zero already exceeds; a maximum of zero lets zero pass but not 0.0001.
    // A maximum stored as the JSON number 50 does not work as 50%: a discount of 1 on 5 is
    // refused, though 50% would allow 2.5.
    const TotalCase cases[] = {
        {"not an array", Json::object(), nullptr, no_policy, "error: Add products to this sale."},
        {"null lines", nullptr, nullptr, no_policy, "error: Add products to this sale."},
        {"empty", Json::array(), nullptr, no_policy, "error: Add one to 200 products."},
        {"200 lines", many, nullptr, no_policy, "2.0000"},
        {"201 lines", too_many, nullptr, no_policy, "error: Add one to 200 products."},
        {"fractional quantity", Json::array({line("1.5", "2")}), nullptr, no_policy,
         "error: This unit requires whole quantities."},
        {"decimal unit", Json::array({decimal_line}), nullptr, no_policy, "3.0000"},
        {"flag as text", Json::array({string_flag}), nullptr, no_policy, "error: This unit requires whole quantities."},
        {"whole with zeros", Json::array({line("2.0000", "2")}), nullptr, no_policy, "4.0000"},
        {"zero quantity", Json::array({line("0", "2")}), nullptr, no_policy, "error: Quantity must be positive."},
        {"quantity as number", Json::array({Json{{"quantity", 1}, {"unit_price_inc_tax", "1"}}}), nullptr, no_policy,
         "error: Use an exact decimal amount."},
        {"missing price", Json::array({Json{{"quantity", "1"}}}), nullptr, no_policy,
         "error: Use an exact decimal amount."},
        {"five places", Json::array({line("1", "1.00001")}), nullptr, no_policy,
         "error: Amount is outside the supported range."},
        {"no policy, no discount", Json::array({line("3", "1.1111"), line("1", "0.0001")}), nullptr, no_policy,
         "3.3334"},
        {"no policy, a discount", Json::array({line("1", "5")}), discount("fixed", "0.0001"), no_policy,
         "error: Discounts are not permitted for this cashier."},
        {"policy unreadable", Json::array({line("1", "5")}), nullptr,
         pos_with({{"max_discount_percent", "ten"}}), "error: Discount policy unavailable."},
        {"policy with blanks", Json::array({line("1", "5")}), nullptr,
         pos_with({{"max_discount_percent", " 10"}}), "error: Discount policy unavailable."},
        {"policy as a number", Json::array({line("1", "5")}), discount("fixed", "1"),
         pos_with({{"discount_edit", true}, {"max_discount_percent", 50}}),
         "error: Discount exceeds your permitted limit."},
        {"unknown type, zero", Json::array({line("1", "5")}), discount("FIXED", "0"), no_policy,
         "error: Choose fixed or percentage discount."},
        {"full percentage", Json::array({line("1", "8.9161")}), discount("percentage", "100"), generous, "0.0000"},
        {"fixed above the base", Json::array({line("1", "8.9161")}), discount("fixed", "8.9162"), generous,
         "error: Discount exceeds your permitted limit."},
        {"fixed at the base", Json::array({line("1", "8.9161")}), discount("fixed", "8.9161"), generous, "0.0000"},
        {"at the limit", Json::array({line("1", "50")}), discount("fixed", "5"), ten, "45.0000"},
        {"above the limit", Json::array({line("1", "50")}), discount("fixed", "5.0001"), ten,
         "error: Discount exceeds your permitted limit."},
        {"percentage at the limit", Json::array({line("1", "50")}), discount("percentage", "10"), ten, "45.0000"},
        {"negative maximum", Json::array({line("1", "50")}), nullptr,
         pos_with({{"max_discount_percent", "-5"}}), "error: Discount exceeds your permitted limit."},
        {"discount as number", Json::array({line("1", "50")}), Json{{"discount_amount", 5}}, no_policy, "50.0000"},
        {"audit without permission", Json::array({audited}), nullptr, no_policy,
         "error: Price changes are no longer permitted. Review this draft."},
        {"audit with permission", Json::array({audited}), nullptr, pos_with({{"price_edit", true}}), "5.0000"},
        {"first pass first", bad_quantity_third, nullptr, no_policy, "error: Enter a valid amount."},
        {"zero line discount untested", Json::array({zero_bogus_line_discount}), nullptr, no_policy, "5.0000"},
        {"line discount as number", Json::array({numeric_line_discount}), nullptr, no_policy, "5.0000"},
        {"half away from zero", Json::array({half}), nullptr, no_policy, "6.6667"},
        {"total above the range", Json::array({line("2", "999999999")}), nullptr, no_policy,
         "error: Amount is outside the supported range."},
        // A maximum whose limit would not fit the type limits nothing.
        {"huge maximum, no discount", Json::array({line("1", "10000000")}), nullptr,
         pos_with({{"max_discount_percent", "1e24"}}), "10000000.0000"},
        {"huge maximum, full percentage", Json::array({line("1", "10000000")}), discount("percentage", "100"),
         pos_with({{"discount_edit", true}, {"max_discount_percent", "1e24"}}), "0.0000"},
        {"zero maximum with a far exponent", Json::array({line("1", "50")}), nullptr,
         pos_with({{"max_discount_percent", "0e1001"}}), "50.0000"},
        {"zero maximum with a far exponent, a discount", Json::array({line("1", "50")}), discount("fixed", "0.0001"),
         pos_with({{"discount_edit", true}, {"max_discount_percent", "0e1001"}}),
         "error: Discount exceeds your permitted limit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(total_of(price_lines(c.lines, c.discount, c.pos)), c.expected);
    }
}

// price_lines tests a line discount but does not subtract it, since the line's price is expected
// to contain it already. That is why the total stays 10.0000 when the 10% discount is accepted.
TEST(Pricing, LineDiscountsAreCheckedAgainstTheUnitPrice) {
    Json l = line("1", "10");
    l["line_discount_type"] = "percentage";
    l["line_discount_amount"] = "15";
    EXPECT_EQ(total_of(price_lines(Json::array({l}), nullptr, nullptr)),
              "error: Discounts are not permitted for this cashier.");
    Json pos = pos_with({{"discount_edit", true}, {"max_discount_percent", "10"}});
    EXPECT_EQ(total_of(price_lines(Json::array({l}), nullptr, pos)), "error: Discount exceeds your permitted limit.");
    l["line_discount_amount"] = "10";
    EXPECT_EQ(total_of(price_lines(Json::array({l}), nullptr, pos)), "10.0000");
    l["line_discount_type"] = "Percentage";
    EXPECT_EQ(total_of(price_lines(Json::array({l}), nullptr, pos)), "error: Choose fixed or percentage discount.");
    // The type is still the misspelt one, yet the amount message comes back, so unit_price is read
    // before the type is checked.
    l["unit_price"] = 10;
    EXPECT_EQ(total_of(price_lines(Json::array({l}), nullptr, pos)), "error: Use an exact decimal amount.");
}

TEST(Pricing, DiscountPolicyStepsInOrder) {
    Json none = nullptr;
    // Without the permission a positive amount is refused before its type is looked at.
    EXPECT_EQ(check_discount_policy(dec("10"), "bogus", dec("1"), none).error(),
              "Discounts are not permitted for this cashier.");
    // A zero amount needs no permission, so this call gets as far as the type check.
    EXPECT_EQ(check_discount_policy(dec("10"), "bogus", dec("0"), none).error(), "Choose fixed or percentage discount.");
    // The maximum must be readable even when the discount is zero.
    Json broken = pos_with({{"discount_edit", true}, {"max_discount_percent", "1.2.3"}});
    EXPECT_EQ(check_discount_policy(dec("10"), "fixed", dec("0"), broken).error(), "Discount policy unavailable.");
    // Scientific notation is accepted: 1e1 is 10, so the limit on a base of 10 is exactly 1, and a
    // discount equal to the limit passes.
    Json sci = pos_with({{"discount_edit", true}, {"max_discount_percent", "1e1"}});
    EXPECT_EQ(*check_discount_policy(dec("10"), "fixed", dec("1"), sci), dec("1"));
    EXPECT_EQ(*check_discount_policy(dec("10"), "percentage", dec("0"), none), dec("0"));
}

// The limit is base × maximum ÷ 100 exactly, however many decimals that
// takes and however large it is.
TEST(Pricing, DiscountLimitIsExact) {
    // This is 10 less 1e-27, so the limit on a base of 1 is 0.1 less 1e-29. Rounded to 28 decimals
    // the limit would become 0.1, and a discount of 0.1 would wrongly pass.
    const char* kNines = "9.999999999999999999999999999";  // base × it ÷ 100 needs 29 or 30 decimals
    struct Case {
        const char* name;
        // A maximum of 1e24 on a base of 10000000 puts the limit at 1e29.
        const char *base, *type, *amount, *maximum;
        const char* expected;  // the value taken off, or "error: <message>"
    } cases[] = {
        {"1e-29 above the limit", "1", "fixed", "0.1", kNines, "error: Discount exceeds your permitted limit."},
        {"1e-30 above the limit", "0.1", "fixed", "0.01", kNines, "error: Discount exceeds your permitted limit."},
        {"below the limit", "0.1", "fixed", "0.0099", kNines, "0.0099"},
        {"percentage 1e-30 above the limit", "0.1", "percentage", "10", kNines,
         "error: Discount exceeds your permitted limit."},
        {"percentage below the limit", "1", "percentage", "9.9999", kNines, "0.099999"},
        {"at an exact limit", "50", "fixed", "5", "10", "5"},
        {"a limit beyond the type", "10000000", "fixed", "10000000", "1e24", "10000000"},
        {"a percentage under a limit beyond the type", "10000000", "percentage", "100", "1e24", "10000000"},
        {"zero under a negative maximum", "50", "fixed", "0", "-5", "error: Discount exceeds your permitted limit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json pos = pos_with({{"discount_edit", true}, {"max_discount_percent", c.maximum}});
        auto value = check_discount_policy(dec(c.base), c.type, dec(c.amount), pos);
        if (std::string_view(c.expected).starts_with("error: ")) {
            ASSERT_FALSE(value);
            EXPECT_EQ("error: " + value.error(), c.expected);
        } else {
            ASSERT_TRUE(value) << value.error();
            // Compares values and not formatted text: 0.099999 has six decimals, and formatting to
            // four would hide a difference in the last ones.
            EXPECT_EQ(*value, dec(c.expected));
        }
    }
}

// Holds what a price edit needs besides the edit itself: the clock and identity that go into the
// audit, a line to change and a policy that allows it. Tests may replace the identity before
// calling edit().
class PriceEdit : public ::testing::Test {
protected:
    // 1800000000 seconds after the epoch is 2027-01-15T08:00:00 UTC, the timestamp expected in the
    // audit.
    test::ManualClock clock{TimePoint(std::chrono::seconds(1'800'000'000))};
    Json identity{{"user_id", 7}, {"device_uuid", "d-1"}};
    // The current price is written 10.0000 and the catalog price 10, so an original_price of 10 in
    // the audit shows that it is copied from catalog_unit_price.
    Json base_line{{"unit_price", "10.0000"}, {"catalog_unit_price", "10"}, {"tax_rate", "0"}};
    Json allowed = pos_with({{"price_edit", true}});

    // Edits a copy, so base_line is the same for the next case, and returns either the changed
    // line or the message. A null `l` selects base_line.
    Result<Json> edit(Json pos, Json edit_value, Json l = nullptr) {
        Json target = l.is_null() ? base_line : l;
        if (auto rc = apply_price_edit(target, edit_value, pos, identity, clock); !rc) return fail(rc.error());
        return target;
    }
};

TEST_F(PriceEdit, RecordsTheAudit) {
    // The amount is stored with four decimals, and the blanks and the newline around the reason
    // are removed.
    auto l = edit(allowed, Json{{"amount", "8.5"}, {"reason", "  damaged box \n"}});
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ((*l)["unit_price"], "8.5000");
    Json audit = (*l)["price_audit"];
    EXPECT_EQ(audit, (Json{{"original_price", "10"},
                           {"captured_price", "8.5000"},
                           {"user_id", 7},
                           {"device_uuid", "d-1"},
                           {"at", "2027-01-15T08:00:00+00:00"},
                           {"reason", "damaged box"}}));
    // Without an identity the edit still goes through: the audit records null for user and device,
    // and an absent reason becomes empty text.
    identity = Json::object();
    auto anonymous = edit(allowed, Json{{"amount", "8.5"}});
    ASSERT_TRUE(anonymous);
    EXPECT_TRUE((*anonymous)["price_audit"]["user_id"].is_null());
    EXPECT_TRUE((*anonymous)["price_audit"]["device_uuid"].is_null());
    EXPECT_EQ((*anonymous)["price_audit"]["reason"], "");
}

TEST_F(PriceEdit, MessagesOfEachRule) {
    // With this rule the catalog price itself is the lowest allowed: 10.0000 passes and 9.9999
    // does not. Without it even 1 is accepted.
    Json minimum = pos_with({{"price_edit", true}, {"minimum_selling_price", true}});
    // Where a reason is required, one made only of blanks, including blanks beyond ASCII, or one
    // that is not text counts as missing.
    Json reasons = pos_with({{"price_edit", true}, {"price_reason_required", true}});
    std::string two_hundred(200, 'r');
    std::string two_byte;
    // The length limit counts bytes of UTF-8: these 100 characters fill 200 bytes and pass, while
    // 101 take 202 and are refused.
    for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";  // U+00E9, two bytes each
    struct Case {
        const char* name;
        Json pos;
        Json edit_value;
        const char* error;  // null: accepted
    } cases[] = {
        {"no policy", nullptr, Json{{"amount", "8"}}, "Price changes are not permitted for this cashier."},
        {"flag as text", pos_with({{"price_edit", "true"}}), Json{{"amount", "8"}},
         "Price changes are not permitted for this cashier."},
        {"amount as number", allowed, Json{{"amount", 8}}, "Use an exact decimal amount."},
        {"amount missing", allowed, Json::object(), "Use an exact decimal amount."},
        {"negative", allowed, Json{{"amount", "-1"}}, "Amount is outside the supported range."},
        {"equal to catalog", minimum, Json{{"amount", "10.0000"}}, nullptr},
        {"just below catalog", minimum, Json{{"amount", "9.9999"}}, "Price is below the minimum selling price."},
        {"below without the rule", allowed, Json{{"amount", "1"}}, nullptr},
        {"200 bytes", allowed, Json{{"amount", "8"}, {"reason", two_hundred}}, nullptr},
        {"201 bytes", allowed, Json{{"amount", "8"}, {"reason", two_hundred + "r"}},
         "Keep the reason below 200 characters."},
        {"100 two-byte characters", allowed, Json{{"amount", "8"}, {"reason", two_byte}}, nullptr},
        {"101 two-byte characters", allowed, Json{{"amount", "8"}, {"reason", two_byte + "\xc3\xa9"}},
         "Keep the reason below 200 characters."},
        {"blank reason", reasons, Json{{"amount", "8"}, {"reason", " \t\xe3\x80\x80 "}},
         "Enter a reason for this price change."},
        {"reason not text", reasons, Json{{"amount", "8"}, {"reason", 5}}, "Enter a reason for this price change."},
        {"reason given", reasons, Json{{"amount", "8"}, {"reason", "manager"}}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = edit(c.pos, c.edit_value);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r) << r.error();
        }
    }
    // The new amount is valid here, so the message concerns the absent catalog price, which is
    // required even when no minimum price applies.
    Json no_catalog = base_line;
    no_catalog.erase("catalog_unit_price");
    EXPECT_EQ(edit(allowed, Json{{"amount", "8"}}, no_catalog).error(), "Use an exact decimal amount.");
}

TEST(Reprice, RecomputesTaxFromTheNetPrice) {
    Json pos = pos_with({{"discount_edit", true}, {"max_discount_percent", "50"}});
    // 100 less 10 is 90, 16% of 90 is 14.4000, and together they make 104.4000. Tax on the
    // undiscounted price would have been 16. The discount is well within the limit of 50.
    Json l{{"unit_price", "100"}, {"tax_rate", "16"}, {"line_discount_type", "fixed"}, {"line_discount_amount", "10"}};
    ASSERT_TRUE(reprice_line(l, pos));
    EXPECT_EQ(l["item_tax"], "14.4000");
    EXPECT_EQ(l["unit_price_inc_tax"], "104.4000");

    // A missing tax_rate counts as zero and missing discount fields as no discount, so a null
    // policy is enough.
    Json untaxed{{"unit_price", "3"}};
    ASSERT_TRUE(reprice_line(untaxed, nullptr));
    EXPECT_EQ(untaxed["item_tax"], "0.0000");
    EXPECT_EQ(untaxed["unit_price_inc_tax"], "3.0000");

    // An edited line always needs a valid type and a readable policy.
    Json bogus{{"unit_price", "3"}, {"line_discount_type", "bogus"}};
    // The line has no discount amount, so the type alone causes the refusal; price_lines lets a
    // zero line discount with such a type pass.
    EXPECT_EQ(reprice_line(bogus, nullptr).error(), "Choose fixed or percentage discount.");
    Json unreadable{{"unit_price", "3"}};
    EXPECT_EQ(reprice_line(unreadable, pos_with({{"max_discount_percent", "x"}})).error(), "Discount policy unavailable.");
    // 1000% of 1000000000 would be a tax of 10000000000, more than an amount may hold.
    Json huge_tax{{"unit_price", "1000000000"}, {"tax_rate", "1000"}};
    EXPECT_EQ(reprice_line(huge_tax, nullptr).error(), "Amount is outside the supported range.");
    // The rate follows the same rule as amounts: at most four decimals, and this one has five.
    Json bad_rate{{"unit_price", "1"}, {"tax_rate", "1.00001"}};
    EXPECT_EQ(reprice_line(bad_rate, nullptr).error(), "Amount is outside the supported range.");
}

}  // namespace
}  // namespace ledora::sales
