#include "store/schema.h"
#include "store/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ledora::store {
namespace {

// The tables of a file of version 1 or 2, whose queue took other status
// words.
constexpr const char* kLegacyTables =
    "CREATE TABLE metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE products(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE customers(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE taxes(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE sale_drafts(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE sales(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE sale_lines(id INTEGER PRIMARY KEY,sale_uuid TEXT NOT NULL,payload TEXT NOT NULL);"
    "CREATE TABLE offline_commands(id TEXT PRIMARY KEY,payload TEXT NOT NULL,status TEXT NOT NULL,"
    "retry_count INTEGER NOT NULL DEFAULT 0,created_at TEXT NOT NULL,last_attempt_at TEXT,last_error TEXT,"
    "server_result TEXT);";

class SchemaTest : public ::testing::Test {
protected:
    Connection open() {
        auto db = open_connection(dir_ / "db.sqlite3", 5000);
        EXPECT_TRUE(db) << db.error();
        return std::move(*db);
    }

    static std::int64_t count(Connection& db, const std::string& sql) {
        auto stmt = Statement::prepare(db, sql);
        EXPECT_TRUE(stmt) << sql;
        EXPECT_TRUE(*stmt->step());
        return *stmt->column_int(0);
    }

    static std::string text(Connection& db, const std::string& sql) {
        auto stmt = Statement::prepare(db, sql);
        EXPECT_TRUE(stmt) << sql << ": " << stmt.error();
        auto row = stmt->step();
        EXPECT_TRUE(row && *row) << sql;
        return *stmt->column_text(0);
    }

    static void run(Connection& db, const std::string& sql) { ASSERT_TRUE(db.exec(sql.c_str())) << sql; }

    test::TempDir dir_;
};

TEST_F(SchemaTest, NewFileGetsEveryTableIndexAndTrigger) {
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    EXPECT_EQ(*query_user_version(db), 3);
    EXPECT_EQ(text(db, "PRAGMA journal_mode"), "wal");
    // 15 ordinary tables plus the full-text table (its shadow tables aside).
    EXPECT_EQ(count(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('metadata','products',"
                    "'customers','taxes','sale_drafts','sales','sale_lines','offline_commands','suppliers',"
                    "'workspace_cache','workspace_drafts','workspace_operations','product_search','product_fts',"
                    "'customer_search','catalog_versions')"),
              16);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"), 11);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name NOT LIKE 'listing_log_%'"), 9);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='legacy_offline_commands'"), 0);
    // The snapshot's change log: its two tables, a trigger for each write to
    // each of the three listed tables and for the rows a REPLACE deletes in
    // each, and its pruning.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('listing_changes',"
                        "'listing_log_origin')"),
              2);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'listing_log_%'"), 16);
}

TEST_F(SchemaTest, TheChangeLogFollowsEveryWriteToTheListedTables) {
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    const char* writes[] = {
        "INSERT INTO sales(id,payload) VALUES('a','{}')",
        "UPDATE sales SET payload='[]' WHERE id='a'",
        "INSERT INTO sale_drafts(id,payload) VALUES('d','{}')",
        "INSERT INTO sale_drafts(id,payload) VALUES('d','[]') ON CONFLICT(id) DO UPDATE SET payload=excluded.payload",
        "INSERT INTO offline_commands(id,payload,status,created_at) VALUES('c','{}','PENDING','t')",
        "UPDATE offline_commands SET status='SYNCED'",
        "UPDATE sales SET rowid=rowid+10",
        "DELETE FROM sale_drafts",
        // What a REPLACE deletes to make room is logged before it writes.
        "INSERT OR REPLACE INTO sales(id,payload) VALUES('a','1')",
        "INSERT INTO sales(id,payload) VALUES('b','{}')",
        "UPDATE OR REPLACE sales SET id='b' WHERE id='a'",
    };
    for (const char* sql : writes) ASSERT_TRUE(db.exec(sql)) << sql;
    // (The upsert logs its draft twice: once as the row in the way.) The log
    // opens with an entry of its own, which names no listing.
    EXPECT_EQ(text(db, "SELECT group_concat(listing||':'||row,' ') FROM (SELECT * FROM listing_changes ORDER BY seq)"),
              "0:0 3:1 3:1 2:1 2:1 2:1 1:1 1:1 3:11 3:1 2:1 3:11 3:12 3:13 3:13 3:12");
    // Each entry with a mark of its own.
    EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT mark) FROM listing_changes"), 16);
    // The oldest entries go once the log is long; the sequence goes on.
    ASSERT_TRUE(db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20000) "
                        "INSERT INTO listing_changes(listing,row) SELECT 3,i FROM n"));
    EXPECT_LE(count(db, "SELECT COUNT(*) FROM listing_changes"), kListingLogKept + 1024);
    EXPECT_EQ(count(db, "SELECT max(seq) FROM listing_changes"), 20016);
    EXPECT_EQ(count(db, "SELECT max(seq)-min(seq)+1 FROM listing_changes"), count(db, "SELECT COUNT(*) FROM listing_changes"));
}

