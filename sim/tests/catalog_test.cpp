/*
 * Exercises the catalog exchange from the device's side: a paged feed of full copies and later
 * changes, and a reconcile pass that compares hashes. The fixture's helpers play the device,
 * sending the state kept in a LocalGroup, applying each answer to it and moving its cursors on,
 * and expect_same then holds the result against the server's own records. The feed alone does not
 * remove items that left the scope; a reconcile sweep does. Further tests cover refused requests,
 * the policy sent with each batch, the generated records and the control endpoints. Each test
 * starts its own server with one approved device.
 */
#include "client.h"

#include <gtest/gtest.h>

#include <map>

namespace sim::test {
namespace {

const char* kBatch = "/continuity/api/v1/catalog-batch";
const std::string kSecret(64, 'a');
// Sent in a reconcile page for an item that is held without a hash, so that the server answers
// with the item and its real hash.
const std::string kPlaceholder(64, '0');

// The device's side of the catalog exchange, as far as these tests need it:
// the stored items and hashes of one group, its feed state and reconcile
// cursor, applied the way the engine applies a batch.
struct LocalGroup {
    std::string group;
    // Ordered by id, which reconcile_once relies on to page upwards and to know the highest id it
    // has sent.
    std::map<std::int64_t, Json> items;
    std::map<std::int64_t, std::string> hashes;
    // since is the time the previous complete run began, and started the time the current one did;
    // started stays null until the run's first batch arrives. scope is the last scope version seen
    // and null before the first batch.
    Json mode = "initial", cursor = 0, since = nullptr, started = nullptr, scope = nullptr;
    // The highest id already sent in the current sweep; 0 means that no sweep is under way.
    std::int64_t reconcile = 0;
    bool ready = false;

    // The ASSERTs leave only this function. The test is marked as failed, but the caller carries
    // on with a batch that may be half applied.
    void apply(const Json& batch) {
        ASSERT_EQ(batch["group"], group);
        for (const auto& [id, payload] : batch["changed"].items()) {
            ASSERT_TRUE(batch["versions"].contains(id)) << id;
            std::int64_t n = std::stoll(id);
            std::string h = batch["versions"][id];
            // A matching hash keeps the stored payload without looking at it. An item removed from
            // items must therefore lose its hash as well, or it would never be stored again.
            if (hashes.contains(n) && hashes[n] == h) continue;
            items[n] = payload;
            hashes[n] = h;
        }
        // Ids arrive as strings here too. Erasing one that is not held does nothing, so a removal
        // may be repeated.
        for (const auto& id : batch["deleted"]) {
            items.erase(std::stoll(id.get<std::string>()));
            hashes.erase(std::stoll(id.get<std::string>()));
        }
    }
};

class Catalog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        enroll(server, "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f", kSecret);
        ASSERT_EQ(get(server, "/continuity/api/v1/device", bearer(kSecret)).status, 200);
    }

    // A body that is not JSON comes back as null, so a caller that goes on to read members depends
    // on the status it expected.
    Json batch(const Json& body, int expect = 200) {
        auto r = post(server, kBatch, body, bearer(kSecret));
        EXPECT_EQ(r.status, expect) << r.body;
        return r.json();
    }

    // One feed batch the way the catalog pass asks for it; `complete` tells
    // whether it ended a run.
    Json feed_once(LocalGroup& g, bool* complete = nullptr) {
        if (complete) *complete = false;
        Json a = batch(Json{{"cursor", g.cursor}, {"group", g.group}, {"mode", g.mode}, {"since", g.since}});
        // Applied before the scope is looked at, so even a batch that restarts the copy leaves its
        // items in place.
        g.apply(a);
        // The cursor and since belong to the old scope, so a new one starts the copy again from
        // the beginning and the batch does not count as the end of a run. The first batch has no
        // scope to compare with and passes.
        if (!g.scope.is_null() && g.scope != a["scope_version"]) {
            g.mode = "initial"; g.cursor = 0; g.since = nullptr; g.started = nullptr;
            g.scope = a["scope_version"];
            return a;
        }
        g.scope = a["scope_version"];
        // Taken from the first batch only. With a later batch's time, a change made early in the
        // run to an item already copied would fall before the next since and be missed.
        if (g.started.is_null()) g.started = a["server_time"];
        g.cursor = a["next_cursor"];
        if (a["more"] != true) {
            // The next run asks from where this one began, not from where it ended, so the two
            // overlap. Items sent twice are skipped in apply by their hash.
            g.mode = "changes"; g.cursor = 0; g.since = g.started; g.started = nullptr;
            g.ready = true;
            if (complete) *complete = true;
        }
        return a;
    }

