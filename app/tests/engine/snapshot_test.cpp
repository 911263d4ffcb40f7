#include "engine/snapshot.h"
#include "engine/snapshot_oracle.h"
#include "sales/sales_fixture.h"
#include "store/schema.h"
#include "base/thread_pool.h"
#include "support/answer_parts.h"
#include "support/child_process.h"
#include "support/database_copies.h"
#include "support/random_json.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <variant>

namespace ledora::test {
namespace {

// A page's side of the snapshot: the value it holds and its revision, kept
// up to date from each answer the way the bridge script does.
struct HeldSnapshot {
    Json value;
    std::string revision;
    int deltas = 0, wholes = 0;

    // Takes one answer: the whole value, or what changed since `revision`.
    void take(JsonText text) {
        ASSERT_TRUE(text.revision().has_value()) << "the snapshot carries a revision";
        auto read = read_json(text.view());
        ASSERT_TRUE(read) << text.view().substr(0, 200);
        // Each seam is where a row of its array starts, one for each row.
        for (const auto& seams : text.seams()) {
            const Json& rows = (*read)[seams.key];
            ASSERT_EQ(seams.at.size(), rows.size()) << seams.key;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::string row = write_json(rows[i]);
                const char before = seams.at[i] > 0 ? text.view()[seams.at[i] - 1] : '\0';
                ASSERT_TRUE(before == ',' || before == '[') << seams.key << " " << i;
                ASSERT_EQ(text.view().substr(seams.at[i], row.size()), row) << seams.key << " " << i;
            }
        }
        if (!text.revision()->delta) {
            value = std::move(*read);
            ++wholes;
        } else {
            ASSERT_EQ((*read)["base"], revision);
            Json next = (*read)["members"];
            const Json& added = (*read)["rows"];
            ASSERT_TRUE(added.is_array());
            std::size_t taken = 0;
            for (auto& [key, runs] : (*read)["lists"].items()) {
                Json list = Json::array();
                for (const auto& run : runs) {
                    ASSERT_TRUE(run.is_array() && run.size() == 3) << run;
                    const auto start = run[0].get<std::size_t>(), end = run[1].get<std::size_t>();
                    const auto count = run[2].get<std::size_t>();
                    ASSERT_LE(start, end);
                    ASSERT_LE(end, value[key].size()) << key;
                    ASSERT_LE(taken + count, added.size());
                    for (std::size_t i = start; i < end; ++i) list.push_back(value[key][i]);
                    for (std::size_t i = 0; i < count; ++i) list.push_back(added[taken++]);
                }
                next[key] = std::move(list);
            }
            ASSERT_EQ(taken, added.size()) << "every new row has its place";
            value = std::move(next);
            ++deltas;
        }
        revision = text.revision()->tag;
    }
};

class SnapshotChanges : public SalesFixture {
protected:
    HeldSnapshot page;

    // One refresh of the page: afterwards it holds what the values say, or
    // the same failure was answered (and the page keeps what it held).
    void refresh() {
        auto answer = f.call_answer("state", Json::object(), page.revision);
        auto expected = snapshot_as_values(s());
        ASSERT_EQ(answer.has_value(), expected.has_value())
            << (answer ? "the values failed: " + expected.error() : "the answer failed: " + answer.error());
        if (!answer) {
            EXPECT_EQ(answer.error(), expected.error());
            return;
        }
        ASSERT_TRUE(std::holds_alternative<JsonText>(*answer));
        ASSERT_NO_FATAL_FAILURE(page.take(std::move(std::get<JsonText>(*answer))));
        ASSERT_EQ(write_json(page.value), write_json(*expected));
    }

    void write(const std::string& sql, std::initializer_list<std::string> texts) {
        auto conn = db();
        auto stmt = store::Statement::prepare(conn, sql);
        ASSERT_TRUE(stmt) << stmt.error();
        int i = 1;
        for (const auto& text : texts) ASSERT_TRUE(stmt->bind_text(i++, text));
        ASSERT_TRUE(stmt->run()) << sql;
    }

    // Rewrites every sale and draft the reader refuses.
    void mend() {
        for (const char* table : {"sales", "sale_drafts"}) {
            std::vector<std::int64_t> damaged;
            {
                auto conn = db();
                auto stmt = store::Statement::prepare(conn, std::string("SELECT rowid,payload FROM ") + table);
                ASSERT_TRUE(stmt);
                while (*stmt->step()) {
                    auto text = stmt->column_text_view(1);
                    if (!text || !read_json(*text)) damaged.push_back(*stmt->column_int(0));
                }
            }
            for (auto rowid : damaged)
                exec(std::string("UPDATE ") + table + " SET payload='{\"mended\":true}' WHERE rowid=" +
                     std::to_string(rowid));
        }
    }

    std::int64_t count(const std::string& sql) {
        auto conn = db();
        auto stmt = store::Statement::prepare(conn, sql);
        EXPECT_TRUE(stmt && stmt->step());
        return stmt ? *stmt->column_int(0) : 0;
    }

    std::int64_t log_seq() { return count("SELECT coalesce(max(seq),0) FROM listing_changes"); }

    // Copies of the file kept along a history, and whether its rows may
    // have been numbered afresh since the engine last started.
    std::vector<std::filesystem::path> copies;
    bool renumbered = false;

