// Applying catalog batches to the store, and one exchange with the endpoint.
#include "catalog/batch.h"
#include "catalog_fixture.h"
#include "store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ledora::catalog {
namespace {

using namespace std::chrono_literals;

Json batch(const char* group, Json changed, Json versions, Json deleted = Json::array()) {
    return {{"group", group},
            {"changed", std::move(changed)},
            {"versions", std::move(versions)},
            {"deleted", std::move(deleted)},
            {"policy", {{"version", 3}, {"currency", "KES"}}},
            {"server_time", "2026-12-16T09:00:00+00:00"}};
}

Json three_products() {
    return batch("products",
                 {{"1", {{"sku", "A-1"}, {"name", "Alpha"}}},
                  {"2", {{"sku", "B-2"}, {"name", "Beta"}}},
                  {"3", {{"sku", "C-3"}, {"name", "Gamma"}}}},
                 {{"1", "h1"}, {"2", "h2"}, {"3", "h3"}});
}

class ApplyBatch : public ::testing::Test {
protected:
    Status apply(const Json& answer) { return apply_catalog_batch(store.path(), answer); }
    std::vector<std::string> products() { return store.texts("SELECT id||'='||payload FROM products ORDER BY id"); }
    std::vector<std::string> hashes() {
        return store.texts("SELECT group_name||':'||item_id||'='||hash FROM catalog_versions ORDER BY 1");
    }
    test::CatalogStore store;
};

TEST_F(ApplyBatch, WritesItemsHashesSearchRowsPolicyAndClock) {
    ASSERT_TRUE(apply(three_products()));
    EXPECT_EQ(products(), (std::vector<std::string>{"1={\"name\":\"Alpha\",\"sku\":\"A-1\"}",
                                                    "2={\"name\":\"Beta\",\"sku\":\"B-2\"}",
                                                    "3={\"name\":\"Gamma\",\"sku\":\"C-3\"}"}));
    EXPECT_EQ(hashes(), (std::vector<std::string>{"products:1=h1", "products:2=h2", "products:3=h3"}));
    EXPECT_EQ(store.texts("SELECT name FROM product_search ORDER BY id"),
              (std::vector<std::string>{"alpha", "beta", "gamma"}));
    EXPECT_EQ(store.metadata("policy"), (Json{{"currency", "KES"}, {"version", 3}}));
    EXPECT_EQ(store.metadata("last_sync"), "2026-12-16T09:00:00+00:00");
}

TEST_F(ApplyBatch, UnchangedHashKeepsTheStoredItem) {
    ASSERT_TRUE(apply(three_products()));
    Json again = batch("products", {{"1", {{"name", "Renamed"}}}, {"2", {{"name", "Renamed too"}}}},
                       {{"1", "h1"}, {"2", "h2-new"}});
    ASSERT_TRUE(apply(again));
    EXPECT_EQ(store.texts("SELECT name FROM product_search ORDER BY id"),
              (std::vector<std::string>{"alpha", "renamed too", "gamma"}));
    EXPECT_EQ(hashes()[1], "products:2=h2-new");
}

TEST_F(ApplyBatch, RemovalsRunAfterChangesAndTolerateUnknownIds) {
    ASSERT_TRUE(apply(three_products()));
    Json next = batch("products", {{"4", {{"name", "Delta"}}}}, {{"4", "h4"}}, {"4", "2", "99"});
    ASSERT_TRUE(apply(next));
    EXPECT_EQ(store.texts("SELECT id FROM products ORDER BY id"), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(hashes(), (std::vector<std::string>{"products:1=h1", "products:3=h3"}));
    EXPECT_EQ(store.count("SELECT count(*) FROM product_search"), 2);
    EXPECT_EQ(store.count("SELECT count(*) FROM product_fts WHERE product_fts MATCH 'beta'"), 0);
}

TEST_F(ApplyBatch, AnswerWithoutItemsStillReplacesPolicyAndClock) {
    ASSERT_TRUE(apply(three_products()));
    ASSERT_TRUE(apply(Json{{"group", "customers"}, {"changed", "nothing"}, {"deleted", 5}}));
    EXPECT_EQ(store.metadata("policy"), nullptr);
    EXPECT_EQ(store.metadata("last_sync"), nullptr);
    EXPECT_EQ(store.count("SELECT count(*) FROM products"), 3);
    // A changed object with no members needs no versions at all.
    ASSERT_TRUE(apply(Json{{"group", "suppliers"}, {"changed", Json::object()}, {"policy", {{"version", 4}}}}));
    EXPECT_EQ(store.metadata("policy"), (Json{{"version", 4}}));
}

TEST_F(ApplyBatch, CustomersAndSuppliersGoToTheirTables) {
    ASSERT_TRUE(apply(batch("customers", {{"7", {{"name", "Ann"}, {"is_default", true}}}}, {{"7", "c7"}})));
    ASSERT_TRUE(apply(batch("suppliers", {{"9", {{"name", "Acme"}}}}, {{"9", "s9"}})));
    EXPECT_EQ(store.texts("SELECT name||is_default FROM customer_search"), (std::vector<std::string>{"ann1"}));
    EXPECT_EQ(store.count("SELECT id FROM suppliers"), 9);
    EXPECT_EQ(hashes(), (std::vector<std::string>{"customers:7=c7", "suppliers:9=s9"}));
}

// Each failure, the sentence it answers, and that nothing of the batch stays.
TEST_F(ApplyBatch, FailuresLeaveNothingHalfApplied) {
    ASSERT_TRUE(apply(three_products()));
    const auto before_products = products();
    const auto before_hashes = hashes();
    const Json before_policy = store.metadata("policy");

    Json renamed = batch("products", {{"1", {{"name", "One"}}}, {"5", {{"name", "Five"}}}}, {{"1", "x1"}, {"5", "x5"}},
                         {"3"});
    struct Case {
        const char* what;
        const char* trigger;  // installed before the batch, removed after
        Json answer;
        const char* sentence;
    } cases[] = {
        {"group capitalised", nullptr, [&] { Json a = renamed; a["group"] = "Products"; return a; }(),
         "Catalog group invalid."},
        {"group missing", nullptr, [&] { Json a = renamed; a.erase("group"); return a; }(), "Catalog group invalid."},
        {"answer is an array", nullptr, Json::array({renamed}), "Catalog group invalid."},
        {"second item without a hash", nullptr, [&] { Json a = renamed; a["versions"].erase("5"); return a; }(),
         "Catalog version missing."},
        {"hash not a string", nullptr, [&] { Json a = renamed; a["versions"]["5"] = 5; return a; }(),
         "Catalog version missing."},
        {"versions not an object", nullptr, [&] { Json a = renamed; a["versions"] = Json::array(); return a; }(),
         "Catalog version missing."},
        {"a removal that is not a string", nullptr,
         [&] { Json a = renamed; a["deleted"] = Json::array({"2", "1", 3}); return a; }(), "Catalog removal invalid."},
        {"stored hash not text", "INSERT INTO catalog_versions VALUES('products','5',x'35')", renamed,
         "Catalog version unavailable."},
        {"item write", "CREATE TRIGGER t BEFORE INSERT ON products WHEN new.id='5' BEGIN SELECT RAISE(ABORT,'no'); END",
         renamed, "Catalog update could not be saved."},
        {"hash write",
         "CREATE TRIGGER t BEFORE INSERT ON catalog_versions WHEN new.item_id='5' BEGIN SELECT RAISE(ABORT,'no'); END",
         renamed, "Catalog version could not be saved."},
        {"item removal", "CREATE TRIGGER t BEFORE DELETE ON products BEGIN SELECT RAISE(ABORT,'no'); END", renamed,
         "Catalog removal failed."},
        {"hash removal", "CREATE TRIGGER t BEFORE DELETE ON catalog_versions BEGIN SELECT RAISE(ABORT,'no'); END",
         renamed, "Catalog version removal failed."},
        {"policy write",
         "CREATE TRIGGER t BEFORE UPDATE ON metadata WHEN new.key='policy' BEGIN SELECT RAISE(ABORT,'no'); END",
         renamed, "Local data could not be saved."},
        {"clock write",
         "CREATE TRIGGER t BEFORE INSERT ON metadata WHEN new.key='last_sync' BEGIN SELECT RAISE(ABORT,'no'); END",
         [&] { Json a = renamed; a["server_time"] = "later"; return a; }(), "Local data could not be saved."},
    };
    store.exec("DELETE FROM metadata WHERE key='last_sync'");
    for (const auto& c : cases) {
        if (c.trigger) store.exec(c.trigger);
        auto rc = apply(c.answer);
        store.exec("DROP TRIGGER IF EXISTS t");
        store.exec("DELETE FROM catalog_versions WHERE item_id='5'");
        ASSERT_FALSE(rc) << c.what;
        EXPECT_EQ(rc.error(), c.sentence) << c.what;
        EXPECT_EQ(products(), before_products) << c.what;
        EXPECT_EQ(hashes(), before_hashes) << c.what;
        EXPECT_EQ(store.metadata("policy"), before_policy) << c.what;
        EXPECT_EQ(store.metadata("last_sync"), nullptr) << c.what;
        EXPECT_EQ(store.count("SELECT count(*) FROM product_search"), 3) << c.what;
    }
}

TEST_F(ApplyBatch, SupplierIdThatIsNotAnIntegerFailsTheBatch) {
    auto rc = apply(batch("suppliers", {{"12", {{"name", "Ok"}}}, {"x", {{"name", "Bad"}}}}, {{"12", "a"}, {"x", "b"}}));
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Catalog update could not be saved.");
    EXPECT_EQ(store.count("SELECT count(*) FROM suppliers"), 0);
}

TEST_F(ApplyBatch, StoreThatCannotBeOpened) {
    auto rc = apply_catalog_batch(store.path().parent_path() / "missing" / "db.sqlite3", three_products());
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Catalog unavailable.");
}

// A writer that commits while the batch runs must not fail the batch: the
// batch waits for the write lock instead of working from a stale snapshot.
TEST_F(ApplyBatch, WaitsForAnotherWriterThatCommitsMeanwhile) {
    ASSERT_TRUE(apply(three_products()));
    auto other = store.connect();
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO sales VALUES('s1','{}');"));
    std::thread writer([&] {
        std::this_thread::sleep_for(300ms);
        (void)other.exec("COMMIT");
    });
    auto rc = apply(batch("products", {{"1", {{"name", "One"}}}}, {{"1", "x1"}}));
    writer.join();
    ASSERT_TRUE(rc) << rc.error();
    EXPECT_EQ(store.texts("SELECT name FROM product_search WHERE id=1"), (std::vector<std::string>{"one"}));
    EXPECT_EQ(store.count("SELECT count(*) FROM sales"), 1);
}

TEST_F(ApplyBatch, WriterHoldingTheLockBeyondThreeSecondsMakesTheBatchBusy) {
    auto other = store.connect();
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; INSERT INTO sales VALUES('s1','{}');"));
    auto rc = apply(three_products());
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Catalog busy.");
    ASSERT_TRUE(other.exec("COMMIT"));
    EXPECT_EQ(store.count("SELECT count(*) FROM products"), 0);
}

// ---- the exchange ----

class RequestBatch : public ::testing::Test {
protected:
    test::CatalogStore store;
    Credential credential = test::test_credential("https://shop.example:8443/base");
};

TEST_F(RequestBatch, PostsTheBodyWithTheBearerAndAnswersTheWholeCommittedAnswer) {
    Json answer = three_products();
    answer["more"] = true;
    answer["extra"] = {{"kept", 1}};
    test::FakeClient client([&](const net::Request&) { return test::json_response(200, answer); });
    Json body = {{"cursor", 0}, {"group", "products"}, {"mode", "initial"}, {"since", nullptr}};
    auto got = request_catalog_batch(body, client, credential, store.state());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, answer);
    auto requests = client.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].url, "https://shop.example:8443/base/continuity/api/v1/catalog-batch");
    EXPECT_EQ(requests[0].bearer, std::string(64, 'a'));
    EXPECT_EQ(write_json(*requests[0].json_body), "{\"cursor\":0,\"group\":\"products\",\"mode\":\"initial\",\"since\":null}");
    EXPECT_EQ(store.count("SELECT count(*) FROM products"), 3);
}