    // Follows the feed until a run completes.
    int feed_run(LocalGroup& g) {
        // A batch that only restarts the copy after a scope change is counted too. The loop relies
        // on the server to end the run at some point.
        int batches = 0;
        bool complete = false;
        while (!complete) {
            feed_once(g, &complete);
            ++batches;
        }
        return batches;
    }

    // One reconcile page of up to 500 local items.
    void reconcile_once(LocalGroup& g) {
        Json known = Json::object();
        std::int64_t last = 0;
        // upper_bound starts strictly after the last id sent. After a page ending at 500 the next
        // begins with the first held id above 500, whatever gaps lie between.
        for (auto it = g.items.upper_bound(g.reconcile); it != g.items.end() && known.size() < 500; ++it) {
            known[std::to_string(it->first)] = g.hashes.contains(it->first) ? g.hashes[it->first] : kPlaceholder;
            last = it->first;
        }
        // Nothing is held beyond the cursor, so the sweep is over and the next one starts from the
        // lowest id again. No request is sent for an empty page.
        if (known.empty()) {
            g.reconcile = 0;
            return;
        }
        g.apply(batch(Json{{"group", g.group}, {"known", known}, {"mode", "reconcile"}}));
        // Moves to the last id sent, not the last one received, so items the answer added above it
        // go into the next page with their new hashes.
        g.reconcile = last;
    }

    void reconcile_sweep(LocalGroup& g) {
        // The cursor is 0 both before the first page and after the last, so the condition can only
        // be tested after a page has been tried.
        do reconcile_once(g);
        while (g.reconcile != 0);
    }

    void expect_same(const LocalGroup& g) {
        // Equal counts, together with every local id being found on the server, mean that neither
        // side holds an item the other lacks.
        EXPECT_EQ(static_cast<std::int64_t>(g.items.size()), server.catalog_count(g.group));
        for (const auto& [id, payload] : g.items) {
            auto theirs = server.item(g.group, id);
            ASSERT_TRUE(theirs) << g.group << " " << id;
            EXPECT_EQ(*theirs, payload);
            EXPECT_EQ(g.hashes.at(id), server.item_hash(g.group, id));
        }
    }

    Server server;
};

TEST_F(Catalog, EveryBatchCarriesItsHashesThePolicyAndTheFeedKeys) {
    server.set_batch_limit(50);
    Json a = batch(Json{{"cursor", 0}, {"group", "products"}, {"mode", "initial"}, {"since", nullptr}});
    EXPECT_EQ(a["group"], "products");
    EXPECT_EQ(a["changed"].size(), 50u);
    for (const auto& [id, payload] : a["changed"].items()) {
        ASSERT_TRUE(a["versions"][id].is_string());
        EXPECT_EQ(payload["variation_id"], std::stoll(id));
    }
    EXPECT_EQ(a["more"], true);
    EXPECT_TRUE(a["server_time"].is_string());
    EXPECT_FALSE(a["next_cursor"].is_null());
    EXPECT_FALSE(a["scope_version"].is_null());
    EXPECT_EQ(a["policy"], server.policy());
    EXPECT_EQ(a["policy"]["version"], 3);
    EXPECT_TRUE(a["deleted"].is_array());

    // The cursor goes back as it was received. The first batch held ids 1 to 50, so the second
    // must start at 51 and repeat nothing.
    Json b = batch(Json{{"cursor", a["next_cursor"]}, {"group", "products"}, {"mode", "initial"}, {"since", nullptr}});
    EXPECT_TRUE(b["changed"].contains("51"));
    EXPECT_FALSE(b["changed"].contains("50"));
}

TEST_F(Catalog, FullCopiesOfEachGroupMatchTheServer) {
    server.set_batch_limit(37);
    for (const char* name : {"products", "customers", "suppliers"}) {
        LocalGroup g{name};
        int batches = feed_run(g);
        EXPECT_TRUE(g.ready);
        // Rounds up: 240 products give 276 / 37 = 7 batches, six full ones and one of 18. A count
        // that divides evenly must not cost an extra empty batch.
        EXPECT_EQ(batches, static_cast<int>((server.catalog_count(name) + 36) / 37)) << name;
        expect_same(g);
    }
}

