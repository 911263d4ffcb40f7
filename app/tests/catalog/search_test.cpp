// Product search, customer search and the category list on a small catalog.
#include "catalog/search.h"
#include "catalog_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ledora::catalog {
namespace {

// Checks product search, customer search and the category list on rows whose expected order is
// worked out by hand. The fixtures write rows through the triggers, open a connection and compare
// the ids of the payloads that come back, where a damaged product payload shows as null. Most
// product and customer tests call the functions that take a connection; the last tests go through
// the entry points that take the application state, where the offline access check runs first.
// This sentence answers both an over-long product query and a failing statement.
constexpr const char* kUnavailable = "Search unavailable. Try a shorter product name.";

// A null category or barcode leaves its key out of the payload, which is not the same as an empty
// text.
Json product(int id, const char* sku, const char* name, const char* category, const char* barcode = nullptr) {
    Json p = {{"variation_id", id}, {"sku", sku}, {"name", name}};
    if (category) p["category_name"] = category;
    if (barcode) p["barcode"] = barcode;
    return p;
}

// The rows are chosen to collide: SKU X100 is a prefix of X1001, "tea" starts some names and sits
// inside others, and product 6 has exactly eight words. Adding a row can change the expected lists
// of several tests, browsing above all.
class ProductSearch : public ::testing::Test {
protected:
    void SetUp() override {
        store.put_product("1", product(1, "AB-1", "Caf\u00e9 Latte", "Hot Drinks"));
        store.put_product("2", product(2, "X100", "Espresso", "Hot Drinks", "5012345678900"));
        store.put_product("3", product(3, "X1001", "Iced Tea", "Cold Drinks", "ABC123"));
        store.put_product("4", product(4, "T-2", "Tea Cake", "Bakery"));
        store.put_product("5", product(5, "EC-1", "\u00c9clair", "Bakery"));
        store.put_product("6", product(6, "W-8", "a b c d e f g h", "Toys"));
        store.put_product("7", product(7, "Z-0", "Tea Spoon", nullptr));
        // The id reads as the number 12, whose text is "12" and not "012", so its search row does
        // not lead back to the product.
        store.put_product("012", product(12, "LZ-1", "Leading Zero Tea", "Bakery"));
        // Its search row is whole, so searches do find it; the payload is what cannot be read.
        store.put_damaged_product("8", "{not json", "tea damaged", "dm-1");
        db = store.connect();
    }

    // A failed search is recorded as a test failure and answers a null value, so the calling test
    // can run on.
    Json search(const std::string& query, std::optional<std::string> category = std::nullopt, bool browse = false) {
        auto answer = search_products_on(db, query, category, browse);
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : Json();
    }

    static std::vector<Json> ids(const Json& list) {
        std::vector<Json> out;
        // A damaged payload has no variation_id to read; keeping null in its place lets the tests
        // check its position too.
        for (const auto& p : list) out.push_back(p.is_null() ? Json(nullptr) : p["variation_id"]);
        return out;
    }

    test::CatalogStore store;
    store::Connection db;
};

using V = std::vector<Json>;

// "espresso" matches product 2 both as a name prefix and as a full-text word, yet it is listed
// once. Three keys means nothing beyond items, exact and elapsed_ms.
TEST_F(ProductSearch, AnswersItemsExactAndElapsedTime) {
    Json answer = search("espresso");
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer.size(), 3u);
    EXPECT_TRUE(answer["elapsed_ms"].is_number_float());
    EXPECT_GE(answer["elapsed_ms"].get<double>(), 0.0);
    EXPECT_EQ(ids(answer["items"]), V{2});
    EXPECT_EQ(answer["exact"], Json::array());
}

// Items holds the prefix hits as well, while exact holds equal codes alone: "x100" equals product
// 2's SKU and begins product 3's X1001, so items is 2, 3 and exact is 2. Letter case does not
// matter on either side.
TEST_F(ProductSearch, BarcodeAndSkuHitsComeFirstAndFillExact) {
    struct Case {
        const char* query;
        V items;
        V exact;
    } cases[] = {
        {"5012345678900", {2}, {2}},
        {"ABC123", {3}, {3}},   // a barcode stored in capitals, typed in capitals
        {"abc123", {3}, {3}},   // or in lower case
        {"ab-1", {1}, {1}},     // no barcode: the SKU stands in, listed once
        {"x100", {2, 3}, {2}},  // SKU equal, then SKU prefix
        {"X1001", {3}, {3}},
    };
    for (const auto& c : cases) {
        Json answer = search(c.query);
        EXPECT_EQ(ids(answer["items"]), c.items) << c.query;
        EXPECT_EQ(ids(answer["exact"]), c.exact) << c.query;
    }
}

