// The offline command queue: one self-contained envelope per change the
// server still has to learn about, stored in `offline_commands` in the order
// the changes were made, with the outcome of its uploads.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "store/sqlite.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledora::sales {

// Command types.
inline constexpr const char* kCreateCashSale = "CREATE_CASH_SALE";
inline constexpr const char* kRegisterCloseRequest = "REGISTER_CLOSE_REQUEST";
inline constexpr const char* kCreateCashPurchase = "CREATE_CASH_PURCHASE";
inline constexpr const char* kCreateSaleReturn = "CREATE_SALE_RETURN";

// CommandStatus: the words a row's `status` admits.
enum class CommandStatus { Pending, Syncing, Synced, Conflict, FailedReview };
const char* status_word(CommandStatus status);
std::optional<CommandStatus> parse_status_word(std::string_view word);

// ConnectionStatus: the words of metadata `connection`.
enum class ConnectionStatus { Offline, Syncing, Online, Conflict };
const char* connection_word(ConnectionStatus status);

// The envelope {command_uuid, command_type, payload}.
struct OfflineCommand {
    std::string command_uuid;
    std::string command_type;
    Json payload = Json::object();

    Json to_json() const;
};

// Inserts the envelope as a new PENDING row, inside the caller's
// transaction. SQLite's text on failure; the caller words it.
Status queue_command(store::Connection& db, const OfflineCommand& command, const Clock& clock);

// Returns every SYNCING row to PENDING (an upload that did not finish).
// "Queue recovery failed." on failure.
Status reset_syncing_commands(store::Connection& db);

// The row's moves during an upload. SQLite's text on failure; the caller
// words it.
// Claimed by the pass: SYNCING, one more attempt, made at `attempt_at`.
Status mark_command_syncing(store::Connection& db, const std::string& id, const std::string& attempt_at);
// Outcomes apply only to a row still waiting for one (SYNCING, or PENDING
// for an answer and a refusal); a settled row is never set back.
// Back to PENDING: the upload got no answer or was not finished.
Status return_command_to_queue(store::Connection& db, const std::string& id);
// The server's accepted answer: its status and result, no error. False when
// the row was settled meanwhile and kept what that outcome gave it.
Result<bool> record_command_answer(store::Connection& db, const std::string& id, CommandStatus status,
                                   const std::string& server_result);
// Not accepted: the status it stays in and the error to show.
Status record_command_refusal(store::Connection& db, const std::string& id, CommandStatus status,
                              const std::string& error);

// The oldest PENDING row, if any.
struct PendingCommandRow {
    std::string id;
    std::string payload;
};
Result<std::optional<PendingCommandRow>> query_next_pending_command(store::Connection& db);
// Rows in CONFLICT.
Result<std::int64_t> count_conflicts(store::Connection& db);
// Rows that keep the register from closing: not SYNCED and no acknowledgement
// (metadata "acknowledged:<id>" = true).
Result<std::int64_t> count_blocking_commands(store::Connection& db);
// The queued envelope's text under a command id (the back office's re-queue check).
Result<std::optional<std::string>> query_command_payload(store::Connection& db, const std::string& command_id);

}  // namespace ledora::sales