    enum class Outside { KeepCopy, PutBackCopy, RemakeLog, ReloadDump, Vacuum };
    static constexpr int kOutside = 5;
    std::array<int, kOutside> outside{};

    // Something done to the file from outside while the engine runs.
    void from_outside(Outside what) {
        const std::filesystem::path file = s().database_path;
        if (what != Outside::PutBackCopy || !copies.empty()) ++outside[static_cast<std::size_t>(what)];
        switch (what) {
            case Outside::KeepCopy:
                copies.push_back(f.app_data() / ("copy-" + std::to_string(copies.size()) + ".sqlite3"));
                ASSERT_NO_FATAL_FAILURE(copy_database(file, copies.back()));
                break;
            case Outside::PutBackCopy: {
                // The oldest copy, and then more sales than it is behind.
                if (copies.empty()) return;
                const std::int64_t seq = log_seq();
                ASSERT_NO_FATAL_FAILURE(copy_database(copies.front(), file));
                auto conn = db();
                ASSERT_NO_FATAL_FAILURE(sell_past(conn, seq));
                break;
            }
            case Outside::RemakeLog: {
                // Under the origin it had, and then more sales than the old
                // log had entries.
                const std::int64_t seq = log_seq();
                auto conn = db();
                ASSERT_NO_FATAL_FAILURE(remake_change_log(conn));
                ASSERT_NO_FATAL_FAILURE(sell_past(conn, seq));
                break;
            }
            case Outside::ReloadDump: {
                // Rows numbered afresh where some were removed; the log and
                // its origin come along.
                const auto dumped = f.app_data() / "dumped.sqlite3";
                ASSERT_NO_FATAL_FAILURE(dump_database(file, dumped));
                ASSERT_NO_FATAL_FAILURE(copy_database(dumped, file));
                renumbered = true;
                break;
            }
            case Outside::Vacuum:
                // It keeps the listed rows' ids here (each listed table has
                // an index, its key) but numbers the origin's row afresh.
                exec("VACUUM");
                renumbered = true;
                break;
        }
    }

    // What the next start does: the schema's batches again.
    void restart_schema() {
        auto conn = db();
        auto rc = store::apply_schema(conn);
        ASSERT_TRUE(rc) << rc.error();
        renumbered = false;
    }
};

TEST_F(SnapshotChanges, AOneSalePassSendsOnlyTheNewRows) {
    ready_to_sell();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(page.wholes, 1);
    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{1, "1"}}))["id"]}, {"cash", "20"}}));
    auto answer = f.call_answer("state", Json::object(), page.revision);
    ASSERT_TRUE(answer);
    const auto& text = std::get<JsonText>(*answer);
    ASSERT_TRUE(text.revision() && text.revision()->delta);
    auto delta = *read_json(text.view());
    // The three sales and commands held, then the new one of each.
    EXPECT_EQ(delta["lists"]["sales"], Json::parse("[[0,3,1]]"));
    EXPECT_EQ(delta["lists"]["commands"], Json::parse("[[0,3,1]]"));
    EXPECT_EQ(delta["lists"]["drafts"], Json::array());
    ASSERT_EQ(delta["rows"].size(), 2u);
    EXPECT_TRUE(delta["rows"][0].contains("command")) << "the listings' new rows in the order of their keys";
    EXPECT_EQ(delta["rows"][1]["sale_uuid"], delta["rows"][0]["command"]["payload"]["sale_uuid"]);
    EXPECT_FALSE(delta["members"].contains("sales"));
    // Each new row is a place to cut it.
    ASSERT_EQ(text.seams().size(), 1u);
    EXPECT_EQ(text.seams()[0].key, "rows");
    EXPECT_EQ(text.seams()[0].at.size(), 2u);
}

TEST_F(SnapshotChanges, ARevisionNotHeldGetsTheWholeAnswer) {
    ready_to_sell();
    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
    ASSERT_NO_FATAL_FAILURE(refresh());
    auto whole = [&] {
        auto answer = f.call_answer("state");
        ASSERT_TRUE(answer);
        EXPECT_FALSE(std::get<JsonText>(*answer).revision()->delta);
    };
    // A second page (no revision) leaves the page's own revision known.
    ASSERT_NO_FATAL_FAILURE(whole());
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(page.deltas, 1);
    // Two more, and it is let go: the page gets the whole answer.
    ASSERT_NO_FATAL_FAILURE(whole());
    ASSERT_NO_FATAL_FAILURE(whole());
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(page.deltas, 1);
    EXPECT_EQ(page.wholes, 2);
    auto unknown = f.call_answer("state", Json::object(), "no such revision");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(std::get<JsonText>(*unknown).revision()->delta);
    // A change the log cannot follow: the log of another file.
    ASSERT_NO_FATAL_FAILURE(refresh());
    exec("UPDATE listing_log_origin SET token=token+1");
    const int wholes = page.wholes;
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(page.wholes, wholes + 1);
}

TEST_F(SnapshotChanges, CallsQuotingTheSameRevisionAreEachAnsweredWithWhatChanged) {
    ready_to_sell();
    ASSERT_NO_FATAL_FAILURE(refresh());
    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
    // As a page's refresh and a second one that began before the first ended.
    for (int i = 0; i < 2; ++i) {
        auto answer = f.call_answer("state", Json::object(), page.revision);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(std::get<JsonText>(*answer).revision()->delta) << i;
    }
}

