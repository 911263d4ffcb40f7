// Back-office drafts and the local evidence list: the draft's size bound and
// id check, a saved draft replaced in place, the listing's limits and order,
// rows that do not parse, and columns that are not text.
#include "sales/sales_fixture.h"
#include "workspace/local.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

namespace ledora::test {
namespace {

// The tests also write this UUID in braces, as a URN and without hyphens, which would land on one
// row if ids were normalised.
constexpr const char* kId = "5d6c7b8a-9f0e-4d1c-8b2a-3f4e5d6c7b8a";
constexpr const char* kOtherId = "6e7d8c9b-0a1f-4e2d-9c3b-4a5f6e7d8c9b";

// Repeats whole pieces, so the length grows by the bytes of the piece: 499,999 two-byte letters
// make 999,998 bytes. Zero or negative times gives an empty text.
std::string repeat(const char* piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// A distinct hyphenated id per number.
std::string nth_id(int n) {
    // The text takes 36 characters and a terminator. The number is padded to 12 digits, so
    // nth_id(7) ends in 000000000007 and ids of rising numbers also sort in rising order.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
}

// draft and local go through the command interface, while the other helpers read or write the
// tables directly. Tests can therefore plant rows of their own making and check what is stored
// without relying on the listing.
class WorkspaceLocal : public SalesFixture {
protected:
    Result<Json> draft(const std::string& id, const Json& payload) {
        return f.call("workspace_draft", Json{{"id", id}, {"payload", payload}});
    }
    Result<Json> local() { return f.call("workspace_local"); }

    // The statement of a journal row; each value is spliced as SQL.
    static std::string operation_sql(const std::string& id, const std::string& payload_sql = "'{}'",
                                     const std::string& status_sql = "'SYNCED'", const std::string& result_sql = "NULL",
                                     const std::string& kind_sql = "'cash_in'") {
        // The id is quoted here, but the other arguments must bring their own SQL quotes, which
        // lets a caller pass NULL or a blob expression. The values are positional, so their order
        // must follow the table's columns. Each row gets the same created_at, so that column
        // cannot decide the order of a listing.
        return "INSERT INTO workspace_operations VALUES('" + id + "'," + kind_sql + "," + payload_sql + "," + status_sql +
               "," + result_sql + ",'2026-12-16T09:00:00+00:00');";
    }
    // Forwards any leading part of payload, status, result and kind, in that order; what is left
    // out keeps the defaults of operation_sql. To set the kind, a caller has to spell out the
    // three before it.
    template <class... Sql>
    void put_operation(const std::string& id, Sql... sql) {
        exec(operation_sql(id, sql...));
    }
    // `n` plain journal rows, ids 1 to n, in one transaction.
    void put_operations(int n) {
        // A single transaction spares a commit for each row. Rows go in by rising id, so row n is
        // the newest.
        std::string sql = "BEGIN;";
        for (int i = 1; i <= n; ++i) sql += operation_sql(nth_id(i));
        exec(sql + "COMMIT;");
    }

    std::int64_t drafts() { return count("SELECT COUNT(*) FROM workspace_drafts"); }
    // Looks the draft up by its exact id text on a connection of its own and returns the stored
    // JSON text unparsed, so a test sees the very bytes that were saved.
    std::string stored_draft(const std::string& id) {
        auto conn = db();
        auto stmt = store::Statement::prepare(conn, "SELECT payload FROM workspace_drafts WHERE id=?");
        EXPECT_TRUE(stmt && stmt->bind_text(1, id));
        // A step that yields false found no row. The marker is not valid JSON, so it cannot be
        // mistaken for a saved payload.
        if (!*stmt->step()) return "(none)";
        return *stmt->column_text(0);
    }
};

// ---- drafts ------------------------------------------------------------------------

TEST_F(WorkspaceLocal, ADraftIsSavedAndAnsweredAsReceived) {
    // Within this test the name hides the fixture's count() helper, so the rows are counted
    // through drafts().
    const Json count{{"cost_reference", "C-1"}, {"date", "2026-12-16"}, {"kind", "count"}, {"lines", Json::array()},
                     {"location_id", 1}, {"reason", "Weekly"}};
    // Four spellings of one UUID. The reply and the row must each keep the spelling that was sent.
    for (const char* id : {kId, "{5D6C7B8A-9F0E-4D1C-8B2A-3F4E5D6C7B8A}", "urn:uuid:5d6c7b8a-9f0e-4d1c-8b2a-3f4e5d6c7b8a",
                           "5d6c7b8a9f0e4d1c8b2a3f4e5d6c7b8a"}) {
        auto r = draft(id, count);
        ASSERT_TRUE(r) << id << ": " << r.error();
        EXPECT_EQ(*r, (Json{{"id", id}, {"payload", count}}));
        EXPECT_EQ(stored_draft(id), write_json(count)) << id;
    }
    EXPECT_EQ(drafts(), 4);  // four texts, four drafts: ids are never rewritten
}

// The bound applies to the JSON text as written, with its quotes and escapes: 999,998 letters and
// two quotes make exactly 1,000,000 bytes, which is still accepted.
TEST_F(WorkspaceLocal, TheCompactFormIsBoundToAMillionBytes) {
    // The sizes work out as follows: 499,999 quotes escape to 999,998 bytes, plus the two
    // enclosing quotes; 499,999 two-byte letters come to the same. The object spends 8 bytes on
    // its braces, key, colon and quotes, so 999,992 letters fill it to 1,000,000.
    struct Case {
        const char* name;
        Json payload;
        bool saved;
    } cases[] = {
        {"exactly 1,000,000", Json(std::string(999'998, 'a')), true},
        {"one byte more", Json(std::string(999'999, 'a')), false},
        {"escaped quotes count twice", Json(std::string(499'999, '"')), true},
        {"and one more", Json(std::string(499'999, '"') + "a"), false},
        {"UTF-8 bytes, not characters", Json(repeat("\xc3\xa9", 499'999)), true},
        {"an object with its key", Json{{"a", std::string(999'992, 'x')}}, true},
        {"and one byte more", Json{{"a", std::string(999'993, 'x')}}, false},
    };
    // Gives the refused cases a stored draft that must survive them.
    ASSERT_TRUE(draft(kId, "first"));
    for (const auto& c : cases) {
        // Checks the table's own arithmetic first, so a payload of the wrong length is not taken
        // for a wrong bound.
        ASSERT_EQ(write_json(c.payload).size(), c.saved ? 1'000'000u : 1'000'001u) << c.name;
        auto r = draft(kId, c.payload);
        if (c.saved) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(stored_draft(kId), write_json(c.payload)) << c.name;
            // Puts the short draft back, because the next refused case compares the stored text
            // with it.
            ASSERT_TRUE(draft(kId, "first"));
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "Invalid draft.") << c.name;
            EXPECT_EQ(stored_draft(kId), "\"first\"") << c.name;  // the stored draft stays
        }
    }
    EXPECT_EQ(drafts(), 1);
}

TEST_F(WorkspaceLocal, ADraftIdMustBeAUuid) {
    // In turn: empty, no UUID at all, one digit short, a leading space, a brace left open, and the
    // URN prefix in capitals, which is refused although the lower case prefix is accepted.
    for (const char* id : {"", "draft-1", "5d6c7b8a-9f0e-4d1c-8b2a-3f4e5d6c7b8", " 5d6c7b8a-9f0e-4d1c-8b2a-3f4e5d6c7b8a",
                           "{5d6c7b8a-9f0e-4d1c-8b2a-3f4e5d6c7b8a", "URN:UUID:5d6c7b8a-9f0e-4d1c-8b2a-3f4e5d6c7b8a"}) {
        auto r = draft(id, Json::object());
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), "Invalid draft.") << id;
    }
    EXPECT_EQ(drafts(), 0);
    EXPECT_FALSE(f.call("workspace_draft", Json{{"id", kId}}));  // the payload is required
    // The payload is valid here, so the numeric id alone causes the refusal.
    EXPECT_FALSE(f.call("workspace_draft", Json{{"id", 5}, {"payload", 1}}));
    EXPECT_EQ(drafts(), 0);
}

TEST_F(WorkspaceLocal, TheAccessCheckComesBeforeTheIdCheck) {
    enroll(cashier_identity(), kServer, -10);
    // The id "draft-1" would be refused as "Invalid draft.", so getting the access sentence shows
    // which check ran first. The listing has to pass the same access check.
    for (auto r : {draft("draft-1", 1), local()}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Offline access has expired. Sign in again while connected.");
    }
}

TEST_F(WorkspaceLocal, AFailedWriteIsReportedAndKeepsTheDraft) {
    ASSERT_TRUE(draft(kId, "first"));
    // The trigger fires on updates alone. It is created after the first save, and the second save
    // reaches it because saving an existing id updates its row.
    exec("CREATE TRIGGER f BEFORE UPDATE ON workspace_drafts BEGIN SELECT RAISE(ABORT,'x'); END");
    auto r = draft(kId, "second");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Draft could not be saved.");
    EXPECT_EQ(stored_draft(kId), "\"first\"");
}

TEST_F(WorkspaceLocal, SavingAgainReplacesThePayloadInPlace) {
    ASSERT_TRUE(draft(kId, Json{{"v", 1}}));
    ASSERT_TRUE(draft(kOtherId, Json{{"v", 2}}));
    ASSERT_TRUE(draft(kId, Json{{"v", 3}}));
    EXPECT_EQ(drafts(), 2);
    auto r = local();
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["drafts"].size(), 2u);
    EXPECT_EQ((*r)["drafts"][0]["id"], kOtherId);  // the first save sets the place
    EXPECT_EQ((*r)["drafts"][1]["id"], kId);
    EXPECT_EQ((*r)["drafts"][1]["payload"], (Json{{"v", 3}}));
}

TEST_F(WorkspaceLocal, PayloadsOfEveryJsonTypeAreListedAsSaved) {
    // A null payload is a value like the others and is saved; leaving the payload out is what gets
    // refused.
    const Json payloads[] = {Json("a text"), Json(5), Json(nullptr), Json::array({1, "x"}), Json(true), Json(10.0)};
    int n = 0;
    for (const auto& p : payloads) ASSERT_TRUE(draft(nth_id(++n), p)) << p.dump();
    auto r = local();
    ASSERT_TRUE(r) << r.error();
    const Json& listed = (*r)["drafts"];
    ASSERT_EQ(listed.size(), std::size(payloads));
    // The listing runs newest first, so payload i sits at size - 1 - i: of six, the first saved is
    // at index 5. The written texts are compared because 10 and 10.0 are equal as Json values.
    for (std::size_t i = 0; i < std::size(payloads); ++i)
        EXPECT_EQ(write_json(listed[listed.size() - 1 - i]["payload"]), write_json(payloads[i]));  // 10.0 stays 10.0
}

// ---- the listing -------------------------------------------------------------------

TEST_F(WorkspaceLocal, ANewDeviceListsNothing) {
    auto r = local();
    ASSERT_TRUE(r) << r.error();
    // Comparing the whole answer also requires that empty lists come as arrays, not as null or
    // missing members.
    EXPECT_EQ(*r, (Json{{"acknowledged", Json::array()}, {"drafts", Json::array()}, {"operations", Json::array()}}));
}

// The review shows a command as acknowledged when the register close would
// count it so: a true mark under the queue's own id.
TEST_F(WorkspaceLocal, AcknowledgedCommandsAreListedUnderTheQueuesOwnIdsInQueueOrder) {
    // The names tell the queue order wanted in the end. It is the reverse of the id order, since 3
    // sorts before 7, so a listing sorted by id would fail.
    const std::string later = nth_id(3), earlier = nth_id(7), unmarked = nth_id(5),
                      other_text = "abcdef00-0000-4000-8000-00000000000b";
    for (const auto& id : {later, earlier, unmarked, other_text}) {
        exec("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('" + id +
             "','{}','FAILED_REVIEW','2026-12-16T09:00:00+00:00')");
    }
    // The row was inserted first; moving its rowid from 1 to 101 puts it behind the others. Queue
    // order is thus rowid order here, not the order of the inserts.
    exec("UPDATE offline_commands SET rowid=rowid+100 WHERE id='" + later + "'");
    put_metadata("acknowledged:" + later, true);
    put_metadata("acknowledged:" + earlier, true);
    put_metadata("acknowledged:" + unmarked, false);
    // A mark under the same id in capitals must not count for the lower case id in the queue.
    std::string upper = other_text;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    put_metadata("acknowledged:" + upper, true);
    put_metadata("acknowledged:" + nth_id(9), true);  // no such command in the queue
    put_metadata("acknowledged", true);
    auto r = local();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["acknowledged"], Json::array({earlier, later}));
}

TEST_F(WorkspaceLocal, OperationsAreListedNewestFirstWithTheirTextsParsed) {
    // A payload or result that does not parse is listed as null and its row stays in the list,
    // just as a result that is NULL in the table gives null.
    put_operation(nth_id(1), "'{\"amount\":\"5\"}'", "'PENDING'");
    put_operation(nth_id(2), "'not json'", "'SYNCED'", "'{\"status\":\"SYNCED\"}'");
    put_operation(nth_id(3), "'[1]'", "'CONFLICT'", "'{\"status\"'");
    auto r = local();
    ASSERT_TRUE(r) << r.error();
    const Json expected = Json::array({
        Json{{"created_at", "2026-12-16T09:00:00+00:00"}, {"id", nth_id(3)}, {"kind", "cash_in"},
             {"payload", Json::array({1})}, {"result", nullptr}, {"status", "CONFLICT"}},
        Json{{"created_at", "2026-12-16T09:00:00+00:00"}, {"id", nth_id(2)}, {"kind", "cash_in"},
             {"payload", nullptr}, {"result", {{"status", "SYNCED"}}}, {"status", "SYNCED"}},
        Json{{"created_at", "2026-12-16T09:00:00+00:00"}, {"id", nth_id(1)}, {"kind", "cash_in"},
             {"payload", {{"amount", "5"}}}, {"result", nullptr}, {"status", "PENDING"}},
    });
    EXPECT_EQ((*r)["operations"], expected);
}

TEST_F(WorkspaceLocal, DraftsShowTheirOperationsStatusAndResult) {
    ASSERT_TRUE(draft(kId, Json{{"kind", "count"}}));
    ASSERT_TRUE(draft(kOtherId, Json{{"kind", "count"}}));
    ASSERT_TRUE(draft(nth_id(9), Json{{"kind", "count"}}));
    // With no operation under their ids, drafts still carry both members, as null.
    auto before = local();
    ASSERT_TRUE(before) << before.error();
    for (const auto& d : (*before)["drafts"]) {
        EXPECT_TRUE(d["operation_status"].is_null());
        EXPECT_TRUE(d["operation_result"].is_null());
    }
    // An operation belongs to a draft when it has the same id. The third draft gets none, so its
    // nulls must remain.
    put_operation(kId, "'{}'", "'SYNCED'", "'{\"status\":\"SYNCED\",\"id\":4}'");
    put_operation(kOtherId, "'{}'", "'PENDING'", "'{broken'");
    auto r = local();
    ASSERT_TRUE(r) << r.error();
    const Json& listed = (*r)["drafts"];
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2], (Json{{"id", kId},
                               {"operation_result", {{"id", 4}, {"status", "SYNCED"}}},
                               {"operation_status", "SYNCED"},
                               {"payload", {{"kind", "count"}}}}));
    // The status is shown even though the result beside it does not parse.
    EXPECT_EQ(listed[1]["operation_status"], "PENDING");
    EXPECT_TRUE(listed[1]["operation_result"].is_null());
    EXPECT_TRUE(listed[0]["operation_status"].is_null());
}

TEST_F(WorkspaceLocal, TheListingKeepsTheNewest200OperationsAnd100Drafts) {
    // Of 250 operations the newest 200 are numbers 51 to 250; of 120 drafts the newest 100 are 21
    // to 120. Checking both ends catches a limit that cuts the wrong side or is off by one.
    put_operations(250);
    std::string sql = "BEGIN;";
    for (int i = 1; i <= 120; ++i)
        sql += "INSERT INTO workspace_drafts VALUES('" + nth_id(1000 + i) + "','{\"n\":" + std::to_string(i) + "}');";
    exec(sql + "COMMIT;");
    auto r = local();
    ASSERT_TRUE(r) << r.error();
    const Json& ops = (*r)["operations"];
    const Json& listed = (*r)["drafts"];
    ASSERT_EQ(ops.size(), 200u);
    EXPECT_EQ(ops.front()["id"], nth_id(250));
    EXPECT_EQ(ops.back()["id"], nth_id(51));
    ASSERT_EQ(listed.size(), 100u);
    EXPECT_EQ(listed.front()["payload"]["n"], 120);
    EXPECT_EQ(listed.back()["payload"]["n"], 21);
}

TEST_F(WorkspaceLocal, ColumnsThatAreNotTextFailTheirList) {
    // SQLite stores a blob as a blob whatever the column's declared type, so this value is still
    // not text when it is read back.
    const std::string blob = "CAST('x' AS BLOB)";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* message;
    } cases[] = {
        {"operation kind", [&] { put_operation(kId, "'{}'", "'SYNCED'", "NULL", blob); }, "Operations unavailable."},
        {"operation payload", [&] { put_operation(kId, blob); }, "Operations unavailable."},
        {"operation status", [&] { put_operation(kId, "'{}'", blob); }, "Operations unavailable."},
        {"operation result", [&] { put_operation(kId, "'{}'", "'SYNCED'", blob); }, "Operations unavailable."},
        {"operation created_at",
         [&] { exec("INSERT INTO workspace_operations VALUES('" + std::string(kId) + "','k','{}','SYNCED',NULL,X'00')"); },
         "Operations unavailable."},
        {"draft payload", [&] { exec("INSERT INTO workspace_drafts VALUES('" + std::string(kId) + "'," + blob + ")"); },
         "Drafts unavailable."},
        {"draft id", [&] { exec("INSERT INTO workspace_drafts VALUES(X'00','{}')"); }, "Drafts unavailable."},
        // Out of the newest 200 the journal listing never meets it; the
        // draft's join does.
        {"the joined operation's status",
         [&] {
             // The order matters: the damaged row goes in first, then exactly as many newer ones
             // as the listing takes. With 199 it would still be listed and the operations would
             // fail instead of the drafts.
             put_operation(kId, "'{}'", blob);
             put_operations(200);
             exec("INSERT INTO workspace_drafts VALUES('" + std::string(kId) + "','{}')");
         },
         "Drafts unavailable."},
        {"the joined operation's result",
         [&] {
             // The status is valid text this time, so the join has to check the result column as
             // well.
             put_operation(kId, "'{}'", "'SYNCED'", blob);
             put_operations(200);
             exec("INSERT INTO workspace_drafts VALUES('" + std::string(kId) + "','{}')");
         },
         "Drafts unavailable."},
    };
    for (const auto& c : cases) {
        // One damaged row fails a whole list, so a row left from the previous case would spoil the
        // next.
        exec("DELETE FROM workspace_operations; DELETE FROM workspace_drafts;");
        c.arrange();
        auto r = local();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
}

}  // namespace
}  // namespace ledora::test
