// The database file's schema: version 3, the creation and migration
// scripts, and the batches that run at every start.
#pragma once

#include "base/result.h"
#include "store/sqlite.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace ledora::store {

inline constexpr std::int64_t kSchemaVersion = 3;

extern const char* const kCreationScript;
extern const char* const kMigrationScript;
extern const char* const kBatchA;
extern const char* const kBatchB;
extern const char* const kBatchC;
extern const char* const kBatchD;
extern const char* const kBatchE;

// The listings whose changes the log's triggers (below) log, by the number
// each change names.
enum class LoggedListing { Commands = 1, Drafts = 2, Sales = 3 };
inline constexpr std::int64_t kListingLogKept = 16384;

// A trigger that feeds the log: its name, and its whole statement as the
// file keeps it (sqlite_master.sql).
struct ListingLogTrigger {
    const char* name;
    const char* sql;
};
inline constexpr std::size_t kListingLogTriggerCount = 16;
extern const std::array<ListingLogTrigger, kListingLogTriggerCount> kListingLogTriggers;

// Whether every trigger of the log stands in the file with the text above
// and no other trigger names the log (one on it, or one writing to it, could
// take away or change its entries). A trigger made again under its own name
// with another event, column list, WHEN or body, or with its name in
// capitals, no longer matches; a listed table rebuilt loses its triggers.
// SQLite's text when the file's triggers cannot be read.
Result<bool> listing_log_triggers_sound(Connection& db);

// Makes the log's triggers, dropping first each one whose text in the file
// is not the one above (whatever the case of its name), and leaving alone
// those that match. kBatchE's tables must be there.
Status make_listing_log_triggers(Connection& db);

// Brings the file to version 3 on the setup connection: refuses a version
// above 3 ("Query is not read-only", nothing written), sets WAL and
// synchronous FULL, then in one IMMEDIATE transaction runs the creation or
// migration script as the version asks, the five batches (the change log's
// first, its triggers made again where they differ), and writes the version.
// SQLite's text on failure, with nothing of the transaction kept.
Status apply_schema(Connection& db);

// PRAGMA user_version=3.
Status set_schema_version(Connection& db);

}  // namespace ledora::store
