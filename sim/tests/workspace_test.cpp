// The back office's reads: the bearer, the register shifts of the device,
// the paged lists and the views found by id.
#include "client.h"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

// A plain char pointer, so one side of a join must already be a std::string: view() takes its
// argument as one, and the bearerless call wraps kViews itself.
const char* kViews = "/continuity/api/v1/workspace/";
const std::string kDevice = "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f";
const std::string kOther = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";
// Parentheses matter here: they give 64 copies of the letter, where braces would make a
// two-character string. Each device has its own letter, so the secret passed to a call decides
// which device is asking.
const std::string kSecret(64, 'a');
const std::string kOtherSecret(64, 'b');
const std::string kSession = "3b0f7c1e-8a2d-4f6b-9c4e-1d2a3b4c5d6e";
const std::string kOtherSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// Every test gets its own Server with both devices enrolled, so sales, shifts and revocations made
// in one test are not seen by the next, and exact row counts can be asserted.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so nothing runs against a
        // server that did not start.
        ASSERT_GT(server.start(), 0);
        enroll(server, kDevice, kSecret);
        enroll(server, kOther, kOtherSecret);
    }
    // Returns the reply unchecked, so the same helper serves the tests that expect a refusal. The
    // query is appended as written, without escaping.
    Reply view(const std::string& resource_and_query, const std::string& secret = kSecret) {
        return get(server, kViews + resource_and_query, bearer(secret));
    }
    // The fixed opening cash of 100.0000 is the base of the expected amounts checked later. Only
    // the body is returned, so a refused opening shows up in what the caller reads from it.
    Json open(const std::string& session, const std::string& secret = kSecret) {
        Json body{{"account_id", 1}, {"opening_cash", "100.0000"}, {"register_session_uuid", session}};
        return post(server, "/continuity/api/v1/register", body, bearer(secret)).json();
    }
    // Sells on kSession as the first device, so callers open that session beforehand. Give each
    // sale its own command and sale ids.
    std::string sell(const std::string& command, const std::string& sale_uuid, const char* total) {
        Json envelope{{"command_type", "CREATE_CASH_SALE"},
                      {"command_uuid", command},
                      {"payload",
                       {{"lines", Json::array()}, {"register_session_uuid", kSession}, {"sale_uuid", sale_uuid}, {"total", total}}}};
        // The status check is an EXPECT because a fatal ASSERT cannot be used in a function that
        // returns a value. If the reply has no invoice number, the conversion to a string below
        // throws and the test fails there.
        auto r = post(server, "/continuity/api/v1/commands", envelope, bearer(kSecret));
        EXPECT_EQ(r.json()["status"], "SYNCED") << r.body;
        return r.json()["result"]["invoice_no"];
    }
    Server server;
};

TEST_F(Workspace, EveryReadNeedsTheDevicesBearer) {
    EXPECT_EQ(get(server, std::string(kViews) + "bootstrap").status, 401);
    // A well-formed secret that no device enrolled with is answered like a missing one, 401. A
    // revoked device is still recognised and gets 403, which is why revoking comes last.
    EXPECT_EQ(view("bootstrap", std::string(64, 'c')).status, 401);
    ASSERT_TRUE(server.revoke(kDevice));
    EXPECT_EQ(view("bootstrap").status, 403);
}

TEST_F(Workspace, RegisterListsThisDevicesShiftsWithTheCountedCommands) {
    Json mine = open(kSession);
    // The second device opens a shift too, so a list that mixed devices would show two rows
    // instead of one.
    open(kOtherSession, kOtherSecret);
    sell("11111111-1111-4111-8111-111111111111", "21111111-1111-4111-8111-111111111111", "12.5000");

    auto r = view("register");
    ASSERT_EQ(r.status, 200) << r.body;
    Json body = r.json();
    ASSERT_EQ(body["data"].size(), 1u);
    EXPECT_EQ(body["data"][0]["id"], mine["server_register_id"]);
    // Opening cash plus the cash sale: 100.0000 + 12.5000 = 112.5000. The other device made no
    // sale, so its shift stays at 100.0000.
    EXPECT_EQ(body["data"][0]["expected"], "112.5000");
    EXPECT_EQ(body["data"][0]["status"], "open");
    EXPECT_EQ(body["accepted_commands"], Json::array({"11111111-1111-4111-8111-111111111111"}));

    Json other = view("register", kOtherSecret).json();
    ASSERT_EQ(other["data"].size(), 1u);
    EXPECT_EQ(other["data"][0]["expected"], "100.0000");
    // With nothing accepted the field is an empty array, not null or absent.
    EXPECT_EQ(other["accepted_commands"], Json::array());
}

