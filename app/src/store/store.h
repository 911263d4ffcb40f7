// How commands reach the local store: a connection each, metadata values,
// payload lists and the named single-statement queries.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "store/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace ledora::store {

// Busy timeouts of the commands' own connections.
inline constexpr int kBusyTimeoutMs = 10'000;

// A new connection to the database file (busy timeout 10 s unless given:
// searches and catalog batches use their own), in WAL mode (or the file's
// own, where WAL is refused) with synchronous FULL, or the caller's
// sentences: `unavailable` when the file cannot be opened as the store,
// `busy` when the busy timeout cannot be set or another connection keeps the
// file locked. Commands call open_store(AppState) of core/app_state.h.
Result<Connection> open_store_at(const std::filesystem::path& path, int busy_timeout_ms = kBusyTimeoutMs,
                                 const char* unavailable = "Local storage could not be opened.",
                                 const char* busy = "Local storage is busy.");

// The stored JSON value; null when no row has the key or its text is not
// JSON. "Local data could not be read." on any other failure.
Result<Json> read_metadata(Connection& db, std::string_view key);
// The same through a statement kept for many reads (metadata_reader()).
Reused metadata_reader();
Result<Json> read_metadata(Connection& db, Reused& reader, std::string_view key);
// Inserts or replaces the value. "Local data could not be saved." on failure.
Status write_metadata(Connection& db, std::string_view key, const Json& value);

// The engine's own tables with a payload column; list_payloads reads only
// these, so no outside text ever names a table.
enum class PayloadTable { SaleDrafts, Sales, Products, Customers, Suppliers };
const char* table_name(PayloadTable table);

// Every payload of the table in row order, parsed. "Local list unavailable."
// or "Local record is damaged." (one bad row fails the whole list).
Result<std::vector<Json>> list_payloads(Connection& db, PayloadTable table);

// The building blocks of named queries, for the module that owns a table's
// statements: one statement, its parameters bound as texts (the count must
// match). Failures carry SQLite's own text.
Result<Statement> prepare_bound(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params);
// Column 0 of the one row, an integer.
Result<std::int64_t> query_count(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params = {});
// Column 0 of the first row, a text; nullopt for no row.
Result<std::optional<std::string>> query_text(Connection& db, std::string_view sql, const std::string& param);
// Runs the statement to its end.
Status run_bound(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params);

// Named queries. Failures carry SQLite's own text; the caller chooses the
// operator's sentence. A single-row query answers nullopt for no row.
Result<std::int64_t> delete_sale_draft(Connection& db, const std::string& draft_id);
Result<std::optional<std::string>> load_sale_draft(Connection& db, const std::string& draft_id);
Result<std::int64_t> count_customer_rows(Connection& db, const std::string& customer_id);
Result<std::int64_t> count_search_products(Connection& db);
Result<std::int64_t> count_open_operations(Connection& db);
Result<std::optional<std::string>> query_product_payload(Connection& db, const std::string& product_id);
Result<std::optional<std::string>> query_sale_payload(Connection& db, const std::string& sale_id);

struct WorkspaceOperationRow {
    std::string kind;
    std::string payload;
    std::string status;
    std::optional<std::string> result;
};
Result<std::optional<WorkspaceOperationRow>> query_workspace_operation(Connection& db, const std::string& id);

struct CachedViewRow {
    std::string payload;
    std::string updated_at;
};
Result<std::optional<CachedViewRow>> query_cached_view(Connection& db, const std::string& view_id);

Result<std::int64_t> query_user_version(Connection& db);

}  // namespace ledora::store
