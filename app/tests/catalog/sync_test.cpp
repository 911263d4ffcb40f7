// The catalog pass against a scripted server: feed runs, scopes, limits,
// reconcile pages and the suppliers gate.
#include "catalog/sync.h"
#include "catalog_fixture.h"

#include <gtest/gtest.h>

#include <functional>

namespace ledora::catalog {
namespace {

// Takes Json and not an int, so that a test can give the version as text, as a fraction or as
// null.
Json policy_v(Json version) { return {{"version", std::move(version)}}; }

// A feed or reconcile answer for the request's group.
Json answer_for(const Json& request, bool more, Json extra = Json::object()) {
    // By default the answer brings policy version 3, which opens the suppliers gate; a test that
    // wants only products and customers has to override the policy.
    Json a = {{"group", request["group"]}, {"more", more}, {"policy", policy_v(3)}};
    // Members of `extra` replace the defaults of the same name, so {"policy", nullptr} takes the
    // policy of version 3 away again.
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
}

// The store and `sent` live as long as the test, not the pass: a second run() continues from the
// metadata the first one left, and its requests are appended. Tests that look at one pass alone
// clear `sent` before it.
class CatalogPass : public ::testing::Test {
protected:
    using Script = std::function<Json(const Json& body, int index)>;

    // Runs one pass; `script` answers each request body (its index counts all
    // requests of the test so far).
    Status run(const Script& script) {
        test::FakeClient client([&](const net::Request& r) {
            Json body = r.json_body.value_or(Json());
            // The body is recorded before the script is asked. The first request therefore has
            // index 0, and a script that calls of() already finds the request it is answering in
            // the count.
            sent.push_back(body);
            return test::json_response(200, script(body, static_cast<int>(sent.size()) - 1));
        });
        return sync_catalog(store.state(), client, credential);
    }

    // The bodies sent for one group and mode ("feed" for both feed modes).
    std::vector<Json> of(const std::string& group, const std::string& kind) const {
        std::vector<Json> out;
        for (const auto& b : sent) {
            bool reconcile = b["mode"] == "reconcile";
            // Both sides are bools, so this keeps reconcile bodies when they are asked for, and
            // bodies of the other modes, initial and changes alike, for any other `kind`.
            if (b["group"] == group && (kind == "reconcile") == reconcile) out.push_back(b);
        }
        return out;
    }