// For "tea", the names "tea cake", "tea damaged" and "tea spoon" begin with the text and come
// first in name order, giving 4, null, 7. "Iced Tea" has it as a later word and follows as 3. A
// product that both branches find keeps its better place and is listed once.
TEST_F(ProductSearch, PrefixAndWordMatchesRankByBranchThenName) {
    struct Case {
        const char* query;
        V items;
    } cases[] = {
        // Name prefix (rank 3, by name), then full-text word prefixes (rank 4, by name).
        {"tea", {4, nullptr, 7, 3}},
        {"te", {4, nullptr, 7, 3}},
        {"latte caf", {1}},   // every word, any order
        {"cafe", {1}},        // the full-text branch removes diacritics
        {"CAF\u00c9", {1}},
        {"tea cake", {4}},
        {"zzz", {}},
        {"a b c d e f g h zzz", {6}},  // only the first eight words reach the full-text branch
    };
    for (const auto& c : cases) EXPECT_EQ(ids(search(c.query)["items"]), c.items) << c.query;
}

TEST_F(ProductSearch, AccentedCapitalIsFoundOnlyByTheFullTextBranch) {
    // SQLite's lower() keeps "É", so the name prefix branch misses "éclair";
    // the full-text branch folds case and removes the accent.
    EXPECT_EQ(ids(search("\u00e9clair")["items"]), V{5});
    // Without its accent the text is no prefix of the stored name in any letter case, so this hit
    // rests on the removal of diacritics.
    EXPECT_EQ(ids(search("eclair")["items"]), V{5});
    // The query is lower-cased before it is used, so this is the same search as the first one.
    EXPECT_EQ(ids(search("\u00c9CLAIR")["items"]), V{5});
}

// "tea" alone finds four products, and of these just 4 is in Bakery. "abc123" is the barcode of
// product 3 in Cold Drinks, so the filter empties items while exact still names it; a scanned code
// is recognised whatever category is chosen.
TEST_F(ProductSearch, CategoryFiltersItemsButNotExact) {
    Json answer = search("tea", "Bakery");
    EXPECT_EQ(ids(answer["items"]), V{4});
    answer = search("abc123", "Bakery");
    EXPECT_EQ(ids(answer["items"]), V{});
    EXPECT_EQ(ids(answer["exact"]), V{3});
    // Null and empty both mean every category.
    EXPECT_EQ(search("tea", std::string(""))["items"], search("tea")["items"]);
    // The category is used exactly as given.
    EXPECT_EQ(ids(search("tea", "bakery")["items"]), V{});
}

// Browsing lists the whole catalog, or one category, by name. "É" is not folded, and its first
// UTF-8 byte, 0xC3, is above all ASCII letters, so product 5 comes after "tea spoon". The category
// compares by case, so "hot drinks" lists nothing.
TEST_F(ProductSearch, BlankTextBrowsesOrListsNothing) {
    struct Case {
        const char* query;
        std::optional<std::string> category;
        bool browse;
        V items;
    } cases[] = {
        {"", std::nullopt, false, {}},
        {" \u3000\t", std::nullopt, false, {}},
        {"", std::nullopt, true, {6, 1, 2, 3, 4, nullptr, 7, 5}},  // by lower-cased name, bytes ("É" last)
        {"  ", std::string(""), true, {6, 1, 2, 3, 4, nullptr, 7, 5}},
        {"", std::string("Bakery"), true, {4, 5}},
        {"", std::string("Hot Drinks"), true, {1, 2}},
        {"", std::string("hot drinks"), true, {}},
    };
    for (const auto& c : cases) {
        Json answer = search(c.query, c.category, c.browse);
        EXPECT_EQ(ids(answer["items"]), c.items) << c.query << "|" << c.category.value_or("<null>");
        // Blank text equals no code, so exact stays empty even while browsing.
        EXPECT_EQ(answer["exact"], Json::array());
    }
    // A non-blank text ignores browse.
    EXPECT_EQ(search("tea", std::nullopt, true)["items"], search("tea", std::nullopt, false)["items"]);
}

TEST_F(ProductSearch, DamagedPayloadIsListedAsNull) {
    Json answer = search("dm-1");
    // Braces around nullptr build a list of one null, not a null value.
    EXPECT_EQ(answer["exact"], (Json{nullptr}));
    EXPECT_EQ(answer["items"], (Json{nullptr}));
}

