/*
 * Runs the `pay` call against a local SQLite database, from a saved draft to the stored sale, its
 * lines, the queued command and the advanced sequence. A test saves a draft, pays it by id, then
 * reads the tables and metadata directly to see what was kept. For refused payments the message
 * shows which check answered, and the row counts show that no sale was left behind. Later tests
 * make one write fail with an SQL trigger, or hold the write lock from a second connection, so the
 * payment has to act as a single transaction.
 */
#include "sales/payment.h"

#include "base/uuid.h"
#include "sales_fixture.h"

#include <regex>
#include <thread>

namespace ledora::test {
namespace {

class Payment : public SalesFixture {
protected:
    void SetUp() override { ready_to_sell(); }

    // Saves for customer 7 and returns the draft id. EXPECT_TRUE does not stop the test, so a
    // failed save is reported here and the test goes on with an empty id instead of reading a
    // missing value.
    std::string draft(const std::vector<std::pair<std::int64_t, const char*>>& items, Json discount = nullptr) {
        auto saved = save(items, 7, discount);
        EXPECT_TRUE(saved) << saved.error();
        return saved ? (*saved)["id"].get<std::string>() : "";
    }
    Result<Json> pay(const std::string& draft_id, const char* cash) {
        return f.call("pay", Json{{"draftId", draft_id}, {"cash", cash}});
    }
    // Derives the expected start of a reference from the stored device id: dashes removed, first
    // eight characters, upper case. An id beginning 0a1b2c3d-4e5f gives OFF-0A1B2C3D-.
    std::string device_prefix() {
        std::string d = sales::strip_dashes(metadata("device_uuid").get<std::string>()).substr(0, 8);
        for (auto& c : d) c = static_cast<char>(std::toupper(c));
        return "OFF-" + d + "-";
    }
};

TEST_F(Payment, WritesTheSaleItsLinesAndItsCommandTogether) {
    put_policy(Json{{"price_edit", false}});
    std::string id = draft({{1, "1"}});
    auto sale = pay(id, "10");
    ASSERT_TRUE(sale) << sale.error();
    EXPECT_EQ((*sale)["cash_received"], "10.0000");
    EXPECT_EQ((*sale)["total"], "9.9900");
    // Cash less total: 10.0000 - 9.9900 = 0.0100, as text with four decimals.
    EXPECT_EQ((*sale)["change"], "0.0100");
    EXPECT_EQ((*sale)["status"], "PENDING");
    EXPECT_EQ((*sale)["receipt_identity"], metadata("policy"));
    EXPECT_EQ((*sale)["cashier"], "Ada");
    EXPECT_EQ((*sale)["customer_id"], 7);
    EXPECT_EQ((*sale)["register_session_uuid"], "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ((*sale)["offline_reference"], device_prefix() + "000001");
    EXPECT_TRUE(std::regex_match((*sale)["offline_reference"].get<std::string>(),
                                 std::regex("OFF-[0-9A-F]{8}-[0-9]{6,}")));
    EXPECT_TRUE(is_uuid((*sale)["sale_uuid"].get<std::string>()));
    EXPECT_TRUE(parse_rfc3339((*sale)["created_at"].get<std::string>()).has_value());
    EXPECT_EQ((*sale)["lines"][0]["name"], "Item 1");
    // The exact count makes an added or dropped field fail here. Twelve fields are checked by name
    // above; notes, discount_type and discount_amount make up the rest.
    EXPECT_EQ(sale->size(), 15u);

    auto sales = payloads(store::PayloadTable::Sales);
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0], *sale);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_lines WHERE sale_uuid='" + (*sale)["sale_uuid"].get<std::string>() + "'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_drafts"), 0);
    EXPECT_EQ(metadata("sale_sequence"), 1);

    auto rows = queue();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "PENDING");
    EXPECT_EQ(rows[0].retry_count, 0);
    EXPECT_FALSE(rows[0].last_attempt_at || rows[0].last_error || rows[0].server_result);
    EXPECT_EQ(rows[0].envelope["command_uuid"], rows[0].id);
    EXPECT_TRUE(is_uuid(rows[0].id));
    EXPECT_EQ(rows[0].envelope["command_type"], "CREATE_CASH_SALE");
    // The queued payload is the sale without status and receipt_identity, which stay in the local
    // copy. Comparing whole objects also catches a stray field.
    Json queued = *sale;
    queued.erase("status");
    queued.erase("receipt_identity");
    EXPECT_EQ(rows[0].envelope["payload"], queued);
    EXPECT_EQ(rows[0].envelope.size(), 3u);

    // Paying the same draft again finds nothing.
    EXPECT_EQ(pay(id, "10").error(), "Sale draft unavailable or already paid.");
}

