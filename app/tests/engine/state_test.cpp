/*
 * Tests the engine's "state" command, which answers with one object describing the whole counter.
 * The fixtures set up a store that is enrolled or not, the tests fill it through helpers or raw
 * SQL, and state() asks for the snapshot as a tree. One group of tests checks members one by one;
 * the later group compares the answer's text with snapshot_as_values, a second, plain build of the
 * same object. Two rules run through both: a locked store hides its lists but still reads its
 * queue, and the order of reads decides which error is reported.
 */
#include "catalog/search.h"
#include "sales/queue.h"
#include "sales/sales_fixture.h"

#include <variant>

namespace ledora::test {
namespace {

// The names are in sorted order because NeverEnrolled compares them as a sequence. A new member of
// the snapshot needs its place here and a new count in AuthorizedShowsTheWholeCounter, which
// expects 16.
const std::vector<std::string> kKeys = {"authorized", "catalog_count", "catalog_ready", "categories",
                                        "commands",   "connection",    "customers",     "drafts",
                                        "identity",   "last_sync",     "message",       "policy",
                                        "products",   "register",      "sales",         "server"};

// Base of the fixtures here. The defaults give an enrolled store and a plain command line; the two
// derived classes change one or both through the constructor.
class Snapshot : public SalesFixture {
protected:
    explicit Snapshot(bool enrolled = true, std::vector<std::string> argv = {"ledora-desktop"})
        : SalesFixture(enrolled, std::move(argv)) {}
    Result<Json> state() { return f.call("state"); }

    // What a snapshot must hold whenever access is not authorized, whatever the reason. Identity,
    // server, policy and the catalog members are left to the callers, since a store that was never
    // enrolled lacks them while one with lapsed access keeps them.
    static void expect_locked_view(const Json& snap) {
        EXPECT_EQ(snap["authorized"], false);
        EXPECT_EQ(snap["message"], "Sign in while connected to unlock this workspace.");
        // The lists are empty arrays, while the register is null. "products" is empty in an
        // authorized snapshot too, so it does not tell the two apart.
        for (const char* key : {"customers", "categories", "drafts", "sales", "commands", "products"})
            EXPECT_EQ(snap[key], Json::array()) << key;
        EXPECT_TRUE(snap["register"].is_null());
    }
};

class FreshSnapshot : public Snapshot {
protected:
    FreshSnapshot() : Snapshot(false) {}
};

class ProfileSnapshot : public Snapshot {
protected:
    ProfileSnapshot() : Snapshot(false, {"ledora-desktop", "--server-profile", "HTTPS://Shop.Example:443/"}) {}
};

TEST_F(FreshSnapshot, NeverEnrolled) {
    auto snap = state();
    ASSERT_TRUE(snap) << snap.error();
    std::vector<std::string> keys;
    for (auto& [k, v] : snap->items()) keys.push_back(k);
    // Comparing whole vectors catches a missing name, an extra one and one out of place.
    EXPECT_EQ(keys, kKeys);
    expect_locked_view(*snap);
    // With neither a credential nor metadata there is nothing to show, but the members must still
    // be present as null.
    for (const char* key : {"identity", "connection", "register", "policy", "last_sync", "server"})
        EXPECT_TRUE((*snap)[key].is_null()) << key;
    EXPECT_EQ((*snap)["catalog_ready"], false);
    EXPECT_EQ((*snap)["catalog_count"], 0);
    // The answer's text lists the members in this order.
    EXPECT_EQ(write_json(*snap).rfind("{\"authorized\":false,\"catalog_count\":0,\"catalog_ready\":false,", 0), 0u);
}

TEST_F(ProfileSnapshot, ProfileServerBeforeEnrollment) {
    auto snap = state();
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ((*snap)["server"], "https://shop.example");
    expect_locked_view(*snap);
    EXPECT_TRUE((*snap)["identity"].is_null());
}

// The products go in with "Drinks" before "Bakery", so the expected category list also shows that
// it is ordered by name and not by insertion.
TEST_F(Snapshot, AuthorizedShowsTheWholeCounter) {
    put_product(1, "9.99", Json{{"category_name", "Drinks"}});
    put_product(2, "1", Json{{"category_name", "Bakery"}});
    put_customer(7);
    open_register_locally();
    put_policy(Json{{"price_edit", true}});
    put_metadata("last_sync", "2026-12-16T10:00:00+00:00");
    put_metadata("connection", "ONLINE");
    put_metadata("products_ready", true);
    put_metadata("customers_ready", true);
    auto draft = save({{1, "1"}});
    ASSERT_TRUE(draft);
    // Paying this second draft moves it from the drafts to the sales and puts one command in the
    // queue. The first draft stays, which is why the test expects exactly one entry in each of the
    // three lists.
    auto second = save({{2, "2"}});
    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*second)["id"]}, {"cash", "5"}}));

    auto snap = state();
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->size(), 16u);
    EXPECT_EQ((*snap)["authorized"], true);
    EXPECT_EQ((*snap)["message"], "All changes saved on this device.");
    EXPECT_EQ((*snap)["identity"], cashier_identity());
    EXPECT_EQ((*snap)["server"], kServer);
    EXPECT_EQ((*snap)["connection"], "ONLINE");
    EXPECT_EQ((*snap)["catalog_ready"], true);
    EXPECT_EQ((*snap)["catalog_count"], 2);
    EXPECT_EQ((*snap)["categories"], Json::array({"Bakery", "Drinks"}));
    // The sizes are asserted, not just expected, so that the test ends before it indexes an empty
    // list.
    ASSERT_EQ((*snap)["customers"].size(), 1u);
    EXPECT_EQ((*snap)["customers"][0]["id"], 7);
    ASSERT_EQ((*snap)["drafts"].size(), 1u);
    EXPECT_EQ((*snap)["drafts"][0], *draft);
    ASSERT_EQ((*snap)["sales"].size(), 1u);
    EXPECT_EQ((*snap)["sales"][0]["status"], "PENDING");
    ASSERT_EQ((*snap)["commands"].size(), 1u);
    EXPECT_EQ((*snap)["commands"][0]["status"], "PENDING");
    EXPECT_EQ((*snap)["commands"][0]["command"]["command_type"], "CREATE_CASH_SALE");
    // The command is still PENDING, so there is no server answer, and the member is null instead
    // of being left out.
    EXPECT_TRUE((*snap)["commands"][0]["server_result"].is_null());
    EXPECT_EQ((*snap)["register"]["local_status"], "open");
    EXPECT_EQ((*snap)["policy"], metadata("policy"));
    EXPECT_EQ((*snap)["last_sync"], "2026-12-16T10:00:00+00:00");
    // Two products are stored, yet the list is empty: the snapshot gives their number in
    // catalog_count and leaves the rows out.
    EXPECT_EQ((*snap)["products"], Json::array());
}