// Rows added, changed in place, removed, damaged and hand-written, by the
// engine's own commands and by hand, and the file changed from outside (a
// copy put back, the log made again, a reload from a dump, a VACUUM), through
// many refreshes of one page.
TEST_F(SnapshotChanges, RandomHistoriesStayEqualToTheWholeAnswer) {
    ready_to_sell();
    put_metadata("products_ready", true);
    put_metadata("customers_ready", true);
    RandomJson random(20261217);
    int next = 0;
    auto some_text = [&] {
        std::string text = write_json(random.value(0));
        // Hand-written rows: white space, keys out of order, other escapes.
        return random.pick(6) == 0 ? random.mutate(text) : text;
    };
    auto some_row = [&](const char* table) {
        return "(SELECT rowid FROM " + std::string(table) + " ORDER BY random() LIMIT 1)";
    };
    const char* tables[] = {"sales", "sale_drafts"};
    for (int round = 0; round < 250; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int change = random.pick(4); change >= 0; --change) {
            const char* table = tables[random.pick(2)];
            const std::string id = "r" + std::to_string(next++);
            switch (random.pick(17)) {
                case 0:
                    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
                    break;
                case 1: ASSERT_TRUE(save({{1, "2"}})); break;
                case 2:
                case 3:
                case 15:
                    write(std::string("INSERT INTO ") + table + "(id,payload) VALUES(?,?)", {id, some_text()});
                    break;
                case 4:
                    write(std::string("UPDATE ") + table + " SET payload=? WHERE rowid=" + some_row(table),
                          {some_text()});
                    break;
                case 5:
                    exec(std::string("DELETE FROM ") + table + " WHERE rowid=" + some_row(table));
                    break;
                case 6:  // a row put in before the last ones
                    write(std::string("INSERT INTO ") + table + "(rowid,id,payload) SELECT max(rowid)-1,?,? FROM " +
                              table + " WHERE NOT EXISTS(SELECT 1 FROM " + table + " WHERE rowid=(SELECT max(rowid)-1 FROM " +
                              table + "))",
                          {id, some_text()});
                    break;
                case 7:  // replaced: the old row goes without a delete trigger
                    write(std::string("INSERT OR REPLACE INTO ") + table + "(id,payload) SELECT id,? FROM " + table +
                              " ORDER BY random() LIMIT 1",
                          {some_text()});
                    break;
                case 8:
                    write("INSERT INTO offline_commands(id,payload,status,created_at,server_result) "
                          "VALUES(?,?,'PENDING','t',?)",
                          {id, some_text(), some_text()});
                    break;
                case 9:
                    write("UPDATE offline_commands SET status=?, server_result=? WHERE rowid=" +
                              some_row("offline_commands"),
                          {random.pick(2) ? "SYNCED" : "CONFLICT", some_text()});
                    break;
                case 10:  // rows moved to other row ids
                    exec(std::string("UPDATE ") + table + " SET rowid=(SELECT max(rowid)+1 FROM " + table +
                         ") WHERE rowid=" + some_row(table));
                    break;
                case 11:  // given another row's id: that row goes without a delete trigger
                    exec(std::string("UPDATE OR REPLACE ") + table + " SET id=(SELECT id FROM " + table +
                         " ORDER BY random() LIMIT 1) WHERE rowid=" + some_row(table));
                    break;
                case 12:  // moved onto another row's row id, which goes the same way
                    exec(std::string("UPDATE OR REPLACE ") + table + " SET rowid=" + some_row(table) +
                         " WHERE rowid=" + some_row(table));
                    break;
                case 13:  // a new row put in at a row id in use
                    write(std::string("INSERT OR REPLACE INTO ") + table + "(rowid,id,payload) SELECT rowid,?,? FROM " +
                              table + " ORDER BY random() LIMIT 1",
                          {id, some_text()});
                    break;
                case 14:  // now and then, the file changed from outside
                    if (random.pick(2) == 0) {
                        ASSERT_NO_FATAL_FAILURE(from_outside(static_cast<Outside>(random.pick(kOutside))));
                    }
                    break;
                default:  // the same text written again
                    exec(std::string("UPDATE ") + table + " SET payload=payload WHERE rowid=" + some_row(table));
                    break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(refresh());
        // A file whose rows were numbered afresh follows no log until the
        // program starts again (its origin's row is numbered afresh too),
        // however often that happens before.
        if (renumbered && random.pick(2) == 0) {
            ASSERT_NO_FATAL_FAILURE(restart_schema());
        }
        // A damaged sale or draft fails every snapshot until it is mended.
        if (random.pick(2) == 0) {
            ASSERT_NO_FATAL_FAILURE(mend());
        }
        // Now and then the device locks and unlocks, which changes what is listed.
        if (random.pick(40) == 0) {
            put_metadata("locked", true);
            ASSERT_NO_FATAL_FAILURE(refresh());
            put_metadata("locked", false);
        }
    }
    // Most refreshes were answered with what changed.
    EXPECT_GT(page.deltas, 150);
    EXPECT_GT(page.wholes, 5);
    EXPECT_GT(count("SELECT count(*) FROM sales"), 50);
    for (int n : outside) EXPECT_GT(n, 0) << "each change from outside happened";
}

// A file made again from a dump numbers its rows afresh where some were
// removed, while its log comes along as it was: no log is followed in it,
// however often that happens, until the next start makes it a new origin.
TEST_F(SnapshotChanges, AFileMadeAgainFromADumpIsAnsweredWholeUntilTheNextStart) {
    ready_to_sell();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
    ASSERT_NO_FATAL_FAILURE(refresh());
    for (int reload = 0; reload < 2; ++reload) {
        SCOPED_TRACE(reload);
        exec("DELETE FROM sales WHERE rowid=(SELECT min(rowid)+1 FROM sales)");
        ASSERT_NO_FATAL_FAILURE(from_outside(Outside::ReloadDump));
        ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
        const int wholes = page.wholes;
        ASSERT_NO_FATAL_FAILURE(refresh());
        ASSERT_NO_FATAL_FAILURE(refresh());
        EXPECT_EQ(page.wholes, wholes + 2);
    }
    ASSERT_NO_FATAL_FAILURE(restart_schema());
    ASSERT_NO_FATAL_FAILURE(refresh());
    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
    const int deltas = page.deltas;
    ASSERT_NO_FATAL_FAILURE(refresh());
    EXPECT_EQ(page.deltas, deltas + 1);
}

// A listed table rebuilt while the program runs (copied aside, dropped,
// made again and filled, in one transaction, as many SQLite tools change a
// table), a trigger of the change log dropped, or one made again under its
// name with another text (an event, a column list, a WHEN or a body of its
// own, or its name in capitals): some rows change without a log entry. Every
// answer is whole from then on, and equal to the whole answer, until the
// next start makes the log's triggers again as the engine has them; then
// what changed is sent again. Another trigger that takes entries out of the
// log is not the engine's to drop: answers are whole for as long as it is
// there.
TEST_F(SnapshotChanges, ATableRebuiltOrALogTriggerDroppedOrMadeAgainIsAnsweredWholeUntilTheNextStart) {
    // The body of the sales' update trigger as the engine makes it.
#define SALES_UPDATE_BODY                                          \
    "BEGIN INSERT INTO listing_changes(listing,row) VALUES(3,new.rowid); " \
    "INSERT INTO listing_changes(listing,row) SELECT 3,old.rowid WHERE old.rowid<>new.rowid; END;"
    constexpr const char* kEditSale =
        "UPDATE sales SET payload=json_set(payload,'$.edited',1) WHERE rowid=(SELECT max(rowid) FROM sales)";
    struct Case {
        const char* what;
        const char* sql;
        const char* missed;  // a write the log as it now stands does not follow ("" for none)
        bool followed;       // the log is whole again before the next start
        const char* left;    // what takes it away when the start leaves it ("" when the start mends it)
    } cases[] = {
        {"the sales rebuilt without their first",
         "BEGIN; CREATE TABLE s2 AS SELECT * FROM sales; DROP TABLE sales;"
         "CREATE TABLE sales(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
         "INSERT INTO sales SELECT * FROM s2 WHERE rowid<>(SELECT min(rowid) FROM s2); DROP TABLE s2; COMMIT;",
         kEditSale, false, ""},
        {"the queue rebuilt with a status changed",
         "BEGIN; CREATE TABLE q2 AS SELECT * FROM offline_commands; DROP TABLE offline_commands;"
         "CREATE TABLE offline_commands(id TEXT PRIMARY KEY,payload TEXT NOT NULL,status TEXT NOT NULL CHECK(status "
         "IN ('PENDING','SYNCING','SYNCED','CONFLICT','FAILED_REVIEW')),retry_count INTEGER NOT NULL DEFAULT 0,"
         "created_at TEXT NOT NULL,last_attempt_at TEXT,last_error TEXT,server_result TEXT);"
         "INSERT INTO offline_commands SELECT * FROM q2; UPDATE offline_commands SET status='CONFLICT' WHERE "
         "rowid=(SELECT max(rowid) FROM offline_commands); DROP TABLE q2; COMMIT;",
         "", false, ""},
        {"a trigger of the log dropped", "DROP TRIGGER listing_log_sales_insert", "", false, ""},
        {"a trigger of the log dropped and made again after a write it missed",
         "BEGIN; DROP TRIGGER listing_log_sales_update; UPDATE sales SET payload='{\"edited\":1}' WHERE "
         "rowid=(SELECT max(rowid) FROM sales);"
         "CREATE TRIGGER listing_log_sales_update AFTER UPDATE ON sales " SALES_UPDATE_BODY " COMMIT;",
         "", true, ""},
        {"the sales' update trigger made again under WHEN 0",
         "DROP TRIGGER listing_log_sales_update;"
         "CREATE TRIGGER listing_log_sales_update AFTER UPDATE ON sales WHEN 0 " SALES_UPDATE_BODY,
         kEditSale, false, ""},
        {"the sales' update trigger made again for updates of the id alone",
         "DROP TRIGGER listing_log_sales_update;"
         "CREATE TRIGGER listing_log_sales_update AFTER UPDATE OF id ON sales " SALES_UPDATE_BODY,
         kEditSale, false, ""},
        {"the sales' update trigger made again with a body that logs nothing",
         "DROP TRIGGER listing_log_sales_update;"
         "CREATE TRIGGER listing_log_sales_update AFTER UPDATE ON sales BEGIN SELECT 1; END;",
         kEditSale, false, ""},
        {"the sales' insert trigger made again under WHEN 0, hiding the engine's own new sale",
         "DROP TRIGGER listing_log_sales_insert;"
         "CREATE TRIGGER listing_log_sales_insert AFTER INSERT ON sales WHEN 0 BEGIN "
         "INSERT INTO listing_changes(listing,row) VALUES(3,new.rowid); END;",
         "", false, ""},
        {"the queue's update trigger made again for updates of the payload alone",
         "DROP TRIGGER listing_log_commands_update;"
         "CREATE TRIGGER listing_log_commands_update AFTER UPDATE OF payload ON offline_commands BEGIN "
         "INSERT INTO listing_changes(listing,row) VALUES(1,new.rowid); "
         "INSERT INTO listing_changes(listing,row) SELECT 1,old.rowid WHERE old.rowid<>new.rowid; END;",
         "UPDATE offline_commands SET status='SYNCED',server_result='{\"receipt\":\"R-1\"}' WHERE "
         "rowid=(SELECT max(rowid) FROM offline_commands)",
         false, ""},
        {"the sales' update trigger made again with its own body under its name in capitals",
         "DROP TRIGGER listing_log_sales_update;"
         "CREATE TRIGGER LISTING_LOG_SALES_UPDATE AFTER UPDATE ON sales " SALES_UPDATE_BODY,
         kEditSale, false, ""},
        {"another trigger taking the sales' entries out of the log",
         "CREATE TRIGGER hide_sales AFTER INSERT ON listing_changes WHEN new.listing=3 BEGIN "
         "DELETE FROM listing_changes WHERE seq=new.seq; END;",
         "", false, "DROP TRIGGER hide_sales"},
    };
#undef SALES_UPDATE_BODY
    ready_to_sell();
    auto pay = [&] { ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}})); };
    // The missed write and the engine's own sale, then a refresh: whole or
    // what changed, as `whole` says.
    auto sell_and_refresh = [&](const Case& c, bool whole) {
        if (*c.missed) exec(c.missed);
        ASSERT_NO_FATAL_FAILURE(pay());
        const int wholes = page.wholes, deltas = page.deltas;
        ASSERT_NO_FATAL_FAILURE(refresh());
        EXPECT_EQ(page.wholes, wholes + (whole ? 1 : 0));
        EXPECT_EQ(page.deltas, deltas + (whole ? 0 : 1));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(pay());
        ASSERT_NO_FATAL_FAILURE(refresh());
        exec(c.sql);
        ASSERT_NO_FATAL_FAILURE(refresh());
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE("while the program runs, " + std::to_string(i));
            ASSERT_NO_FATAL_FAILURE(sell_and_refresh(c, !c.followed));
        }
        // What the next start does makes the triggers again.
        ASSERT_NO_FATAL_FAILURE(restart_schema());
        ASSERT_NO_FATAL_FAILURE(refresh());
        if (*c.left) {
            SCOPED_TRACE("after the start, the other trigger still there");
            ASSERT_NO_FATAL_FAILURE(sell_and_refresh(c, true));
            exec(c.left);
            ASSERT_NO_FATAL_FAILURE(refresh());
        }
        SCOPED_TRACE("after the start");
        ASSERT_NO_FATAL_FAILURE(sell_and_refresh(c, false));
    }
}

