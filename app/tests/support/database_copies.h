// What may be done to the database file from outside while the engine runs:
// a copy kept and put back (as the sqlite3 shell's .backup and .restore do),
// the file made again from a dump, the snapshot's change log dropped and made
// again. For the tests of the snapshot's deltas.
#pragma once

#include "store/schema.h"
#include "store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace ledora::test {

// Copies the whole of `from` over `to`, page by page, as .backup and
// .restore do.
inline void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    ASSERT_EQ(sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(target, 10000);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    ASSERT_NE(backup, nullptr) << sqlite3_errmsg(target);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE) << sqlite3_errmsg(target);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK) << sqlite3_errmsg(target);
    sqlite3_close(target);
    sqlite3_close(source);
}

// Makes `copy` again from a dump of `database` by the sqlite3 shell, which
// writes the rows without their row ids: the copy numbers them afresh. (The
// dump leaves out the schema's version, which is put back.)
inline void dump_database(const std::filesystem::path& database, const std::filesystem::path& copy) {
    std::filesystem::remove(copy);
    const std::string command = "(sqlite3 '" + database.string() + "' .dump; echo 'PRAGMA user_version=" +
                                std::to_string(store::kSchemaVersion) + ";') | sqlite3 '" + copy.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::int64_t single_number(store::Connection& db, const std::string& sql) {
    auto stmt = store::Statement::prepare(db, sql);
    EXPECT_TRUE(stmt) << sql;
    if (!stmt) return 0;
    auto row = stmt->step();
    EXPECT_TRUE(row && *row) << sql;
    auto value = stmt->column_int(0);
    return value ? *value : 0;
}

// Drops the change log and makes it again as the schema makes it, with the
// origin it had: a new log that a sequence alone cannot tell from the old.
inline void remake_change_log(store::Connection& db) {
    const std::int64_t row = single_number(db, "SELECT rowid FROM listing_log_origin");
    const std::int64_t token = single_number(db, "SELECT token FROM listing_log_origin");
    ASSERT_TRUE(db.exec("DROP TABLE listing_changes"));
    ASSERT_TRUE(db.exec(store::kBatchE));
    ASSERT_TRUE(store::make_listing_log_triggers(db));
    const std::string back = "DELETE FROM listing_log_origin; INSERT INTO listing_log_origin(rowid,token) VALUES(" +
                             std::to_string(row) + "," + std::to_string(token) + ")";
    ASSERT_TRUE(db.exec(back.c_str()));
}

// Sales added until the log's sequence is past `seq` (each logs one entry):
// a counter that goes on selling past where a page's revision saw the log.
inline void sell_past(store::Connection& db, std::int64_t seq) {
    const std::int64_t now = single_number(db, "SELECT coalesce(max(seq),0) FROM listing_changes");
    if (now > seq) return;
    const std::string sell = "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(now) +
                             " UNION ALL SELECT i+1 FROM n WHERE i<=" + std::to_string(seq) +
                             ") INSERT INTO sales(id,payload) SELECT 'past-'||hex(randomblob(8)),'{\"past\":'||i||'}' FROM n";
    ASSERT_TRUE(db.exec(sell.c_str()));
    EXPECT_GT(single_number(db, "SELECT max(seq) FROM listing_changes"), seq);
}

}  // namespace ledora::test