TEST_F(Snapshot, ExpiredAccessKeepsTheDeviceView) {
    put_product(1, "1");
    put_customer(7);
    open_register_locally();
    put_policy(Json::object());
    put_metadata("last_sync", "t");
    put_metadata("connection", "OFFLINE");
    put_metadata("products_ready", true);
    put_metadata("customers_ready", true);
    ASSERT_TRUE(save({{1, "1"}}));
    // Enrolling again with -10 puts the access in the past. It follows the writes, so a customer,
    // a draft and an open register do exist and the locked view has something to hide.
    enroll(cashier_identity(), kServer, -10);
    auto snap = state();
    ASSERT_TRUE(snap) << snap.error();
    expect_locked_view(*snap);
    // What describes the device, and not its business, survives the lapse: who it belongs to, its
    // policy, its last sync, its connection and its catalog's state.
    EXPECT_EQ((*snap)["identity"], cashier_identity());
    EXPECT_EQ((*snap)["policy"], metadata("policy"));
    EXPECT_EQ((*snap)["last_sync"], "t");
    EXPECT_EQ((*snap)["connection"], "OFFLINE");
    EXPECT_EQ((*snap)["catalog_ready"], true);
    EXPECT_EQ((*snap)["catalog_count"], 1);
    EXPECT_EQ((*snap)["server"], kServer);
}

