// The one-time rebuild of the search rows at start-up.
#include "catalog/index_rebuild.h"
#include "catalog_fixture.h"
#include "store/schema.h"

#include <gtest/gtest.h>

namespace ledora::catalog {
namespace {

// A store whose catalog rows were written before the search triggers
// existed: no search rows and no marker.
class Rebuild : public ::testing::Test {
protected:
    // With the insert triggers gone, rows that fill writes get no search rows, which leaves the
    // rebuild something to do.
    void SetUp() override {
        store.exec("DROP TRIGGER catalog_insert; DROP TRIGGER customer_insert;");
    }
    // Ids run upwards from first: fill("products", 3, 5000) writes 5000, 5001 and 5002.
    void fill(const char* table, int count, std::int64_t first = 1) {
        std::vector<std::pair<std::string, Json>> rows;
        for (int i = 0; i < count; ++i) {
            std::string id = std::to_string(first + i);
            rows.emplace_back(id, Json{{"name", "Item " + id}, {"sku", "S" + id}});
        }
        store.put_many(table, rows);
    }
    // Runs the rebuild on a connection of its own (the triggers back in
    // place, as start-up has them) and counts its commits.
    Status rebuild(int* commits = nullptr) {
        auto db = store.connect();
        if (auto rc = store::apply_schema(db); !rc) return rc;
        int counted = 0;
        // Hooked after the schema is applied, so commits made there are not counted. Returning 0
        // lets the commit go ahead; any other value would turn it into a rollback.
        sqlite3_commit_hook(db.get(), [](void* n) { ++*static_cast<int*>(n); return 0; }, &counted);
        auto rc = rebuild_search_index(db);
        // The hook points at a local, so it is taken off before that local goes away.
        sqlite3_commit_hook(db.get(), nullptr, nullptr);
        if (commits) *commits = counted;
        return rc;
    }
    test::CatalogStore store;
};

// A table is finished when a batch comes back empty, and that batch commits too. For 1001
// customers the batches hold 500, 500, 1 and 0 rows, so 4 commits; the empty product table adds 1
// and the marker 1, which makes 6.
TEST_F(Rebuild, BatchesOfFiveHundredThenTheMarker) {
    struct Case {
        int products, customers;
        int commits;  // product batches + empty end, customer batches + empty end, marker
    } cases[] = {
        {0, 0, 1 + 1 + 1},
        {500, 0, 2 + 1 + 1},
        {0, 1001, 1 + 4 + 1},
    };
    for (const auto& c : cases) {
        // The marker has to go along with the rows, or the next case's rebuild would stop at once.
        store.exec("DELETE FROM products; DELETE FROM customers; DELETE FROM product_search; DELETE FROM customer_search;"
                   "DELETE FROM metadata WHERE key='search_v2_ready'");
        // The previous case's rebuild put the triggers back through the schema, so they are
        // dropped again before filling.
        store.exec("DROP TRIGGER IF EXISTS catalog_insert; DROP TRIGGER IF EXISTS customer_insert;");
        fill("products", c.products);
        fill("customers", c.customers);
        int commits = 0;
        ASSERT_TRUE(rebuild(&commits));
        EXPECT_EQ(commits, c.commits) << c.products << "/" << c.customers;
        EXPECT_EQ(store.count("SELECT count(*) FROM product_search"), c.products);
        EXPECT_EQ(store.count("SELECT count(*) FROM customer_search"), c.customers);
        EXPECT_EQ(store.metadata("search_v2_ready"), true);
    }
    // Once marked, only the marker test runs.
    store.exec("DROP TRIGGER IF EXISTS catalog_insert;");
    fill("products", 3, 5000);
    // Starting at -1 shows that the 0 below was really reported by the rebuild.
    int commits = -1;
    ASSERT_TRUE(rebuild(&commits));
    EXPECT_EQ(commits, 0);
    EXPECT_EQ(store.count("SELECT count(*) FROM product_search WHERE id>=5000"), 0);
}

// The value is not even JSON: the row's presence decides, not what it holds.
TEST_F(Rebuild, AnyMarkerValueSuppressesIt) {
    fill("products", 3);
    store.exec("INSERT INTO metadata VALUES('search_v2_ready','not true')");
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(store.count("SELECT count(*) FROM product_search"), 0);
}

TEST_F(Rebuild, FailureKeepsEarlierBatchesAndNoMarker) {
    fill("products", 1000);
    // Rows were filled in order into an empty table, so rowid 700 is id 700, in the second batch
    // (501 to 1000). Its abort takes 501 to 699 back out with it.
    store.exec("CREATE TRIGGER boom AFTER UPDATE ON products WHEN new.rowid=700 BEGIN SELECT RAISE(ABORT,'boom'); END");
    auto rc = rebuild();
    ASSERT_FALSE(rc);
    EXPECT_NE(rc.error().find("boom"), std::string::npos);
    EXPECT_EQ(store.count("SELECT count(*) FROM product_search"), 500);
    EXPECT_EQ(store.count("SELECT max(id) FROM product_search"), 500);
    // Without the marker the next run does the work again.
    EXPECT_EQ(store.count("SELECT count(*) FROM metadata WHERE key='search_v2_ready'"), 0);

    store.exec("DROP TRIGGER boom");
    ASSERT_TRUE(rebuild());
    // The second run passes over ids 1 to 500 again, and the count stays at 1000: search rows are
    // replaced, not doubled.
    EXPECT_EQ(store.count("SELECT count(*) FROM product_search"), 1000);
    EXPECT_EQ(store.count("SELECT count(*) FROM product_fts WHERE product_fts MATCH 'item'"), 1000);
}

TEST_F(Rebuild, RowsWithoutSearchFieldsGetEmptyTexts) {
    store.put("products", "7", "{}");
    store.put("customers", "8", "{\"is_default\":true}");
    ASSERT_TRUE(rebuild());
    // Joining with || yields NULL if one column is NULL, so "7||||" proves that the four texts are
    // empty strings.
    EXPECT_EQ(store.texts("SELECT id||'|'||sku||'|'||barcode||'|'||name||'|'||category FROM product_search"),
              (std::vector<std::string>{"7||||"}));
    EXPECT_EQ(store.texts("SELECT id||'|'||name||'|'||mobile||'|'||code||'|'||is_default FROM customer_search"),
              (std::vector<std::string>{"8||||1"}));
}

TEST_F(Rebuild, LeavesTheConnectionsSettingsAsTheyWere) {
    fill("products", 10);
    auto db = store.connect();
    ASSERT_TRUE(store::apply_schema(db));
    // Both values differ from SQLite's defaults, so a rebuild that reset them to the defaults
    // would show.
    ASSERT_TRUE(db.exec("PRAGMA temp_store=FILE; PRAGMA cache_size=-1234;"));
    ASSERT_TRUE(rebuild_search_index(db));
    auto pragma = [&](const char* sql) {
        auto stmt = store::Statement::prepare(db, sql);
        EXPECT_TRUE(stmt && stmt->step().value_or(false));
        return sqlite3_column_int64(stmt->get(), 0);
    };
    // SQLite reports temp_store=FILE as 1.
    EXPECT_EQ(pragma("PRAGMA temp_store"), 1);
    EXPECT_EQ(pragma("PRAGMA cache_size"), -1234);
}

}  // namespace
}  // namespace ledora::catalog
