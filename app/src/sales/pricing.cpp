/*
 * Prices a sale in exact amounts and decides which cashier edits the policy admits. After
 * apply_price_edit or apply_discount_edit, reprice_line must run, because neither of them
 * refreshes the line's stored tax and tax-inclusive price. price_lines later totals those stored
 * inclusive prices and tests the permissions again under the policy it is given. Line and sale
 * discounts both go through check_discount_policy, and the only state changed is the line handed
 * in.
 */
#include "sales/pricing.h"

#include "base/unicode.h"

#include <string>
#include <vector>

namespace ledora::sales {

namespace {

// A text field with a default: only a JSON string counts.
std::string text_or(const Json& object, std::string_view key, const char* fallback) {
    return json_string(object, key).value_or(fallback);
}

// parse_amount of a text field with a default ("0" for amounts and rates).
Result<Amount> amount_or_zero(const Json& object, std::string_view key) {
    return parse_amount(Json(text_or(object, key, "0")));
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

}  // namespace

// A zero amount needs no permission, but its type must still be known and the policy maximum
// readable, so a bad type fails even without a discount.
Result<Amount> check_discount_policy(const Amount& base, std::string_view type, const Amount& amount, const Json& pos) {
    if (amount > Amount() && !json_is_true(pos, "discount_edit")) return fail("Discounts are not permitted for this cashier.");
    Amount value;
    if (type == "fixed") {
        value = amount;
    } else if (type == "percentage") {
        auto v = percent_of(base, amount);
        if (!v) return fail(v.error());
        value = *v;
    } else {
        return fail("Choose fixed or percentage discount.");
    }
    // A policy without a maximum reads as 0 percent: on a base of 80 a fixed 10 then compares 1000
    // with 0 and is refused, while a zero discount compares equal and passes.
    auto maximum = parse_decimal(text_or(pos, "max_discount_percent", "0"));
    if (!maximum) return fail("Discount policy unavailable.");
    // Needed besides the percentage limit: a maximum above 100 would otherwise let a discount push
    // the price below zero.
    if (value > base) return fail("Discount exceeds your permitted limit.");
    // The limit base × maximum ÷ 100 may not fit the type, or fit it only
    // rounded; the value × 100 against base × maximum is exact. For a
    // percentage the value × 100 is base × amount.
    static const Amount kHundred = Amount::from_int(100);
    const bool fixed = type == "fixed";
    // With base 80 and maximum 12.5, a fixed 10 compares 10 × 100 with 80 × 12.5; both are 1000,
    // so a discount exactly at the limit passes. A 15 percent discount compares 80 × 15 = 1200
    // with 1000 and is refused.
    if (compare_products(fixed ? amount : base, fixed ? kHundred : amount, base, *maximum) > 0)
        return fail("Discount exceeds your permitted limit.");
    return value;
}

Result<Amount> price_lines(const Json& lines, const Json& discount_source, const Json& pos) {
    if (!lines.is_array()) return fail("Add products to this sale.");
    if (lines.empty() || lines.size() > kMaxSaleLines) return fail("Add one to 200 products.");

    struct Priced {
        Amount quantity;
        Amount unit_price_inc_tax;
    };
    std::vector<Priced> priced;
    priced.reserve(lines.size());
    // Quantities and prices of the whole sale are checked before the first permission, and
    // priced[i] keeps the parsed values of lines[i] for the second loop.
    for (const Json& line : lines) {
        auto quantity = parse_amount(json_member(line, "quantity"));
        if (!quantity) return fail(quantity.error());
        if (!(*quantity > Amount())) return fail("Quantity must be positive.");
        if (!json_is_true(line, "allow_decimal") && !quantity->is_whole())
            return fail("This unit requires whole quantities.");
        auto inc_tax = parse_amount(json_member(line, "unit_price_inc_tax"));
        if (!inc_tax) return fail(inc_tax.error());
        priced.push_back({*quantity, *inc_tax});
    }

    Amount base;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Json& line = lines[i];
        // A non-null audit record marks a changed price, so a draft edited under an earlier policy
        // is refused once the permission is gone.
        if (!json_member(line, "price_audit").is_null() && !json_is_true(pos, "price_edit"))
            return fail("Price changes are no longer permitted. Review this draft.");
        auto line_discount = amount_or_zero(line, "line_discount_amount");
        if (!line_discount) return fail(line_discount.error());
        // This only tests the line discount against the price before discount and tax. It is not
        // subtracted here, because reprice_line has already taken it out of unit_price_inc_tax;
        // subtracting again would count it twice.
        if (*line_discount > Amount()) {
            auto unit_price = parse_amount(json_member(line, "unit_price"));
            if (!unit_price) return fail(unit_price.error());
            auto checked =
                check_discount_policy(*unit_price, text_or(line, "line_discount_type", "fixed"), *line_discount, pos);
            if (!checked) return fail(checked.error());
        }
        // Quantities 3 and 2 at inclusive prices 10.50 and 4.00 add up to 39.50; a 10 percent sale
        // discount then takes off 3.95 and leaves 35.55.
        auto extended = multiply(priced[i].quantity, priced[i].unit_price_inc_tax);
        if (!extended) return fail(extended.error());
        auto sum = add(base, *extended);
        if (!sum) return fail(sum.error());
        base = *sum;
    }

