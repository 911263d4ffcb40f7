// Back-office reads: one named view of the server with the page's
// parameters, kept in workspace_cache so that the same read can be answered
// later without the server; the supplier list falls back to the local
// catalog instead.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "store/store.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledora::workspace {

// Whether the name is one of the readable views (exact, case-sensitive).
bool is_workspace_resource(std::string_view name);

// The cache key of a read: SHA-256 (lower-case hex) of the name, ':' and the
// value's canonical compact JSON. Null members count; 42, "42" and 42.0 all
// give different keys.
std::string fingerprint_view(std::string_view name, const Json& value);

// The query parameters the read sends, as the HTTP client takes them: null
// for none, else an object of string, number and boolean members (null
// members left out). nullopt when the parameters cannot be encoded (a list
// or object member; a string, number, boolean or non-empty list as a whole).
std::optional<Json> query_parameters(const Json& params);

// The cached copy under a key: nullopt for no row; SQLite's text on failure.
Result<std::optional<store::CachedViewRow>> load_cached_view(store::Connection& db, const std::string& key);

// The offline supplier list: the local supplier catalog's page for the `q`
// and `after` of the parameters, {data, next_cursor}.
Result<Json> local_supplier_page(store::Connection& db, const Json& params);

// Each text that parses as JSON, in order; the others are dropped.
std::vector<Json> parse_supplier_rows(const std::vector<std::string>& texts);
// The `id` member of the last value (null when it has none or is no
// object); nullopt for an empty list.
std::optional<Json> last_row_id(const std::vector<Json>& values);

// The workspace_read command: {data, cached, as_of} or one sentence.
Result<Json> read_workspace_view(AppState& s, const std::string& resource, const Json& params);

}  // namespace ledora::workspace