// Neither a word of its name nor its exact SKU brings the product up, so the rule holds for items
// and exact alike.
TEST_F(ProductSearch, NonCanonicalIdIsNeverListed) {
    EXPECT_EQ(ids(search("leading")["items"]), V{});
    EXPECT_EQ(ids(search("lz-1")["exact"]), V{});
}

// "--" holds no letter or digit, so the full-text branch gets a placeholder word instead. The SKU
// branch compares the text as typed and finds product 9. "!!!" is no code or name prefix and finds
// nothing.
TEST_F(ProductSearch, PunctuationOnlySearchesTheTextItself) {
    store.put_product("9", product(9, "--", "Dash", "Toys"));
    auto again = store.connect();
    auto answer = search_products_on(again, "--", std::nullopt, false);
    ASSERT_TRUE(answer);
    EXPECT_EQ(ids((*answer)["items"]), V{9});
    EXPECT_EQ(ids((*answer)["exact"]), V{9});
    EXPECT_EQ(ids(search("!!!")["items"]), V{});
}

// The surrounding spaces are trimmed before counting, so 128 letters between them still pass. One
// more is refused with an error, not cut to fit.
TEST_F(ProductSearch, TextLongerThan128CodePointsIsRefused) {
    EXPECT_TRUE(search_products_on(db, "  " + std::string(128, 'q') + "  ", std::nullopt, false));
    auto refused = search_products_on(db, std::string(129, 'q'), std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kUnavailable);
}

TEST_F(ProductSearch, EachBranchStopsAtFiftyBeforeTheCategoryFilter) {
    // 60 names beginning "mug": the name branch keeps the first 50 by name;
    // products of the category beyond them are not listed.
    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 0; i < 60; ++i) {
        // Two digits make name order the same as number order, so the first fifty names are Mug 00
        // to Mug 49.
        char name[32];
        std::snprintf(name, sizeof name, "Mug %02d", i);
        // Items 55 to 59 are "Late", all beyond the fiftieth name.
        rows.emplace_back(std::to_string(100 + i),
                          product(100 + i, ("M" + std::to_string(i)).c_str(), name, i >= 55 ? "Late" : "Early"));
    }
    store.put_many("products", rows);
    auto again = store.connect();
    auto all = search_products_on(again, "mug", std::nullopt, false);
    ASSERT_TRUE(all);
    // Both branches find the same fifty rows, which are merged by product and not added up to a
    // hundred.
    EXPECT_EQ((*all)["items"].size(), 50u);
    // The words must start with "mug" and "5", so "05" does not match. Ten rows remain, well under
    // the limit, and the filter sees them all.
    auto late = search_products_on(again, "mug 5", "Late", false);
    ASSERT_TRUE(late);
    // "mug 5" reaches Mug 50 to 59 in both branches: five of them are "Late".
    EXPECT_EQ((*late)["items"].size(), 5u);
    // "mug": both branches stop at Mug 00 to 49, all "Early".
    auto late_browse = search_products_on(again, "mug", "Late", false);
    ASSERT_TRUE(late_browse);
    EXPECT_EQ((*late_browse)["items"].size(), 0u);
}

// The error of the failing statement does not reach the caller; the fixed sentence takes its
// place.
TEST_F(ProductSearch, BrokenStoreAnswersTheSearchSentence) {
    store.exec("DROP TABLE product_fts");
    auto again = store.connect();
    auto answer = search_products_on(again, "tea", std::nullopt, false);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kUnavailable);
    // The blank, non-browsing search runs no statement at all.
    EXPECT_TRUE(search_products_on(again, "", std::nullopt, false));
}

// A wrong parameter count or a first column that is not text fails the whole query, and so does
// SQL NULL. Text that is not valid JSON is a damaged row instead: it becomes null in its place and
// the other rows are still answered.
TEST(QuerySearchRows, RefusesAParameterCountThatDiffersAndNonTextColumns) {
    test::CatalogStore store;
    auto db = store.connect();
    EXPECT_FALSE(query_search_rows(db, "SELECT ?1", {}));
    EXPECT_FALSE(query_search_rows(db, "SELECT 'x'", {"extra"}));
    EXPECT_FALSE(query_search_rows(db, "SELECT 5", {}));
    EXPECT_FALSE(query_search_rows(db, "SELECT NULL", {}));
    // "nope" becomes null, and the spaces around {} do no harm.
    auto rows = query_search_rows(db, "SELECT ?1 UNION ALL SELECT '[1]' UNION ALL SELECT ' {} '", {"nope"});
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<Json>{nullptr, Json::array({1}), Json::object()}));
    // Nesting deeper than 128 levels is damage, not a failure.
    auto deep = query_search_rows(db, "SELECT ?1", {std::string(129, '[') + std::string(129, ']')});
    ASSERT_TRUE(deep);
    EXPECT_EQ(*deep, (std::vector<Json>{nullptr}));
}