TEST_F(SnapshotChanges, ARowChangedInPlaceIsReadAgain) {
    ready_to_sell();
    // Each change keeps the row's id and size: only the bytes tell.
    struct Case {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"damaged", R"({"a":1})", R"({"a":1])"},
        {"keys out of order", R"({"a":1,"b":2})", R"({"b":1,"a":2})"},
        {"a NUL", R"(["ab"])", std::string("[\"a\0\"]", 6)},
        {"white space", R"([1,22])", R"([1, 2])"},
        {"a number form", R"([10])", R"([1.])"},
        {"the same text", R"({"a":[1,2]})", R"({"a":[1,2]})"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.before.size(), c.after.size());
        const std::string id = "case-" + std::to_string(n++);
        write("INSERT INTO sales(id,payload) VALUES(?,?)", {id, c.before});
        write("INSERT INTO offline_commands(id,payload,status,created_at,server_result) VALUES(?,?,'PENDING','t',?)",
              {id, c.before, c.before});
        for (const auto& text : {c.after, c.after, c.before}) {
            write("UPDATE sales SET payload=? WHERE id=?", {text, id});
            write("UPDATE offline_commands SET payload=?, server_result=? WHERE id=?", {text, text, id});
            ASSERT_NO_FATAL_FAILURE(refresh());
        }
    }
}

