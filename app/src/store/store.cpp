/*
 * Reads and writes the local store through single SQL statements with bound parameters. The named
 * queries go through prepare_bound, directly or by way of query_count and query_text, and pass
 * SQLite's text up; opening, metadata and payload lists replace it with fixed sentences. Values
 * are copied out of a row before its statement is finalised, so results stay valid after the call.
 * Nothing here begins a transaction, so a write commits by itself unless the caller has one open
 * on the connection.
 */
#include "store/store.h"

#include <initializer_list>

namespace ledora::store {

// Prepares a named query, checks its parameter count and binds the texts.
Result<Statement> prepare_bound(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return fail(stmt.error());
    // SQLite treats an unbound parameter as NULL, so a missing value would quietly match nothing
    // in "id=?". The check makes it a failure: one ? with no texts gives "statement expects 1
    // parameters".
    if (stmt->parameter_count() != static_cast<int>(params.size()))
        return fail("statement expects " + std::to_string(stmt->parameter_count()) + " parameters");
    // SQLite numbers parameters from 1, while the column readers count from 0.
    int i = 1;
    for (auto p : params) {
        auto rc = stmt->bind_text(i++, p);
        if (!rc) return fail(rc.error());
    }
    return stmt;
}

Result<std::int64_t> query_count(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto stmt = prepare_bound(db, sql, params);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // COUNT(*) without GROUP BY gives one row even for an empty table, so this is met only by
    // other kinds of statement.
    if (!*row) return fail("no row");
    return stmt->column_int(0);
}

Result<std::optional<std::string>> query_text(Connection& db, std::string_view sql, const std::string& param) {
    auto stmt = prepare_bound(db, sql, {param});
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    // A row whose column 0 is NULL or not text is a failure here, distinct from the nullopt of a
    // missing row.
    auto text = stmt->column_text(0);
    if (!text) return fail(text.error());
    return std::optional<std::string>(std::move(*text));
}

Status run_bound(Connection& db, std::string_view sql, std::initializer_list<std::string_view> params) {
    auto stmt = prepare_bound(db, sql, params);
    if (!stmt) return fail(stmt.error());
    return stmt->run();
}

Result<Connection> open_store_at(const std::filesystem::path& path, int busy_timeout_ms, const char* unavailable,
                                 const char* busy_text) {
    const std::string& text = path.native();
    // c_str() ends at the first null byte, so a path with one inside would open the shorter name
    // before it, and create that file if it were missing.
    if (text.find('\0') != std::string::npos) return fail(unavailable);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(text.c_str(), &raw, kOpenFlags, nullptr);
    // Takes ownership before rc is checked, so a handle returned by a failed open is closed as
    // well.
    Connection db(raw);
    if (rc != SQLITE_OK) return fail(unavailable);
    // Set before make_durable, whose journal mode change may have to wait for another connection's
    // lock.
    if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return fail(busy_text);
    // busy() reads the code that make_durable's failure left on the connection, so no other call
    // on db may come between them.
    if (!make_durable(db)) return fail(busy(db) ? busy_text : unavailable);
    return db;
}

Reused metadata_reader() { return Reused("SELECT value FROM metadata WHERE key=?"); }

Result<Json> read_metadata(Connection& db, std::string_view key) {
    // The statement lives for this one read; a caller with many keys avoids preparing it each time
    // by keeping a reader.
    Reused reader = metadata_reader();
    return read_metadata(db, reader, key);
}

Result<Json> read_metadata(Connection& db, Reused& reader, std::string_view key) {
    auto stmt = reader.get(db);
    // get() has reset the statement and cleared the previous key, so the reader can be used again
    // whether or not the last read found a row.
    if (!stmt || !(*stmt)->bind_text(1, key)) return fail("Local data could not be read.");
    auto row = (*stmt)->step();
    if (!row) return fail("Local data could not be read.");
    if (!*row) return Json(nullptr);
    auto text = (*stmt)->column_text(0);
    if (!text) return fail("Local data could not be read.");
    auto value = read_json(*text);
    // Unparsable text gives the same null as a missing row or a stored JSON null, so callers
    // cannot tell the three apart.
    return value ? std::move(*value) : Json(nullptr);
}

Status write_metadata(Connection& db, std::string_view key, const Json& value) {
    std::string text = write_json(value);
    // One statement covers both cases: a new key is inserted, and for an existing key
    // excluded.value, the value just offered, replaces the old one. ON CONFLICT(key) needs a
    // unique constraint on key; without it the statement does not prepare.
    auto stmt = Statement::prepare(
        db, "INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    // The order matters: each step runs only if those before it succeeded, so a failed prepare is
    // never dereferenced.
    if (!stmt || !stmt->bind_text(1, key) || !stmt->bind_text(2, text) || !stmt->run())
        return fail("Local data could not be saved.");
    return {};
}

const char* table_name(PayloadTable table) {
    switch (table) {
        case PayloadTable::SaleDrafts: return "sale_drafts";
        case PayloadTable::Sales: return "sales";
        case PayloadTable::Products: return "products";
        case PayloadTable::Customers: return "customers";
        case PayloadTable::Suppliers: return "suppliers";
    }
    // Reached only by a value outside the enumerators. With no default case above, compilers that
    // check switches can warn when a new enumerator has no name.
    return "sales";
}

// Runs the listing of the table's payloads and hands each text and its row
// id to `take`, which answers false for one that is not JSON.
template <class Take>
Status each_payload(Connection& db, PayloadTable table, Take take) {
    // A table name cannot be a bound parameter, so it is joined into the SQL; it comes from
    // table_name's fixed list.
    std::string sql = std::string("SELECT payload,rowid FROM ") + table_name(table) + " ORDER BY rowid";
    auto stmt = Statement::prepare(db, sql);
    if (!stmt || stmt->parameter_count() != 0) return fail("Local list unavailable.");
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail("Local list unavailable.");
        if (!*row) return {};
        // The view points into SQLite's row and lasts only until the next step, so `take` must
        // parse or copy what it wants to keep.
        auto text = stmt->column_text_view(0);
        if (!text) return fail("Local list unavailable.");
        if (!take(*text, sqlite3_column_int64(stmt->get(), 1))) return fail("Local record is damaged.");
    }
}

Result<std::vector<Json>> list_payloads(Connection& db, PayloadTable table) {
    std::vector<Json> out;
    // The row id is not needed here. A false answer stops the listing at that row, and the
    // payloads parsed so far are dropped with out.
    auto rc = each_payload(db, table, [&](std::string_view text, std::int64_t) {
        auto value = read_json(text);
        if (value) out.push_back(std::move(*value));
        return value.has_value();
    });
    if (!rc) return fail(rc.error());
    return out;
}

Result<std::int64_t> delete_sale_draft(Connection& db, const std::string& draft_id) {
    auto stmt = prepare_bound(db, "DELETE FROM sale_drafts WHERE id=?", {draft_id});
    if (!stmt) return fail(stmt.error());
    auto rc = stmt->run();
    if (!rc) return fail(rc.error());
    // 0 means that no draft had this id. Rows written by triggers are not counted, and the number
    // must be read before another write on the connection replaces it.
    return stmt->changes();
}

Result<std::optional<std::string>> load_sale_draft(Connection& db, const std::string& draft_id) {
    return query_text(db, "SELECT payload FROM sale_drafts WHERE id=?", draft_id);
}

Result<std::int64_t> count_customer_rows(Connection& db, const std::string& customer_id) {
    return query_count(db, "SELECT COUNT(*) FROM customers WHERE id=?", {customer_id});
}

Result<std::int64_t> count_search_products(Connection& db) {
    return query_count(db, "SELECT COUNT(*) FROM product_search");
}

Result<std::int64_t> count_open_operations(Connection& db) {
    // A row whose status is NULL is not counted, because comparing NULL with <> gives NULL, not
    // true.
    return query_count(db, "SELECT COUNT(*) FROM workspace_operations WHERE status <> 'SYNCED'");
}

Result<std::optional<std::string>> query_product_payload(Connection& db, const std::string& product_id) {
    return query_text(db, "SELECT payload FROM products WHERE id=?", product_id);
}

Result<std::optional<std::string>> query_sale_payload(Connection& db, const std::string& sale_id) {
    return query_text(db, "SELECT payload FROM sales WHERE id=?", sale_id);
}

Result<std::optional<WorkspaceOperationRow>> query_workspace_operation(Connection& db, const std::string& id) {
    auto stmt = prepare_bound(db, "SELECT kind,payload,status,result FROM workspace_operations WHERE id=?", {id});
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<WorkspaceOperationRow>();
    // The indexes follow the order of the SELECT list, so the two must change together. Only
    // result may be NULL; a NULL in the other three fails the query.
    auto kind = stmt->column_text(0);
    auto payload = stmt->column_text(1);
    auto status = stmt->column_text(2);
    auto result = stmt->column_optional_text(3);
    if (!kind) return fail(kind.error());
    if (!payload) return fail(payload.error());
    if (!status) return fail(status.error());
    if (!result) return fail(result.error());
    return std::optional<WorkspaceOperationRow>(
        WorkspaceOperationRow{std::move(*kind), std::move(*payload), std::move(*status), std::move(*result)});
}

Result<std::optional<CachedViewRow>> query_cached_view(Connection& db, const std::string& view_id) {
    auto stmt = prepare_bound(db, "SELECT payload,updated_at FROM workspace_cache WHERE id=?", {view_id});
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<CachedViewRow>();
    // Both columns must hold text: an updated_at stored as an integer fails the query and is not
    // converted.
    auto payload = stmt->column_text(0);
    auto updated = stmt->column_text(1);
    if (!payload) return fail(payload.error());
    if (!updated) return fail(updated.error());
    return std::optional<CachedViewRow>(CachedViewRow{std::move(*payload), std::move(*updated)});
}

Result<std::int64_t> query_user_version(Connection& db) {
    return query_count(db, "PRAGMA user_version");
}

}  // namespace ledora::store
