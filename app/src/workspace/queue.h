// Offline back-office operations: a cash purchase from a supplier and the
// return of a sale, checked against what the device knows (its identity,
// the policy, the open register and, for a return, the sale as the server
// last showed it) and written into the offline queue for the next sync.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "store/sqlite.h"

#include <optional>
#include <string>
#include <string_view>

namespace ledora::workspace {

// The two operation kinds that may be queued, and their command types.
inline constexpr const char* kPurchaseCreate = "purchase_create";
inline constexpr const char* kSaleReturn = "sale_return";

// The offline reference of an operation: "OFF-" and the id as given, in
// capitals (braces and the urn: prefix included).
std::string offline_reference(std::string_view id);

// The payload of a CREATE_CASH_PURCHASE or CREATE_SALE_RETURN command.
// `source_fingerprint` belongs to returns and `total` to purchases; the
// other kind's key is left out of the JSON.
struct WorkspaceCommandPayload {
    std::string created_at;
    Json device_uuid = nullptr;
    Json input = nullptr;
    std::string offline_reference;
    Json register_session_uuid = nullptr;
    std::optional<Json> source_fingerprint;
    std::optional<std::string> total;

    Json to_json() const;
};

// The cached copy's payload text under the key; no row is a failure like
// any other.
Result<std::string> load_cached_view_payload(store::Connection& db, const std::string& key);

// The queued envelope's text under the id: nullopt for no row; a payload
// that is not text fails like any other read.
Result<std::optional<std::string>> load_offline_command(store::Connection& db, const std::string& id);

// The workspace_queue command: the queued envelope (or the one stored for
// the same request before), or one sentence; a refusal writes nothing.
Result<Json> queue_workspace_command(AppState& s, const std::string& kind, const std::string& id, const Json& input,
                                     const std::optional<Json>& source);

}  // namespace ledora::workspace