// The rows of a long listing that no earlier listing knows are copied as
// they stand and checked afterwards, a share at a time on a few threads: a
// text not in the writer's form (written again) or damaged (null, or the
// listing's failure) is answered as if each row were checked in turn,
// wherever it stands (the first row, the last, either side of the end of a
// share), several at once, and the rows are remembered so that the answers
// after, whole or what changed, stay the same.
TEST_F(SnapshotChanges, LongListingsCheckedInSharesAnswerAsRowByRow) {
    ready_to_sell();
    // Rows of 1 KiB of text each (a command's payload and result half that
    // each), so that a share ends every `per` rows.
    constexpr std::size_t kRow = 1024, per = engine::kCheckedTogether / kRow, rows = 3 * per + 40;
    enum class Bad { Unsorted, Damaged };
    enum Where { Payload, Result, Draft, Sale };
    // A text out of order is written again one byte shorter; a damaged one
    // is as long as it was.
    auto text_of = [](int round, std::size_t row, std::size_t size, std::optional<Bad> bad) {
        const std::string a = "\"a\":" + std::to_string(round), number = "\"row\":" + std::to_string(row);
        const std::string pad = "\"pad\":\"" + std::string(size - a.size() - number.size() - 12, 'x') + "\"";
        std::string text = bad == Bad::Unsorted ? "{" + number + ", " + a + "," + pad + "}"
                                                : "{" + a + "," + pad + "," + number + "}";
        if (bad == Bad::Damaged) text.back() = ']';
        return text;
    };
    struct Case {
        const char* what;
        Where where;
        Bad bad;
        std::vector<std::size_t> at;
        bool unreadable = false;  // a sale stored as a blob, after the middle
    };
    const std::size_t unreadable_at = 2 * per + 7;
    const std::vector<std::size_t> everywhere = {0, per - 1, per, 2 * per - 1, 2 * per, rows - 1};
    std::vector<Case> cases = {
        {"payloads out of order", Payload, Bad::Unsorted, everywhere},
        {"results out of order", Result, Bad::Unsorted, everywhere},
        {"drafts out of order", Draft, Bad::Unsorted, everywhere},
        {"sales out of order", Sale, Bad::Unsorted, everywhere},
        {"payloads damaged", Payload, Bad::Damaged, everywhere},
        {"results damaged", Result, Bad::Damaged, everywhere},
        {"a sale unreadable", Sale, Bad::Damaged, {}, true},
        {"a sale damaged before one unreadable", Sale, Bad::Damaged, {per + 3}, true},
        {"a sale damaged after one unreadable", Sale, Bad::Damaged, {unreadable_at + 1}, true},
    };
    for (std::size_t at : everywhere) {
        cases.push_back({"a draft damaged", Draft, Bad::Damaged, {at}});
        cases.push_back({"a sale damaged", Sale, Bad::Damaged, {at}});
    }
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " at " + testing::PrintToString(c.at));
        ++round;
        {
            auto conn = db();
            auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
            ASSERT_TRUE(tx);
            for (const char* table : {"sales", "sale_drafts", "offline_commands"})
                ASSERT_TRUE(conn.exec((std::string("DELETE FROM ") + table).c_str()));
            auto sale = store::Statement::prepare(conn, "INSERT INTO sales(id,payload) VALUES(?,?)");
            auto draft = store::Statement::prepare(conn, "INSERT INTO sale_drafts(id,payload) VALUES(?,?)");
            auto command = store::Statement::prepare(
                conn, "INSERT INTO offline_commands(id,payload,status,created_at,server_result) "
                      "VALUES(?,?,'PENDING','t',?)");
            ASSERT_TRUE(sale && draft && command);
            for (std::size_t row = 0; row < rows; ++row) {
                const bool bad = std::find(c.at.begin(), c.at.end(), row) != c.at.end();
                auto text = [&](Where where, std::size_t size) {
                    return text_of(round, row, size, bad && where == c.where ? std::optional(c.bad) : std::nullopt);
                };
                const std::string id = "r" + std::to_string(row);
                auto put = [&](store::Statement& stmt, std::initializer_list<std::string> values) {
                    ASSERT_TRUE(stmt.reset());
                    int i = 1;
                    for (const auto& value : values) ASSERT_TRUE(stmt.bind_text(i++, value));
                    ASSERT_TRUE(stmt.run());
                };
                ASSERT_NO_FATAL_FAILURE(put(*sale, {id, text(Sale, kRow)}));
                ASSERT_NO_FATAL_FAILURE(put(*draft, {id, text(Draft, kRow)}));
                ASSERT_NO_FATAL_FAILURE(put(*command, {id, text(Payload, kRow / 2), text(Result, kRow / 2)}));
            }
            if (c.unreadable) {
                const std::string blob =
                    "UPDATE sales SET payload=X'7b7d' WHERE id='r" + std::to_string(unreadable_at) + "'";
                ASSERT_TRUE(conn.exec(blob.c_str()));
            }
            ASSERT_TRUE(tx->commit());
        }
        // Each case is a page's first call on rows no listing has seen.
        page = HeldSnapshot{};
        ASSERT_NO_FATAL_FAILURE(refresh());
        // Whole again, from the rows as remembered; then what changed.
        page = HeldSnapshot{};
        ASSERT_NO_FATAL_FAILURE(refresh());
        write("UPDATE sales SET payload=? WHERE id='r1'", {text_of(round, 1, kRow, Bad::Unsorted)});
        write("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('new',?,'PENDING','t')",
              {text_of(round, rows, kRow, std::nullopt)});
        ASSERT_NO_FATAL_FAILURE(refresh());
        const bool fails = c.unreadable || (c.where >= Draft && c.bad == Bad::Damaged);
        EXPECT_EQ(page.wholes, fails ? 0 : 1);
        EXPECT_EQ(page.deltas, fails ? 0 : 1);
    }
}