// The check that the log's triggers are all there with the engine's own
// text holds for what the schema makes, and fails when any one of them is
// gone (or stands on a table made again without it), is made again with
// another text or its name in capitals, or when another trigger names the
// log. The next start makes each one that differs again and leaves the
// others as they are.
TEST_F(SchemaTest, TheChangeLogsTriggersAreMissedOneByOne) {
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    auto sound = [&] {
        auto found = listing_log_triggers_sound(db);
        EXPECT_TRUE(found) << found.error();
        return found && *found;
    };
    EXPECT_TRUE(sound());
    std::vector<std::pair<std::string, std::string>> triggers;
    {
        auto stmt = Statement::prepare(db, "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND name LIKE "
                                           "'listing_log_%' ORDER BY name");
        ASSERT_TRUE(stmt);
        while (*stmt->step()) triggers.emplace_back(*stmt->column_text(0), *stmt->column_text(1));
    }
    ASSERT_EQ(triggers.size(), kListingLogTriggerCount);
    for (const auto& t : kListingLogTriggers)
        EXPECT_NE(std::find(triggers.begin(), triggers.end(), std::pair<std::string, std::string>(t.name, t.sql)),
                  triggers.end())
            << t.name << " as the file keeps it";
    auto upper = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    auto schema_version = [&] { return count(db, "PRAGMA schema_version"); };
    for (const auto& [name, sql] : triggers) {
        SCOPED_TRACE(name);
        const std::string body = sql.substr(std::string("CREATE TRIGGER ").size() + name.size());
        const std::string made_again[] = {
            "",  // dropped
            "CREATE TRIGGER " + name + body.substr(0, body.rfind("END")) + "SELECT 1; END",
            "CREATE TRIGGER " + name + " " + body,  // the same words, spaced otherwise
            "CREATE TRIGGER " + upper(name) + body,
        };
        for (const auto& remade : made_again) {
            SCOPED_TRACE(remade);
            run(db, "DROP TRIGGER " + name + ";" + remade);
            EXPECT_FALSE(sound());
            const std::int64_t before = schema_version();
            ASSERT_TRUE(apply_schema(db));
            EXPECT_TRUE(sound()) << "the start makes it again";
            EXPECT_EQ(text(db, "SELECT sql FROM sqlite_master WHERE name='" + name + "'"), sql);
            EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger' AND name LIKE "
                                "'listing_log_%'"),
                      static_cast<std::int64_t>(kListingLogTriggerCount));
            EXPECT_GT(schema_version(), before);
        }
    }
    // Another trigger that names the log, on it or writing to it; one that
    // does not is none of its business.
    const char* others[] = {
        "CREATE TRIGGER keep_short AFTER INSERT ON listing_changes BEGIN DELETE FROM listing_changes WHERE "
        "seq<new.seq; END",
        "CREATE TRIGGER unlog AFTER INSERT ON sales BEGIN DELETE FROM Listing_Changes WHERE listing=3; END",
    };
    for (const char* other : others) {
        SCOPED_TRACE(other);
        run(db, std::string("BEGIN;") + other);
        EXPECT_FALSE(sound());
        run(db, "ROLLBACK");
    }
    run(db, "BEGIN; CREATE TRIGGER stamp AFTER INSERT ON sales BEGIN SELECT 1; END");
    EXPECT_TRUE(sound());
    run(db, "ROLLBACK");
    run(db, "BEGIN; DROP TABLE sale_drafts; CREATE TABLE sale_drafts(id TEXT PRIMARY KEY,payload TEXT NOT NULL)");
    EXPECT_FALSE(sound());
    run(db, "ROLLBACK");
    EXPECT_TRUE(sound());
    // A start that finds every trigger as it makes it changes no schema.
    const std::int64_t before = schema_version();
    ASSERT_TRUE(apply_schema(db));
    EXPECT_EQ(schema_version(), before);
}

