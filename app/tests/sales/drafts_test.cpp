/*
 * Exercises the save_draft and cancel_draft commands against a database seeded with a few cached
 * products. A test sends a draft through save or f.call, then checks the answer, the error text or
 * the row in sale_drafts. Several tests save twice under one id, because the stored draft is
 * itself an input: a line already in it keeps its edited price when the page sends that product
 * again. The order of saves therefore matters within a test.
 */
#include "base/uuid.h"
#include "sales_fixture.h"

namespace ledora::test {
namespace {

class Drafts : public SalesFixture {
protected:
    void SetUp() override {
        // Product 1 carries tax so that totals show which price was used: 5% of 9.99 is 0.4995,
        // and 9.99 + 0.4995 is 10.4895. Products 2 and 12 are given a bare price, which keeps the
        // sums in the other tests short.
        put_product(1, "9.99", Json{{"tax_rate", "5"}, {"item_tax", "0.4995"}, {"unit_price_inc_tax", "10.4895"}});
        put_product(2, "2.5");
        put_product(12, "1");
    }

    // Gives the payload as raw text, not parsed, so that tests can compare a draft before and
    // after a command byte for byte. A missing row gives "(none)", which is not JSON and so cannot
    // be mistaken for a saved draft.
    std::string stored_text(const std::string& id) {
        auto conn = db();
        auto t = store::load_sale_draft(conn, id);
        return *t ? **t : std::string("(none)");
    }
};

TEST_F(Drafts, FirstSaveMakesAnIdAndLaterSavesReplaceTheRow) {
    auto first = save({{1, "1"}});
    ASSERT_TRUE(first) << first.error();
    std::string id = (*first)["id"];
    EXPECT_TRUE(is_uuid(id));
    EXPECT_EQ(id.size(), 36u);
    // The hex digits of a generated id must be lower case; a single upper-case one fails here.
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    // One unit at the price including tax, while catalog_unit_price below keeps the 9.99 before
    // tax.
    EXPECT_EQ((*first)["total"], "10.4895");
    EXPECT_EQ((*first)["customer_id"], 7);
    EXPECT_EQ((*first)["held"], false);
    EXPECT_EQ((*first)["discount_type"], "fixed");
    EXPECT_EQ((*first)["discount_amount"], "0");
    EXPECT_EQ((*first)["notes"], "");
    Json line = (*first)["lines"][0];
    EXPECT_EQ(line["name"], "Item 1");
    EXPECT_EQ(line["quantity"], "1");
    EXPECT_EQ(line["catalog_unit_price"], "9.99");

    // The id from the first answer selects the row to replace. The customer is passed as null to
    // show that the earlier 7 is not kept: a save replaces the customer instead of merging it.
    auto second = save({{1, "2"}, {2, "1"}}, nullptr, nullptr, id);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["id"], id);
    // 2 x 10.4895 = 20.979, plus 2.5 for product 2, is 23.479, written with four decimals.
    EXPECT_EQ((*second)["total"], "23.4790");
    EXPECT_TRUE((*second)["customer_id"].is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_drafts"), 1);
    // Stored as compact JSON with sorted keys, exactly the answer.
    EXPECT_EQ(stored_text(id), write_json(*second));
    // rfind with position 0 is a prefix test. The comparison above would still pass if the writer
    // and the stored text changed together; this literal pins the key order and the spacing.
    EXPECT_EQ(stored_text(id).rfind("{\"customer_id\":null,\"discount_amount\":\"0\",\"discount_type\":\"fixed\",\"held\"", 0), 0u);
}

TEST_F(Drafts, AGivenIdIsUsedWhateverItsForm) {
    auto saved = save({{2, "1"}}, 7, nullptr, "my draft");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ((*saved)["id"], "my draft");
    EXPECT_NE(stored_text("my draft"), "(none)");
}

TEST_F(Drafts, PriceChangeIsCarriedForwardByLaterSaves) {
    // Price edits need this policy; without one the same kind of edit is refused, as a case in
    // FailuresLeaveTheStoredDraftAsItWas shows. The discount used here, 1 off 8, is 12.5 percent
    // and stays under the 50 allowed.
    put_policy(Json{{"price_edit", true}, {"discount_edit", true}, {"max_discount_percent", "50"}});
    Json edited_lines = Json::array({Json{{"variation_id", 1},
                                          {"quantity", "1"},
                                          {"edit_price", {{"amount", "8"}, {"reason", "damaged"}}},
                                          {"edit_discount", {{"type", "fixed"}, {"amount", "1"}}}}});
    auto first = f.call("save_draft", Json{{"lines", edited_lines}, {"customer", 7}, {"held", false}});
    ASSERT_TRUE(first) << first.error();
    Json edited = (*first)["lines"][0];
    // The discount comes off before tax: 8 - 1 = 7, 5% of 7 is 0.35, and the line costs 7.35. The
    // unit_price field keeps the edited 8, not the discounted 7.
    EXPECT_EQ(edited["unit_price"], "8.0000");
    EXPECT_EQ(edited["item_tax"], "0.3500");
    EXPECT_EQ(edited["unit_price_inc_tax"], "7.3500");
    EXPECT_EQ(edited["line_discount_amount"], "1");
    EXPECT_EQ(edited["price_audit"]["original_price"], "9.99");
    EXPECT_EQ(edited["price_audit"]["user_id"], 42);
    EXPECT_EQ(edited["price_audit"]["device_uuid"], "device-1");
    std::string id = (*first)["id"];

    // The catalog price changes meanwhile; the page sends the line plainly.
    put_product(1, "20", Json{{"unit_price_inc_tax", "20"}});
    auto second = save({{1, "3"}}, 7, nullptr, id);
    ASSERT_TRUE(second) << second.error();
    Json carried = (*second)["lines"][0];
    // Comparing the whole line, not chosen fields, proves that price, tax, discount and audit are
    // carried together and that the quantity alone comes from the new save. The total is then 3 x
    // 7.35 = 22.05, untouched by the new catalog price of 20.
    Json expected = edited;
    expected["quantity"] = "3";
    EXPECT_EQ(carried, expected);
    EXPECT_EQ((*second)["total"], "22.0500");

    // The same product in a new draft takes the new catalog prices.
    auto fresh = save({{1, "1"}});
    ASSERT_TRUE(fresh);
    EXPECT_EQ((*fresh)["lines"][0]["unit_price"], "20");
    EXPECT_FALSE((*fresh)["lines"][0].contains("price_audit"));

    // A line the page removed is dropped with its audit.
    auto third = save({{2, "1"}}, 7, nullptr, id);
    ASSERT_TRUE(third);
    ASSERT_EQ((*third)["lines"].size(), 1u);
    EXPECT_EQ((*third)["lines"][0]["variation_id"], 2);
    // Product 1 returns to the same draft, but the third save replaced the row that held its edit.
    // Only the last stored version is consulted, so the line starts again from the catalog at 20.
    auto fourth = save({{1, "1"}}, 7, nullptr, id);
    EXPECT_EQ((*fourth)["lines"][0]["unit_price"], "20");
}

TEST_F(Drafts, RepeatedProductsAreBothCarriedFromTheFirstStoredLine) {
    put_policy(Json{{"price_edit", true}});
    Json lines = Json::array({Json{{"variation_id", 2}, {"quantity", "1"}, {"edit_price", {{"amount", "2"}}}}});
    auto first = f.call("save_draft", Json{{"lines", lines}, {"customer", nullptr}, {"held", true}});
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["held"], true);
    // The stored draft has one line for product 2, and both new lines match it by variation_id.
    // Each takes the edited price of 2 instead of the catalog's 2.5, while quantity and held come
    // from the new save.
    auto second = save({{2, "1"}, {2, "4"}}, nullptr, nullptr, (*first)["id"]);
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ((*second)["lines"].size(), 2u);
    EXPECT_EQ((*second)["lines"][0]["unit_price"], "2.0000");
    EXPECT_EQ((*second)["lines"][1]["unit_price"], "2.0000");
    EXPECT_EQ((*second)["lines"][1]["quantity"], "4");
    EXPECT_EQ((*second)["held"], false);
}

TEST_F(Drafts, NotesAndDiscountAreTakenFromEachSave) {
    std::string long_notes;
    // Each character is two bytes in UTF-8, so the notes are 4,002 bytes long. The 4,000 bytes
    // expected below are room for 2,000 such characters; a cut at 2,000 bytes would fail that
    // check.
    for (int i = 0; i < 2001; ++i) long_notes += "\xc3\xa9";
    put_policy(Json{{"discount_edit", true}, {"max_discount_percent", "10"}});
    auto saved = save({{2, "4"}}, 7,
                      Json{{"discount_type", "percentage"}, {"discount_amount", "10"}, {"notes", long_notes}});
    ASSERT_TRUE(saved) << saved.error();
    // 4 x 2.5 = 10, less 10 percent, is 9. The discount is exactly at the policy's maximum, so the
    // limit itself is allowed.
    EXPECT_EQ((*saved)["total"], "9.0000");
    EXPECT_EQ((*saved)["notes"].get<std::string>().size(), 4000u);
    EXPECT_EQ((*saved)["discount_type"], "percentage");
    // Notes that are not text become empty instead of failing the save. The discount fields left
    // out here come back as null and the total returns to 10, so the earlier percentage is not
    // carried over as a line's price is.
    auto numbers = save({{2, "4"}}, 7, Json{{"notes", 5}}, (*saved)["id"]);
    ASSERT_TRUE(numbers) << numbers.error();
    EXPECT_EQ((*numbers)["notes"], "");
    EXPECT_TRUE((*numbers)["discount_type"].is_null());
    EXPECT_TRUE((*numbers)["discount_amount"].is_null());
    EXPECT_EQ((*numbers)["total"], "10.0000");
}

TEST_F(Drafts, FailuresLeaveTheStoredDraftAsItWas) {
    auto saved = save({{2, "1"}});
    ASSERT_TRUE(saved);
    std::string id = (*saved)["id"];
    std::string before = stored_text(id);
    // 12.0 is stored as a floating-point JSON number. It must be refused for its type even though
    // its value is whole and product 12 exists.
    Json fraction_line = Json::array({Json{{"variation_id", 12.0}, {"quantity", "1"}}});
    // Each case breaks one thing in a save. The id 9223372036854775808 is 2^63, one more than a
    // signed 64-bit integer holds. The case without an id would create a new row if it got
    // through, which the row count in the loop would catch.
    struct Case {
        const char* name;
        Json args;
        const char* error;
    } cases[] = {
        {"empty lines", Json{{"id", id}, {"lines", Json::array()}, {"customer", 7}, {"held", false}},
         "Add one to 200 products."},
        {"new draft, empty lines", Json{{"lines", Json::array()}, {"customer", 7}, {"held", false}},
         "Add one to 200 products."},
        {"lines null", Json{{"id", id}, {"lines", nullptr}, {"customer", 7}, {"held", false}}, "Invalid sale lines."},
        {"fraction id", Json{{"id", id}, {"lines", fraction_line}, {"customer", 7}, {"held", false}}, "Choose a product."},
        {"text id",
         Json{{"id", id}, {"lines", Json::array({Json{{"variation_id", "12"}, {"quantity", "1"}}})}, {"customer", 7},
              {"held", false}},
         "Choose a product."},
        {"too large id",
         Json{{"id", id},
              {"lines", Json::array({Json{{"variation_id", 9223372036854775808ull}, {"quantity", "1"}}})},
              {"customer", 7},
              {"held", false}},
         "Choose a product."},
        {"not cached",
         Json{{"id", id}, {"lines", Json::array({Json{{"variation_id", 99}, {"quantity", "1"}}})}, {"customer", 7},
              {"held", false}},
         "This product is not cached."},
        {"bad quantity",
         Json{{"id", id}, {"lines", Json::array({Json{{"variation_id", 12}, {"quantity", "0"}}})}, {"customer", 7},
              {"held", false}},
         "Quantity must be positive."},
        {"price edit refused",
         Json{{"id", id},
              {"lines", Json::array({Json{{"variation_id", 12}, {"quantity", "1"}, {"edit_price", {{"amount", "1"}}}}})},
              {"customer", 7},
              {"held", false}},
         "Price changes are not permitted for this cashier."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = f.call("save_draft", c.args);
        // ASSERT leaves the test when the save succeeds, so error() below is read only from a
        // failed result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(stored_text(id), before);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sale_drafts"), 1);
    }
    // 12 reads the row with id "12".
    auto twelve = save({{12, "1"}}, 7, nullptr, id);
    ASSERT_TRUE(twelve) << twelve.error();
    EXPECT_EQ((*twelve)["lines"][0]["name"], "Item 12");
}

TEST_F(Drafts, ACarriedLineStillNeedsItsCachedProduct) {
    auto saved = save({{2, "1"}, {12, "1"}});
    ASSERT_TRUE(saved) << saved.error();
    std::string id = (*saved)["id"];
    std::string before = stored_text(id);
    // The product leaves the catalog; the stored line alone does not do.
    exec("DELETE FROM products WHERE id=2");
    EXPECT_EQ(save({{2, "2"}}, 7, nullptr, id).error(), "This product is not cached.");
    EXPECT_EQ(stored_text(id), before);
    // Leaving out the vanished product makes the draft saveable again; the line stored for it does
    // not block the new save.
    auto without = save({{12, "3"}}, 7, nullptr, id);
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ((*without)["lines"].size(), 1u);
}

TEST_F(Drafts, DamagedRowsAreRefusedOrIgnored) {
    // Valid JSON but an array, not an object, so parsing succeeds and the shape has to be checked
    // as well.
    put_row("products", "5", Json::array({1}));
    // The search triggers read every stored payload; without them a row that
    // is not JSON can exist.
    exec("DROP TRIGGER catalog_insert; INSERT INTO products(id,payload) VALUES('6','not json'),"
         "('8','{\"variation_id\":8,\"unit_price\":\"1\"}' || char(0) || 'junk')");
    EXPECT_EQ(save({{5, "1"}}).error(), "Invalid cached product.");
    EXPECT_EQ(save({{6, "1"}}).error(), "Invalid cached product.");
    EXPECT_EQ(save({{8, "1"}}).error(), "Invalid cached product.");  // text after a NUL is still text
    // A stored draft that is not JSON counts as none.
    exec("INSERT INTO sale_drafts(id,payload) VALUES('broken','{'),"
         "('nul','{\"lines\":[{\"variation_id\":2,\"unit_price\":\"9\"}]}' || char(0) || 'junk')");
    for (const char* id : {"broken", "nul"}) {
        auto saved = save({{2, "1"}}, 7, nullptr, id);
        ASSERT_TRUE(saved) << id << ": " << saved.error();
        // The "nul" draft holds a price of 9 before its NUL. Getting the catalog's 2.5 shows that
        // nothing was carried from it.
        EXPECT_EQ((*saved)["lines"][0]["unit_price"], "2.5") << id;
    }
}

// A list longer than a sale holds is refused after one line past the limit:
// the lines after it are never read (those here would fail if they were),
// and up to that line each line's own failure comes first, as it does for
// the longest list the page sends (its 200 lines and the one it adds).
TEST_F(Drafts, ALongListIsRefusedAfterOneLinePastTheLimit) {
    // Builds valid lines first, then pads with lines whose id is rest until there are total of
    // them. For example, lines(200, 99, 201) is 200 good lines and one for product 99; with the
    // defaults no padding is added.
    auto lines = [](std::size_t valid, Json rest = nullptr, std::size_t total = 0) {
        Json list = Json::array();
        for (std::size_t i = 0; i < valid; ++i) list.push_back(Json{{"variation_id", 2}, {"quantity", "1"}});
        while (list.size() < total) list.push_back(Json{{"variation_id", rest}, {"quantity", "1"}});
        return list;
    };
    // A text id in the first place, followed by 200 good lines, makes 201. The list is too long as
    // well, but the first line's failure must win.
    Json first_unreadable = lines(0, "2", 1);
    for (const Json& line : lines(200)) first_unreadable.push_back(line);
    struct Case {
        const char* name;
        Json lines;
        const char* failure;  // nullptr: saved
    } cases[] = {
        {"the most a sale holds", lines(200), nullptr},
        {"one line past it", lines(201), "Add one to 200 products."},
        {"the added line not cached", lines(200, 99, 201), "This product is not cached."},
        {"an earlier line that is no product", first_unreadable, "Choose a product."},
        {"200,000 lines, uncached after the first 201", lines(201, 99, 200'000), "Add one to 200 products."},
        {"200,000 lines, no products after the first 201", lines(201, "x", 200'000), "Add one to 200 products."},
    };
    for (const auto& c : cases) {
        // The case name doubles as the draft id, so each case has a row of its own and "(none)"
        // proves that a refused list stored nothing. The 200 saved lines name the same product and
        // must stay separate.
        auto saved = f.call("save_draft", Json{{"id", c.name}, {"lines", c.lines}, {"customer", nullptr}, {"held", false}});
        if (!c.failure) {
            ASSERT_TRUE(saved) << c.name << ": " << saved.error();
            EXPECT_EQ((*saved)["lines"].size(), 200u);
            EXPECT_NE(stored_text(c.name), "(none)");
            continue;
        }
        ASSERT_FALSE(saved) << c.name;
        EXPECT_EQ(saved.error(), c.failure) << c.name;
        EXPECT_EQ(stored_text(c.name), "(none)") << c.name;
    }
}

TEST_F(Drafts, GateAndArguments) {
    EXPECT_FALSE(f.call("save_draft", Json{{"lines", Json::array()}, {"held", false}}));  // no customer key
    // The id key may be missing, and a customer of null is accepted as long as the key is there.
    auto no_id = f.call("save_draft", Json{{"lines", Json::array({Json{{"variation_id", 2}, {"quantity", "1"}}})},
                                           {"customer", nullptr},
                                           {"held", false}});
    EXPECT_TRUE(no_id) << no_id.error();
    // Set only after the save above, which has to succeed. Cancelling an id that was never saved
    // normally succeeds, so the refusal of "x" below comes from the lock and not from the lookup.
    put_metadata("locked", true);
    EXPECT_EQ(save({{2, "1"}}).error(), "This device is no longer authorized. Contact an administrator.");
    EXPECT_EQ(f.call("cancel_draft", Json{{"id", "x"}}).error(),
              "This device is no longer authorized. Contact an administrator.");
}

TEST_F(Drafts, CancelDeletesAndAnswersNull) {
    auto saved = save({{2, "1"}});
    ASSERT_TRUE(saved);
    auto cancelled = f.call("cancel_draft", Json{{"id", (*saved)["id"]}});
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_TRUE(cancelled->is_null());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_drafts"), 0);
    // Cancelling is repeatable: an id with no row gives the same null success as a real deletion.
    auto never = f.call("cancel_draft", Json{{"id", "never-saved"}});
    ASSERT_TRUE(never);
    EXPECT_TRUE(never->is_null());
}

TEST_F(Drafts, PoisonedLockAnswersStorageBusy) {
    // The guard is alive when the exception is thrown, so unwinding destroys it before the handler
    // runs, and that marks the lock as poisoned. The next save must then answer with an error
    // instead of hanging or going on.
    try {
        auto guard = s().store_lock.lock();
        throw 1;
    } catch (int) {
    }
    EXPECT_EQ(save({{2, "1"}}).error(), "Storage busy.");
}

}  // namespace
}  // namespace ledora::test
