/*
 * Runs the local SQLite store through its own functions and checks both the values and the error
 * texts that come back. The fixture tests share a pattern: a fresh database with the schema
 * applied is filled by raw SQL, so that rows can hold states the store's writers would not
 * produce, and is then read through the store. The OpenStore tests open their own databases, since
 * opening, locking and journal modes are the subject there. Results are layered: the outer one
 * tells success from an error, and single-row queries hold an optional inside it that tells a
 * found row from an absent one.
 */
#include "sales/queue.h"
#include "store/schema.h"
#include "store/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace ledora::store {
namespace {

class StoreTest : public ::testing::Test {
protected:
    // Assertions here are fatal, so when opening or the schema fails, GoogleTest skips the test
    // body and no test runs on an unopened connection.
    void SetUp() override {
        auto db = open_store_at(dir_ / "db.sqlite3");
        ASSERT_TRUE(db);
        db_ = std::move(*db);
        ASSERT_TRUE(apply_schema(db_));
    }
    // A failed ASSERT returns from this helper only. The calling test is marked failed but carries
    // on with its next line.
    void run(const std::string& sql) { ASSERT_TRUE(db_.exec(sql.c_str())) << sql; }

    // Declared before db_ because members are destroyed in reverse order: the connection goes
    // first, while its directory still exists.
    test::TempDir dir_;
    Connection db_;
};

TEST_F(StoreTest, MetadataReadsNullForMissingNullAndDamagedText) {
    // The || operator yields text even when one side is a blob, so 'nul_tail' and 'marked' are
    // text values with unusual bytes in them and not blobs.
    run("INSERT INTO metadata VALUES('null_text','null'),('damaged','{oops'),('plain_true','true'),"
        "('spaced',' [1] '),('nul_tail','{\"a\":1}' || char(0) || 'junk'),('marked',x'efbbbf' || '{\"a\":1}')");
    EXPECT_TRUE(read_metadata(db_, "never_written")->is_null());
    EXPECT_TRUE(read_metadata(db_, "null_text")->is_null());
    EXPECT_TRUE(read_metadata(db_, "damaged")->is_null());
    EXPECT_EQ(*read_metadata(db_, "plain_true"), Json(true));
    EXPECT_EQ(*read_metadata(db_, "spaced"), Json::array({1}));
    EXPECT_TRUE(read_metadata(db_, "nul_tail")->is_null());  // read by its length, not up to the NUL
    EXPECT_TRUE(read_metadata(db_, "marked")->is_null());    // a byte-order mark is no white space
}

TEST_F(StoreTest, MetadataValueThatIsNotTextFailsTheRead) {
    // SQLite stores a blob literal as a blob whatever the column's declared type, so the read
    // meets a non-text value. That is an error, unlike damaged text, which reads as null.
    run("INSERT INTO metadata VALUES('blob',x'7472756500')");
    auto v = read_metadata(db_, "blob");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "Local data could not be read.");
}

TEST_F(StoreTest, MetadataWritesCompactSortedTextAndReplaces) {
    // Keys are given out of order at both levels, so the expected text shows that sorting reaches
    // nested objects too.
    Json value = {{"z", 1}, {"a", {{"y", nullptr}, {"b", "\"q\""}}}};
    ASSERT_TRUE(write_metadata(db_, "k", value));
    ASSERT_TRUE(write_metadata(db_, "k", value));
    auto stmt = Statement::prepare(db_, "SELECT value, (SELECT COUNT(*) FROM metadata WHERE key='k') FROM metadata WHERE key='k'");
    ASSERT_TRUE(*stmt->step());
    EXPECT_EQ(*stmt->column_text(0), R"({"a":{"b":"\"q\"","y":null},"z":1})");
    EXPECT_EQ(*stmt->column_int(1), 1);
    // Writing null keeps the row and stores the text "null". The raw SELECT is needed to see this,
    // because read_metadata gives null for a missing row as well.
    ASSERT_TRUE(write_metadata(db_, "k", nullptr));
    EXPECT_TRUE(read_metadata(db_, "k")->is_null());
    auto raw = Statement::prepare(db_, "SELECT value FROM metadata WHERE key='k'");
    ASSERT_TRUE(*raw->step());
    EXPECT_EQ(*raw->column_text(0), "null");
}