// The log's origin: one row whose id is its token, made anew with each log,
// and again at the next start when its row was numbered afresh.
TEST_F(SchemaTest, TheChangeLogsOriginIsMadeAnewWithEachLog) {
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    auto origin = [&] {
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM listing_log_origin WHERE rowid=token"), 1);
        return count(db, "SELECT token FROM listing_log_origin");
    };
    const std::int64_t first = origin();
    ASSERT_TRUE(apply_schema(db));
    EXPECT_EQ(origin(), first) << "a start keeps the log and its origin";
    struct Case {
        const char* what;
        const char* sql;
    } cases[] = {
        {"the log dropped", "DROP TABLE listing_changes"},
        {"the origin's row numbered afresh", "VACUUM"},
        {"the origin gone", "DELETE FROM listing_log_origin"},
    };
    std::int64_t last = first;
    for (const auto& c : cases) {
        run(db, c.sql);
        auto rc = apply_schema(db);
        ASSERT_TRUE(rc) << c.what << ": " << rc.error();
        const std::int64_t now = origin();
        EXPECT_NE(now, last) << c.what;
        last = now;
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM listing_changes"), 1) << "the log opens with its entry: " << c.what;
    }
}

// A log from before its entries had marks goes, with its origin, and is made
// anew; the triggers go on logging into the new one. So does an origin of
// that time's form left without its log, as an earlier program's upgrade
// cut short between its two drops left it.
TEST_F(SchemaTest, AnUnmarkedChangeLogIsMadeAnew) {
    struct Case {
        const char* what;
        const char* sql;
    } cases[] = {
        {"the log and its origin of that time",
         "DROP TABLE listing_changes; DROP TABLE listing_log_origin;"
         "CREATE TABLE listing_log_origin(id INTEGER PRIMARY KEY CHECK(id=1),token INTEGER NOT NULL);"
         "INSERT INTO listing_log_origin VALUES(1,random());"
         "CREATE TABLE listing_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT,listing INTEGER NOT NULL,"
         "row INTEGER NOT NULL);"
         "INSERT INTO sales(id,payload) VALUES('a','{}');"},
        {"the origin of that time alone",
         "DROP TABLE listing_log_origin;"
         "CREATE TABLE listing_log_origin(id INTEGER PRIMARY KEY CHECK(id=1),token INTEGER NOT NULL);"
         "INSERT INTO listing_log_origin VALUES(1,random());"
         "INSERT INTO sales(id,payload) VALUES('a','{}');"
         "DROP TABLE listing_changes;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* file : {"db.sqlite3", "db.sqlite3-wal", "db.sqlite3-shm"}) std::filesystem::remove(dir_ / file);
        {
            auto db = open();
            ASSERT_TRUE(apply_schema(db));
            run(db, c.sql);
        }
        auto db = open();
        auto rc = apply_schema(db);
        ASSERT_TRUE(rc) << rc.error();
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('listing_changes') WHERE name='mark'"), 1);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('listing_log_origin') WHERE name='id'"), 0);
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM listing_log_origin WHERE rowid=token"), 1);
        run(db, "UPDATE sales SET payload='[]'");
        EXPECT_EQ(
            text(db, "SELECT group_concat(listing||':'||row,' ') FROM (SELECT * FROM listing_changes ORDER BY seq)"),
            "0:0 3:1");
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sales"), 1) << "the rows stay";
    }
}

TEST_F(SchemaTest, BuildHasFts5JsonAndNoRecursiveTriggers) {
    auto db = open();
    EXPECT_EQ(count(db, "SELECT sqlite_compileoption_used('ENABLE_FTS5')"), 1);
    EXPECT_EQ(text(db, "SELECT json_set('{}','$.a',1)"), "{\"a\":1}");
    // The trigger chains are written for the default: no recursive triggers.
    EXPECT_EQ(count(db, "PRAGMA recursive_triggers"), 0);
    // synchronous FULL (2) is the build's default for every connection.
    EXPECT_EQ(count(db, "PRAGMA synchronous"), 2);
}

