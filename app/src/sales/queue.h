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

// The statement whose rows map_queue_row reads.
inline constexpr const char* kQueueListing =
    "SELECT payload,status,server_result,rowid FROM offline_commands ORDER BY rowid";

// One listing row as {command, status, server_result}; texts that do not
// parse are listed as null. "Queue unavailable." when the columns are not
// text (or NULL for the third).
Result<Json> map_queue_row(const store::Statement& row);


// The whole queue, oldest first. "Queue unavailable." on failure.
Result<std::vector<Json>> list_queue(store::Connection& db);

}  // namespace ledora::sales
