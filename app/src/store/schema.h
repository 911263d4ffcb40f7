// The database file's schema: version 3, the creation and migration
// scripts, and the batches that run at every start.
#pragma once

#include "base/result.h"
#include "store/sqlite.h"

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

// The listings whose changes kBatchE's triggers log, by the number each
// change names.
enum class LoggedListing { Commands = 1, Drafts = 2, Sales = 3 };
inline constexpr std::int64_t kListingLogKept = 16384;
// One row, one column: 1 while every trigger of kBatchE is there on its
// table, else 0.
extern const char* const kListingLogTriggersPresent;

// Brings the file to version 3 on the setup connection: refuses a version
// above 3 ("Query is not read-only", nothing written), sets WAL and
// synchronous FULL, then in one IMMEDIATE transaction runs the creation or
// migration script as the version asks, the five batches (the change log's
// first), and writes the version. SQLite's text on failure, with nothing of
// the transaction kept.
Status apply_schema(Connection& db);

// PRAGMA user_version=3.
Status set_schema_version(Connection& db);

}  // namespace ledora::store
