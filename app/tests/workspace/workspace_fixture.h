// A counter enrolled with the simulated server, with the back office's
// journal, its operation and acknowledgement requests at hand.
#pragma once

#include "sales/sim_counter.h"

#include <optional>
#include <string>
#include <vector>

namespace ledora::test {

// Ends in a slash because action_path appends the kind directly and operation_requests matches it
// as a prefix.
inline constexpr const char* kActions = "/continuity/api/v1/workspace/actions/";
inline constexpr const char* kRejected = "/continuity/api/v1/workspace/rejected/";

// One journal row as stored; nullopt columns are NULL.
struct JournalRow {
    std::string id;
    std::string kind;
    std::optional<std::string> payload;
    std::string status;
    std::optional<std::string> result;
    std::string created_at;
};

// Tests send requests through act and acknowledge, then check both ends: the rows and metadata
// stored in the counter's database, and the requests that the simulated server logged.
class WorkspaceCounter : public SimCounter {
protected:
    // The caller picks the id, so a test can repeat a request under the same id or send a new one.
    Result<Json> act(const std::string& kind, const std::string& id, const Json& payload, bool preview = false) {
        return f.call("workspace_action", Json{{"kind", kind}, {"id", id}, {"payload", payload}, {"preview", preview}});
    }
    Result<Json> acknowledge(const std::string& id, const std::string& reason = "Reviewed with the cashier") {
        return f.call("workspace_acknowledge", Json{{"id", id}, {"reason", reason}});
    }

    std::vector<JournalRow> journal() {
        auto conn = db();
        // Ordering by rowid rather than created_at keeps the order steady when rows share a
        // timestamp.
        auto stmt = store::Statement::prepare(
            conn, "SELECT id,kind,payload,status,result,created_at FROM workspace_operations ORDER BY rowid");
        std::vector<JournalRow> out;
        // A failed prepare or step ends the loop just as the last row does, so the list is then
        // empty or short.
        while (stmt && stmt->step().value_or(false)) {
            JournalRow r;
            r.id = stmt->column_text(0).value_or("(not text)");
            r.kind = stmt->column_text(1).value_or("(not text)");
            // A NULL column stays nullopt; the marker stands in only when the read itself fails,
            // so a test can tell the two apart.
            r.payload = stmt->column_optional_text(2).value_or("(not text)");
            r.status = stmt->column_text(3).value_or("(not text)");
            r.result = stmt->column_optional_text(4).value_or("(not text)");
            r.created_at = stmt->column_text(5).value_or("(not text)");
            out.push_back(std::move(r));
        }
        return out;
    }
    std::optional<JournalRow> journal_row(const std::string& id) {
        for (auto& r : journal())
            if (r.id == id) return r;
        return std::nullopt;
    }

    // The metadata value's stored text, or nullopt for no row.
    std::optional<std::string> metadata_text(const std::string& key) {
        auto conn = db();
        auto stmt = store::Statement::prepare(conn, "SELECT value FROM metadata WHERE key=?");
        EXPECT_TRUE(stmt && stmt->bind_text(1, key));
        if (!stmt->step().value_or(false)) return std::nullopt;
        // A value that cannot be read as text gives the marker, so it is not mistaken for an
        // absent row.
        return stmt->column_text(0).value_or("(not text)");
    }

    // Every metadata key that begins with the acknowledgement prefix.
    std::vector<std::string> acknowledgement_keys() {
        auto conn = db();
        auto stmt = store::Statement::prepare(conn, "SELECT key FROM metadata WHERE key LIKE 'acknowledged:%' ORDER BY key");
        std::vector<std::string> out;
        while (stmt && stmt->step().value_or(false)) out.push_back(stmt->column_text(0).value_or(""));
        return out;
    }

    // With preview set, kind "x" gives "/continuity/api/v1/workspace/actions/x/preview".
    static std::string action_path(const std::string& kind, bool preview = false) {
        return kActions + kind + (preview ? "/preview" : "");
    }
    // The path must match in full, so a kind's previews and submissions are counted separately.
    std::vector<sim::LoggedRequest> posts_to(const std::string& path) { return server.requests("POST", path); }
    // Counts by prefix whatever the method, so previews, submissions and acknowledgements all add
    // to one total.
    std::size_t operation_requests() {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path.starts_with(kActions) || r.path.starts_with(kRejected)) ++n;
        return n;
    }
};

}  // namespace ledora::test
