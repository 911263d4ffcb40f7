// The two search commands through the dispatcher.
#include "core/credential.h"
#include "store/store.h"
#include "support/engine_fixture.h"

#include <gtest/gtest.h>

namespace ledora::catalog {
namespace {

// Drives both search commands through the fixture's call, first with malformed arguments and then
// against a filled store. The helper files a credential under the device's own uuid, which it
// reads from the store's metadata, and inserts one product and one customer as plain rows. Until
// it has run, a well-formed search is refused, so the second test calls it between the refusal and
// the answers. The credential's clock is now and it runs out 3600 seconds later.
void enroll(test::EngineFixture& f) {
    auto db = open_store(f.state());
    ASSERT_TRUE(db);
    auto device = store::read_metadata(*db, "device_uuid");
    ASSERT_TRUE(device && device->is_string());
    Credential c;
    c.secret = std::string(64, 'b');
    c.server = "https://ledora.test";
    c.last_clock = unix_seconds(system_clock().now());
    c.until = c.last_clock + 3600;
    c.identity = {{"access", {"pos"}}};
    f.credentials.put(kCredentialService, device->get<std::string>(), write_credential(c));
    ASSERT_TRUE(db->exec("INSERT INTO products VALUES('5','{\"name\":\"Green Tea\",\"sku\":\"GT-5\"}');"
                         "INSERT INTO customers VALUES('9','{\"name\":\"Ann\",\"is_default\":true}');"));
}

// Nothing is enrolled here, so an answer naming the key shows that arguments are read before
// access is checked.
TEST(SearchCommands, ArgumentsAreReadUnderTheirKeysAndTypes) {
    test::EngineFixture f;
    struct Case {
        const char* command;
        Json args;
        const char* key;  // named in the rejection
    } cases[] = {
        {"search_products", {{"query", "tea"}, {"category", nullptr}}, "browse"},
        {"search_products", {{"query", "tea"}, {"browse", "true"}}, "browse"},
        {"search_products", {{"query", "tea"}, {"category", 5}, {"browse", true}}, "category"},
        {"search_products", {{"browse", true}}, "query"},
        {"search_customers", Json::object(), "query"},
        {"search_customers", {{"query", nullptr}}, "query"},
    };
    for (const auto& c : cases) {
        auto answer = f.call(c.command, c.args);
        ASSERT_FALSE(answer) << c.command << " " << c.args;
        EXPECT_NE(answer.error().find(c.key), std::string::npos) << answer.error();
        EXPECT_NE(answer.error().find(c.command), std::string::npos) << answer.error();
    }
}

TEST(SearchCommands, AnswerBehindTheOfflineAccessCheck) {
    test::EngineFixture f;
    auto refused = f.call("search_products", {{"query", "tea"}, {"browse", false}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Register this device to continue.");

    enroll(f);
    // An unknown key is ignored and a missing category is accepted; "tea" reaches "Green Tea"
    // through its second word.
    auto products = f.call("search_products", {{"query", "tea"}, {"browse", false}, {"extra", 1}});
    ASSERT_TRUE(products) << products.error();
    EXPECT_EQ((*products)["items"], (Json::array({{{"name", "Green Tea"}, {"sku", "GT-5"}}})));
    EXPECT_EQ((*products)["exact"], Json::array());
    EXPECT_TRUE((*products)["elapsed_ms"].is_number());
    // Text that equals the SKU fills exact, and browse makes no difference to it.
    auto exact = f.call("search_products", {{"query", "GT-5"}, {"category", nullptr}, {"browse", true}});
    ASSERT_TRUE(exact);
    EXPECT_EQ((*exact)["exact"].size(), 1u);

    auto customers = f.call("search_customers", {{"query", ""}});
    ASSERT_TRUE(customers) << customers.error();
    EXPECT_EQ(*customers, (Json::array({{{"is_default", true}, {"name", "Ann"}}})));
}

}  // namespace
}  // namespace ledora::catalog