TEST_F(Payment, AmountsAndSequence) {
    auto exact = pay(draft({{1, "1"}}), "9.99");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ((*exact)["change"], "0.0000");
    EXPECT_EQ((*exact)["offline_reference"], device_prefix() + "000001");
    // Item 2 costs 0.5000, so three cost 1.5000 and cash of 2 leaves 0.5000.
    auto second = pay(draft({{2, "3"}}), "2");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["offline_reference"], device_prefix() + "000002");
    EXPECT_EQ((*second)["change"], "0.5000");

    // Six digits are a minimum width and not a cap: 1234566 advances to 1234567, printed with its
    // seven digits.
    put_metadata("sale_sequence", 1234566);
    auto big = pay(draft({{2, "1"}}), "1");
    ASSERT_TRUE(big);
    EXPECT_EQ((*big)["offline_reference"], device_prefix() + "1234567");
    // A stored sequence that is not a usable integer counts as none, and numbering starts again at
    // 1. The last value is the largest signed 64-bit integer; it has no successor, so it is
    // handled the same way instead of overflowing.
    for (Json odd : {Json("7"), Json(2.5), Json(nullptr), Json(9223372036854775807LL)}) {
        put_metadata("sale_sequence", odd);
        auto restarted = pay(draft({{2, "1"}}), "1");
        ASSERT_TRUE(restarted);
        EXPECT_EQ((*restarted)["offline_reference"], device_prefix() + "000001") << odd.dump();
    }
}