TEST_F(Workspace, ListsArePagedByIdAndFilteredByText) {
    // Thirty rows are enough to spill over one page of 25. The cursor is the last id handed out,
    // so after=25 leaves 30 - 25 = 5 rows, and a null cursor marks the end.
    ASSERT_TRUE(server.set_catalog_size("customers", 30));
    // An empty q filters nothing: the page is still full.
    Json first = view("customers?summary=1&q=").json();
    ASSERT_EQ(first["data"].size(), 25u);
    EXPECT_EQ(first["next_cursor"], 25);
    Json second = view("customers?after=25").json();
    EXPECT_EQ(second["data"].size(), 5u);
    EXPECT_TRUE(second["next_cursor"].is_null());

    Json walk_in = view("customers?q=walk-in").json();
    ASSERT_EQ(walk_in["data"].size(), 1u);
    EXPECT_EQ(walk_in["data"][0]["id"], 1);
}

TEST_F(Workspace, SalesAndTheirSourcesComeFromTheAcceptedSales) {
    open(kSession);
    std::string invoice = sell("11111111-1111-4111-8111-111111111111", "21111111-1111-4111-8111-111111111111", "3.0000");
    Json sales = view("sales").json();
    ASSERT_EQ(sales["data"].size(), 1u);
    EXPECT_EQ(sales["data"][0]["invoice_no"], invoice);

    // The id here is the invoice number that the sale returned, while command_review below is
    // looked up by the command's uuid.
    auto source = view("sale_source?id=" + invoice);
    ASSERT_EQ(source.status, 200);
    EXPECT_EQ(source.json()["sale_uuid"], "21111111-1111-4111-8111-111111111111");
    EXPECT_EQ(view("sale_source?id=INV-999999").status, 404);
    EXPECT_EQ(view("command_review?id=11111111-1111-4111-8111-111111111111").json()["status"], "SYNCED");
}

// Runs on a server with no sales or purchases made, which is why receipt and purchase_source find
// nothing under id 1. An unknown role is a bad request, 400, while a valid role with an unknown id
// is 404.
TEST_F(Workspace, EachViewAnswersJson) {
    struct Case {
        const char* path;
        int status;
    } cases[] = {
        {"bootstrap", 200},       {"dashboard", 200},          {"receivables", 200},
        {"payables", 200},        {"cash_total", 200},         {"low_stock", 200},
        {"report?report=daily", 200}, {"purchases", 200},      {"suppliers", 200},
        {"money_accounts", 200},  {"invoices?role=customer", 200}, {"products", 200},
        {"orders", 200},          {"cash_bank", 200},          {"party?role=customer&id=1", 200},
        {"party_statement?role=supplier&id=1", 200},           {"party?role=boss&id=1", 400},
        {"party?role=customer&id=9999", 404},                  {"receipt?id=1", 404},
        {"purchase_source?id=1", 404},                         {"settings", 404},
    };
    // EXPECT rather than ASSERT lets the loop go on, so one run reports every failing path.
    // Refusals must carry a JSON body as well.
    for (const auto& c : cases) {
        auto r = view(c.path);
        EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
        EXPECT_FALSE(r.json().is_null()) << c.path;
    }
    Json bootstrap = view("bootstrap").json();
    EXPECT_EQ(bootstrap["capabilities"]["PAYMENT_IN"], "AVAILABLE");
    EXPECT_EQ(bootstrap["location_id"], 1);
    EXPECT_EQ(view("money_accounts").json()["data"][0]["id"], 1);
    // Every party's ledger may be read, as a statement of the dates asked.
    EXPECT_EQ(view("party?role=customer&id=1").json()["ledger_authorized"], true);
    Json statement = view("party_statement?role=customer&id=1&start_date=2026-03-01&end_date=2026-03-17").json();
    EXPECT_EQ(statement["start_date"], "2026-03-01");
    EXPECT_EQ(statement["end_date"], "2026-03-17");
}

// Keeps the ids as Json, so a number and a string with the same digits do not compare equal. Order
// is kept and matters in the comparison. Each row must have an id, since a const Json cannot be
// indexed by a missing key.
std::vector<Json> ids_of(const Json& rows) {
    std::vector<Json> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
}