TEST_F(StoreTest, MetadataKeysAreBoundNotSpliced) {
    // Spliced into the SQL, the quote would end the literal and the OR would match every row. Two
    // keys with different values show that each read finds its own row.
    std::string hostile = "x' OR '1'='1";
    ASSERT_TRUE(write_metadata(db_, hostile, 1));
    ASSERT_TRUE(write_metadata(db_, "other", 2));
    EXPECT_EQ(*read_metadata(db_, hostile), 1);
    EXPECT_EQ(*read_metadata(db_, "other"), 2);
}

TEST_F(StoreTest, WriteFailureIsReported) {
    // The trigger aborts inserts inside SQLite, which makes the write fail while the connection
    // itself still works.
    run("CREATE TRIGGER refuse BEFORE INSERT ON metadata BEGIN SELECT RAISE(ABORT,'no'); END");
    auto rc = write_metadata(db_, "k", 1);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Local data could not be saved.");
}

TEST_F(StoreTest, ListPayloadsInRowOrder) {
    EXPECT_TRUE(list_payloads(db_, PayloadTable::Sales)->empty());
    // Inserted as b, a, c, so a list sorted by id would put "text" first and fail the checks
    // below.
    run(R"(INSERT INTO sales VALUES('b','{"n":1}'),('a','"text"'),('c','7'))");
    auto list = list_payloads(db_, PayloadTable::Sales);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0], Json({{"n", 1}}));
    EXPECT_EQ((*list)[1], Json("text"));
    EXPECT_EQ((*list)[2], Json(7));
}

TEST_F(StoreTest, OneDamagedPayloadFailsTheWholeList) {
    // Each entry is an SQL expression, pasted unquoted into the statement: plain junk, valid JSON
    // followed by a NUL and junk, and a byte-order mark before valid JSON. Good rows stand on both
    // sides of the damaged one, so neither skipping it nor stopping early with a partial list
    // would pass.
    for (const char* damaged : {"'not json'", "'{}' || char(0) || 'not json'", "CAST(x'efbbbf7b7d' AS TEXT)"}) {
        run(std::string("DELETE FROM sale_drafts; INSERT INTO sale_drafts VALUES('a','{}'),('b',") + damaged +
            "),('c','{}')");
        auto list = list_payloads(db_, PayloadTable::SaleDrafts);
        ASSERT_FALSE(list) << damaged;
        EXPECT_EQ(list.error(), "Local record is damaged.");
    }
}

TEST_F(StoreTest, PayloadThatIsNotTextMakesTheListUnavailable) {
    // The new payload column has no declared type, so 42 stays an integer. A TEXT column would
    // convert it to '42', which parses as JSON.
    run("DROP TABLE sale_drafts; CREATE TABLE sale_drafts(id TEXT PRIMARY KEY,payload);"
        "INSERT INTO sale_drafts VALUES('a',42)");
    auto list = list_payloads(db_, PayloadTable::SaleDrafts);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Local list unavailable.");
}

TEST_F(StoreTest, CountsOnEmptyTablesAreZero) {
    EXPECT_EQ(*count_search_products(db_), 0);
    EXPECT_EQ(*count_open_operations(db_), 0);
    EXPECT_EQ(*sales::count_blocking_commands(db_), 0);
    EXPECT_EQ(*sales::count_conflicts(db_), 0);
    EXPECT_EQ(*count_customer_rows(db_, "1"), 0);
}

TEST_F(StoreTest, BlockingCommandsSkipOnlyThoseAcknowledgedWithTrue) {
    // The value for c3 is the JSON string "true", its quotes being part of the stored text, so it
    // is not the boolean that c1 holds.
    run("INSERT INTO offline_commands(id,payload,status,created_at) VALUES"
        "('c1','{}','CONFLICT','t'),('c2','{}','CONFLICT','t'),('c3','{}','FAILED_REVIEW','t'),"
        "('c4','{}','PENDING','t'),('c5','{}','SYNCED','t')");
    run("INSERT INTO metadata VALUES('acknowledged:c1','true'),('acknowledged:c2','false'),"
        "('acknowledged:c3','\"true\"')");
    EXPECT_EQ(*sales::count_blocking_commands(db_), 3);
    EXPECT_EQ(*sales::count_conflicts(db_), 2);
}

TEST_F(StoreTest, OpenOperationsCountEverythingButSynced) {
    // A NULL result column must come back as an empty optional, and '{}' as text. The count of 2
    // comes from b and c.
    run("INSERT INTO workspace_operations VALUES('a','k','{}','SYNCED',NULL,'t'),('b','k','{}','PENDING',NULL,'t'),"
        "('c','k','{}','CONFLICT','{}','t')");
    EXPECT_EQ(*count_open_operations(db_), 2);
    auto op = query_workspace_operation(db_, "a");
    ASSERT_TRUE(op && *op);
    EXPECT_EQ((*op)->status, "SYNCED");
    EXPECT_FALSE((*op)->result.has_value());
    EXPECT_EQ(*(*query_workspace_operation(db_, "c"))->result, "{}");
    EXPECT_FALSE(*query_workspace_operation(db_, "missing"));
}