TEST_F(SchemaTest, BatchesRunAgainHarmlessly) {
    {
        auto db = open();
        ASSERT_TRUE(apply_schema(db));
        run(db, "INSERT INTO products VALUES('1','{\"name\":\"Tea\"}')");
    }
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    ASSERT_TRUE(apply_schema(db));
    EXPECT_EQ(*query_user_version(db), 3);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_search"), 1);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_fts WHERE product_fts MATCH 'tea'"), 1);
}

TEST_F(SchemaTest, RestartReturnsSyncingRowsToPending) {
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    run(db,
        "INSERT INTO offline_commands(id,payload,status,created_at,last_error) VALUES"
        "('a','{}','SYNCING','t','e'),('b','{}','SYNCED','t',NULL),('c','{}','CONFLICT','t',NULL)");
    run(db,
        "INSERT INTO workspace_operations VALUES('w1','k','{}','SYNCING',NULL,'t'),('w2','k','{}','FAILED_REVIEW',"
        "NULL,'t')");
    ASSERT_TRUE(apply_schema(db));
    EXPECT_EQ(text(db, "SELECT group_concat(id||':'||status||':'||coalesce(last_error,''),',') FROM offline_commands"),
              "a:PENDING:e,b:SYNCED:,c:CONFLICT:");
    EXPECT_EQ(text(db, "SELECT group_concat(id||':'||status,',') FROM workspace_operations"),
              "w1:PENDING,w2:FAILED_REVIEW");
}

TEST_F(SchemaTest, VersionOneMigratesStatuses) {
    {
        auto db = open();
        // A version 1 file: the old queue allowed other status words.
        run(db,
            std::string(kLegacyTables) +
            "INSERT INTO offline_commands VALUES('z','{\"n\":1}','WAITING',2,'t1','a1','e1','r1');"
            "INSERT INTO offline_commands VALUES('y','{}','NEEDS_ATTENTION',0,'t2',NULL,NULL,NULL);"
            "INSERT INTO offline_commands VALUES('x','{}','SYNCING',1,'t3',NULL,NULL,NULL);"
            "INSERT INTO offline_commands VALUES('w','{}','SYNCED',0,'t4',NULL,NULL,NULL);"
            "INSERT INTO sales VALUES('s1','{\"status\":\"WAITING\"}');"
            "INSERT INTO sales VALUES('s2','{\"status\":\"NEEDS_ATTENTION\"}');"
            "INSERT INTO sales VALUES('s3','{\"status\":\"SYNCING\"}');"
            "INSERT INTO sales VALUES('s4','{\"total\":\"1.0000\"}');"
            "PRAGMA user_version=1;");
    }
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    EXPECT_EQ(*query_user_version(db), 3);
    // Row order (the queue's order by rowid) and every column survive.
    EXPECT_EQ(text(db,
                   "SELECT group_concat(id||':'||status||':'||retry_count||':'||coalesce(last_error,'-'),',') FROM "
                   "(SELECT * FROM offline_commands ORDER BY rowid)"),
              "z:PENDING:2:e1,y:CONFLICT:0:-,x:PENDING:1:-,w:SYNCED:0:-");
    EXPECT_EQ(text(db, "SELECT server_result FROM offline_commands WHERE id='z'"), "r1");
    EXPECT_EQ(text(db, "SELECT group_concat(payload,'|') FROM (SELECT payload FROM sales ORDER BY id)"),
              "{\"status\":\"PENDING\"}|{\"status\":\"CONFLICT\"}|{\"status\":\"SYNCING\"}|"
              "{\"total\":\"1.0000\",\"status\":null}");
    // The new queue refuses status words outside the five.
    EXPECT_FALSE(db.exec("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('q','{}','WAITING','t')"));
}