// ---- customers ----

Json customer(int id, const char* name, const char* mobile, const char* code, bool is_default = false) {
    // The customer's code is stored in the payload as contact_id.
    Json c = {{"id", id}, {"name", name}, {"contact_id", code}};
    // A null mobile leaves the key out, while an empty string is stored as it is.
    if (mobile) c["mobile"] = mobile;
    if (is_default) c["is_default"] = true;
    return c;
}

// Names, mobiles and codes overlap on purpose: "al" begins the names of 2 and 5 and the codes of 3
// and 5. Customer 5 matches twice and so shows whether a customer can be listed twice.
class CustomerSearch : public ::testing::Test {
protected:
    void SetUp() override {
        store.put_customer("1", customer(1, "Walk-In Customer", nullptr, "CO0001", true));
        store.put_customer("2", customer(2, "Alice Smith", "0711222333", "CO0002"));
        store.put_customer("3", customer(3, "Bob Jones", "0722000111", "AL-77"));
        store.put_customer("4", customer(4, "\u00c9mile Zola", "EXT-5", "CO0004"));
        store.put_customer("5", customer(5, "Alfred Alpha", "0799", "ALF"));
        store.put_customer("06", customer(6, "Zero Led", "0600", "CO0006"));
        db = store.connect();
    }

    // Ids are sorted here, so tests using this helper check which customers match and not their
    // order. Duplicates are kept and would show.
    V ids(const std::string& query) {
        auto rows = query_customers(db, query);
        EXPECT_TRUE(rows) << rows.error();
        V out;
        if (rows)
            for (const auto& r : *rows) out.push_back(r["id"]);
        std::sort(out.begin(), out.end());
        return out;
    }

    test::CatalogStore store;
    store::Connection db;
};

// The default customer 1 leads although "Walk-In" is late in the alphabet. Then come Alfred (5),
// Alice (2), Bob (3) and Émile (4).
TEST_F(CustomerSearch, BlankTextListsDefaultCustomersFirstThenByName) {
    auto rows = query_customers(db, " \u3000 ");
    ASSERT_TRUE(rows);
    V order;
    for (const auto& r : *rows) order.push_back(r["id"]);
    EXPECT_EQ(order, (V{1, 5, 2, 3, 4}));  // "É" sorts after the ASCII names; "06" is never joined back
}

// "071" begins one mobile, and "07" begins those of 2, 3 and 5. Unlike product search there is no
// word search here, so "smith" does not find Alice Smith.
TEST_F(CustomerSearch, MatchesNameMobileAndCodePrefixes) {
    struct Case {
        const char* query;
        V ids;
    } cases[] = {
        {"alice", {2}},
        {"ALICE SM", {2}},
        {"071", {2}},
        {"07", {2, 3, 5}},
        {"co0002", {2}},
        {"al", {2, 3, 5}},   // name of 2 and 5, code of 3 and 5: each once
        {"alf", {5}},
        {"\u00e9mile", {}},  // stored with the capital unfolded
        {"\u00c9mile", {}},  // the text is lower-cased, the stored name is not
        {"ext", {}},         // a mobile stored with capitals cannot be found through them
        {"zero", {}},        // id "06" does not join back
        {"smith", {}},       // prefixes only
    };
    for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
}

// Forty names begin with "many", and the limit of 25 holds for a typed prefix as well as for the
// blank list.
TEST_F(CustomerSearch, AtMost25AndTheLengthBound) {
    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 0; i < 40; ++i)
        rows.emplace_back(std::to_string(100 + i), customer(100 + i, ("Many " + std::to_string(i)).c_str(), "", "M"));
    store.put_many("customers", rows);
    auto again = store.connect();
    auto many = query_customers(again, "many");
    ASSERT_TRUE(many);
    EXPECT_EQ(many->size(), 25u);
    auto blank = query_customers(again, "");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->size(), 25u);
    // 128 characters are accepted even though nobody matches; one more is an error.
    EXPECT_TRUE(query_customers(again, std::string(128, 'm')));
    EXPECT_FALSE(query_customers(again, std::string(129, 'm')));
}

// ---- categories ----

