// The catalog pass against the simulated server, over the real HTTP client.
#include "catalog/sync.h"
#include "core/credential.h"
#include "store/store.h"
#include "support/enrollment.h"

#include <gtest/gtest.h>
#include <sim/server.h>

namespace ledora::catalog {
namespace {

// Runs catalog passes end to end and checks them from both sides: the batch requests the server
// recorded and the rows and metadata left in the store. The fixture starts the server, enrolls a
// device with it, then loads the credential that enrollment stored and builds a client. Tests
// change the server's data or the local rows, run a pass and look again. Progress lives in the
// store's metadata, so later passes in a test go on from where earlier ones ended.
constexpr const char* kBatchPath = "/continuity/api/v1/catalog-batch";

class SimCatalog : public ::testing::Test {
protected:
    // The order matters: enrolling needs a listening server, and the credential can be loaded only
    // once enrollment has stored it.
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        auto enrolled = test::enroll_device(fx, server);
        ASSERT_TRUE(enrolled) << enrolled.error();
        auto db = open_store(fx.state());
        ASSERT_TRUE(db);
        auto c = load_credential(fx.state(), *db);
        ASSERT_TRUE(c) << c.error();
        credential = *c;
        auto built = net::ServerClient::build(fx.state().services.server_timeout);
        ASSERT_TRUE(built) << built.error();
        client = std::move(*built);
        // Requests made while enrolling are dropped, so the tests see what their own passes sent.
        server.clear_requests();
    }

    Status pass() { return sync_catalog(fx.state(), *client, credential); }

    // Without a group this answers all batch bodies. With one it holds that group's feed batches
    // and its reconcile pages together, in the order the server lists them.
    std::vector<Json> bodies(const char* group = nullptr) {
        std::vector<Json> out;
        for (const auto& r : server.requests("POST", kBatchPath)) {
            Json b = r.json();
            if (!group || b["group"] == group) out.push_back(b);
        }
        return out;
    }

    store::Connection db() {
        auto c = open_store(fx.state());
        EXPECT_TRUE(c);
        return std::move(*c);
    }
    std::int64_t count(const std::string& sql) {
        auto c = db();
        auto stmt = store::Statement::prepare(c, sql);
        EXPECT_TRUE(stmt && stmt->step().value_or(false)) << sql;
        return sqlite3_column_int64(stmt->get(), 0);
    }
    // A query without rows answers nullopt, which equals no expected text.
    std::optional<std::string> text(const std::string& sql) {
        auto c = db();
        auto stmt = store::Statement::prepare(c, sql);
        if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
        auto t = stmt->column_text(0);
        return t ? std::optional<std::string>(*t) : std::nullopt;
    }
    // A metadata read that fails becomes the text "unreadable", so a comparison with the expected
    // value fails visibly.
    Json meta(const std::string& key) {
        auto c = db();
        return store::read_metadata(c, key).value_or(Json("unreadable"));
    }
    void exec(const std::string& sql) {
        auto c = db();
        ASSERT_TRUE(c.exec(sql.c_str()));
    }