TEST_F(StoreTest, NextPendingCommandIsTheOldest) {
    EXPECT_FALSE(*sales::query_next_pending_command(db_));
    // All three rows share one created_at, so time cannot decide. The expected y was inserted
    // before a although a sorts first by id, so insertion order settles the tie; z is earlier
    // still but already SYNCED.
    run("INSERT INTO offline_commands(id,payload,status,created_at) VALUES"
        "('z','{\"n\":1}','SYNCED','t'),('y','{\"n\":2}','PENDING','t'),('a','{\"n\":3}','PENDING','t')");
    auto next = sales::query_next_pending_command(db_);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->id, "y");
    EXPECT_EQ((*next)->payload, "{\"n\":2}");
}

TEST_F(StoreTest, SingleRowQueriesTellAbsenceApart) {
    run(R"(INSERT INTO sale_drafts VALUES('d','{"a":1}'); INSERT INTO products VALUES('7','{}');
           INSERT INTO sales VALUES('s','{}'); INSERT INTO workspace_cache VALUES('v','[]','2026'))");
    // The first star unwraps the result and the second the optional, so a single star under
    // EXPECT_FALSE means the query succeeded and found no row.
    EXPECT_EQ(**load_sale_draft(db_, "d"), "{\"a\":1}");
    EXPECT_FALSE(*load_sale_draft(db_, "x"));
    EXPECT_EQ(**query_product_payload(db_, "7"), "{}");
    // Ids are compared as text: "07" equals "7" only as a number.
    EXPECT_FALSE(*query_product_payload(db_, "07"));
    EXPECT_EQ(**query_sale_payload(db_, "s"), "{}");
    auto view = query_cached_view(db_, "v");
    ASSERT_TRUE(view && *view);
    EXPECT_EQ((*view)->updated_at, "2026");
    // The value is the number of rows removed, so deleting an absent draft succeeds with 0.
    EXPECT_EQ(*delete_sale_draft(db_, "d"), 1);
    EXPECT_EQ(*delete_sale_draft(db_, "d"), 0);
}

TEST_F(StoreTest, NullPayloadFailsTheQueryRatherThanReadingEmpty) {
    run("DROP TABLE sales; CREATE TABLE sales(id TEXT PRIMARY KEY,payload); INSERT INTO sales VALUES('s',NULL)");
    // There is no star here: the outer result itself must be an error, not a success with an empty
    // optional.
    EXPECT_FALSE(query_sale_payload(db_, "s"));
}

TEST(OpenStore, MissingFolderCannotBeOpened) {
    test::TempDir dir;
    // SQLite can create a missing database file but not the folder above it.
    auto db = open_store_at(dir / "missing" / "db.sqlite3");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), "Local storage could not be opened.");
    // Passed on as a C string, this path would end at "a" and open a different file. The NUL is
    // built with a count because a "\0" literal would append nothing.
    std::string with_nul = (dir / "a").string() + std::string(1, '\0') + "b";
    auto nul = open_store_at(std::filesystem::path(with_nul));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "Local storage could not be opened.");
}

// Gives the first column of the first row as text. Failures come back as text too, so a failed
// comparison prints the cause.
std::string pragma_text(Connection& db, const char* sql) {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return "error: " + stmt.error();
    auto row = stmt->step();
    if (!row || !*row) return "no row";
    if (stmt->column_type(0) == SQLITE_INTEGER) return std::to_string(stmt->column_int(0).value_or(-1));
    return stmt->column_text(0).value_or("not text");
}

// A file another connection keeps locked is busy; a file in a rollback
// journal is moved to WAL.
TEST(OpenStore, LockedFileIsBusyAndARollbackFileMovesToWal) {
    test::TempDir dir;
    auto holder = open_connection(dir / "db.sqlite3", 0);
    ASSERT_TRUE(holder);
    // The rollback journal comes first because there an exclusive transaction shuts out readers as
    // well; in WAL mode they could still read.
    ASSERT_TRUE(holder->exec("PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; CREATE TABLE t(x);"));
    auto locked = open_store_at(dir / "db.sqlite3", 200);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "Local storage is busy.");
    ASSERT_TRUE(holder->exec("COMMIT"));
    auto unlocked = open_store_at(dir / "db.sqlite3", 200);
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(pragma_text(*unlocked, "PRAGMA journal_mode"), "wal");
}

