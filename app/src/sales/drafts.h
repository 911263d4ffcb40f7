// Sale drafts: the sale being built at the counter, saved after every change
// and priced again each time; a held draft is a parked sale.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ledora::sales {

inline constexpr std::size_t kMaxNotesCodePoints = 2000;

// Creates or replaces a draft and answers the priced SaleDraft.
Result<Json> save_draft(AppState& s, const std::optional<std::string>& id, const Json& lines, const Json& customer,
                        bool held, const std::optional<Json>& discount);

// Deletes a draft; an id without a row is no failure. Answers null.
Result<Json> cancel_draft(AppState& s, const std::string& id);

// The stored payload as JSON, or nothing when it is not JSON.
std::optional<Json> parse_stored_draft(std::string_view text);

// {"discount_type": "fixed", "discount_amount": "0"}.
Json default_sale_discount();

}  // namespace ledora::sales
