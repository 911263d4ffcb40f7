/*
 * Keeps drafts in workspace_drafts and lists them beside the operations journal and the
 * acknowledged queue commands, all from the device's own store. Both commands open the store, run
 * the access check on that same connection, and only then read or write their rows. The listing
 * passes three statements through list_rows, which hands the current row to a mapping function and
 * gathers the results. The mappers read columns by position, so they depend on the column order of
 * the statements in local.h.
 */
#include "workspace/local.h"

#include "base/uuid.h"
#include "core/credential.h"
#include "store/store.h"

#include <functional>
#include <optional>

namespace ledora::workspace {

namespace {

// A stored text as JSON, null when it is absent or does not parse.
Json parsed_or_null(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return read_json(*text).value_or(Json(nullptr));
}

// Every row of the statement through `map`, or `unavailable` at the first
// failure.
Result<Json> list_rows(store::Connection& db, const char* sql, const std::function<Result<Json>(const store::Statement&)>& map,
                       const char* unavailable) {
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt) return fail(unavailable);
    Json rows = Json::array();
    // Rows are returned only after step has reported the end, so a list cut short by an error is
    // never handed out as complete. The mapper's own message is dropped in favour of the given
    // sentence, and no rows at all give an empty array.
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail(unavailable);
        if (!*more) return rows;
        auto row = map(*stmt);
        if (!row) return fail(unavailable);
        rows.push_back(std::move(*row));
    }
}

}  // namespace

Result<Json> map_operation_row(const store::Statement& row) {
    auto id = row.column_text(0);
    auto kind = row.column_text(1);
    auto payload = row.column_text(2);
    auto status = row.column_text(3);
    auto result = row.column_optional_text(4);
    auto created_at = row.column_text(5);
    // A NULL result passes this test, because the read succeeded and holds an empty optional; only
    // a failed read is refused.
    if (!id || !kind || !payload || !status || !result || !created_at) return fail("Operations unavailable.");
    // Damaged text becomes null instead of failing the row, because list_rows gives up the whole
    // listing at the first row that fails.
    return Json{{"created_at", std::move(*created_at)}, {"id", std::move(*id)},
                {"kind", std::move(*kind)},             {"payload", parsed_or_null(*payload)},
                {"result", parsed_or_null(*result)},   {"status", std::move(*status)}};
}

Result<Json> map_draft_row(const store::Statement& row) {
    auto id = row.column_text(0);
    auto payload = row.column_text(1);
    auto status = row.column_optional_text(2);
    auto result = row.column_optional_text(3);
    if (!id || !payload || !status || !result) return fail("Drafts unavailable.");
    return Json{{"id", std::move(*id)},
                {"operation_result", parsed_or_null(*result)},
                {"operation_status", *status ? Json(std::move(**status)) : Json(nullptr)},
                {"payload", parsed_or_null(*payload)}};
}

Result<Json> save_workspace_draft(AppState& s, const std::string& id, const Json& payload) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto access = check_offline_access(s, *db);
    if (!access) return fail(access.error());
    if (!is_uuid(id)) return fail("Invalid draft.");
    const std::string text = write_json(payload);
    // The limit applies to the text that is stored, not to the request as received: 1,000,000
    // bytes pass, and 1,000,001 are refused before a statement is prepared.
    if (text.size() > kMaxDraftBytes) return fail("Invalid draft.");
    // One statement on its own: a second save replaces the payload and
    // keeps the row (and its place in the listing).
    auto stmt = store::Statement::prepare(
        *db, "INSERT INTO workspace_drafts VALUES(?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload");
    if (!stmt || !stmt->bind_text(1, id) || !stmt->bind_text(2, text) || !stmt->run())
        return fail("Draft could not be saved.");
    return Json{{"id", id}, {"payload", payload}};
}

Result<Json> list_workspace_local(AppState& s) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto access = check_offline_access(s, *db);
    if (!access) return fail(access.error());
    // One failed list fails the whole command, so a caller cannot mistake an unreadable list for
    // an empty one.
    auto operations = list_rows(*db, kOperationListing, map_operation_row, "Operations unavailable.");
    if (!operations) return fail(operations.error());
    auto drafts = list_rows(*db, kDraftListing, map_draft_row, "Drafts unavailable.");
    if (!drafts) return fail(drafts.error());
    // The prefix "acknowledged:" has 13 characters, so the statement's substr from position 14
    // yields the bare id. A semicolon directly follows the colon in ASCII, which makes the key
    // range cover exactly the keys with that prefix. A mark whose command is no longer in the
    // queue finds no partner in the join and is not listed.
    auto acknowledged = list_rows(
        *db, kAcknowledgedListing,
        [](const store::Statement& row) -> Result<Json> {
            auto id = row.column_text(0);
            if (!id) return fail(id.error());
            return Json(std::move(*id));
        },
        "Acknowledgements unavailable.");
    if (!acknowledged) return fail(acknowledged.error());
    return Json{{"acknowledged", std::move(*acknowledged)},
                {"drafts", std::move(*drafts)},
                {"operations", std::move(*operations)}};
}

}  // namespace ledora::workspace
