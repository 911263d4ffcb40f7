#include "sales/sales_fixture.h"

namespace ledora::test {
namespace {

const std::vector<std::string> kKeys = {"authorized", "catalog_count", "catalog_ready", "categories",
                                        "commands",   "connection",    "customers",     "drafts",
                                        "identity",   "last_sync",     "message",       "policy",
                                        "products",   "register",      "sales",         "server"};

class Snapshot : public SalesFixture {
protected:
    explicit Snapshot(bool enrolled = true, std::vector<std::string> argv = {"ledora-desktop"})
        : SalesFixture(enrolled, std::move(argv)) {}
    Result<Json> state() { return f.call("state"); }

    static void expect_locked_view(const Json& snap) {
        EXPECT_EQ(snap["authorized"], false);
        EXPECT_EQ(snap["message"], "Sign in while connected to unlock this workspace.");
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
    EXPECT_EQ(keys, kKeys);
    expect_locked_view(*snap);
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
    ASSERT_EQ((*snap)["customers"].size(), 1u);
    EXPECT_EQ((*snap)["customers"][0]["id"], 7);
    ASSERT_EQ((*snap)["drafts"].size(), 1u);
    EXPECT_EQ((*snap)["drafts"][0], *draft);
    ASSERT_EQ((*snap)["sales"].size(), 1u);
    EXPECT_EQ((*snap)["sales"][0]["status"], "PENDING");
    ASSERT_EQ((*snap)["commands"].size(), 1u);
    EXPECT_EQ((*snap)["commands"][0]["status"], "PENDING");
    EXPECT_EQ((*snap)["commands"][0]["command"]["command_type"], "CREATE_CASH_SALE");
    EXPECT_TRUE((*snap)["commands"][0]["server_result"].is_null());
    EXPECT_EQ((*snap)["register"]["local_status"], "open");
    EXPECT_EQ((*snap)["policy"], metadata("policy"));
    EXPECT_EQ((*snap)["last_sync"], "2026-12-16T10:00:00+00:00");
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
    enroll(cashier_identity(), kServer, -10);
    auto snap = state();
    ASSERT_TRUE(snap) << snap.error();
    expect_locked_view(*snap);
    EXPECT_EQ((*snap)["identity"], cashier_identity());
    EXPECT_EQ((*snap)["policy"], metadata("policy"));
    EXPECT_EQ((*snap)["last_sync"], "t");
    EXPECT_EQ((*snap)["connection"], "OFFLINE");
    EXPECT_EQ((*snap)["catalog_ready"], true);
    EXPECT_EQ((*snap)["catalog_count"], 1);
    EXPECT_EQ((*snap)["server"], kServer);
}

TEST_F(Snapshot, PairedButNotFinished) {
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
    struct Case {
        Json products;
        Json customers;
        bool ready;
    } cases[] = {
        {true, nullptr, false}, {true, "true", false}, {true, 1, false},
        {"true", true, false},  {nullptr, true, false}, {true, true, true},
    };
    for (const auto& c : cases) {
        put_metadata("products_ready", c.products);
        put_metadata("customers_ready", c.customers);
        EXPECT_EQ((*state())["catalog_ready"], c.ready) << c.products.dump() << " " << c.customers.dump();
    }
}

TEST_F(Snapshot, DamagedRecords) {
    exec("INSERT INTO sales(id,payload) VALUES('s','not json')");
    EXPECT_EQ(state().error(), "Local record is damaged.");
    put_metadata("locked", true);
    auto locked = state();
    ASSERT_TRUE(locked) << locked.error();
    EXPECT_EQ((*locked)["sales"], Json::array());

    // A queue row that cannot be read fails the snapshot either way.
    exec("INSERT INTO offline_commands(id,payload,status,created_at) VALUES('x',X'00','PENDING','t')");
    EXPECT_EQ(state().error(), "Queue unavailable.");
    put_metadata("locked", false);
    EXPECT_EQ(state().error(), "Queue unavailable.");
}

TEST_F(Snapshot, AnUncountableSearchTableGivesZero) {
    exec("DROP TABLE product_fts; DROP TABLE product_search");
    put_metadata("locked", true);  // the category list reads the same table
    auto snap = state();
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ((*snap)["catalog_count"], 0);
}

TEST_F(Snapshot, ReadsWithoutWaitingForTheStoreLock) {
    auto guard = s().store_lock.lock();
    ASSERT_TRUE(guard);
    auto snap = state();
    EXPECT_TRUE(snap) << snap.error();
}

TEST_F(Snapshot, AccessCheckBringsTheClockForward) {
    ASSERT_EQ(credential()->last_clock, 0);
    ASSERT_TRUE(state());
    EXPECT_GE(credential()->last_clock, unix_seconds(system_clock().now()) - 5);
}

}  // namespace
}  // namespace ledora::test