TEST_F(Snapshot, PairedButNotFinished) {
    // A credential with a null identity: it exists and names kServer, but does not authorize. The
    // server from the metadata is shown in preference to the credential's.
    enroll(nullptr);
    put_metadata("server", "https://paired.example");
    auto snap = state();
    ASSERT_TRUE(snap);
    EXPECT_TRUE((*snap)["identity"].is_null());
    EXPECT_EQ((*snap)["authorized"], false);
    EXPECT_EQ((*snap)["server"], "https://paired.example");
    // Metadata that is not a string leaves the credential's server.
    put_metadata("server", 5);
    EXPECT_EQ((*state())["server"], kServer);
}

TEST_F(Snapshot, CatalogReadyNeedsBothFlagsAsTrue) {
    // A flag counts only when it is the JSON value true. The text "true", the number 1 and null
    // must each leave the catalog not ready, on either side of the pair.
    struct Case {
        Json products;
        Json customers;
        bool ready;
    } cases[] = {
        {true, nullptr, false}, {true, "true", false}, {true, 1, false},
        {"true", true, false},  {nullptr, true, false}, {true, true, true},
    };
    // Both flags are written anew in each round, so the cases can share one store.
    for (const auto& c : cases) {
        put_metadata("products_ready", c.products);
        put_metadata("customers_ready", c.customers);
        EXPECT_EQ((*state())["catalog_ready"], c.ready) << c.products.dump() << " " << c.customers.dump();
    }
}

TEST_F(Snapshot, DamagedRecords) {
    exec("INSERT INTO sales(id,payload) VALUES('s','not json')");
    EXPECT_EQ(state().error(), "Local record is damaged.");
    // Locking makes the access check refuse, so the sales table is not read and the broken row
    // from above no longer matters.
    put_metadata("locked", true);
    auto locked = state();
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ((*locked)["sales"], Json::array());

    // A queue row that cannot be read fails the snapshot either way.
    exec("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('x',X'00','PENDING','t')");
    EXPECT_EQ(state().error(), "Queue unavailable.");
    // Unlocked again, the store now holds a broken sale and an unreadable queue row. The queue's
    // error is the one reported because the queue is read first.
    put_metadata("locked", false);
    EXPECT_EQ(state().error(), "Queue unavailable.");
}

TEST_F(Snapshot, AnUncountableSearchTableGivesZero) {
    exec("DROP TABLE product_fts; DROP TABLE product_search");
    put_metadata("locked", true);  // the category list reads the same table
    auto snap = state();
    ASSERT_TRUE(snap) << snap.error();
    // A failed count becomes 0 and does not fail the snapshot, unlike a failed read of the queue
    // or the lists.
    EXPECT_EQ((*snap)["catalog_count"], 0);
}

TEST_F(Snapshot, ReadsWithoutWaitingForTheStoreLock) {
    // The guard stays alive to the end of the test, so a snapshot that took the store lock would
    // have to wait for this very test.
    auto guard = s().store_lock.lock();
    ASSERT_TRUE(guard);
    auto snap = state();
    EXPECT_TRUE(snap) << snap.error();
}

TEST_F(Snapshot, AccessCheckBringsTheClockForward) {
    ASSERT_EQ(credential()->last_clock, 0);
    // The clock is read on both sides of the call, so the stored value must fall between the two.
    // The bounds include equality because whole seconds are compared and the three readings often
    // agree.
    const auto before = unix_seconds(system_clock().now());
    ASSERT_TRUE(state());
    const auto after = unix_seconds(system_clock().now());
    EXPECT_GE(credential()->last_clock, before);
    EXPECT_LE(credential()->last_clock, after);
}

