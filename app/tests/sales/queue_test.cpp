/*
 * Checks the offline command queue: how its rows appear in the state snapshot, how interrupted
 * uploads become pending again, and which status words are accepted. Tests fill offline_commands
 * through queue_command or plain SQL and read it back raw with queue() or as snapshot JSON with
 * listing(). listing() also compares its result with queue_as_values, a second reading of the same
 * table, so a test that calls it checks that both readings agree, on errors too.
 */
#include "sales/queue.h"

#include "engine/snapshot.h"
#include "sales_fixture.h"
#include "support/queue_oracle.h"

namespace ledora::test {
namespace {

class Queue : public SalesFixture {
protected:
    // The queue as the state snapshot lists it, checked against the queue
    // read value by value.
    Result<std::vector<Json>> listing() {
        auto conn = db();
        // Both readings below go through conn inside one transaction. A deferred transaction fixes
        // its view at the first read, so a commit made elsewhere in between cannot make the two
        // differ.
        auto reading = store::Transaction::begin(conn, store::Transaction::Mode::Deferred);
        if (!reading) return fail(reading.error());
        engine::SnapshotRequest request;
        request.listed = {engine::Listed::Rows, engine::Listed::Empty, engine::Listed::Empty};
        auto written = engine::write_snapshot(s().database_path, conn, request);
        // Starts as an error because the variant decides below what it becomes: the snapshot's own
        // failure message, or the array under "commands".
        Result<std::vector<Json>> listed = fail("no listing");
        if (auto* failed = std::get_if<engine::SnapshotFailure>(&written)) {
            listed = fail(failed->message);
        } else {
            auto snapshot = read_json(std::get<JsonText>(written).view());
            if (!snapshot) return fail("the snapshot is no JSON");
            listed = (*snapshot)["commands"].get<std::vector<Json>>();
        }
        auto expected = queue_as_values(conn);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. Both sides must succeed with equal rows or fail with the same text.
        EXPECT_EQ(listed.has_value(), expected.has_value());
        if (listed && expected) {
            EXPECT_EQ(*listed, *expected);
        } else if (!listed && !expected) {
            EXPECT_EQ(listed.error(), expected.error());
        }
        return listed;
    }
    void queue_one(const std::string& id, const char* type = sales::kCreateCashSale) {
        auto conn = db();
        ASSERT_TRUE(sales::queue_command(conn, {id, type, Json{{"total", "1.0000"}}}, system_clock()));
    }
};

TEST_F(Queue, ANewDatabaseListsNothing) {
    auto l = listing();
    ASSERT_TRUE(l) << l.error();
    EXPECT_TRUE(l->empty());
}

TEST_F(Queue, QueuedCommandsAreListedInQueueOrder) {
    // The ids are picked so that sorting by id would put "a-later" first; only the order of
    // queueing gives the expected result.
    queue_one("b-second-by-name-first-by-order");
    queue_one("a-later", sales::kRegisterCloseRequest);
    auto rows = queue();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "b-second-by-name-first-by-order");
    EXPECT_EQ(rows[0].status, "PENDING");
    EXPECT_EQ(rows[0].retry_count, 0);
    EXPECT_FALSE(rows[0].last_attempt_at || rows[0].last_error || rows[0].server_result);
    auto l = listing();
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 2u);
    // The whole entry is compared, so an added member such as the retry count would fail here. A
    // result that has not arrived is listed as null, not left out.
    EXPECT_EQ((*l)[0], (Json{{"command",
                              {{"command_type", "CREATE_CASH_SALE"},
                               {"command_uuid", "b-second-by-name-first-by-order"},
                               {"payload", {{"total", "1.0000"}}}}},
                             {"server_result", nullptr},
                             {"status", "PENDING"}}));
    EXPECT_EQ((*l)[1]["command"]["command_type"], "REGISTER_CLOSE_REQUEST");
}