    // Members are destroyed in reverse order, so the client and the engine are gone before the
    // server.
    sim::Server server;
    test::EngineFixture fx;
    Credential credential;
    std::unique_ptr<net::ServerClient> client;
};

TEST_F(SimCatalog, FirstPassFillsTheCatalogOverSeveralBatches) {
    // 450 products at 100 a batch take four full batches and one of 50.
    server.set_batch_limit(100);
    server.set_catalog_size("products", 450);
    ASSERT_TRUE(pass());
    EXPECT_EQ(bodies("products").size(), 6u);  // five feed batches and the reconcile page
    EXPECT_EQ(count("SELECT count(*) FROM products"), 450);
    EXPECT_EQ(count("SELECT count(*) FROM product_search"), 450);
    EXPECT_EQ(count("SELECT count(*) FROM customers"), 40);
    EXPECT_EQ(count("SELECT count(*) FROM suppliers"), 12);  // the server's policy is version 3
    EXPECT_EQ(meta("products_ready"), true);
    EXPECT_EQ(meta("customers_ready"), true);
    EXPECT_EQ(meta("policy"), server.policy());
    EXPECT_TRUE(meta("last_sync").is_string());
    // The version row keeps the server's own hash, which later passes compare with the hashes in a
    // batch.
    EXPECT_EQ(text("SELECT hash FROM catalog_versions WHERE group_name='products' AND item_id='17'"),
              server.item_hash("products", 17));
    // Once the initial run is complete, the feed moves on to asking for changes.
    EXPECT_EQ(meta("feed_products")["mode"], "changes");

    // The catalog is searchable through the command.
    Json item = *server.item("products", 17);
    auto found = fx.call("search_products", {{"query", item["sku"]}, {"category", nullptr}, {"browse", false}});
    ASSERT_TRUE(found) << found.error();
    // The SKU leads to the payload exactly as the server holds it.
    EXPECT_EQ((*found)["exact"], Json::array({item}));
}

// The first pass completes the initial run, so the second can ask for what changed since then. A
// removal takes the version row along with the product.
TEST_F(SimCatalog, ChangesRunsCarryEditsAndRemovals) {
    ASSERT_TRUE(pass());
    ASSERT_TRUE(server.rename_item("products", 5, "Renamed Thing"));
    ASSERT_TRUE(server.delete_item("products", 6));
    server.clear_requests();
    ASSERT_TRUE(pass());
    auto feed = bodies("products");
    ASSERT_FALSE(feed.empty());
    EXPECT_EQ(feed[0]["mode"], "changes");
    EXPECT_TRUE(feed[0]["since"].is_string());
    // The search row follows the new payload, with the name lower-cased.
    EXPECT_EQ(text("SELECT name FROM product_search WHERE id=5"), "renamed thing");
    EXPECT_EQ(count("SELECT count(*) FROM products WHERE id='6'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM catalog_versions WHERE group_name='products' AND item_id='6'"), 0);
}

TEST_F(SimCatalog, ScopeChangeStartsTheGroupOverAndUnchangedHashesAreSkipped) {
    ASSERT_TRUE(pass());
    // A local payload edited behind the catalog's back keeps its stored hash:
    // a batch that brings the same hash leaves it alone.
    exec("UPDATE products SET payload=json_set(payload,'$.name','Local Edit') WHERE id='3'");
    // The pass learns of the new scope from an answer, so its first request still asks for
    // changes. It then starts over from cursor 0 with no since, within the same pass.
    ASSERT_TRUE(server.change_scope("products"));
    server.clear_requests();
    ASSERT_TRUE(pass());
    auto feed = bodies("products");
    ASSERT_GE(feed.size(), 2u);
    EXPECT_EQ(feed[0]["mode"], "changes");  // the request that brought the new scope
    EXPECT_EQ(write_json(feed[1]), "{\"cursor\":0,\"group\":\"products\",\"mode\":\"initial\",\"since\":null}");
    EXPECT_EQ(meta("scope_products"), server.scope_version("products"));
    EXPECT_EQ(meta("products_ready"), true);
    // The restart brings item 3 again under an unchanged hash, so the local edit survives. Had the
    // payload been written, the server's name would be back.
    EXPECT_EQ(text("SELECT name FROM product_search WHERE id=3"), "local edit");
}

// The server knows of neither local edit, so its changes feed has nothing to say about them; the
// reconcile page has to put them right. The metadata value is the id up to which products have
// been compared. It goes from 240 to 99999, then to 0, and the pass after that covers item 12.
TEST_F(SimCatalog, ReconcilePageRemovesWhatTheServerNoLongerHas) {
    ASSERT_TRUE(pass());
    ASSERT_EQ(meta("reconcile_products"), 240);  // the first pass's page covered every product
    exec("INSERT INTO products VALUES('99999','{\"name\":\"Stray\"}');"
         "INSERT INTO catalog_versions VALUES('products','99999','old');"
         "DELETE FROM products WHERE id='12'; DELETE FROM catalog_versions WHERE item_id='12';");
    ASSERT_TRUE(pass());  // the page after 240 holds only the stray item
    EXPECT_EQ(count("SELECT count(*) FROM products WHERE id='99999'"), 0);
    EXPECT_EQ(meta("reconcile_products"), 99999);
    ASSERT_TRUE(pass());  // an empty page starts the next sweep
    EXPECT_EQ(meta("reconcile_products"), 0);
    ASSERT_TRUE(pass());  // which sends the missing item 12 again
    EXPECT_EQ(count("SELECT count(*) FROM products WHERE id='12'"), 1);
}

// The version must be a whole number of at least 3: the text "3" and 3.5 do not count. The policy
// that arrives during a pass already decides that same pass, since one pass per case is enough.
TEST_F(SimCatalog, SuppliersFollowThePolicyVersion) {
    struct Case {
        Json version;
        bool suppliers;
    } cases[] = {{2, false}, {"3", false}, {3.5, false}, {3, true}, {4, true}};
    for (const auto& c : cases) {
        server.patch_policy({{"version", c.version}});
        server.clear_requests();
        ASSERT_TRUE(pass());
        EXPECT_EQ(!bodies("suppliers").empty(), c.suppliers) << c.version;
    }
}

TEST_F(SimCatalog, FailuresAnswerTheirSentenceAndApplyNothing) {
    ASSERT_TRUE(pass());
    const Json feed_before = meta("feed_products");
    const Json policy_before = meta("policy");
    // This change is waiting on the server, so a pass that worked would bring it in; its absence
    // below shows that nothing was applied.
    ASSERT_TRUE(server.rename_item("products", 7, "Should Not Arrive"));
    struct Case {
        const char* what;
        sim::Fault fault;
        const char* sentence;
    } cases[] = {
        {"connection dropped", sim::Fault::drop(), "Catalog connection interrupted. Cached products remain available."},
        {"server error", sim::Fault::status_code(500, "{\"changed\":{}}"),
         "Catalog update unavailable. Cached products remain available."},
        {"device refused", sim::Fault::status_code(401), "Catalog update unavailable. Cached products remain available."},
        {"not JSON", sim::Fault::malformed_json(), "Catalog batch was incomplete."},
        {"body cut off", sim::Fault::stall_body(20, std::chrono::milliseconds(50)), "Catalog batch was incomplete."},
    };
    // One sentence stands for a dropped connection, one for an error status, 401 included, and one
    // for a body that is not whole JSON. A body cut off midway belongs to the last kind, not to
    // the dropped connections.
    for (const auto& c : cases) {
        // A client of its own, whose first request opens a new connection.
        auto fresh = net::ServerClient::build(fx.state().services.server_timeout);
        ASSERT_TRUE(fresh);
        // The fault hits the next batch request, which is the first one this pass sends.
        server.fail_next(kBatchPath, c.fault);
        auto rc = sync_catalog(fx.state(), **fresh, credential);
        ASSERT_FALSE(rc) << c.what;
        EXPECT_EQ(rc.error(), c.sentence) << c.what;
        EXPECT_EQ(meta("feed_products"), feed_before) << c.what;
        EXPECT_EQ(meta("policy"), policy_before) << c.what;
        EXPECT_NE(text("SELECT name FROM product_search WHERE id=7"), "should not arrive") << c.what;
    }

    // An answer that cannot be applied: the rename and the removal it
    // carries stay out together, and the feed does not move.
    server.override("POST", kBatchPath, [](const httplib::Request&, httplib::Response& res) {
        // Item 8 is changed but has no entry under versions. Item 7 and the removal of 9 are in
        // order by themselves, so they show that a batch is applied whole or not at all.
        Json bad = {{"group", "products"},
                    {"changed", {{"7", {{"name", "Should Not Arrive"}}}, {"8", {{"name", "Nor This"}}}}},
                    {"versions", {{"7", "h7"}}},
                    {"deleted", {"9"}},
                    {"policy", nullptr},
                    {"more", false}};
        res.set_content(bad.dump(), "application/json");
    });
    auto rc = pass();
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Catalog version missing.");
    EXPECT_EQ(meta("feed_products"), feed_before);
    EXPECT_EQ(meta("policy"), policy_before);
    EXPECT_NE(text("SELECT name FROM product_search WHERE id=7"), "should not arrive");
    EXPECT_EQ(count("SELECT count(*) FROM products WHERE id='9'"), 1);

    server.clear_override("POST", kBatchPath);
    // The feed never moved past the rename, so the first pass that works still brings it.
    ASSERT_TRUE(pass());
    EXPECT_EQ(text("SELECT name FROM product_search WHERE id=7"), "should not arrive");
}

}  // namespace
}  // namespace ledora::catalog