// Contact 2 has invoices 9001 and 9003, and asking for payment narrows them to 9003. Without a
// contact, 9002 of customer 3 joins the list. A contact without invoices gets an empty list with
// status 200.
TEST_F(Workspace, TheDemoOffersEarlierInvoicesOfItsParties) {
    struct Case {
        const char* query;
        std::vector<Json> ids;
    } cases[] = {
        {"invoices?role=customer&purpose=return&contact_id=2", {9001, 9003}},
        {"invoices?role=customer&purpose=payment&contact_id=2", {9003}},  // only what is due
        {"invoices?role=customer&purpose=return", {9001, 9002, 9003}},
        {"invoices?role=customer&purpose=return&contact_id=5", {}},
        {"invoices?role=supplier&purpose=return&contact_id=1", {9101}},
        {"invoices?role=supplier&purpose=payment", {9101}},
    };
    for (const auto& c : cases) {
        auto r = view(c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(ids_of(r.json()["data"]), c.ids) << c.query;
    }
    Json row = view("invoices?role=customer&purpose=payment&contact_id=2").json()["data"][0];
    EXPECT_EQ(row["name"], "INV-S9003");
    // The amount due equals the full total, so the two views must agree on the value and on its
    // written form.
    EXPECT_EQ(row["due"], view("sale_source?id=9003").json()["total"]);
}

// The percentage is searched for in the raw body because parsed numbers 10 and 10.0 compare equal,
// which would hide a change of form.
TEST_F(Workspace, ReturnSourcesCarryTheirLinesLocationAndFingerprint) {
    auto sale = view("sale_source?id=9002");
    ASSERT_EQ(sale.status, 200) << sale.body;
    // The percentage keeps the form the server wrote it in.
    EXPECT_NE(sale.body.find("\"discount_percent\":10.0"), std::string::npos) << sale.body;
    Json doc = sale.json();
    EXPECT_EQ(doc["id"], 9002);
    EXPECT_EQ(doc["location_id"], 1);
    EXPECT_EQ(doc["customer_id"], 3);
    ASSERT_EQ(doc["lines"].size(), 1u);
    EXPECT_EQ(doc["lines"][0]["eligible_quantity"], "1.0000");
    EXPECT_TRUE(doc["lines"][0]["id"].is_number_integer());
    const std::string fingerprint = doc["source_fingerprint"];
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(view("sale_source?id=INV-S9002").body, sale.body);  // by invoice number too
    // Together with the identical body above, this shows that the fingerprint repeats for the same
    // document and differs between two documents.
    EXPECT_NE(view("sale_source?id=9001").json()["source_fingerprint"], fingerprint);

    Json bill = view("purchase_source?id=9101").json();
    EXPECT_EQ(bill["supplier_id"], 1);
    EXPECT_EQ(bill["lines"].size(), 2u);
    EXPECT_TRUE(bill["lines"][0]["price"].is_string());
    // 9001 is a sale, so asking for it as a purchase must not find it.
    EXPECT_EQ(view("purchase_source?id=9001").status, 404);

    open(kSession);
    std::string invoice = sell("11111111-1111-4111-8111-111111111111", "21111111-1111-4111-8111-111111111111", "3.0000");
    Json mine = view("sale_source?id=" + invoice).json();
    // The document's id is a JSON number and has to be turned into text for the query. A sale made
    // during the test must be found under both keys, like the built-in ones.
    auto by_id = view("sale_source?id=" + std::to_string(mine["id"].get<std::int64_t>()));
    EXPECT_EQ(by_id.json(), mine);
    EXPECT_EQ(mine["location_id"], 1);
    EXPECT_TRUE(mine["source_fingerprint"].is_string());
}

TEST_F(Workspace, OfflineBackOfficeCommandsKeepTheIdFormTheDeviceChose) {
    open(kSession);
    // The command id is in braces and upper case, and the offline reference repeats it in exactly
    // that form after OFF-. The total matches the one line: 2 x 1 = 2.0000.
    Json purchase{{"command_type", "CREATE_CASH_PURCHASE"},
                  {"command_uuid", "{7A6B5C4D-3E2F-4A1B-9C8D-7E6F5A4B3C2D}"},
                  {"payload",
                   {{"input", {{"lines", Json::array({Json{{"price", "2"}, {"quantity", "1"}, {"variation_id", 2}}})},
                               {"location_id", 1},
                               {"supplier_id", 2}}},
                    {"offline_reference", "OFF-{7A6B5C4D-3E2F-4A1B-9C8D-7E6F5A4B3C2D}"},
                    {"register_session_uuid", kSession},
                    {"total", "2.0000"}}}};
    auto first = post(server, "/continuity/api/v1/commands", purchase, bearer(kSecret));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["status"], "SYNCED");
    // Sending the same command again returns the first answer word for word and stores no second
    // command; only its delivery count rises to 2. These counts are read before the loop below
    // adds more commands.
    auto again = post(server, "/continuity/api/v1/commands", purchase, bearer(kSecret));
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(server.commands().size(), 1u);
    EXPECT_EQ(server.commands()[0].deliveries, 2);
    // These ids end in 2e and 2f instead of 2d, so they are new commands and not repeats of the
    // first in another spelling.
    for (const char* id : {"urn:uuid:7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2e", "7a6b5c4d3e2f4a1b9c8d7e6f5a4b3c2f"}) {
        purchase["command_uuid"] = id;
        EXPECT_EQ(post(server, "/continuity/api/v1/commands", purchase, bearer(kSecret)).json()["status"], "SYNCED") << id;
    }
    // An opening brace without its closing one is not an accepted form, so the request is refused
    // with 400.
    purchase["command_uuid"] = "{7a6b5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d";
    EXPECT_EQ(post(server, "/continuity/api/v1/commands", purchase, bearer(kSecret)).status, 400);

    // The accepted purchase is a source for a purchase return.
    const Json transaction_id = first.json()["result"]["transaction_id"];
    Json source = view("purchase_source?id=" + std::to_string(transaction_id.get<std::int64_t>())).json();
    EXPECT_EQ(source["supplier_id"], 2);
    // The price comes back as it was sent, "2", not padded to four decimals.
    EXPECT_EQ(source["lines"][0]["price"], "2");
}

}  // namespace
}  // namespace sim::test