// The snapshot as every value read into a tree and the whole written once:
// what the text the command writes as it reads must equal, byte for byte.
Result<Json> snapshot_as_values(AppState& app) {
    // A separate AppState on the same database file and services, so rows that the application's
    // own AppState object may hold from an earlier answer cannot reach the expected value.
    AppState s(app.database_path, app.services);
    auto db = open_store(s);
    if (!db) return fail(db.error());
    Json identity = nullptr;
    if (auto credential = load_credential(s, *db)) identity = credential->identity;
    const bool authorized = check_offline_access(s, *db).has_value();
    // The queue is read before the lists and whether or not access is authorized, so its failure
    // wins over theirs and also shows in a locked store. The rows are put into the snapshot
    // further down, when authorized.
    auto commands = sales::list_queue(*db);
    if (!commands) return fail(commands.error());
    Json snap{{"identity", identity}, {"authorized", authorized}, {"products", Json::array()}};
    auto server = store::read_metadata(*db, "server");
    if (!server) return fail(server.error());
    auto credential = load_credential(s, *db);
    // A server in the metadata wins if it is a string; otherwise the credential's is used, and
    // without a credential the member is null.
    snap["server"] = server->is_string() ? *server : credential ? Json(credential->server) : Json(nullptr);
    for (const char* key : {"connection", "products_ready", "customers_ready"}) {
        auto value = store::read_metadata(*db, key);
        if (!value) return fail(value.error());
        snap[key] = *value;
    }
    snap["catalog_ready"] = snap["products_ready"] == Json(true) && snap["customers_ready"] == Json(true);
    // The two flags were only needed to work out catalog_ready; left in, they would be two members
    // too many.
    snap.erase("products_ready");
    snap.erase("customers_ready");
    auto count = store::count_search_products(*db);
    snap["catalog_count"] = count ? *count : 0;
    snap["customers"] = snap["categories"] = snap["drafts"] = snap["sales"] = snap["commands"] = Json::array();
    snap["register"] = nullptr;
    // A locked snapshot keeps the empty values set above and does not touch these tables. The
    // order of the reads matters: with two damaged tables, the first one read names the error.
    if (authorized) {
        auto customers = catalog::query_customers(*db, "");
        // This read reports a fixed text, where the others pass on the error they were given.
        if (!customers) return fail("Customer search unavailable.");
        auto categories = catalog::list_categories(*db);
        if (!categories) return fail(categories.error());
        auto drafts = store::list_payloads(*db, store::PayloadTable::SaleDrafts);
        if (!drafts) return fail(drafts.error());
        auto sales = store::list_payloads(*db, store::PayloadTable::Sales);
        if (!sales) return fail(sales.error());
        auto record = store::read_metadata(*db, "register");
        if (!record) return fail(record.error());
        snap["customers"] = *customers;
        snap["categories"] = *categories;
        snap["drafts"] = *drafts;
        snap["sales"] = *sales;
        snap["commands"] = *commands;
        snap["register"] = *record;
    }
    // Read after the lists and outside the check, so a locked snapshot has them as well.
    for (const char* key : {"policy", "last_sync"}) {
        auto value = store::read_metadata(*db, key);
        if (!value) return fail(value.error());
        snap[key] = *value;
    }
    snap["message"] = authorized ? "All changes saved on this device." : "Sign in while connected to unlock this workspace.";
    return snap;
}

// Builds nested arrays around a 1: deep(3) gives "[[[1]]]".
std::string deep(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + "1" + std::string(static_cast<std::size_t>(depth), ']');
}

// Adds helpers that write raw text into the tables, past the engine's own writers, and the
// comparison with snapshot_as_values.
class SnapshotText : public Snapshot {
protected:
    void put_text(const char* table, const std::string& id, std::string_view payload) {
        auto conn = db();
        // The table name is joined into the statement because SQL cannot bind one. The payload is
        // bound, which lets texts with quotes or NUL bytes arrive whole.
        auto stmt = store::Statement::prepare(conn, std::string("INSERT INTO ") + table + "(id,payload) VALUES(?,?)");
        ASSERT_TRUE(stmt && stmt->bind_text(1, id) && stmt->bind_text(2, payload) && stmt->run());
    }
    void put_command(const std::string& id, std::string_view payload, std::string_view status,
                     std::optional<std::string_view> result) {
        auto conn = db();
        auto stmt = store::Statement::prepare(
            conn, "INSERT INTO offline_commands(id,payload,status,created_at,server_result) VALUES(?,?,?,'t',?)");
        ASSERT_TRUE(stmt && stmt->bind_text(1, id) && stmt->bind_text(2, payload) && stmt->bind_text(3, status));
        // No result is stored as SQL NULL, which is different from a result whose text is empty.
        ASSERT_TRUE(result ? stmt->bind_text(4, *result) : stmt->bind_null(4));
        ASSERT_TRUE(stmt->run());
    }

