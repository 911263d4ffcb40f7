// The cash register session: opened on the server (which must be reachable),
// closed on the device by queueing a close request.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ledora::sales {

// Opens a session with the stored request, or with a new one built from the
// operator's values when none is stored. Answers the RegisterRecord.
Result<Json> open_register(AppState& s, const std::string& opening, std::int64_t account);

// Queues the close request and marks the register closed locally, refused
// while unsynchronised work remains. Answers the updated RegisterRecord.
Result<Json> close_register(AppState& s, const std::string& counted, const std::string& note);

// The `sale_uuid` of every sale of the register's session, in row order.
Json collect_session_sale_uuids(const std::vector<Json>& sales, const Json& register_record);

// Whether a refusal of the opening request leaves it worth sending again
// unchanged (the server may not have decided it): 408, 429 and 5xx.
bool opening_refusal_is_transient(int status);

}  // namespace ledora::sales