TEST_F(Catalog, ChangesRunCarriesAddsEditsAndRemovalsSinceThePreviousRunBegan) {
    LocalGroup g{"products"};
    feed_run(g);
    auto added = server.add_item("products", Json{{"name", "Limited Edition Mug"}});
    ASSERT_TRUE(added);
    EXPECT_TRUE(server.rename_item("products", 3, "Renamed Pretzels"));
    // A null in the update removes the member instead of storing a null, which is why stock is
    // expected to be gone.
    EXPECT_TRUE(server.update_item("products", 5, Json{{"unit_price", "1.0000"}, {"stock", nullptr}}));
    EXPECT_TRUE(server.delete_item("products", 7));

    Json a = feed_once(g);
    // The added, renamed and updated items make three. The deleted one is reported only in the
    // deleted list.
    EXPECT_EQ(a["changed"].size(), 3u);
    EXPECT_EQ(a["deleted"], Json::array({"7"}));
    EXPECT_EQ(g.items[*added]["name"], "Limited Edition Mug");
    EXPECT_EQ(g.items[*added]["variation_id"], *added);
    EXPECT_EQ(g.items[3]["name"], "Renamed Pretzels");
    EXPECT_FALSE(g.items[5].contains("stock"));
    expect_same(g);

    // Nothing changed since: an empty, complete batch.
    Json quiet = feed_once(g);
    EXPECT_TRUE(quiet["changed"].empty());
    EXPECT_TRUE(quiet["deleted"].empty());
    EXPECT_NE(quiet["more"], true);
}

TEST_F(Catalog, ChangesDuringAFullCopyAreCaughtByTheNextRun) {
    server.set_batch_limit(100);
    LocalGroup g{"products"};
    feed_once(g);  // ids 1-100
    // Item 10 has already been copied and item 200 has not, so the running copy can pick up only
    // the second edit.
    server.rename_item("products", 10, "Changed Behind The Cursor");
    server.rename_item("products", 200, "Changed Ahead Of The Cursor");
    while (g.mode == "initial") feed_once(g);
    EXPECT_EQ(g.items[200]["name"], "Changed Ahead Of The Cursor");
    EXPECT_NE(g.items[10]["name"], "Changed Behind The Cursor");
    // This run's since is the time of the first copy batch, which came before both edits, so the
    // feed now brings item 10.
    feed_once(g);
    EXPECT_EQ(g.items[10]["name"], "Changed Behind The Cursor");
    expect_same(g);
}

TEST_F(Catalog, ChangesFeedIsPagedByTheBatchLimit) {
    LocalGroup g{"customers"};
    feed_run(g);
    server.set_batch_limit(4);
    // Ten customers are renamed, which a limit of four splits into batches of 4, 4 and 2. The
    // limit is lowered after the full copy so that only the changes run is paged by it.
    for (std::int64_t id = 2; id <= 11; ++id) server.rename_item("customers", id, "Customer " + std::to_string(id));
    Json a = feed_once(g);
    EXPECT_EQ(a["changed"].size(), 4u);
    EXPECT_EQ(a["more"], true);
    EXPECT_EQ(feed_once(g)["changed"].size(), 4u);
    Json c = feed_once(g);
    EXPECT_EQ(c["changed"].size(), 2u);
    EXPECT_NE(c["more"], true);
    expect_same(g);
}

TEST_F(Catalog, ScopeChangeRestartsTheCopyAndReconcileRemovesWhatLeftTheScope) {
    LocalGroup g{"products"};
    feed_run(g);
    Json before = server.scope_version("products");
    server.set_catalog_size("products", 100);  // a smaller catalog, a new scope
    EXPECT_NE(server.scope_version("products"), before);
    // The answer carries the new scope version, so feed_once drops its place in the changes run
    // and goes back to an initial copy.
    Json a = feed_once(g);
    EXPECT_EQ(g.mode, "initial");
    EXPECT_EQ(g.cursor, 0);
    feed_run(g);
    EXPECT_EQ(g.items.size(), 240u);  // nothing removed by the copy itself
    // All 240 held ids fit in one page. The server reports the 140 outside the new scope as
    // deleted, and a second, empty page ends the sweep.
    reconcile_sweep(g);
    expect_same(g);
    EXPECT_EQ(g.items.size(), 100u);

    EXPECT_TRUE(server.change_scope("products", 42));
    EXPECT_EQ(batch(Json{{"cursor", 0}, {"group", "products"}, {"mode", "changes"}, {"since", nullptr}})["scope_version"], 42);
}