// The whole upgrade is one transaction: a statement that fails anywhere in
// it, in the migration or in the batches after it, leaves the file as it
// was.
TEST_F(SchemaTest, FailedMigrationKeepsThePreviousVersion) {
    struct Case {
        const char* what;
        const char* status;  // of the legacy command
        const char* more;    // besides the version 2 tables
        const char* error;   // where the upgrade fails
    } cases[] = {
        {"a status the new queue refuses", "LOST", "", "CHECK constraint failed"},
        // Batch b's table of operations, in a form its statement cannot
        // take (its own CREATE ... IF NOT EXISTS passes over a view).
        {"a batch failing", "WAITING", "CREATE VIEW workspace_operations AS SELECT 1 AS status;",
         "cannot modify workspace_operations because it is a view"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* file : {"db.sqlite3", "db.sqlite3-wal", "db.sqlite3-shm"}) std::filesystem::remove(dir_ / file);
        {
            auto db = open();
            run(db, std::string(kLegacyTables) + "INSERT INTO sales VALUES('s','{\"status\":\"WAITING\"}');" +
                        "INSERT INTO offline_commands VALUES('c','{}','" + c.status + "',0,'t',NULL,NULL,NULL);" +
                        c.more + "PRAGMA user_version=2;");
        }
        {
            auto db = open();
            auto rc = apply_schema(db);
            ASSERT_FALSE(rc);
            EXPECT_NE(rc.error().find(c.error), std::string::npos) << rc.error();
        }
        auto db = open();
        EXPECT_EQ(*query_user_version(db), 2);
        EXPECT_EQ(text(db, "SELECT status FROM offline_commands"), c.status);
        EXPECT_EQ(text(db, "SELECT payload FROM sales"), "{\"status\":\"WAITING\"}");
        EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('legacy_offline_commands',"
                            "'listing_changes','product_search','suppliers')"),
                  0);
    }
}

TEST_F(SchemaTest, NewerFileIsLeftUntouched) {
    {
        auto db = open();
        run(db, "CREATE TABLE keep(x); PRAGMA user_version=4;");
    }
    auto read_file = [&] {
        std::ifstream in(dir_ / "db.sqlite3", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    std::string before = read_file();
    {
        auto db = open();
        auto rc = apply_schema(db);
        ASSERT_FALSE(rc);
        EXPECT_EQ(rc.error(), "Query is not read-only");
    }
    EXPECT_EQ(read_file(), before);
}

TEST_F(SchemaTest, ProductTriggersKeepTheSearchRows) {
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    run(db, R"(INSERT INTO products VALUES('12','{"sku":"AB-1","name":"Café Latte","category_name":"Hot Drinks"}'))");
    EXPECT_EQ(text(db, "SELECT id||'|'||sku||'|'||barcode||'|'||name||'|'||category FROM product_search"),
              "12|ab-1|ab-1|café latte|Hot Drinks");
    EXPECT_EQ(count(db, "SELECT rowid FROM product_fts WHERE product_fts MATCH 'caf*'"), 12);
    EXPECT_EQ(count(db, "SELECT rowid FROM product_fts WHERE product_fts MATCH 'cafe*'"), 12);

    auto fts_rows = [&] { return text(db, "SELECT group_concat(id||':'||hex(block),',') FROM product_fts_data"); };
    auto segments = fts_rows();
    // Same name: the search row is updated in place and the index untouched.
    run(db, R"(UPDATE products SET payload='{"sku":"AB-2","name":"Café Latte"}' WHERE id='12')");
    EXPECT_EQ(text(db, "SELECT sku||'|'||category FROM product_search"), "ab-2|");
    EXPECT_EQ(fts_rows(), segments);
    // A new name replaces the full-text entry.
    run(db, R"(UPDATE products SET payload='{"name":"Flat White"}' WHERE id='12')");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_fts WHERE product_fts MATCH 'latte'"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_fts WHERE product_fts MATCH 'flat'"), 1);
    // Deleting the product removes both rows.
    run(db, "DELETE FROM products WHERE id='12'");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_search"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM product_fts WHERE product_fts MATCH 'flat'"), 0);
}

TEST_F(SchemaTest, CustomerTriggersKeepTheSearchRows) {
    auto db = open();
    ASSERT_TRUE(apply_schema(db));
    run(db, R"(INSERT INTO customers VALUES('5','{"name":"Walk-In CUSTOMER","contact_id":"CO-1","is_default":true}'))");
    EXPECT_EQ(text(db, "SELECT id||'|'||name||'|'||mobile||'|'||code||'|'||is_default FROM customer_search"),
              "5|walk-in customer||co-1|1");
    run(db, R"(UPDATE customers SET payload='{"name":"Ana","mobile":"+1 555"}' WHERE id='5')");
    EXPECT_EQ(text(db, "SELECT id||'|'||name||'|'||mobile||'|'||code||'|'||is_default FROM customer_search"),
              "5|ana|+1 555||0");
    run(db, "DELETE FROM customers");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM customer_search"), 0);
}

}  // namespace
}  // namespace ledora::store
