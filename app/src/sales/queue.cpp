/*
 * Keeps the rows of offline_commands and moves them through an upload. A row starts PENDING,
 * becomes SYNCING when a pass claims it, and then either returns to PENDING or settles with the
 * server's outcome. A pass first resets rows left in SYNCING, then repeatedly takes the oldest
 * pending one, claims it and records what came back. The database holds all the state, and the
 * status conditions in the updates keep two programs from undoing each other's outcomes.
 */
#include "sales/queue.h"

#include "store/store.h"

namespace ledora::sales {

// These words are stored in the rows and also spelled out in the SQL below, so changing one means
// changing those statements and the existing rows too.
const char* status_word(CommandStatus status) {
    switch (status) {
        case CommandStatus::Pending: return "PENDING";
        case CommandStatus::Syncing: return "SYNCING";
        case CommandStatus::Synced: return "SYNCED";
        case CommandStatus::Conflict: return "CONFLICT";
        case CommandStatus::FailedReview: return "FAILED_REVIEW";
    }
    return "PENDING";
}

// Compares with status_word's own output, so the two directions cannot drift apart; the match is
// exact, and "pending" gives nullopt.
std::optional<CommandStatus> parse_status_word(std::string_view word) {
    for (auto s : {CommandStatus::Pending, CommandStatus::Syncing, CommandStatus::Synced, CommandStatus::Conflict,
                   CommandStatus::FailedReview})
        if (word == status_word(s)) return s;
    return std::nullopt;
}

const char* connection_word(ConnectionStatus status) {
    switch (status) {
        case ConnectionStatus::Offline: return "OFFLINE";
        case ConnectionStatus::Syncing: return "SYNCING";
        case ConnectionStatus::Online: return "ONLINE";
        case ConnectionStatus::Conflict: return "CONFLICT";
    }
    return "OFFLINE";
}

Json OfflineCommand::to_json() const {
    return Json{{"command_uuid", command_uuid}, {"command_type", command_type}, {"payload", payload}};
}

// The command's UUID becomes the row id, and the payload column takes the whole envelope, so the
// row's text alone is enough to upload it and to tell its type afterwards.
Status queue_command(store::Connection& db, const OfflineCommand& command, const Clock& clock) {
    auto stmt = store::Statement::prepare(
        db, "INSERT INTO offline_commands(id,payload,status,created_at) VALUES(?,?,'PENDING',?)");
    if (!stmt) return fail(stmt.error());
    if (auto rc = stmt->bind_text(1, command.command_uuid); !rc) return rc;
    if (auto rc = stmt->bind_text(2, write_json(command.to_json())); !rc) return rc;
    if (auto rc = stmt->bind_text(3, format_rfc3339(clock.now())); !rc) return rc;
    return stmt->run();
}

// Must run before a pass looks for work: query_next_pending_command selects only PENDING rows, so
// an interrupted upload would otherwise never be sent again.
Status reset_syncing_commands(store::Connection& db) {
    auto stmt = store::Statement::prepare(db, "UPDATE offline_commands SET status='PENDING' WHERE status='SYNCING'");
    if (!stmt || !stmt->run()) return fail("Queue recovery failed.");
    return {};
}

// The attempt is counted when the row is claimed, before anything is sent, so uploads that get no
// answer count as well.
Status mark_command_syncing(store::Connection& db, const std::string& id, const std::string& attempt_at) {
    return store::run_bound(
        db, "UPDATE offline_commands SET status='SYNCING',retry_count=retry_count+1,last_attempt_at=? WHERE id=?",
        {attempt_at, id});
}

// Another program on the same database may take a command up while this
// pass waits for its answer (its start returns the row to the queue and its
// pass uploads it again), so an outcome applies only to a row still waiting
// for one: a late outcome never sets back a row the other has settled.
Status return_command_to_queue(store::Connection& db, const std::string& id) {
    return store::run_bound(db, "UPDATE offline_commands SET status='PENDING' WHERE id=? AND status='SYNCING'", {id});
}

Result<bool> record_command_answer(store::Connection& db, const std::string& id, CommandStatus status,
                                   const std::string& server_result) {
    // PENDING is admitted besides SYNCING because another program's start may have reset the row
    // while this answer was on its way.
    auto stmt = store::prepare_bound(db,
                                     "UPDATE offline_commands SET status=?,server_result=?,last_error=NULL WHERE id=? "
                                     "AND status IN ('PENDING','SYNCING')",
                                     {status_word(status), server_result, id});
    if (!stmt) return fail(stmt.error());
    if (auto rc = stmt->run(); !rc) return fail(rc.error());
    // No changed row means the command was already settled. That is not an error, but the caller
    // must then leave the sale and the register alone.
    return stmt->changes() > 0;
}

// The given status may itself be PENDING, after a 429 or 5xx answer: the row stays in the queue
// and shows the error until a later attempt.
Status record_command_refusal(store::Connection& db, const std::string& id, CommandStatus status,
                              const std::string& error) {
    return store::run_bound(
        db, "UPDATE offline_commands SET status=?,last_error=? WHERE id=? AND status IN ('PENDING','SYNCING')",
        {status_word(status), error, id});
}

Result<std::optional<PendingCommandRow>> query_next_pending_command(store::Connection& db) {
    // The rowid follows the order of insertion, so sales go up before the close request queued
    // after them. A row returned to PENDING keeps its place and is picked first again, which is
    // why a pass stops after such an outcome instead of looping on it.
    auto stmt = store::prepare_bound(db, "SELECT id,payload FROM offline_commands WHERE status='PENDING' ORDER BY rowid LIMIT 1",
                                     {});
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // An empty queue is a success holding an empty optional, distinct from a failed read.
    if (!*row) return std::optional<PendingCommandRow>();
    auto id = stmt->column_text(0);
    auto payload = stmt->column_text(1);
    if (!id) return fail(id.error());
    if (!payload) return fail(payload.error());
    return std::optional<PendingCommandRow>(PendingCommandRow{std::move(*id), std::move(*payload)});
}

Result<std::int64_t> count_conflicts(store::Connection& db) {
    return store::query_count(db, "SELECT COUNT(*) FROM offline_commands WHERE status='CONFLICT'");
}

// Conflicts and failed reviews block as pending rows do, until acknowledged. Of a SYNCED, a
// PENDING, an acknowledged CONFLICT and a FAILED_REVIEW row, two are counted.
Result<std::int64_t> count_blocking_commands(store::Connection& db) {
    return store::query_count(
        db,
        "SELECT COUNT(*) FROM offline_commands WHERE status <> 'SYNCED' AND NOT EXISTS(SELECT 1 FROM "
        "metadata WHERE key='acknowledged:'||offline_commands.id AND value='true')");
}

Result<std::optional<std::string>> query_command_payload(store::Connection& db, const std::string& command_id) {
    return store::query_text(db, "SELECT payload FROM offline_commands WHERE id=?", command_id);
}

}  // namespace ledora::sales