TEST_F(Catalog, ReconcileAnswersStaleMissingAndGoneItems) {
    Json known = Json::object();
    known["1"] = *server.item_hash("products", 1);  // current
    known["2"] = "stale";
    known["4"] = kPlaceholder;                      // held without a hash
    known["9999"] = *server.item_hash("products", 5);  // the server has no 9999
    Json a = batch(Json{{"group", "products"}, {"known", known}, {"mode", "reconcile"}});
    // A matching hash is answered with silence: the item is neither sent again nor listed as
    // deleted.
    EXPECT_FALSE(a["changed"].contains("1"));
    EXPECT_TRUE(a["changed"].contains("2"));
    EXPECT_TRUE(a["changed"].contains("3"));  // missing from the page's range
    EXPECT_TRUE(a["changed"].contains("4"));
    // The hash sent for 9999 is a real one, but of another item; the id alone decides that it is
    // gone.
    EXPECT_EQ(a["deleted"], Json::array({"9999"}));
    for (const auto& [id, _] : a["changed"].items()) EXPECT_TRUE(a["versions"][id].is_string());
    EXPECT_EQ(a["policy"], server.policy());
}

TEST_F(Catalog, ReconcileSweepRepairsADamagedCopy) {
    LocalGroup g{"products"};
    feed_run(g);
    // Both halves go: with the hash left behind, apply would take the item the server sends for
    // one it already holds.
    g.items.erase(17);
    g.hashes.erase(17);
    g.items.erase(240);  // the last item, beyond the last page's highest id
    g.hashes.erase(240);
    // The ghost has no hash either, so it goes out with the placeholder and must come back as
    // deleted.
    g.items[5000] = Json{{"name", "ghost"}};
    // The payloads of 20 and 21 are still right and only their hashes are damaged, which
    // expect_same would notice because it compares hashes as well.
    g.hashes[20] = "wrong";
    g.hashes.erase(21);
    reconcile_sweep(g);
    expect_same(g);
}

TEST_F(Catalog, RequestsNeedAnApprovedDeviceAndAValidBody) {
    Json feed{{"cursor", 0}, {"group", "products"}, {"mode", "initial"}, {"since", nullptr}};
    EXPECT_EQ(post(server, kBatch, feed).status, 401);
    EXPECT_EQ(post(server, kBatch, feed, bearer(std::string(64, 'b'))).status, 401);

    batch(Json{{"cursor", 0}, {"group", "Products"}, {"mode", "initial"}, {"since", nullptr}}, 400);
    batch(Json{{"cursor", 0}, {"group", "products"}, {"mode", "everything"}, {"since", nullptr}}, 400);
    batch(Json{{"cursor", "garbage"}, {"group", "products"}, {"mode", "initial"}, {"since", nullptr}}, 400);
    // A request without since is accepted, unlike the malformed ones around it.
    batch(Json{{"cursor", 0}, {"group", "products"}, {"mode", "initial"}}, 200);
    batch(Json{{"group", "products"}, {"known", Json{{"x", "y"}}}, {"mode", "reconcile"}}, 400);
    batch(Json::array(), 400);

    // A revoked device is still recognised and gets 403, while an unknown secret gets 401.
    server.revoke("6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f");
    EXPECT_EQ(post(server, kBatch, feed, bearer(kSecret)).status, 403);
}

TEST_F(Catalog, PolicyChangesReachTheNextBatch) {
    // The patch is merged: price_edit changes, its neighbour discount_edit stays, and the null
    // removes offline_return altogether.
    server.patch_policy(Json{{"pos", {{"price_edit", false}}}, {"offline_return", nullptr}});
    Json p = batch(Json{{"cursor", 0}, {"group", "customers"}, {"mode", "initial"}, {"since", nullptr}})["policy"];
    EXPECT_EQ(p["pos"]["price_edit"], false);
    EXPECT_EQ(p["pos"]["discount_edit"], true);
    EXPECT_FALSE(p.contains("offline_return"));
    server.set_policy(nullptr);
    EXPECT_TRUE(batch(Json{{"cursor", 0}, {"group", "customers"}, {"mode", "initial"}, {"since", nullptr}})["policy"].is_null());
}