// The whole answer cut at the start of its listed rows rejoins to the whole
// at every limit, with an empty listing among them and rows longer than the
// smaller limits.
TEST_F(SnapshotChanges, TheWholeAnswerCutAtItsRowsRejoinsAtEveryLimit) {
    ready_to_sell();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "1"}}))["id"]}, {"cash", "5"}}));
    auto answer = f.call_answer("state");
    ASSERT_TRUE(answer);
    const auto& whole = std::get<JsonText>(*answer);
    std::vector<std::pair<std::string, std::size_t>> rows;
    for (const auto& seams : whole.seams()) rows.emplace_back(seams.key, seams.at.size());
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::size_t>>{{"commands", 3}, {"drafts", 0}, {"sales", 3}}));
    std::size_t most = 0;
    for (std::size_t limit = 1; limit <= whole.size() + 1; limit += 7)
        most = std::max(most, checked_parts(whole, limit).size());
    EXPECT_EQ(most, 7u) << "at the smallest limits, the text before the first row, then each row with what follows it";
    EXPECT_EQ(plan_parts(whole, whole.size()).size(), 1u);
    EXPECT_EQ(plan_parts(whole, whole.size() - 1).size(), 2u);

    // Listings read for their failures only, or not at all, have no seams.
    enroll(cashier_identity(), kServer, -100);
    auto locked = f.call_answer("state");
    ASSERT_TRUE(locked);
    EXPECT_EQ(read_json(std::get<JsonText>(*locked).view())->at("authorized"), false);
    for (const auto& seams : std::get<JsonText>(*locked).seams()) EXPECT_TRUE(seams.at.empty()) << seams.key;
}