    // The command's answer as text, against the tree written once: the same
    // bytes, or the same failure.
    void expect_same_answer() {
        // call_answer keeps the answer in the form the command gave it, where call hands back a
        // parsed tree and would hide differences in the bytes.
        auto answer = f.call_answer("state");
        auto expected = snapshot_as_values(s());
        // An assertion ends just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // stop as well.
        ASSERT_EQ(answer.has_value(), expected.has_value())
            << (answer ? "the values failed: " + expected.error() : "the text failed: " + answer.error());
        if (!answer) {
            EXPECT_EQ(answer.error(), expected.error());
            return;
        }
        EXPECT_TRUE(std::holds_alternative<JsonText>(*answer)) << "the snapshot is answered as text";
        EXPECT_EQ(answer_text(std::move(*answer)), write_json(*expected));
    }
};

// Rows written by hand, as another tool or an older version might have left
// them: every one must come out as the writer writes its value.
const std::string_view kHandWritten[] = {
    R"({"z":1,"a":{"y":[3,2,1],"b":null}})",
    " {\n  \"sale_uuid\" : \"s-1\",\t\"total\": \"9.99\" }\n",
    R"({"big":18446744073709551616,"neg":-9223372036854775809,"max":18446744073709551615,"min":-9223372036854775808})",
    R"({"one":1.0,"int":1,"exp":1E5,"small":1e-7,"zero":-0,"negzero":-0.0,"long":0.30000000000000004})",
    R"({"esc":"\/\u00e9\u20ac\ud83d\ude00\u0041","ctl":"\u001F\u0001\n\t","quote":"\"\\"})",
    R"({"a":1,"a":2,"\u0061":3})",
    "{\"name\":\"caf\xc3\xa9 \xe2\x82\xac\",\"del\":\"\x7f\"}",
    R"({"\n":1,"\u0001":2,"A":3})",
    R"("just a string")",
    R"(12)",
    R"([])",
};

TEST_F(SnapshotText, HandWrittenAndDamagedRowsGiveTheSameBytes) {
    ready_to_sell();
    put_metadata("products_ready", true);
    put_metadata("customers_ready", true);
    auto draft = save({{1, "1"}});
    ASSERT_TRUE(draft);
    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "3"}}))["id"]}, {"cash", "5"}}));
    // Blanks surround the stored JSON string. The answer must give the value as the writer writes
    // it, so copying the column's text would fail the comparison.
    exec(R"(INSERT OR REPLACE INTO metadata(key,value) VALUES('last_sync',' "2026-12-16T10:00:00+00:00" '))");
    int n = 0;
    // Each text goes into a sale, a draft and both text columns of a queue row. The counter keeps
    // the ids apart and runs on through the damaged texts below.
    for (auto text : kHandWritten) {
        put_text("sales", "hand-" + std::to_string(n), text);
        put_text("sale_drafts", "hand-" + std::to_string(n), text);
        put_command("hand-" + std::to_string(n), text, "PENDING", text);
        ++n;
    }
    // As deep as the reader takes: the answer adds two levels around it.
    put_text("sales", "deep", deep(126));
    // Queue texts that do not read are listed as null.
    const std::string damaged[] = {"not json", std::string("{}\0{}", 5), std::string("\"a\0b\"", 5), deep(129),
                                   "{\"a\":1", "\"\xff\"", ""};
    // These go into the queue alone: there an unreadable text is listed as null, while in the
    // sales it would fail the whole snapshot.
    for (const auto& text : damaged) {
        put_command("damaged-" + std::to_string(n), text, "CONFLICT", text);
        ++n;
    }
    put_command("no-answer", "{}", "SYNCED", std::nullopt);
    ASSERT_NO_FATAL_FAILURE(expect_same_answer());
    auto snap = state();
    ASSERT_TRUE(snap);
    // Without this, two equally locked snapshots would match and the lists would go uncompared.
    ASSERT_EQ((*snap)["authorized"], true);
    // The two extra sales are the paid one and the deep one: 11 + 2 = 13. The two extra commands
    // are the paid sale's and "no-answer": 11 + 7 + 2 = 20.
    EXPECT_EQ((*snap)["sales"].size(), std::size(kHandWritten) + 2);
    EXPECT_EQ((*snap)["commands"].size(), std::size(kHandWritten) + std::size(damaged) + 2);

    // Locked: the lists are left out, the queue is still read.
    put_metadata("locked", true);
    ASSERT_NO_FATAL_FAILURE(expect_same_answer());
}

