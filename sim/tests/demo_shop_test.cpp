// The demo shop that `make run` sells from: its amounts are whole cents, so
// a demo day adds up to the cent, and it looks like a shop's shelves.
#include "client.h"

#include <gtest/gtest.h>

#include <set>

namespace sim::test {
namespace {

const std::string kDevice = "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f";
// The same value goes to enroll and to bearer in the one test here that talks HTTP.
const std::string kSecret(64, 'a');

// An amount text in ten-thousandths.
std::int64_t amount(const Json& text) {
    std::string s = text;
    auto point = s.find('.');
    // Four decimals are required because the digits after the point are read as a plain integer:
    // "195.3315" gives 195 * 10000 + 3315 = 1953315.
    EXPECT_EQ(s.size() - point, 5u) << s;
    return std::stoll(s.substr(0, point)) * 10000 + std::stoll(s.substr(point + 1));
}

// One cent is 100 ten-thousandths, so 12.5000 (125000) passes and 195.3315 (remainder 15) does
// not.
bool whole_cents(const Json& text) { return amount(text) % 100 == 0; }

class DemoShop : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a rename or a resize in one test does not
    // reach the next.
    void SetUp() override { server.use_demo_shop(); }

    // Reads ids 1 up to the catalog count. A missing id is reported and skipped, so index i holds
    // id i + 1 only when there are no gaps. ADD_FAILURE fits here because fatal assertions need a
    // function returning void.
    std::vector<Json> group(const char* name) {
        std::vector<Json> items;
        for (std::int64_t id = 1; id <= server.catalog_count(name); ++id) {
            auto item = server.item(name, id);
            if (!item) ADD_FAILURE() << name << " " << id << " is missing: the ids are not 1..N";
            else items.push_back(*item);
        }
        return items;
    }

