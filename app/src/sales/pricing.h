// The pricing rules of a sale: what the cashier may change, and what the
// customer pays. Pure functions of JSON lines, the cashier policy (`pos` of
// the stored policy, null when none) and exact amounts.
#pragma once

#include "base/amount.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

#include <cstddef>
#include <string_view>

namespace ledora::sales {

inline constexpr std::size_t kMaxSaleLines = 200;
inline constexpr std::size_t kMaxReasonBytes = 200;

// Tests one discount (of a line or of the whole sale) against the policy and
// answers what it takes off the base.
Result<Amount> check_discount_policy(const Amount& base, std::string_view type, const Amount& amount, const Json& pos);

// Validates every line, re-tests the permissions the lines rely on, applies
// the sale discount (`discount_type`/`discount_amount` of the source) and
// answers the total, rounded to 4 places and within the amount range.
Result<Amount> price_lines(const Json& lines, const Json& discount_source, const Json& pos);

// A cashier's price change on one line (`edit` holds `amount` and `reason`),
// with the audit record naming the device identity's user and device.
Status apply_price_edit(Json& line, const Json& edit, const Json& pos, const Json& identity, const Clock& clock);

// The line discount input: type and amount copied unchanged.
void apply_discount_edit(Json& line, const Json& edit);

// Recomputes the line's tax and tax-inclusive price after an edit.
Status reprice_line(Json& line, const Json& pos);

}  // namespace ledora::sales