TEST_F(Catalog, GeneratedItemsAreConsistentRecords) {
    for (std::int64_t id : {1, 7, 8, 9, 10, 123, 499999}) {
        server.set_catalog_size("products", 500000);
        Json p = *server.item("products", id);
        EXPECT_EQ(p, *server.item("products", id));  // the same every time
        EXPECT_EQ(p["variation_id"], id);
        EXPECT_EQ(p["sku"].get<std::string>().rfind("SKU-", 0), 0u);
        std::string ean = p["barcode"];
        ASSERT_EQ(ean.size(), 13u);
        int sum = 0;
        // The EAN-13 check: digits weigh 1 and 3 in turn, and the sum must be a multiple of ten.
        // For 2000000000008 it is 2 + 8 = 10.
        for (int i = 0; i < 13; ++i) sum += (ean[i] - '0') * (i % 2 == 0 ? 1 : 3);
        EXPECT_EQ(sum % 10, 0) << ean;
        // Turns an amount into whole ten-thousandths, "12.3400" into 123400, so the sums compare
        // without rounding. It needs exactly four decimals: "1.5" would become 10005.
        auto cents = [](const Json& t) {
            std::string s = t;
            return std::stoll(s.substr(0, s.find('.'))) * 10000 + std::stoll(s.substr(s.find('.') + 1));
        };
        EXPECT_EQ(cents(p["unit_price"]) + cents(p["item_tax"]), cents(p["unit_price_inc_tax"]));
        for (const char* key : {"name", "category_name", "unit", "tax_rate", "variation", "stock"})
            EXPECT_TRUE(p[key].is_string()) << key;
        EXPECT_EQ(p["allow_decimal"], id % 10 == 0);
    }
    // The three sizes of one product share its product id.
    EXPECT_EQ((*server.item("products", 7))["product_id"], (*server.item("products", 9))["product_id"]);
    EXPECT_EQ((*server.item("products", 8))["variation"], "Medium");

    Json walk_in = *server.item("customers", 1);
    EXPECT_EQ(walk_in["is_default"], true);
    EXPECT_EQ((*server.item("customers", 2))["is_default"], false);
    EXPECT_EQ((*server.item("suppliers", 3))["id"], 3);
}

TEST_F(Catalog, LargeCatalogIsServedFromAnyPoint) {
    server.set_catalog_size("products", 500000);
    EXPECT_EQ(server.catalog_count("products"), 500000);
    // The cursor is written by hand to start behind id 499900, which leaves 499901 to 500000,
    // exactly 100 items, without paging through the rest.
    Json a = batch(Json{{"cursor", "id:499900"}, {"group", "products"}, {"mode", "initial"}, {"since", nullptr}});
    EXPECT_EQ(a["changed"].size(), 100u);
    EXPECT_NE(a["more"], true);
    server.delete_item("products", 499950);
    EXPECT_EQ(server.catalog_count("products"), 499999);
    EXPECT_FALSE(server.item("products", 499950));
}

TEST_F(Catalog, ControlEndpointsDriveTheCatalog) {
    EXPECT_EQ(post(server, "/_sim/catalog", Json{{"products", 3}, {"customers", -1}}).status, 400);
    // The valid size for products was in the refused body too, so a request is applied as a whole
    // or not at all.
    EXPECT_EQ(server.catalog_count("products"), 240);
    auto sizes = post(server, "/_sim/catalog", Json{{"products", 3}, {"batch_limit", 2}}).json();
    EXPECT_EQ(sizes["products"], 3);
    auto id = post(server, "/_sim/item", Json{{"group", "products"}, {"members", {{"name", "Fresh"}}}}).json()["id"];
    // The catalog was just cut to three products, so the new item takes the next id.
    EXPECT_EQ(id, 4);
    EXPECT_EQ(post(server, "/_sim/item", Json{{"group", "products"}, {"id", 2}, {"delete", true}}).status, 200);
    EXPECT_EQ(post(server, "/_sim/item", Json{{"group", "products"}, {"id", 2}, {"delete", true}}).status, 404);
    auto item = get(server, "/_sim/item?group=products&id=4").json();
    EXPECT_EQ(item["item"]["name"], "Fresh");
    EXPECT_EQ(item["hash"], server.item_hash("products", 4));
    EXPECT_EQ(post(server, "/_sim/scope", Json{{"group", "customers"}, {"version", "v9"}}).json()["scope_version"], "v9");
    EXPECT_EQ(post(server, "/_sim/policy", Json{{"patch", {{"currency", "EUR"}}}}).json()["currency"], "EUR");

    LocalGroup g{"products"};
    // The batch limit of 2 set through the control endpoint is still in force here.
    EXPECT_EQ(feed_run(g), 2);  // items 1, 3 and 4, two a batch
    EXPECT_EQ(g.items.size(), 3u);
    expect_same(g);
}

}  // namespace
}  // namespace sim::test