TEST_F(RequestBatch, FailureSentencesAndNothingWritten) {
    net::Response transport;
    net::Response incomplete;
    incomplete.status = 200;
    incomplete.body = "{\"group\":";
    net::Response empty;
    empty.status = 200;
    empty.body_complete = true;
    struct Case {
        const char* what;
        net::Response response;
        const char* sentence;
    } cases[] = {
        {"no answer", transport, "Catalog connection interrupted. Cached products remain available."},
        {"server error with a JSON body", test::json_response(500, three_products()),
         "Catalog update unavailable. Cached products remain available."},
        {"refused device", test::json_response(401, three_products()),
         "Catalog update unavailable. Cached products remain available."},
        {"redirect", test::json_response(302, three_products()),
         "Catalog update unavailable. Cached products remain available."},
        {"body cut short", incomplete, "Catalog batch was incomplete."},
        {"empty body", empty, "Catalog batch was incomplete."},
        {"application fails", test::json_response(200, Json{{"group", "Products"}}), "Catalog group invalid."},
    };
    for (const auto& c : cases) {
        test::FakeClient client([&](const net::Request&) { return c.response; });
        auto got = request_catalog_batch(Json::object(), client, credential, store.state());
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error(), c.sentence) << c.what;
        EXPECT_EQ(store.count("SELECT count(*) FROM products"), 0) << c.what;
        EXPECT_EQ(store.count("SELECT count(*) FROM metadata WHERE key IN ('policy','last_sync')"), 0) << c.what;
    }
}

TEST_F(RequestBatch, AppliesOnTheBlockingPoolAndAnswersOnlyOnceCommitted) {
    ThreadPool pool(1);
    store.state().services.blocking = pool;
    std::promise<void> release;
    pool.post([gate = release.get_future().share()] { gate.wait(); });  // the pool's one thread is busy
    test::FakeClient client([&](const net::Request&) { return test::json_response(200, three_products()); });
    auto pending = std::async(std::launch::async, [&] {
        return request_catalog_batch(Json::object(), client, credential, store.state());
    });
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(store.count("SELECT count(*) FROM products"), 0);
    release.set_value();
    ASSERT_TRUE(pending.get());
    EXPECT_EQ(store.count("SELECT count(*) FROM products"), 3);
}

}  // namespace
}  // namespace ledora::catalog
