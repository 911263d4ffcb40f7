// Cash payment: a saved draft becomes an offline cash sale, its lines and
// its queued CREATE_CASH_SALE command in one local transaction.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledora::sales {

// Answers the stored SaleRecord (with `status` and `receipt_identity`).
Result<Json> pay(AppState& s, const std::string& draft_id, const std::string& cash);

// The text without its '-' characters.
std::string strip_dashes(std::string_view text);

// "OFF-" + the first eight characters of the device UUID without dashes, in
// capitals + "-" + the sequence padded to six digits. Nullopt when the
// device UUID has fewer than eight such characters.
std::optional<std::string> sale_reference(std::string_view device_uuid, std::int64_t sequence);

// The number after the stored `sale_sequence` (1 when it is not a usable
// integer).
std::int64_t next_sale_sequence(const Json& stored);

}  // namespace ledora::sales