// Where WAL is refused (a file system without shared memory, which the
// unix-none VFS stands for; an in-memory database) the connection goes on
// in the file's own journal mode, still with synchronous FULL, and the store
// works.
TEST(OpenStore, WalRefusedGoesOnInTheFilesOwnMode) {
    test::TempDir dir;
    struct Case {
        std::string name;
        std::string uri;
        const char* journal;
    } cases[] = {
        {"no shared memory", "file:" + (dir / "db.sqlite3").string() + "?vfs=unix-none", "delete"},
        {"in memory", "file:kept?mode=memory", "memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = open_store_at(c.uri, 200);
        ASSERT_TRUE(db) << db.error();
        EXPECT_EQ(pragma_text(*db, "PRAGMA journal_mode"), c.journal);
        EXPECT_EQ(pragma_text(*db, "PRAGMA synchronous"), "2");
        ASSERT_TRUE(apply_schema(*db));
        // Checked again because applying the schema must not change the journal mode either.
        EXPECT_EQ(pragma_text(*db, "PRAGMA journal_mode"), c.journal);
        ASSERT_TRUE(write_metadata(*db, "k", Json{{"a", 1}}));
        // The outer parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(*read_metadata(*db, "k"), (Json{{"a", 1}}));
    }
    // A later connection to the same file goes on the same way.
    auto again = open_store_at(cases[0].uri, 200);
    ASSERT_TRUE(again) << again.error();
    // Only the file case can be reopened, as the in-memory database ended with its connection.
    EXPECT_EQ(*read_metadata(*again, "k"), (Json{{"a", 1}}));
    EXPECT_EQ(pragma_text(*again, "PRAGMA synchronous"), "2");
}

// A read the disk cannot answer (here: the file cut short under a reader
// that has read it before, as a failing disk or another tool can leave it)
// fails that read, and the process goes on: the store reads the file
// through SQLite's page cache, never through a map of it, where the same
// read ends the process with SIGBUS.
TEST(OpenStore, AFileCutShortUnderAReaderFailsTheReadNotTheProcess) {
    // In this style the child process runs the test again from its start, so it builds its own
    // directory and database before reaching the exit statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    const auto path = dir / "db.sqlite3";
    {
        auto db = open_store_at(path);
        ASSERT_TRUE(db);
        ASSERT_TRUE(apply_schema(*db));
        // Well past SQLite's own page cache, so the second read goes to the file.
        ASSERT_TRUE(db->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) "
                             "INSERT INTO sales SELECT 'sale-'||i,json_object('n',i,'note',hex(randomblob(1000))) "
                             "FROM n; PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    // The rows hold about 6 MB and the cut leaves 32 KiB. The checkpoint has emptied the WAL, so
    // the lost pages cannot be read from there. Exit code 2 means the setup failed, 3 an error
    // without a message, 4 that the rows ended with no error; only 0 passes.
    EXPECT_EXIT(
        {
            auto db = open_store_at(path);
            if (!db) std::_Exit(2);
            auto stmt = Statement::prepare(*db, "SELECT payload FROM sales ORDER BY rowid");
            if (!stmt || !stmt->step()) std::_Exit(2);
            std::filesystem::resize_file(path, 8 * 4096);
            for (;;) {
                // Rows from pages already cached or still in the file may come back first, so the
                // loop steps on until the read fails.
                auto more = stmt->step();
                // The rows cut off fail the read with SQLite's error.
                if (!more) std::_Exit(more.error().empty() ? 3 : 0);
                if (!*more) std::_Exit(4);
            }
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(OpenStore, SecondWriterWaitsForTheFirst) {
    test::TempDir dir;
    auto a = open_store_at(dir / "db.sqlite3");
    ASSERT_TRUE(apply_schema(*a));
    auto b = open_store_at(dir / "db.sqlite3", 200);
    // BEGIN IMMEDIATE takes the write lock at once, and a keeps it until the COMMIT below.
    ASSERT_TRUE(a->exec("BEGIN IMMEDIATE; INSERT INTO metadata VALUES('x','1');"));
    // The lock is held longer than b's busy timeout: b's write fails.
    EXPECT_FALSE(write_metadata(*b, "y", 2));
    ASSERT_TRUE(a->exec("COMMIT"));
    // The same connection writes now, so the earlier timeout left b usable.
    EXPECT_TRUE(write_metadata(*b, "y", 2));
}

}  // namespace
}  // namespace ledora::store