TEST_F(Queue, UnreadableTextIsListedAsNull) {
    // Row x has a payload that does not parse, y is readable throughout, and z has a broken
    // server_result. Bad text costs only its own field: x still shows its status, and all three
    // rows are listed.
    exec("INSERT INTO offline_commands(id,payload,status,created_at,server_result) VALUES"
         "('x','not json','FAILED_REVIEW','t',NULL),"
         "('y','{}','CONFLICT','t','{\"status\":\"NEEDS_ATTENTION\"}'),"
         "('z','{}','SYNCED','t','{broken')");
    auto l = listing();
    ASSERT_TRUE(l) << l.error();
    ASSERT_EQ(l->size(), 3u);
    EXPECT_TRUE((*l)[0]["command"].is_null());
    EXPECT_EQ((*l)[0]["status"], "FAILED_REVIEW");
    EXPECT_EQ((*l)[1]["status"], "CONFLICT");
    EXPECT_EQ((*l)[1]["server_result"]["status"], "NEEDS_ATTENTION");
    EXPECT_TRUE((*l)[2]["server_result"].is_null());
}

TEST_F(Queue, ARowThatIsNotTextStopsTheListing) {
    // X'...' stores a blob instead of text. Unlike text that does not parse, which becomes null in
    // one entry, a wrong column type fails the whole listing.
    exec("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('x',X'7B7D','PENDING','t')");
    EXPECT_EQ(listing().error(), "Queue unavailable.");
    // The first row is deleted so that the blob in server_result is tried alone, beside a good
    // payload.
    exec("DELETE FROM offline_commands; INSERT INTO offline_commands(id,payload,status,created_at,server_result) "
         "VALUES('x','{}','PENDING','t',X'00')");
    EXPECT_EQ(listing().error(), "Queue unavailable.");
}

TEST_F(Queue, InterruptedUploadsReturnToTheQueue) {
    exec("INSERT INTO offline_commands(id,payload,status,created_at,retry_count) VALUES"
         "('a','{}','SYNCING','t',3),('b','{}','SYNCED','t',1),('c','{}','PENDING','t',0)");
    {
        auto conn = db();
        ASSERT_TRUE(sales::reset_syncing_commands(conn));
    }
    auto rows = queue();
    EXPECT_EQ(rows[0].status, "PENDING");
    EXPECT_EQ(rows[0].retry_count, 3);
    EXPECT_EQ(rows[1].status, "SYNCED");
    // The next start does the same, keeping the attempts already made.
    exec("UPDATE offline_commands SET status='SYNCING',retry_count=2 WHERE id='c'");
    // A second engine is set up on the same application data, so its start finds row c left in
    // SYNCING. The count of 2 must survive the reset.
    engine::Engine restarted(s().services);
    ASSERT_TRUE(restarted.setup_application(f.app_data(), {"ledora-desktop"}));
    rows = queue();
    EXPECT_EQ(rows[2].status, "PENDING");
    EXPECT_EQ(rows[2].retry_count, 2);
    EXPECT_EQ(rows[1].status, "SYNCED");
}

TEST_F(Queue, StatusWords) {
    for (auto w : {"PENDING", "SYNCING", "SYNCED", "CONFLICT", "FAILED_REVIEW"})
        EXPECT_STREQ(sales::status_word(*sales::parse_status_word(w)), w);
    // This word may stand inside a server result, as in the listing test above, but it is not a
    // status of the queue. Matching is also case sensitive.
    EXPECT_FALSE(sales::parse_status_word("NEEDS_ATTENTION"));
    EXPECT_FALSE(sales::parse_status_word("synced"));
    // The table admits the five words only.
    auto conn = db();
    // Other tests insert rows with these same columns and values, so only the status word can make
    // this one fail.
    EXPECT_FALSE(conn.exec("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('q','{}','WAITING','t')"));
}

}  // namespace
}  // namespace ledora::test
