/*
 * Reads the offline_commands table into a vector of JSON objects, one for each row in rowid order.
 * queue_as_values steps the statement and row_as_value converts the current row; a failed step or
 * column read gives up the whole listing.
 */
#include "support/queue_oracle.h"

namespace ledora::test {

namespace {

Result<Json> row_as_value(const store::Statement& row) {
    auto payload = row.column_text(0);
    auto status = row.column_text(1);
    auto result = row.column_optional_text(2);
    if (!payload || !status || !result) return fail("Queue unavailable.");
    auto command = read_json(*payload);
    // The outer result tells whether the column could be read, the inner optional whether it was
    // NULL; NULL and unparsable text both end as JSON null.
    std::optional<Json> server_result = *result ? read_json(**result) : std::nullopt;
    return Json{{"command", command ? std::move(*command) : Json(nullptr)},
                {"status", std::move(*status)},
                {"server_result", server_result ? std::move(*server_result) : Json(nullptr)}};
}

}  // namespace

Result<std::vector<Json>> queue_as_values(store::Connection& db) {
    auto stmt = store::Statement::prepare(db, "SELECT payload,status,server_result FROM offline_commands ORDER BY rowid");
    if (!stmt) return fail("Queue unavailable.");
    std::vector<Json> out;
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail("Queue unavailable.");
        if (!*more) return out;
        auto entry = row_as_value(*stmt);
        if (!entry) return fail(entry.error());
        out.push_back(std::move(*entry));
    }
}

}  // namespace ledora::test