    test::CatalogStore store;
    Credential credential = test::test_credential();
    std::vector<Json> sent;
};

TEST_F(CatalogPass, NewDeviceStartsWithAnInitialProductRun) {
    ASSERT_TRUE(run([](const Json& b, int) { return answer_for(b, false, {{"policy", nullptr}}); }));
    ASSERT_EQ(sent.size(), 2u);  // empty tables send no reconcile page; no policy, no suppliers
    // The expected text has its keys in alphabetical order, so comparing the whole text also shows
    // that no further member is sent.
    EXPECT_EQ(write_json(sent[0]), "{\"cursor\":0,\"group\":\"products\",\"mode\":\"initial\",\"since\":null}");
    EXPECT_EQ(write_json(sent[1]), "{\"cursor\":0,\"group\":\"customers\",\"mode\":\"initial\",\"since\":null}");
    EXPECT_EQ(store.metadata("products_ready"), true);
    EXPECT_EQ(store.metadata("customers_ready"), true);
    // The cursor is written as 0 even though no page went out: a sweep that finds no ids ends at
    // once.
    EXPECT_EQ(store.metadata("reconcile_products"), 0);
    EXPECT_EQ(store.metadata("suppliers_ready"), nullptr);
}

// With "more" true in every answer, only the limits of the pass stop it: 6 + 1 for products, 2 + 1
// for customers and 2 + 1 for suppliers, 13 requests in all.
TEST_F(CatalogPass, BatchLimitsPerGroupWhenTheServerAlwaysHasMore) {
    int next_id = 1;
    auto script = [&](const Json& b, int) {
        Json extra = Json::object();
        // Each feed answer brings one new item, because a group with an empty table would send no
        // reconcile page. The ids run on across the groups: products get 1 to 6, customers 7 and
        // 8, suppliers 9 and 10.
        if (b["mode"] != "reconcile") {
            std::string id = std::to_string(next_id++);
            extra = {{"changed", {{id, {{"name", "Item " + id}}}}}, {"versions", {{id, "h" + id}}}};
        }
        return answer_for(b, true, extra);
    };
    ASSERT_TRUE(run(script));
    EXPECT_EQ(of("products", "feed").size(), 6u);
    // The reconcile answer says "more" as well, yet no second page follows in the same pass.
    EXPECT_EQ(of("products", "reconcile").size(), 1u);
    EXPECT_EQ(of("customers", "feed").size(), 2u);
    EXPECT_EQ(of("customers", "reconcile").size(), 1u);
    EXPECT_EQ(of("suppliers", "feed").size(), 2u);
    EXPECT_EQ(of("suppliers", "reconcile").size(), 1u);
    EXPECT_EQ(sent.size(), 13u);
    // The order of the groups and of feed and reconcile within each.
    EXPECT_EQ(sent[6]["mode"], "reconcile");
    // Indexes 0 to 5 are the product feed and 6 its reconcile page; 7 and 8 are the customer feed
    // and 9 its page; the suppliers take 10 to 12.
    EXPECT_EQ(sent[6]["group"], "products");
    EXPECT_EQ(sent[9]["group"], "customers");
    EXPECT_EQ(sent[9]["mode"], "reconcile");
    EXPECT_EQ(store.metadata("products_ready"), nullptr);  // no run completed
}

TEST_F(CatalogPass, RunCompletingOnItsSecondBatchTurnsIntoChanges) {
    auto script = [&](const Json& b, int) {
        if (b["group"] != "products") return answer_for(b, false);
        // The request being answered is already counted, so a size of 1 means the first product
        // batch.
        if (of("products", "feed").size() == 1)
            return answer_for(b, true, {{"server_time", "T1"}, {"next_cursor", {{"page", 2}}}, {"scope_version", 7}});
        return answer_for(b, false, {{"server_time", "T2"}, {"next_cursor", "end"}, {"scope_version", 7}});
    };
    ASSERT_TRUE(run(script));
    auto feed = of("products", "feed");
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(write_json(feed[1]), "{\"cursor\":{\"page\":2},\"group\":\"products\",\"mode\":\"initial\",\"since\":null}");
    // `since` is T1, the server time of the run's first batch, and not T2 of its last. What
    // changed on the server between the two batches thus still falls into the next changes run.
    // The cursor goes back to 0 and the final "end" is not kept.
    EXPECT_EQ(write_json(store.metadata("feed_products")),
              "{\"cursor\":0,\"mode\":\"changes\",\"since\":\"T1\",\"started\":null}");
    EXPECT_EQ(store.metadata("products_ready"), true);
    EXPECT_EQ(store.metadata("scope_products"), 7);

    sent.clear();
    ASSERT_TRUE(run([](const Json& b, int) { return answer_for(b, false, {{"scope_version", 7}}); }));
    // The first request of a pass is built from the stored entry before any answer arrives, so it
    // shows what the completed run left behind.
    EXPECT_EQ(write_json(of("products", "feed")[0]),
              "{\"cursor\":0,\"group\":\"products\",\"mode\":\"changes\",\"since\":\"T1\"}");
}

TEST_F(CatalogPass, ScopeChangeRestartsTheFeedWithinTheSameLimit) {
    // No run completes in this test, so the mark is set by hand; the check at the end shows that a
    // restart does not take it away.
    store.set_metadata("products_ready", true);
    store.set_metadata("reconcile_products", 0);
    auto script = [&](const Json& b, int) {
        if (b["group"] != "products" || b["mode"] == "reconcile") return answer_for(b, false);
        std::size_t n = of("products", "feed").size();
        // The first two answers carry s1 and the later ones s2. The first s1 meets no stored scope
        // and does not count as a change; the third answer is the one that triggers the restart.
        Json scope = n >= 3 ? "s2" : "s1";
        std::string id = std::to_string(n);
        return answer_for(b, true,
                          {{"scope_version", scope}, {"next_cursor", n}, {"server_time", "T" + id},
                           {"changed", {{id, {{"name", "P" + id}}}}}, {"versions", {{id, "h"}}}});
    };
    ASSERT_TRUE(run(script));
    auto feed = of("products", "feed");
    ASSERT_EQ(feed.size(), 6u);
    // The third request still continues the old run with the cursor of the second answer. The
    // third answer's own cursor, 3, is dropped because of its new scope, and the fourth request
    // starts again at 0.
    EXPECT_EQ(feed[2]["cursor"], 2);
    EXPECT_EQ(write_json(feed[3]), "{\"cursor\":0,\"group\":\"products\",\"mode\":\"initial\",\"since\":null}");
    EXPECT_EQ(feed[4]["cursor"], 4);
    EXPECT_EQ(store.count("SELECT count(*) FROM products WHERE id='3'"), 1);  // the third answer's items stay
    EXPECT_EQ(store.metadata("scope_products"), "s2");
    EXPECT_EQ(store.metadata("products_ready"), true);
    // `started` is T4 because the fourth answer is the first batch of the restarted run. The sixth
    // answer leaves cursor 6, and the limit of six requests, which the restart does not reset,
    // ends the feed there.
    EXPECT_EQ(write_json(store.metadata("feed_products")),
              "{\"cursor\":6,\"mode\":\"initial\",\"since\":null,\"started\":\"T4\"}");
}

TEST_F(CatalogPass, NoStoredScopeIsNeverAChange) {
    // "absent" is only a marker for deleting the row, as opposed to storing a JSON null. The
    // deletion is needed because the first round leaves "s" behind.
    for (Json stored : {Json(nullptr), Json("absent")}) {
        if (stored == "absent")
            store.exec("DELETE FROM metadata WHERE key='scope_products'");
        else
            store.set_metadata("scope_products", stored);
        // Without its feed entry the group begins a fresh initial run in each round.
        store.exec("DELETE FROM metadata WHERE key='feed_products'");
        sent.clear();
        int n = 0;
        ASSERT_TRUE(run([&](const Json& b, int) {
            // The && keeps `n` from counting the other groups: the first product answer has n = 1
            // and says there is more, the second has n = 2 and ends the run.
            return answer_for(b, b["group"] == "products" && ++n < 2, {{"scope_version", "s"}, {"next_cursor", 5}});
        }));
        auto feed = of("products", "feed");
        ASSERT_EQ(feed.size(), 2u);
        // Cursor 5 is carried on; had the first scope been taken for a change, the second request
        // would have started at 0.
        EXPECT_EQ(feed[1]["cursor"], 5);
        EXPECT_EQ(store.metadata("scope_products"), "s");
    }
}

// The JSON library's own == compares an integer and a float by value, so 3 equals 3.0 there.
// same_json must tell them apart, also inside arrays and objects.
TEST(SameJson, NumbersMustBeOfTheSameKind) {
    auto parse = [](const char* t) { return *read_json(t); };
    // Some rows sit at the edges. 3e0 counts as a fraction like 3.0. A precomposed é and an e with
    // a combining accent differ, since strings are not normalised. 18446744073709551615 is the
    // largest unsigned 64-bit integer and must still compare as an integer.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"3", "3", true},       {"3", "3.0", false},     {"3.0", "3.0", true},  {"-3", "-3", true},
        {"3", "-3", false},     {"3e0", "3", false},     {"3e0", "3.0", true},  {"\"3\"", "3", false},
        {"[1,2]", "[1,2]", true}, {"[1,2]", "[1,2.0]", false}, {"{\"a\":1}", "{\"a\":1}", true},
        {"{\"a\":1}", "{\"a\":1.0}", false}, {"{\"a\":1}", "{\"b\":1}", false}, {"null", "false", false},
        {"\"\u00e9\"", "\"e\u0301\"", false}, {"18446744073709551615", "18446744073709551615", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_json(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
    // The int gives a signed number, while the parser stores 3 as unsigned; these two kinds have
    // to count as one.
    EXPECT_TRUE(same_json(Json(3), parse("3")));  // a non-negative integer built in code or read
}

TEST_F(CatalogPass, IntegerScopeAndItsFractionDiffer) {
    store.set_metadata("scope_products", 3);
    ASSERT_TRUE(run([&](const Json& b, int) {
        // Only the first product answer says there is more. Its scope 3.0 meets the stored 3, so
        // the feed goes on from 0 and not from the offered cursor 9.
        return answer_for(b, b["group"] == "products" && of("products", "feed").size() == 1,
                          {{"scope_version", *read_json("3.0")}, {"next_cursor", 9}});
    }));
    auto feed = of("products", "feed");
    ASSERT_EQ(feed.size(), 2u);
    EXPECT_EQ(feed[1]["cursor"], 0);  // restarted
}

TEST_F(CatalogPass, OnlyLiteralTrueMeansMore) {
    // The null is a marker: in that round the member is erased from the answer, which tests an
    // absent "more".
    for (Json more : {Json("true"), Json(1), Json(nullptr)}) {
        // The rounds share one store, so the feed entries and ready marks are removed to let each
        // round begin an initial run.
        store.exec("DELETE FROM metadata WHERE key LIKE 'feed_%' OR key LIKE '%_ready'");
        sent.clear();
        ASSERT_TRUE(run([&](const Json& b, int) {
            Json a = answer_for(b, false);
            if (more.is_null())
                a.erase("more");
            else
                a["more"] = more;
            return a;
        }));
        // A single request together with the ready mark shows that the answer was taken as the end
        // of the run.
        EXPECT_EQ(of("products", "feed").size(), 1u) << more;
        EXPECT_EQ(store.metadata("products_ready"), true) << more;
    }
}

TEST_F(CatalogPass, SuppliersOnlyUnderAPolicyVersionOfThreeOrMore) {
    struct Case {
        const char* version;  // JSON text, or nullptr for a policy without it
        bool suppliers;
    } cases[] = {
        {"3", true}, {"4", true}, {"2", false}, {"\"3\"", false}, {"3.5", false},
        {"3.0", false}, {"3e0", false}, {"-3", false}, {"null", false}, {nullptr, false},
    };
    // The store is shared by the cases. The first one starts without a policy and still expects
    // suppliers, so the policy brought by the earlier groups' answers takes effect within the same
    // pass. Version 2 after version 4 closes the gate again.
    for (const auto& c : cases) {
        sent.clear();
        // A null pointer gives an empty policy object, which differs from an answer whose policy
        // is null.
        Json policy = c.version ? policy_v(*read_json(c.version)) : Json::object();
        ASSERT_TRUE(run([&](const Json& b, int) { return answer_for(b, false, {{"policy", policy}}); }));
        EXPECT_EQ(of("suppliers", "feed").size(), c.suppliers ? 1u : 0u) << (c.version ? c.version : "absent");
    }
    // Without any policy stored, and answers that bring none: no suppliers.
    sent.clear();
    ASSERT_TRUE(run([&](const Json& b, int) { return answer_for(b, false, {{"policy", nullptr}}); }));
    EXPECT_TRUE(of("suppliers", "feed").empty());
}

TEST_F(CatalogPass, ReconcileSweepsFiveHundredIdsPerCall) {
    std::vector<std::pair<std::string, Json>> rows;
    for (int i = 1; i <= 1200; ++i) rows.emplace_back(std::to_string(i), Json{{"name", "P"}});
    store.put_many("products", rows);
    // Only id 7 has a stored hash. The page sizes checked below show that products without one are
    // listed as well.
    store.exec("INSERT INTO catalog_versions VALUES('products','7','stored-7')");
    auto quiet = [](const Json& b, int) { return answer_for(b, false); };
    // The stored cursor is the last id of the page, and the next pass lists the ids after it.
    // Pages follow the numeric order of the ids; in text order "10" would come before "2" and the
    // bounds would not hold. The third page is short: 1200 - 1001 + 1 = 200 ids.
    struct Step {
        std::size_t first, last;
        Json stored;
    } steps[] = {{1, 500, 500}, {501, 1000, 1000}, {1001, 1200, 1200}};
    for (const auto& step : steps) {
        sent.clear();
        ASSERT_TRUE(run(quiet));
        auto pages = of("products", "reconcile");
        ASSERT_EQ(pages.size(), 1u);
        const Json& known = pages[0]["known"];
        EXPECT_EQ(known.size(), step.last - step.first + 1);
        EXPECT_TRUE(known.contains(std::to_string(step.first)));
        EXPECT_TRUE(known.contains(std::to_string(step.last)));
        EXPECT_EQ(store.metadata("reconcile_products"), step.stored);
    }
    // No id lies beyond 1200, so the fourth pass sends no page and sets the cursor back to 0, from
    // where a new sweep begins.
    sent.clear();
    ASSERT_TRUE(run(quiet));
    EXPECT_TRUE(of("products", "reconcile").empty());
    EXPECT_EQ(store.metadata("reconcile_products"), 0);
}

TEST_F(CatalogPass, ReconcilePageListsStoredHashesOrThePlaceholder) {
    ASSERT_TRUE(run([&](const Json& b, int) {
        if (b["group"] == "products" && b["mode"] != "reconcile")
            return answer_for(b, false, {{"changed", {{"1", {{"name", "A"}}}, {"-4", {{"name", "N"}}}}},
                                         {"versions", {{"1", "hash-1"}, {"-4", "hash-n"}}}});
        return answer_for(b, false);
    }));
    store.put_product("2", {{"name", "B"}});  // stored without a hash
    // The first pass has already listed id 1 and moved the cursor past it; without this reset the
    // page would hold only id 2.
    store.set_metadata("reconcile_products", 0);
    sent.clear();
    ASSERT_TRUE(run([](const Json& b, int) { return answer_for(b, false); }));
    // Pages start after id 0, so a negative id is never listed.
    auto pages = of("products", "reconcile");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(write_json(pages[0]), "{\"group\":\"products\",\"known\":{\"1\":\"hash-1\",\"2\":\"" +
                                        std::string(64, '0') + "\"},\"mode\":\"reconcile\"}");
}

TEST_F(CatalogPass, ReconcileAnswerRemovesWhatTheServerNoLongerHas) {
    for (int i = 1; i <= 3; ++i) store.put_product(std::to_string(i), {{"name", "P" + std::to_string(i)}});
    ASSERT_TRUE(run([](const Json& b, int) {
        // The answer both deletes and changes items of the listed page. Its "more" and its scope
        // are there to show that neither affects the outcome.
        if (b["mode"] == "reconcile" && b["group"] == "products")
            return answer_for(b, true, {{"deleted", {"2"}}, {"changed", {{"3", {{"name", "Fresh"}}}}},
                                        {"versions", {{"3", "h3"}}}, {"scope_version", "ignored"}});
        return answer_for(b, false);
    }));
    // The search table is checked, so the removal and the new name must have reached it too. It
    // holds names in lower case, hence "p1" for "P1".
    EXPECT_EQ(store.texts("SELECT name FROM product_search ORDER BY id"), (std::vector<std::string>{"p1", "fresh"}));
    // The cursor moves to 3, the last id that was sent, although item 2 is gone by then.
    EXPECT_EQ(store.metadata("reconcile_products"), 3);
    EXPECT_EQ(store.metadata("scope_products"), nullptr);  // a reconcile answer's scope is not looked at
}

TEST_F(CatalogPass, FailedReconcileKeepsItsCursorAndIsSentAgain) {
    for (int i = 1; i <= 3; ++i) store.put_product(std::to_string(i), {{"name", "P"}});
    store.set_metadata("reconcile_products", 1);
    // run() can only answer 200, so this pass uses a client of its own. Its requests are not
    // recorded in `sent`, which leaves only the repeated page to be counted below.
    test::FakeClient failing([](const net::Request& r) {
        if ((*r.json_body)["mode"] == "reconcile") return test::json_response(503, Json::object());
        return test::json_response(200, answer_for(*r.json_body, false));
    });
    auto rc = sync_catalog(store.state(), failing, credential);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Catalog update unavailable. Cached products remain available.");
    EXPECT_EQ(store.metadata("reconcile_products"), 1);
    EXPECT_EQ(store.metadata("feed_customers"), nullptr);  // the later groups wait
    ASSERT_TRUE(run([](const Json& b, int) { return answer_for(b, false); }));
    auto pages = of("products", "reconcile");
    ASSERT_EQ(pages.size(), 1u);
    // The page starts after the kept cursor 1. Had the failed call moved it to 3, these two ids
    // would have been skipped.
    EXPECT_EQ(pages[0]["known"].size(), 2u);  // ids 2 and 3 again
}

TEST_F(CatalogPass, FailingCustomerFeedKeepsTheProductsProgress) {
    test::FakeClient client([](const net::Request& r) {
        // An empty response stands for a broken connection and gets a different message from the
        // 503 answer in the test above.
        if ((*r.json_body)["group"] == "customers") return net::Response{};
        return test::json_response(200, answer_for(*r.json_body, false, {{"server_time", "T"}}));
    });
    auto rc = sync_catalog(store.state(), client, credential);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Catalog connection interrupted. Cached products remain available.");
    EXPECT_EQ(store.metadata("products_ready"), true);
    // The products' state is written before the customers are asked, so a failure there loses none
    // of it. The failing group itself gets neither a feed entry nor a scope.
    EXPECT_EQ(store.metadata("feed_products")["mode"], "changes");
    EXPECT_EQ(store.metadata("feed_customers"), nullptr);
    EXPECT_EQ(store.metadata("scope_customers"), nullptr);
}

TEST_F(CatalogPass, StoredStateIsSentBackAsItIs) {
    // The cursor is the server's own value: an array goes back unchanged, without being checked or
    // converted.
    store.set_metadata("feed_products", {{"mode", "changes"}, {"cursor", {1, "two"}}, {"since", "T0"}});
    store.set_metadata("feed_customers", "damaged");  // not an object: every member null
    ASSERT_TRUE(run([](const Json& b, int) { return answer_for(b, false); }));
    EXPECT_EQ(write_json(of("products", "feed")[0]),
              "{\"cursor\":[1,\"two\"],\"group\":\"products\",\"mode\":\"changes\",\"since\":\"T0\"}");
    EXPECT_EQ(write_json(of("customers", "feed")[0]),
              "{\"cursor\":null,\"group\":\"customers\",\"mode\":null,\"since\":null}");
}

TEST_F(CatalogPass, ReconcileCursorThatIsNotAnIntegerStartsOver) {
    store.put_product("1", {{"name", "P"}});
    // If these were read as numbers, 5, 1.5 cut to 1, and 18446744073709551615 would all lie at or
    // beyond id 1, and no page would be sent. -1 is an integer, but it lies before id 1, so the
    // page holds it as well.
    for (const char* stored : {"\"5\"", "1.5", "18446744073709551615", "-1"}) {
        store.set_metadata("reconcile_products", *read_json(stored));
        sent.clear();
        ASSERT_TRUE(run([](const Json& b, int) { return answer_for(b, false); }));
        ASSERT_EQ(of("products", "reconcile").size(), 1u) << stored;
        EXPECT_TRUE(of("products", "reconcile")[0]["known"].contains("1")) << stored;
    }
}

TEST_F(CatalogPass, UnreadableReconcilePageAndStore) {
    store.put_product("1", {{"name", "P"}});
    // The hash is stored as a blob and not as text, so the page cannot be built. The feed before
    // it does not need this row and completes, which is why the ready mark is there afterwards.
    store.exec("INSERT INTO catalog_versions VALUES('products','1',x'00')");
    auto rc = run([](const Json& b, int) { return answer_for(b, false); });
    ASSERT_FALSE(rc);
    EXPECT_EQ(rc.error(), "Catalog reconciliation unavailable.");
    EXPECT_EQ(store.metadata("products_ready"), true);  // written before stays

    test::CatalogStore other;
    // The parent directory does not exist, so the database can be neither opened nor created.
    other.state().database_path = other.path().parent_path() / "missing" / "db.sqlite3";
    test::FakeClient client([](const net::Request&) { return net::Response{}; });
    auto none = sync_catalog(other.state(), client, credential);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Local storage could not be opened.");
    // The store is opened before anything is sent, so this failure costs no request.
    EXPECT_TRUE(client.requests().empty());
}

}  // namespace
}  // namespace ledora::catalog