// ---- the whole answer's memory ----

// A history of `count` rows of `size` bytes of text, then `later` rows of
// `later_size`: the sales, and the server results of their queued commands.
struct HistoryShape {
    const char* name;
    std::size_t count, size, later, later_size;
};

void PrintTo(const HistoryShape& shape, std::ostream* os) { *os << shape.name; }

class WholeAnswerMemory : public SalesFixture, public ::testing::WithParamInterface<HistoryShape> {
protected:
    void SetUp() override {
        const HistoryShape& shape = GetParam();
        ready_to_sell();
        auto conn = db();
        auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
        ASSERT_TRUE(tx);
        auto sale = store::Statement::prepare(conn, "INSERT INTO sales(id,payload) VALUES(?,?)");
        auto command = store::Statement::prepare(
            conn, "INSERT INTO offline_commands(id,payload,status,created_at,server_result) "
                  "VALUES(?,?,'SYNCED','t',?)");
        ASSERT_TRUE(sale && command);
        for (std::size_t row = 0; row < shape.count + shape.later; ++row) {
            const std::string id = "r" + std::to_string(row);
            const std::size_t size = row < shape.count ? shape.size : shape.later_size;
            const std::string number = "{\"row\":" + std::to_string(row);
            const std::string text = number + ",\"text\":\"" + std::string(size - number.size() - 11, 'x') + "\"}";
            ASSERT_TRUE(sale->reset() && sale->bind_text(1, id) && sale->bind_text(2, text) && sale->run());
            ASSERT_TRUE(command->reset() && command->bind_text(1, id) && command->bind_text(2, number + "}") &&
                        command->bind_text(3, text) && command->run());
        }
        ASSERT_TRUE(tx->commit());
    }
};