TEST_F(SnapshotText, ARowChangedSinceTheLastSnapshotIsReadAgain) {
    ready_to_sell();
    ASSERT_TRUE(f.call("pay", Json{{"draftId", (*save({{2, "3"}}))["id"]}, {"cash", "5"}}));
    put_text("sales", "kept", R"({"a":1,"b":[2]})");
    put_command("kept", R"({"a":1,"b":[2]})", "PENDING", R"({"ok":true})");
    ASSERT_NO_FATAL_FAILURE(expect_same_answer());
    // Asked again with nothing changed in between, the answer must still match. This also makes
    // sure that a snapshot has seen the rows before they are altered.
    ASSERT_NO_FATAL_FAILURE(expect_same_answer());
    // The same rows, the same sizes, other bytes.
    struct Case {
        const char* what;
        const char* sql;
    } cases[] = {
        {"a queue text in another form", "UPDATE offline_commands SET payload='{\"b\":1,\"a\":[2]}' WHERE id='kept'"},
        {"a queue answer damaged", "UPDATE offline_commands SET server_result='{\"ok\":tru}}' WHERE id='kept'"},
        {"a sale in another form", "UPDATE sales SET payload='{\"b\":[2],\"a\":1}' WHERE id='kept'"},
        {"a sale damaged", "UPDATE sales SET payload='{\"a\":1,\"b\":[2}}' WHERE id='kept'"},
    };
    // The changes pile up on the same rows, so the order counts: the damaged sale comes last
    // because every snapshot after it fails. The damaged queue answer before it is merely listed
    // as null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec(c.sql);
        ASSERT_NO_FATAL_FAILURE(expect_same_answer());
        ASSERT_NO_FATAL_FAILURE(expect_same_answer());
    }
    EXPECT_EQ(state().error(), "Local record is damaged.");
}

TEST_F(SnapshotText, FailuresAreTheSameFailures) {
    struct Case {
        const char* what;
        std::string sql;
        const char* error;
    } cases[] = {
        {"a sale that is not JSON", "INSERT INTO sales(id,payload) VALUES('x','{\"a\":')", "Local record is damaged."},
        {"a sale nested too deep", "INSERT INTO sales(id,payload) VALUES('x','" + deep(129) + "')",
         "Local record is damaged."},
        {"a sale holding a NUL", "INSERT INTO sales(id,payload) VALUES('x',CAST(X'7B7D00' AS TEXT))",
         "Local record is damaged."},
        {"a sale that is not text", "INSERT INTO sales(id,payload) VALUES('x',X'7B7D')", "Local list unavailable."},
        {"a draft that is not JSON", "INSERT INTO sale_drafts(id,payload) VALUES('x','[1,]')", "Local record is damaged."},
        {"a queue row that is not text",
         "INSERT INTO offline_commands(id,payload,status,created_at) VALUES('x',X'7B7D','PENDING','t')",
         "Queue unavailable."},
        {"a queue answer that is not text",
         "INSERT INTO offline_commands(id,payload,status,created_at,server_result) VALUES('x','{}','PENDING','t',X'7B7D')",
         "Queue unavailable."},
        {"the queue first: a bad row and a bad sale",
         "INSERT INTO sales(id,payload) VALUES('x','no'); "
         "INSERT INTO offline_commands(id,payload,status,created_at) VALUES('x',X'35','PENDING','t')",
         "Queue unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Payloads written as X'..' without a cast are blobs. They fail by their type, with the
        // error of the list or the queue, while text that does not parse gives "Local record is
        // damaged."
        exec(c.sql);
        ASSERT_NO_FATAL_FAILURE(expect_same_answer());
        auto snap = state();
        ASSERT_FALSE(snap);
        // The comparison alone would pass if both sides failed with the same wrong text, so the
        // message is checked here too.
        EXPECT_EQ(snap.error(), c.error);
        // Clears the tables the cases write to, so the next one meets just its own damage.
        exec("DELETE FROM sales WHERE id='x'; DELETE FROM sale_drafts WHERE id='x'; "
             "DELETE FROM offline_commands WHERE id='x'");
    }
    // Locked, a damaged sale is not read at all.
    exec("INSERT INTO sales(id,payload) VALUES('x','no')");
    put_metadata("locked", true);
    ASSERT_NO_FATAL_FAILURE(expect_same_answer());
}

}  // namespace
}  // namespace ledora::test