// The draft can be saved, but its total is 0 and payment refuses it even though 100 in cash would
// cover it. The refusal depends on the total, not on the cash handed over.
TEST_F(Payment, FullDiscountIsNotASale) {
    put_policy(Json{{"discount_edit", true}, {"max_discount_percent", "100"}});
    std::string id = draft({{1, "1"}}, Json{{"discount_type", "percentage"}, {"discount_amount", "100"}});
    EXPECT_EQ(pay(id, "100").error(), "Enter enough cash for this sale.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
}

// Several cases break two things at once, and the expected message names the one that must be
// found first. Together they fix the order: access, register, draft lookup, draft text, pricing,
// reading the cash, cash against the total, then the customer. Moving a check changes what the
// cashier is told first.
TEST_F(Payment, ChecksInOrder) {
    // Writes the payload straight into the table, past the checks of save_draft, and replaces row
    // `d` on each call. The text is pasted into the SQL, so it must not contain a single quote.
    auto broken_draft = [&](const std::string& payload) {
        exec("INSERT OR REPLACE INTO sale_drafts(id,payload) VALUES('d','" + payload + "')");
        return std::string("d");
    };
    // A cached product needs only a quantity to serve as a priced line, so drafts built from it
    // pass pricing and reach the later checks.
    Json good_line = payloads(store::PayloadTable::Products)[0];
    good_line["quantity"] = "1";
    auto with_customer = [&](Json customer) {
        return write_json(Json{{"lines", Json::array({good_line})}, {"customer_id", customer}});
    };
    std::string ok = draft({{1, "1"}});

    struct Case {
        const char* name;
        std::function<void()> arrange;
        // A function rather than an id, because the drafts made by broken_draft share one row and
        // must be written just before their own case runs.
        std::function<std::string()> draft_id;
        // The 9.9899 case is 0.0001 short of the 9.9900 total, and its draft has no customer
        // either, which must not be noticed first.
        const char* cash;
        const char* error;
    } cases[] = {
        {"access before register", [&] {
             enroll(Json{{"access", Json::array({"pos", "register"})}});
             put_metadata("register", Json{{"local_status", "closed"}});
         }, [&] { return ok; }, "10", "Offline cash sales are not authorized."},
        {"words in capitals", [&] { enroll(Json{{"access", Json::array({"POS", "CASH", "REGISTER"})}}); },
         [&] { return ok; }, "10", "Offline cash sales are not authorized."},
        {"access not a list", [&] { enroll(Json{{"access", "pos cash register"}}); }, [&] { return ok; }, "10",
         "Offline cash sales are not authorized."},
        {"register before draft", [&] { put_metadata("register", Json{{"local_status", "closed_locally"}}); },
         [&] { return std::string("missing"); }, "10", "Open a register while connected before accepting cash."},
        {"register text", [&] { put_metadata("register", "open"); }, [&] { return ok; }, "10",
         "Open a register while connected before accepting cash."},
        {"draft missing", [] {}, [] { return std::string("missing"); }, "x", "Sale draft unavailable or already paid."},
        {"draft not JSON", [] {}, [&] { return broken_draft("{"); }, "10", "Invalid draft."},
        {"pricing before cash", [] {}, [&] { return broken_draft(write_json(Json{{"lines", Json::array()}})); }, "x",
         "Add one to 200 products."},
        {"cash unreadable", [] {}, [&] { return ok; }, "ten", "Enter a valid amount."},
        {"cash five places", [] {}, [&] { return ok; }, "10.00001", "Amount is outside the supported range."},
        {"cash short before customer", [] {}, [&] { return broken_draft(with_customer(nullptr)); }, "9.9899",
         "Enter enough cash for this sale."},
        {"customer null", [] {}, [&] { return broken_draft(with_customer(nullptr)); }, "10", "Choose a customer."},
        {"customer fraction", [] {}, [&] { return broken_draft(with_customer(7.0)); }, "10", "Choose a customer."},
        {"customer text", [] {}, [&] { return broken_draft(with_customer("7")); }, "10", "Choose a customer."},
        {"customer not cached", [] {}, [&] { return broken_draft(with_customer(12)); }, "10",
         "Choose an authorized cached customer."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These two calls restore access and register after the previous case changed them, so a
        // refusal comes from the current case alone.
        enroll();
        open_register_locally();
        c.arrange();
        auto r = pay(c.draft_id(), c.cash);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM offline_commands"), 0);
        // A refused payment uses up no number. No sale has succeeded in this test yet, so the key
        // is still unset.
        EXPECT_TRUE(metadata("sale_sequence").is_null());
    }
    // The dispatcher refuses cash given as a number before the body runs.
    enroll();
    open_register_locally();
    EXPECT_FALSE(f.call("pay", Json{{"draftId", ok}, {"cash", 10}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_TRUE(pay(ok, "10"));
}

// The draft is saved while the policy allows the edit and paid after that permission is gone. The
// check at saving is not enough: payment applies the policy in force at that moment.
TEST_F(Payment, PermissionsAreCheckedAgainWithTheCurrentPolicy) {
    const Json everything{{"price_edit", true}, {"discount_edit", true}, {"max_discount_percent", "50"}};
    const Json plain_line{{"variation_id", 1}, {"quantity", "1"}};
    auto edited = [&](const char* key, Json edit) {
        Json line = plain_line;
        line[key] = std::move(edit);
        return line;
    };
    struct Case {
        const char* name;
        Json line;          // the one line input of the first save
        Json discount;      // its sale discount
        Json withdrawn;     // the policy when the cashier pays
        const char* error;  // of the payment and of a plain later save
    } cases[] = {
        {"sale discount", plain_line, Json{{"discount_type", "fixed"}, {"discount_amount", "1"}},
         Json{{"discount_edit", false}}, "Discounts are not permitted for this cashier."},
        {"line discount", edited("edit_discount", {{"type", "fixed"}, {"amount", "1"}}), nullptr, Json::object(),
         "Discounts are not permitted for this cashier."},
        {"line discount above the new limit", edited("edit_discount", {{"type", "percentage"}, {"amount", "10"}}),
         nullptr, Json{{"discount_edit", true}, {"max_discount_percent", "5"}},
         "Discount exceeds your permitted limit."},
        {"price change", edited("edit_price", {{"amount", "9"}, {"reason", "dented"}}), nullptr,
         Json{{"discount_edit", true}}, "Price changes are no longer permitted. Review this draft."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_policy(everything);
        Json args{{"lines", Json::array({c.line})}, {"customer", 7}, {"held", false}};
        if (!c.discount.is_null()) args["discount"] = c.discount;
        auto saved = f.call("save_draft", args);
        ASSERT_TRUE(saved) << saved.error();
        std::string id = (*saved)["id"];

        put_policy(c.withdrawn);
        // 100 is far more than the price, so the refusal cannot come from the cash.
        EXPECT_EQ(pay(id, "100").error(), c.error);
        args["id"] = id;
        // The new line input carries no edit, yet the save is refused in the line cases too:
        // saving under an existing id keeps the edit the draft already holds and tests it against
        // the current policy.
        args["lines"] = Json::array({plain_line});
        EXPECT_EQ(f.call("save_draft", args).error(), c.error);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sale_drafts WHERE id='" + id + "'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
        EXPECT_TRUE(queue().empty());
    }
}

// Values without a source appear in the sale as null; they are neither left out nor a reason to
// refuse. The draft is inserted directly so that it has no notes or discount fields.
TEST_F(Payment, MissingSourcesAreCopiedAsNull) {
    enroll(Json{{"access", Json::array({"register", "cash", "pos"})}});
    put_metadata("register", Json{{"local_status", "open"}});
    Json l = payloads(store::PayloadTable::Products)[1];
    l["quantity"] = "2";
    exec("INSERT INTO sale_drafts(id,payload) VALUES('bare','" +
         write_json(Json{{"lines", Json::array({l})}, {"customer_id", 7}}) + "')");
    auto sale = pay("bare", "1");
    ASSERT_TRUE(sale) << sale.error();
    for (const char* key : {"register_session_uuid", "cashier", "notes", "discount_type", "discount_amount",
                            "receipt_identity"})
        EXPECT_TRUE((*sale)[key].is_null()) << key;
    EXPECT_EQ((*sale)["total"], "1.0000");
}

TEST_F(Payment, AFailedLineLeavesNothingBehind) {
    std::string id = draft({{1, "1"}, {2, "1"}, {1, "2"}});
    // Lets the first line in and aborts the second, when one row is already there. An empty
    // sale_lines table afterwards therefore proves that a written row was undone.
    exec("CREATE TRIGGER second_line BEFORE INSERT ON sale_lines WHEN (SELECT COUNT(*) FROM sale_lines)=1 "
         "BEGIN SELECT RAISE(ABORT,'disk full'); END");
    // Starting from 41 makes a consumed number visible: the value stays 41 after the failure and
    // the next sale gets 42.
    put_metadata("sale_sequence", 41);
    EXPECT_EQ(pay(id, "100").error(), "Sale lines could not be saved.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_lines"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM offline_commands"), 0);
    EXPECT_EQ(metadata("sale_sequence"), 41);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_drafts"), 1);

    exec("DROP TRIGGER second_line");
    auto sale = pay(id, "100");
    ASSERT_TRUE(sale) << sale.error();
    // Item 1 is in the draft twice with different quantities and keeps two rows, so lines are not
    // merged by product.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_lines"), 3);
    // OFF-, eight characters and a dash take up 13 places; the rest is the number.
    EXPECT_EQ((*sale)["offline_reference"].get<std::string>().substr(13), "000042");
}

// Covers the payment's other writes. The trigger's own text does not reach the caller: the message
// names the step that failed. The draft survives each failure, so one draft serves the whole
// table.
TEST_F(Payment, EachLaterWriteFailureRollsBack) {
    std::string id = draft({{1, "1"}});
    struct Case {
        const char* trigger;
        const char* error;
    } cases[] = {
        {"CREATE TRIGGER f BEFORE INSERT ON sales BEGIN SELECT RAISE(ABORT,'x'); END", "Sale could not be saved."},
        {"CREATE TRIGGER f BEFORE INSERT ON offline_commands BEGIN SELECT RAISE(ABORT,'x'); END",
         "Sale queue could not be saved."},
        {"CREATE TRIGGER f BEFORE DELETE ON sale_drafts BEGIN SELECT RAISE(ABORT,'x'); END",
         "Draft could not be finalized."},
        {"CREATE TRIGGER f BEFORE INSERT ON metadata WHEN new.key='sale_sequence' BEGIN SELECT RAISE(ABORT,'x'); END",
         "Local data could not be saved."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        exec(c.trigger);
        EXPECT_EQ(pay(id, "10").error(), c.error);
        exec("DROP TRIGGER f");
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales") + count("SELECT COUNT(*) FROM sale_lines") +
                      count("SELECT COUNT(*) FROM offline_commands"),
                  0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM sale_drafts"), 1);
    }
}

TEST_F(Payment, WaitsForAnotherWriterInsteadOfFailing) {
    std::string id = draft({{1, "1"}});
    // Another connection is in the middle of a write (a sync pass applying
    // an answer, a catalog batch) when the payment starts.
    auto other = db();
    // BEGIN IMMEDIATE takes the write lock at once; the update sets a value to itself and changes
    // no data.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE; UPDATE metadata SET value=value WHERE key='device_uuid';"));
    Result<Json> paid = fail("not run");
    std::thread cashier([&] { paid = pay(id, "10"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The commit lands after the payment had time to start. In SQLite a transaction that reads
    // first and turns to writing later can be refused as busy after such a commit; one that takes
    // the write lock at its start just waits.
    ASSERT_TRUE(other.exec("INSERT INTO metadata(key,value) VALUES('last_sync','\"now\"'); COMMIT;"));
    cashier.join();
    EXPECT_TRUE(paid) << paid.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 1);
}

TEST_F(Payment, ReferenceNeedsEightCharactersOfDeviceId) {
    EXPECT_EQ(sales::sale_reference("0a1b2c3d-4e5f-4000-8000-000000000000", 1), "OFF-0A1B2C3D-000001");
    // The characters need not be hexadecimal, only numerous enough: ten are cut to eight here,
    // while ab-cd-ef has six without its dashes and gives no reference.
    EXPECT_EQ(sales::sale_reference("ab-cd-ef-gh-ij", 1234567), "OFF-ABCDEFGH-1234567");
    EXPECT_EQ(sales::sale_reference("ab-cd-ef", 1), std::nullopt);
    put_metadata("device_uuid", "short");
    enroll();  // the credential is kept under the device id
    std::string id = draft({{1, "1"}});
    EXPECT_EQ(pay(id, "10").error(), "Device identity unavailable.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
}

}  // namespace
}  // namespace ledora::test