// However the lengths of a history's rows are spread, its whole answer is
// written into a buffer about as long as the answer, with no more of it
// faulted in than is written (and a window ahead of the writer), and what is
// kept for the next one is about as long as the answer too: the next whole
// answer is written into it.
TEST_P(WholeAnswerMemory, FollowsWhatTheRowsTake) {
    const HistoryShape& shape = GetParam();
    const std::size_t rows = shape.count + shape.later;
    // A buffer an earlier test left kept is taken and let go of.
    { std::string taken = lend_text_buffer(kept_text_buffer_capacity()); }
    ASSERT_EQ(kept_text_buffer_capacity(), 0u);

    const std::size_t faulted = text_bytes_faulted_in();
    std::size_t size = 0;
    const char* memory = nullptr;
    {
        auto answer = f.call_answer("state");
        ASSERT_TRUE(answer) << answer.error();
        const auto& text = std::get<JsonText>(*answer);
        ASSERT_EQ(text.seams().size(), 3u);
        EXPECT_EQ(text.seams()[0].at.size(), rows);
        EXPECT_EQ(text.seams()[2].at.size(), rows);
        size = text.size();
        memory = text.view().data();
        EXPECT_LE(text.capacity(), 2 * size);
        EXPECT_LE(text_bytes_faulted_in() - faulted, 2 * size + (16u << 20));
    }
    EXPECT_LE(kept_text_buffer_capacity(), 2 * size);
    EXPECT_GT(kept_text_buffer_capacity(), 0u) << "kept for the next whole answer";

    auto again = f.call_answer("state");
    ASSERT_TRUE(again) << again.error();
    const auto& text = std::get<JsonText>(*again);
    EXPECT_EQ(text.size(), size);
    EXPECT_EQ(text.view().data(), memory) << "written into the buffer kept";
    EXPECT_LE(text.capacity(), 2 * size);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, WholeAnswerMemory,
    ::testing::Values(HistoryShape{"Even", 3'000, 1'000, 0, 0},
                      HistoryShape{"LatestLonger", 3'000, 1'000, 64, 8'000},
                      HistoryShape{"LatestFarLonger", 1'000, 1'000, 64, 100'000},
                      HistoryShape{"OneLongLast", 2'000, 1'000, 1, 3'000'000},
                      HistoryShape{"ManyShortThenLonger", 8'000, 500, 64, 20'000},
                      HistoryShape{"LatestLongerThanMemoryAllows", 300, 1'000, 64, 300'000}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- memory given back over whole answers asked for again ----

// A history of `count` sales of `size` bytes of text, then `longer` sales of
// `longer_size`.
struct RepeatedShape {
    const char* name;
    std::size_t count, size, longer, longer_size;
};

void PrintTo(const RepeatedShape& shape, std::ostream* os) { *os << shape.name; }

constexpr const char* kAgainChild = "LEDORA_TEST_WHOLE_ANSWERS_AGAIN";
constexpr int kAnswersAgain = 9;
// The page's part limits: its first part, and the others.
constexpr std::size_t kFirstPart = 256u << 10, kPart = 2u << 20;

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

class WholeAnswersAgain : public SalesFixture, public ::testing::WithParamInterface<RepeatedShape> {
protected:
    // The child: the history, then its whole answer asked for again and
    // again with nothing written between, as a page host passes it on:
    // answered on the engine's threads, then cut into parts that two other
    // threads make (the page's two part workers), each answer done with
    // before the next is asked for. It reports the answer's size, then what
    // it has resident after each answer.
    [[noreturn]] void answer_again() {
        const RepeatedShape& shape = GetParam();
        int status = 1;
        try {
            ready_to_sell();
            {
                auto conn = db();
                auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
                auto sale = store::Statement::prepare(conn, "INSERT INTO sales(id,payload) VALUES(?,?)");
                if (!tx || !sale) std::_Exit(2);
                for (std::size_t row = 0; row < shape.count + shape.longer; ++row) {
                    const std::size_t size = row < shape.count ? shape.size : shape.longer_size;
                    const std::string number = "{\"row\":" + std::to_string(row);
                    const std::string text = number + ",\"text\":\"" + std::string(size - number.size() - 11, 'x') + "\"}";
                    if (!sale->reset() || !sale->bind_text(1, "r" + std::to_string(row)) || !sale->bind_text(2, text) ||
                        !sale->run())
                        std::_Exit(2);
                }
                if (!tx->commit()) std::_Exit(2);
            }
            ThreadPool part_workers(2);
            for (int call = 0; call < kAnswersAgain; ++call) {
                auto answer = f.call_answer("state");
                if (!answer || !std::holds_alternative<JsonText>(*answer)) std::_Exit(3);
                const JsonText whole = std::get<JsonText>(std::move(*answer));
                if (call == 0) report("ANSWER " + std::to_string(whole.size()));
                const auto parts = plan_parts(whole, kPart, kFirstPart);
                std::latch made(static_cast<std::ptrdiff_t>(parts.size()));
                std::atomic<std::size_t> bytes{0};
                for (const auto& part : parts)
                    part_workers.post([&, part] {
                        bytes += part_text(whole, part).size();
                        made.count_down();
                    });
                made.wait();
                if (bytes.load() < whole.size()) std::_Exit(4);
                report("RESIDENT " + std::to_string(resident_bytes()));
            }
            status = 0;
        } catch (...) {
        }
        std::_Exit(status);
    }
};

// The same whole answer asked for again and again takes no more memory each
// time: what a long answer took is given back once it is done with (or
// written into again), whichever threads made it, rather than kept by each.
TEST_P(WholeAnswersAgain, GiveTheirMemoryBack) {
    if (std::getenv(kAgainChild)) answer_again();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                             std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Child child = spawn_child(name, {std::string(kAgainChild) + "=1"});
    ASSERT_GT(child.pid, 0);
    std::string pending;
    std::size_t answer = 0;
    std::vector<std::size_t> resident;
    for (const auto& line : read_lines(child.read_fd, pending, false)) {
        if (line.rfind("ANSWER ", 0) == 0) answer = std::stoull(line.substr(7));
        if (line.rfind("RESIDENT ", 0) == 0) resident.push_back(std::stoull(line.substr(9)));
    }
    ::close(child.read_fd);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(resident.size(), static_cast<std::size_t>(kAnswersAgain));
    std::string figures;
    for (std::size_t r : resident) figures += std::to_string(r >> 20) + " ";
    // The first answer leaves its buffer kept for the next; after it, each
    // answer may leave a little of what it took, nowhere near the answer.
    const std::size_t bound = resident[0] + answer / 4 + (8u << 20);
    for (std::size_t i = 1; i < resident.size(); ++i)
        EXPECT_LE(resident[i], bound) << "resident MiB after each answer: " << figures << "(answer "
                                      << (answer >> 20) << " MiB), answer " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Histories, WholeAnswersAgain,
                         ::testing::Values(RepeatedShape{"OneOf50MiB", 3'000, 200, 1, 50u << 20},
                                           RepeatedShape{"FiveOf20MiB", 10'000, 200, 5, 20u << 20},
                                           RepeatedShape{"ManyOf256KiB", 0, 0, 200, 256u << 10}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ledora::test
