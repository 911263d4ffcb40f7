// The catalog pass: for products, customers and (under a policy of version 3
// or more) suppliers, a bounded number of feed batches, then one reconcile
// page, each applied before the next step; progress lives in metadata.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "core/credential.h"
#include "net/http_client.h"

#include <cstdint>
#include <string>
#include <utility>

namespace ledora::catalog {

// Runs one catalog pass with the synchronisation pass's client and
// credential. Success, or the first failure's sentence; what was written
// before the failure stays.
Status sync_catalog(AppState& s, net::ServerClient& client, const Credential& credential);

// JSON equality as the feed compares scopes: numbers are equal only when of
// the same kind (non-negative integer, negative integer, fraction/exponent)
// and value; 3 and 3.0 differ.
bool same_json(const Json& a, const Json& b);

// One row of the reconcile query: (column 0 as a signed 64-bit integer,
// column 1 as text); another type fails.
Result<std::pair<std::int64_t, std::string>> map_reconcile_row(const store::Statement& row);
// A member of the reconcile request's `known`: the id's decimal text and the
// hash as a JSON string.
std::pair<std::string, Json> to_known_entry(std::int64_t id, const std::string& hash);

}  // namespace ledora::catalog