    auto sale_discount = amount_or_zero(discount_source, "discount_amount");
    if (!sale_discount) return fail(sale_discount.error());
    auto value = check_discount_policy(base, text_or(discount_source, "discount_type", "fixed"), *sale_discount, pos);
    if (!value) return fail(value.error());
    auto total = subtract(base, *value);
    if (!total) return fail(total.error());
    // The round trip through text gives the total the rounding of format_amount and the range
    // check of parse_amount.
    return parse_amount(Json(format_amount(*total)));
}

Status apply_price_edit(Json& line, const Json& edit, const Json& pos, const Json& identity, const Clock& clock) {
    if (!json_is_true(pos, "price_edit")) return fail("Price changes are not permitted for this cashier.");
    auto new_price = parse_amount(json_member(edit, "amount"));
    if (!new_price) return fail(new_price.error());
    auto catalog_price = parse_amount(json_member(line, "catalog_unit_price"));
    if (!catalog_price) return fail(catalog_price.error());
    // The policy field is only a switch; the floor itself is the catalog price, and a price equal
    // to it passes.
    if (json_is_true(pos, "minimum_selling_price") && *new_price < *catalog_price)
        return fail("Price is below the minimum selling price.");
    std::string reason = trimmed(json_string(edit, "reason").value_or(""));
    if (reason.size() > kMaxReasonBytes) return fail("Keep the reason below 200 characters.");
    if (json_is_true(pos, "price_reason_required") && reason.empty())
        return fail("Enter a reason for this price change.");
    std::string captured = format_amount(*new_price);
    line["unit_price"] = captured;
    // The original price comes from the catalog, not from the line's current price, so a second
    // edit replaces the record yet still shows the price before the first one.
    line["price_audit"] = Json{
        {"original_price", json_member(line, "catalog_unit_price")},
        {"captured_price", captured},
        {"user_id", json_member(identity, "user_id")},
        {"device_uuid", json_member(identity, "device_uuid")},
        {"at", format_rfc3339(clock.now())},
        {"reason", reason},
    };
    return {};
}

// Nothing is checked here; the policy applies when reprice_line reads these fields, where a null
// type counts as fixed and a null amount as 0.
void apply_discount_edit(Json& line, const Json& edit) {
    line["line_discount_type"] = json_member(edit, "type");
    line["line_discount_amount"] = json_member(edit, "amount");
}

// Starts from unit_price, which it never writes, so repeated calls do not compound the discount.
// Both fields are written last, so a failure leaves the line unchanged.
Status reprice_line(Json& line, const Json& pos) {
    auto unit_price = parse_amount(json_member(line, "unit_price"));
    if (!unit_price) return fail(unit_price.error());
    auto amount = amount_or_zero(line, "line_discount_amount");
    if (!amount) return fail(amount.error());
    auto value = check_discount_policy(*unit_price, text_or(line, "line_discount_type", "fixed"), *amount, pos);
    if (!value) return fail(value.error());
    auto net = subtract(*unit_price, *value);
    if (!net) return fail(net.error());
    auto rate = amount_or_zero(line, "tax_rate");
    if (!rate) return fail(rate.error());
    auto tax = percent_of(*net, *rate);
    if (!tax) return fail(tax.error());
    std::string item_tax = format_amount(*tax);
    // The rounded tax is added, not the exact one, so the stored parts sum to the stored price:
    // net 9.99 at 8.25 percent gives 0.824175, stored as 0.8242, and the inclusive price becomes
    // 10.8142.
    auto rounded_tax = parse_amount(Json(item_tax));
    if (!rounded_tax) return fail(rounded_tax.error());
    auto inc_tax = add(*net, *rounded_tax);
    if (!inc_tax) return fail(inc_tax.error());
    line["item_tax"] = item_tax;
    line["unit_price_inc_tax"] = format_amount(*inc_tax);
    return {};
}

}  // namespace ledora::sales