    Server server;
};

TEST_F(DemoShop, PricesAndTaxesAreWholeCents) {
    auto products = group("products");
    EXPECT_GE(products.size(), 24u);
    EXPECT_LE(products.size(), 60u);
    for (const Json& p : products) {
        SCOPED_TRACE(p.dump());
        for (const char* key : {"unit_price", "item_tax", "unit_price_inc_tax"}) EXPECT_TRUE(whole_cents(p[key])) << key;
        EXPECT_GT(amount(p["unit_price"]), 0);
        // The tax is the rate's share of the price exactly, nothing rounded away.
        EXPECT_EQ(amount(p["item_tax"]) * 100, amount(p["unit_price"]) * amount(p["tax_rate"]) / 10000);
        // With a price of 2.5000 and a rate of 10.0000 percent, the tax check above compares 2500
        // * 100 with 25000 * 100000 / 10000, both 250000, and this sum is 27500.
        EXPECT_EQ(amount(p["unit_price"]) + amount(p["item_tax"]), amount(p["unit_price_inc_tax"]));
        EXPECT_EQ(p["allow_decimal"], false) << "a weighed quantity would give parts of a cent";
        // Stock is counted in whole units: 3.0000 reads as 30000.
        EXPECT_EQ(amount(p["stock"]) % 10000, 0);
    }
}

TEST_F(DemoShop, ProductsLookLikeAShopsShelves) {
    std::set<std::string> barcodes, skus, names;
    std::set<std::string> categories;
    int stocked = 0;
    const auto products = group("products");
    for (const Json& p : products) {
        SCOPED_TRACE(p.dump());
        std::string ean = p["barcode"];
        // Fatal, because the loop below indexes 13 characters.
        ASSERT_EQ(ean.size(), 13u);
        int sum = 0;
        // Digits weigh 1 and 3 in turn from the left, and the sum including the check digit must
        // end in 0: 2000000000015 gives 2 + 1 * 3 + 5 = 10.
        for (int i = 0; i < 13; ++i) sum += (ean[i] - '0') * (i % 2 == 0 ? 1 : 3);
        EXPECT_EQ(sum % 10, 0) << "check digit";
        EXPECT_TRUE(barcodes.insert(ean).second) << "barcode twice";
        EXPECT_TRUE(skus.insert(p["sku"].get<std::string>()).second) << "sku twice";
        // Name and variation are joined because the sizes of one product may share a name.
        EXPECT_TRUE(names.insert(p["name"].get<std::string>() + " " + p["variation"].get<std::string>()).second);
        EXPECT_FALSE(p["name"].get<std::string>().empty());
        categories.insert(p["category_name"].get<std::string>());
        if (p["enable_stock"] == true) {
            ++stocked;
            EXPECT_GT(amount(p["stock"]), 0);
        }
    }
    EXPECT_EQ(categories.size(), 8u);
    EXPECT_GT(stocked, 24);
    // One product in three sizes, under one product id.
    std::map<std::int64_t, std::set<std::string>> sizes;
    // Rows whose variation is "DUMMY" are left out; the rest must all fall under a single product
    // id.
    for (const Json& p : products)
        if (p["variation"] != "DUMMY") sizes[p["product_id"].get<std::int64_t>()].insert(p["variation"].get<std::string>());
    ASSERT_EQ(sizes.size(), 1u);
    // Comparing sets ignores catalog order, but a missing or an extra size fails.
    EXPECT_EQ(sizes.begin()->second, (std::set<std::string>{"Small", "Medium", "Large"}));
}

TEST_F(DemoShop, CustomersAndSuppliers) {
    auto customers = group("customers");
    ASSERT_GE(customers.size(), 3u);
    EXPECT_EQ(customers[0]["name"], "Walk-In Customer");
    EXPECT_EQ(customers[0]["is_default"], true);
    // Exactly one customer may be the default, the one with id 1.
    for (std::size_t i = 1; i < customers.size(); ++i) EXPECT_EQ(customers[i]["is_default"], false) << i;
    auto suppliers = group("suppliers");
    ASSERT_GE(suppliers.size(), 2u);
    EXPECT_EQ(suppliers[1]["contact_id"], "SU0002");
}

// The earlier documents of the business are made of the demo's products,
// so their totals are whole cents too.
TEST_F(DemoShop, EarlierDocumentsAreTheShopsAndWholeCents) {
    // The documents are read over HTTP, so this test has to start the server; the others call it
    // directly.
    ASSERT_GT(server.start(), 0);
    enroll(server, kDevice, kSecret);
    for (const char* source : {"sale_source?id=9001", "sale_source?id=9002", "sale_source?id=9003",
                               "purchase_source?id=9101", "purchase_source?id=9102"}) {
        SCOPED_TRACE(source);
        auto r = get(server, std::string("/continuity/api/v1/workspace/") + source, bearer(kSecret));
        ASSERT_EQ(r.status, 200) << r.body;
        Json doc = r.json();
        EXPECT_TRUE(whole_cents(doc["total"]));
        for (const Json& line : doc["lines"]) {
            // A document line's variation_id is the id of an item in the products catalog.
            const Json product = *server.item("products", line["variation_id"].get<std::int64_t>());
            EXPECT_EQ(line["name"], product["name"]);
        }
    }
}

TEST_F(DemoShop, ResetKeepsTheShopAndASizeGeneratesAgain) {
    // A copy taken before the rename, to compare with after the reset.
    const Json first = *server.item("products", 1);
    const std::int64_t count = server.catalog_count("products");
    ASSERT_TRUE(server.update_item("products", 1, Json{{"name", "Renamed"}}));
    server.reset();
    EXPECT_EQ(*server.item("products", 1), first);
    EXPECT_EQ(server.catalog_count("products"), count);

    // Setting a size leaves the demo shop: item 1 then carries a generated sku.
    ASSERT_TRUE(server.set_catalog_size("products", 5));
    EXPECT_EQ(server.catalog_count("products"), 5);
    EXPECT_EQ((*server.item("products", 1))["sku"], "SKU-000001");
}

// Without the demo shop the generated catalog stays as the tests know it,
// odd decimals and all.
TEST(DemoShopOff, TheGeneratedCatalogStays) {
    Server server;
    EXPECT_EQ(server.catalog_count("products"), 240);
    // The literal hash pins item 1, so a generator change that alters its hashed content fails
    // here.
    EXPECT_EQ(server.item_hash("products", 1), "9864e22291ebba6b8049a3e7daa3b15f30bbf51ed1b6057d89bec7258298f86a");
    EXPECT_EQ((*server.item("products", 1))["unit_price_inc_tax"], "195.3315");
}

}  // namespace
}  // namespace sim::test
