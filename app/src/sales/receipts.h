// Receipts: the provisional one printed from the page, and the server's
// final invoice opened in the browser once the sale has synchronised.
#pragma once

#include "base/bridge.h"
#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <string>

namespace ledora::sales {

// Has the calling window run the page's print function. No access check and
// no storage: it works without enrollment.
Result<Json> print_receipt(PageWindow* window);

// Opens the sale's final invoice when its address lies below the enrolled
// server. Answers null.
Result<Json> final_invoice(AppState& s, const std::string& sale_id);

}  // namespace ledora::sales