TEST(Categories, DistinctNonEmptyInByteOrderAtMost100) {
    test::CatalogStore store;
    auto db = store.connect();
    // An empty catalog gives an empty list, not a failure.
    auto none = list_categories(db);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // Products 1 and 2 differ in case alone and stay two categories, while 2 and 3 share one. The
    // empty category of 4 and the missing one of 5 are both left out.
    store.put_product("1", product(1, "a", "A", "drinks"));
    store.put_product("2", product(2, "b", "B", "Drinks"));
    store.put_product("3", product(3, "c", "C", "Drinks"));
    store.put_product("4", product(4, "d", "D", ""));
    store.put_product("5", product(5, "e", "E", nullptr));
    store.put_product("6", product(6, "f", "F", "\u00c9picerie"));
    store.put_product("7", product(7, "g", "G", "Bakery"));
    auto some = list_categories(db);
    ASSERT_TRUE(some);
    // In byte order capitals come before small letters, and "É" comes after both.
    EXPECT_EQ(*some, (std::vector<std::string>{"Bakery", "Drinks", "drinks", "\u00c9picerie"}));

    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 0; i < 120; ++i) {
        char cat[16];
        std::snprintf(cat, sizeof cat, "C%03d", i);
        rows.emplace_back(std::to_string(100 + i), product(100 + i, "s", "n", cat));
    }
    store.put_many("products", rows);
    auto many = list_categories(db);
    ASSERT_TRUE(many);
    ASSERT_EQ(many->size(), 100u);
    EXPECT_EQ(many->front(), "Bakery");
    // "Bakery" takes the first place, which leaves 99 for C000 to C098. "Drinks" sorts after the C
    // names and falls outside the limit.
    EXPECT_EQ(many->back(), "C098");
}

TEST(Categories, NonTextCategoryFailsTheList) {
    test::CatalogStore store;
    store.put_product("1", product(1, "a", "A", "Drinks"));
    // A blob keeps its type in a text column, so this value is not text; one such row fails the
    // whole list instead of being skipped.
    store.exec("UPDATE product_search SET category=x'41' WHERE id=1");
    auto db = store.connect();
    auto list = list_categories(db);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Categories unavailable.");
}

// ---- behind the offline access check ----

TEST(SearchGate, BothSearchesRunTheOfflineAccessCheckFirst) {
    test::CatalogStore store;
    // The rows are in place before the first search, so the refusals cannot come from an empty
    // catalog.
    store.put_product("1", product(1, "A-1", "Apple", "Fruit"));
    store.put_customer("1", customer(1, "Ann", "0700", "C1"));

    auto refused = run_product_search(store.state(), "apple", std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Register this device to continue.");
    // Blank and non-browsing: no statement runs, yet the check still answers.
    refused = run_product_search(store.state(), " ", std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Register this device to continue.");
    auto customers_refused = run_customer_search(store.state(), "");
    ASSERT_FALSE(customers_refused);
    EXPECT_EQ(customers_refused.error(), "Register this device to continue.");

    store.enroll();
    auto found = run_product_search(store.state(), "apple", std::nullopt, false);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["items"].size(), 1u);
    auto people = run_customer_search(store.state(), "ann");
    ASSERT_TRUE(people) << people.error();
    // The answer is the stored payload itself, not the lower-cased texts of the search row.
    EXPECT_EQ(*people, Json::array({customer(1, "Ann", "0700", "C1")}));
    // This device is enrolled, so the sentence comes from the length bound and not from the access
    // check.
    auto too_long = run_customer_search(store.state(), std::string(129, 'a'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "Customer search unavailable.");

    // The credential is still stored and still in date; the lock overrides it and has a sentence
    // of its own.
    store.set_metadata("locked", true);
    refused = run_product_search(store.state(), "apple", std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This device is no longer authorized. Contact an administrator.");
}

TEST(SearchGate, StoreThatCannotBeOpened) {
    test::CatalogStore store;
    store.enroll();
    // SQLite creates a missing file but not a missing directory, so opening fails here. The
    // sentences differ from those of a failed search, which tells the two cases apart.
    store.state().database_path = store.path().parent_path() / "missing" / "db.sqlite3";
    auto products = run_product_search(store.state(), "apple", std::nullopt, false);
    ASSERT_FALSE(products);
    EXPECT_EQ(products.error(), "Catalog unavailable.");
    auto customers = run_customer_search(store.state(), "ann");
    ASSERT_FALSE(customers);
    EXPECT_EQ(customers.error(), "Customers unavailable.");
}

}  // namespace
}  // namespace ledora::catalog
