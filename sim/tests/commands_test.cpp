// The commands endpoint: the answers of each command type, idempotency by
// command id, the effects on register sessions, the final invoice page and
// the scripted answers.
#include "client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cstdio>
#include <thread>

namespace sim::test {
namespace {

using namespace std::chrono_literals;

const char* kCommands = "/continuity/api/v1/commands";
const char* kRegister = "/continuity/api/v1/register";
const std::string kDevice = "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f";
const std::string kSecret(64, 'a');

// uuid(101) gives 00000000-0000-4000-8000-000000000101. The result has 36 characters, so the
// buffer has room to spare for any n of up to twelve digits.
std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
}

// Numbered far from the command ids and the sale ids, so a mix-up between the kinds cannot match
// by accident.
const std::string kSession = uuid(9000);

// The total is also the price of the single line. cash_received and change are fixed and fit only
// the default total, 10.0000 - 9.9900 = 0.0100; tests with another total do not depend on them.
Json sale(const std::string& command, const std::string& sale_uuid, const char* total = "9.9900",
          const Json& session = kSession) {
    Json line{{"name", "Golden Croissant"}, {"quantity", "1"}, {"unit_price_inc_tax", total}};
    return Json{{"command_type", "CREATE_CASH_SALE"},
                {"command_uuid", command},
                {"payload",
                 {{"cash_received", "10.0000"},
                  {"cashier", "Sam Carter"},
                  {"change", "0.0100"},
                  {"created_at", "2026-03-02T10:00:00+00:00"},
                  {"customer_id", 1},
                  {"discount_amount", nullptr},
                  {"discount_type", nullptr},
                  {"lines", Json::array({line})},
                  {"notes", ""},
                  {"offline_reference", "OFF-6F1C2A8E-000001"},
                  {"register_session_uuid", session},
                  {"sale_uuid", sale_uuid},
                  {"total", total}}}};
}

// session may be null or an unknown id, which makes an envelope that is well formed but cannot be
// applied. The spaces around the note are there to show that it is stored untouched.
Json close_request(const std::string& command, const Json& session = kSession, const char* counted = "110.0000") {
    return Json{{"command_type", "REGISTER_CLOSE_REQUEST"},
                {"command_uuid", command},
                {"payload",
                 {{"closing_note", " short by nothing "},
                  {"counted_cash", counted},
                  {"register_session_uuid", session},
                  {"sale_uuids", Json::array()}}}};
}

Json back_office(const char* type, const std::string& command, const Json& total = "4.0000") {
    Json payload{{"created_at", "2026-03-02T10:05:00+00:00"},
                 {"device_uuid", kDevice},
                 {"input", Json::object()},
                 {"offline_reference", "OFF-PUR-1"},
                 {"register_session_uuid", kSession}};
    // A null total leaves the member out altogether instead of sending a null, so there is no
    // amount to take from the session's cash.
    if (!total.is_null()) payload["total"] = total;
    return Json{{"command_type", type}, {"command_uuid", command}, {"payload", payload}};
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        enroll(server, kDevice, kSecret);
        // Opens the session with 100.0000, the amount from which the expected cash in the tests
        // below is worked out.
        auto r = post(server, kRegister,
                      Json{{"account_id", 1}, {"opening_cash", "100.0000"}, {"register_session_uuid", kSession}},
                      bearer(kSecret));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    Reply upload(const Json& envelope, const std::string& secret = kSecret) {
        return post(server, kCommands, envelope, bearer(secret));
    }
    // Reads the server's own state and not an answer. The session must exist, which SetUp has made
    // sure of.
    std::string expected() { return server.register_session(kSession)->expected_cash; }
    Server server;
};

// ---- the default answers ---------------------------------------------------------

TEST_F(Commands, AnAcceptedSaleGetsItsCanonicalRecordAndAnInvoiceBelowTheServer) {
    // The default total of 9.9900 is added to the opening 100.0000, which gives the 109.9900
    // checked at the end.
    auto r = upload(sale(uuid(1), uuid(101)));
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = r.json();
    EXPECT_EQ(answer["status"], "SYNCED");
    Json result = answer["result"];
    EXPECT_EQ(result["sale_uuid"], uuid(101));
    EXPECT_EQ(result["total"], "9.9900");
    EXPECT_EQ(result["offline_reference"], "OFF-6F1C2A8E-000001");
    EXPECT_EQ(result["register_session_uuid"], kSession);
    EXPECT_EQ(result["server_register_id"], server.register_session(kSession)->server_register_id);
    EXPECT_TRUE(result["invoice_no"].is_string());
    std::string url = result["final_invoice_url"];
    EXPECT_EQ(url, server.base_url() + "/continuity/invoices/" + uuid(101));
    // What the device was told and what the server keeps must be the same record, since later
    // lookups read the kept one.
    EXPECT_EQ(server.sale(uuid(101)), result);

    // Cutting off the base address leaves the path, because get connects to the server by itself.
    auto page = get(server, url.substr(server.base_url().size()));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.headers.find("Content-Type")->second.find("text/html"), std::string::npos);
    for (const std::string& shown : {std::string("OFF-6F1C2A8E-000001"), std::string("Golden Croissant"),
                                     std::string("9.9900"), result["invoice_no"].get<std::string>()})
        EXPECT_NE(page.body.find(shown), std::string::npos) << shown;

    // The sale's cash is counted into its register session.
    EXPECT_EQ(expected(), "109.9900");
    EXPECT_EQ(server.register_session(kSession)->accepted_commands, std::vector<std::string>{uuid(1)});
}

TEST_F(Commands, TheInvoiceAddressFollowsTheAddressTheDeviceUsed) {
    std::string host = "localhost:" + std::to_string(server.port());
    auto headers = bearer(kSecret);
    headers.emplace("Host", host);
    auto r = post(server, kCommands, sale(uuid(1), uuid(101)), headers);
    std::string url = r.json()["result"]["final_invoice_url"];
    EXPECT_EQ(url, "http://" + host + "/continuity/invoices/" + uuid(101));
}

TEST_F(Commands, InvoicePageEscapesTheSaleAndKnowsOnlyAcceptedSales) {
    Json evil = sale(uuid(1), uuid(101));
    // Markup in a product name must reach the page as text, and the ampersand in the reference has
    // to be escaped as well.
    evil["payload"]["lines"][0]["name"] = "<script>x</script>";
    evil["payload"]["offline_reference"] = "A&B";
    upload(evil);
    auto page = get(server, "/continuity/invoices/" + uuid(101));
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(page.body.find("A&amp;B"), std::string::npos);

    // The script answers one command. The refused sale is not recorded, so there is no page for
    // its id.
    server.answer_commands("CONFLICT");
    upload(sale(uuid(2), uuid(102)));
    EXPECT_EQ(get(server, "/continuity/invoices/" + uuid(102)).status, 404);
    EXPECT_EQ(get(server, "/continuity/invoices/").status, 404);
}

TEST_F(Commands, ACloseRequestClosesTheSessionWithItsCount) {
    upload(sale(uuid(1), uuid(101), "10.0000"));
    // Counted with one decimal to show that answers fill amounts up to four places. The variance
    // is counted less expected: 109.5000 - 110.0000 = -0.5000.
    auto r = upload(close_request(uuid(2), kSession, "109.5"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json answer = r.json();
    EXPECT_EQ(answer["status"], "SYNCED");
    EXPECT_EQ(answer["result"]["status"], "closed");
    EXPECT_EQ(answer["result"]["counted_cash"], "109.5000");
    EXPECT_EQ(answer["result"]["expected_cash"], "110.0000");
    EXPECT_EQ(answer["result"]["variance"], "-0.5000");

    auto s = server.register_session(kSession);
    EXPECT_FALSE(s->open);
    EXPECT_EQ(s->counted_cash, "109.5000");
    EXPECT_EQ(s->closing_note, " short by nothing ");
    EXPECT_EQ(s->close_command_uuid, uuid(2));
    EXPECT_FALSE(s->closed_at.empty());
    EXPECT_EQ(s->sale_uuids, Json::array());
}

TEST_F(Commands, CloseRequestsTheServerCannotApplyAreConflicts) {
    // A second device with an open session of its own, so the refusal further down can only be due
    // to who owns the session.
    const std::string secret2(64, 'b');
    const std::string session2 = uuid(9001);
    enroll(server, "0d7e1f7a-5a8b-4e57-b0c1-2f3e4d5c6b7a", secret2);
    ASSERT_EQ(post(server, kRegister,
                   Json{{"account_id", 1}, {"opening_cash", "5.0000"}, {"register_session_uuid", session2}},
                   bearer(secret2))
                  .status,
              200);

    // These envelopes are well formed, so they get 200 with the word CONFLICT; the HTTP refusals
    // are kept for malformed ones.
    EXPECT_EQ(upload(close_request(uuid(1), uuid(9999))).json()["status"], "CONFLICT");
    EXPECT_EQ(upload(close_request(uuid(2), nullptr)).json()["status"], "CONFLICT");
    EXPECT_EQ(upload(close_request(uuid(3), session2)).json()["status"], "CONFLICT");  // another device's
    EXPECT_TRUE(server.register_session(session2)->open);

    EXPECT_EQ(upload(close_request(uuid(4))).json()["status"], "SYNCED");
    // A new command id makes this a second close and not a repeat of the first. It is refused, and
    // the session keeps the command that closed it.
    Json again = upload(close_request(uuid(5))).json();
    EXPECT_EQ(again["status"], "CONFLICT");
    EXPECT_TRUE(again["message"].is_string());
    EXPECT_EQ(server.register_session(kSession)->close_command_uuid, uuid(4));
}

TEST_F(Commands, BackOfficeCommandsAreAcceptedAndPurchasesTakeCash) {
    auto purchase = upload(back_office("CREATE_CASH_PURCHASE", uuid(1)));
    EXPECT_EQ(purchase.json()["status"], "SYNCED");
    EXPECT_EQ(purchase.json()["result"]["offline_reference"], "OFF-PUR-1");
    // The return carries no total, so the expected cash is 100.0000 less the purchase of 4.0000
    // alone, while both commands are listed as accepted.
    auto ret = upload(back_office("CREATE_SALE_RETURN", uuid(2), nullptr));
    EXPECT_EQ(ret.json()["status"], "SYNCED");
    EXPECT_EQ(expected(), "96.0000");
    EXPECT_EQ(server.register_session(kSession)->accepted_commands, (std::vector<std::string>{uuid(1), uuid(2)}));
}

TEST_F(Commands, ASaleOfASessionTheServerDoesNotKnowIsStillRecorded) {
    // The money has already changed hands, so an unknown or absent session does not stop the sale
    // from being recorded; it is just counted into no session, and the cash stays at 100.0000.
    EXPECT_EQ(upload(sale(uuid(1), uuid(101), "2.0000", uuid(9999))).json()["status"], "SYNCED");
    EXPECT_EQ(upload(sale(uuid(2), uuid(102), "2.0000", nullptr)).json()["status"], "SYNCED");
    EXPECT_EQ(server.sales().size(), 2u);
    EXPECT_TRUE(server.sale(uuid(102))->at("server_register_id").is_null());
    EXPECT_EQ(expected(), "100.0000");
}

// ---- idempotency ---------------------------------------------------------------

TEST_F(Commands, TheSameCommandTwiceIsAcceptedOnceAndAnsweredTheSame) {
    // The close comes last because it ends the session that the sale and the purchase are counted
    // into.
    const Json cases[] = {sale(uuid(1), uuid(101)), back_office("CREATE_CASH_PURCHASE", uuid(2)),
                          close_request(uuid(3))};
    for (const Json& envelope : cases) {
        SCOPED_TRACE(envelope["command_type"].get<std::string>());
        auto first = upload(envelope);
        auto second = upload(envelope);
        ASSERT_EQ(first.status, 200);
        EXPECT_EQ(second.status, 200);
        // Compared as text, so a repeat has to bring back the stored answer and not one built anew
        // with, say, another invoice number.
        EXPECT_EQ(second.body, first.body);
        auto c = server.command(envelope["command_uuid"].get<std::string>());
        ASSERT_TRUE(c);
        // A repeat is counted as a delivery but not decided again, which the totals after the loop
        // confirm.
        EXPECT_EQ(c->deliveries, 2);
        EXPECT_EQ(c->envelope, envelope);
        EXPECT_EQ(c->answer, first.json());
    }
    EXPECT_EQ(server.commands().size(), 3u);
    EXPECT_EQ(server.sales().size(), 1u);
    EXPECT_EQ(expected(), "105.9900");  // the sale and the purchase once each
}

TEST_F(Commands, ACommandIdReusedForAnotherCommandIsAConflict) {
    upload(sale(uuid(1), uuid(101)));
    // The same id with other contents is refused at the HTTP level with 409, unlike a CONFLICT
    // decision, which comes with status 200.
    EXPECT_EQ(upload(sale(uuid(1), uuid(102))).status, 409);
    const std::string secret2(64, 'b');
    enroll(server, "0d7e1f7a-5a8b-4e57-b0c1-2f3e4d5c6b7a", secret2);
    // The envelope is identical this time but comes from another device, which is enough to refuse
    // it.
    EXPECT_EQ(upload(sale(uuid(1), uuid(101)), secret2).status, 409);
    // The refused uploads do not count as deliveries of the command that owns the id.
    EXPECT_EQ(server.command(uuid(1))->deliveries, 1);
    EXPECT_EQ(server.sales().size(), 1u);
}

TEST_F(Commands, ASaleUploadedUnderASecondCommandIsNotASecondSale) {
    upload(sale(uuid(1), uuid(101)));
    // The command id is new, so it is decided, but the sale id is already recorded. The cash is
    // counted once: 100.0000 + 9.9900.
    Json answer = upload(sale(uuid(2), uuid(101))).json();
    EXPECT_EQ(answer["status"], "CONFLICT");
    EXPECT_EQ(server.sales().size(), 1u);
    EXPECT_EQ(expected(), "109.9900");
}

// ---- refusals -----------------------------------------------------------------------

TEST_F(Commands, BothEndpointsCheckTheBearer) {
    const std::string pending(64, 'p'), revoked(64, 'r');
    // Paired by hand, since enroll would approve the device as well.
    post(server, "/continuity/api/v1/pair",
         Json{{"device_uuid", uuid(8001)}, {"friendly_name", "P"}, {"secret_hash", sha256(pending)}});
    enroll(server, uuid(8002), revoked);
    server.revoke(uuid(8002));
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    };
    const Case cases[] = {
        {"no header", {}, 401},
        {"unknown secret", bearer(std::string(64, 'z')), 401},
        {"not a bearer", {{"Authorization", kSecret}}, 401},
        {"pending device", bearer(pending), 401},
        {"revoked device", bearer(revoked), 403},
    };
    // The session id is a new one, so an opening that slipped through would show up as a second
    // session below.
    const Json opening{{"account_id", 1}, {"opening_cash", "1.0000"}, {"register_session_uuid", uuid(9100)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(server, kRegister, opening, c.headers).status, c.status);
        EXPECT_EQ(post(server, kCommands, sale(uuid(1), uuid(101)), c.headers).status, c.status);
    }
    // Neither refusal may leave a trace: no command is recorded, and the only session is the one
    // from SetUp.
    EXPECT_TRUE(server.commands().empty());
    EXPECT_EQ(server.register_sessions().size(), 1u);
}

TEST_F(Commands, MalformedEnvelopesAreRefusedWithABadRequest) {
    // Both helpers take the envelope by value, so each case spoils a copy of its own and differs
    // from a valid request in one place.
    auto without = [](Json j, const char* key) {
        j["payload"].erase(key);
        return j;
    };
    auto with = [](Json j, const char* key, Json v) {
        j["payload"][key] = std::move(v);
        return j;
    };
    // An envelope has exactly three members, so one more is refused even when the rest is in
    // order.
    Json extra = sale(uuid(1), uuid(101));
    extra["status"] = "PENDING";
    Json no_payload = sale(uuid(1), uuid(101));
    no_payload.erase("payload");
    struct Case {
        const char* name;
        Json envelope;
    };
    const Case cases[] = {
        {"not an object", Json::array()},
        {"no command id", Json{{"command_type", "CREATE_CASH_SALE"}, {"payload", Json::object()}}},
        {"command id not a uuid", sale("cmd-1", uuid(101))},
        {"unknown type", Json{{"command_type", "CREATE_CASH_REFUND"}, {"command_uuid", uuid(1)}, {"payload", Json::object()}}},
        {"type in lower case",
         Json{{"command_type", "create_cash_sale"}, {"command_uuid", uuid(1)}, {"payload", Json::object()}}},
        {"payload missing", no_payload},
        {"payload not an object", Json{{"command_type", "CREATE_SALE_RETURN"}, {"command_uuid", uuid(1)}, {"payload", 1}}},
        {"a fourth member", extra},
        {"sale without sale id", without(sale(uuid(1), uuid(101)), "sale_uuid")},
        {"sale total not an amount", with(sale(uuid(1), uuid(101)), "total", 9.99)},
        {"sale without lines", without(sale(uuid(1), uuid(101)), "lines")},
        {"sale session a number", with(sale(uuid(1), uuid(101)), "register_session_uuid", 5)},
        {"close without count", without(close_request(uuid(1)), "counted_cash")},
        {"close count five places", with(close_request(uuid(1)), "counted_cash", "1.00001")},
        {"close sales not a list", with(close_request(uuid(1)), "sale_uuids", "x")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = upload(c.envelope);
        EXPECT_EQ(r.status, 400) << r.body;
        // The error must be text, so that the device has something to show or log.
        EXPECT_TRUE(r.json()["error"].is_string());
    }
    // Sent through send, because post would serialise a Json value and could not produce a body
    // that breaks off halfway.
    EXPECT_EQ(send(server, Call{"POST", kCommands, "{\"command_uuid\":", bearer(kSecret)}).status, 400);
    // Checked after all cases: a refused envelope must not take up its command id, or a corrected
    // upload under the same id would be refused too.
    EXPECT_TRUE(server.commands().empty());
    EXPECT_TRUE(server.sales().empty());
}

// ---- scripted answers ---------------------------------------------------------------

TEST_F(Commands, ScriptedWordsAnswerNewCommands) {
    struct Case {
        const char* word;
        bool recorded;  // the sale counts as accepted
    };
    const Case cases[] = {{"SYNCED", true},
                          {"CONFLICT", false},
                          {"FAILED_REVIEW", false},
                          {"NEEDS_ATTENTION", false},
                          {"synced", false}};
    // Each case gets new command and sale ids. With an id already decided, the stored answer would
    // come back and the script would go unused.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        ++n;
        server.answer_commands(c.word);
        Json answer = upload(sale(uuid(n), uuid(100 + n), "1.0000")).json();
        // The word is passed on as it was scripted, even one the server would not choose itself.
        // Lower-case "synced" is not taken for an acceptance.
        EXPECT_EQ(answer["status"], c.word);
        EXPECT_EQ(answer.contains("result"), c.recorded);
        EXPECT_EQ(server.sale(uuid(100 + n)).has_value(), c.recorded);
        // The decision stands for every repeat; the script is used up.
        EXPECT_EQ(upload(sale(uuid(n), uuid(100 + n), "1.0000")).json(), answer);
        // The decision kept on the server matches the answer sent, so what the repeat received was
        // read back and not made up again.
        EXPECT_EQ(server.command(uuid(n))->answer, answer);
    }
    // With no script left, the default answer applies again.
    EXPECT_EQ(upload(sale(uuid(50), uuid(150), "1.0000")).json()["status"], "SYNCED");
    EXPECT_EQ(expected(), "102.0000");  // the scripted SYNCED sale and the last one
}

TEST_F(Commands, WordScriptsCountAndMatchByIdOrType) {
    // With no id or type given, this script takes the next two commands of any kind, here a sale
    // and a return.
    server.answer_commands("CONFLICT", 2);
    // Waits for its own command: the sale with id 3 passes with the default answer and leaves the
    // count of one untouched.
    server.answer_commands("FAILED_REVIEW", 1, {.command_uuid = uuid(4)});
    // A count of 0 means without end, so all three purchases below are refused, and so would the
    // last one be if the scripts were not cleared.
    server.answer_commands("NEEDS_ATTENTION", 0, {.command_type = "CREATE_CASH_PURCHASE"});
    auto word = [&](const Json& envelope) { return upload(envelope).json()["status"].get<std::string>(); };
    EXPECT_EQ(word(sale(uuid(1), uuid(101))), "CONFLICT");
    EXPECT_EQ(word(back_office("CREATE_SALE_RETURN", uuid(2), nullptr)), "CONFLICT");
    EXPECT_EQ(word(sale(uuid(3), uuid(103))), "SYNCED");
    EXPECT_EQ(word(sale(uuid(4), uuid(104))), "FAILED_REVIEW");
    for (int i = 5; i < 8; ++i) EXPECT_EQ(word(back_office("CREATE_CASH_PURCHASE", uuid(i))), "NEEDS_ATTENTION");
    EXPECT_EQ(word(sale(uuid(8), uuid(108))), "SYNCED");
    server.clear_command_scripts();
    EXPECT_EQ(word(back_office("CREATE_CASH_PURCHASE", uuid(9))), "SYNCED");
}

TEST_F(Commands, AScriptedSyncedCloseClosesAndAScriptedRefusalLeavesTheSessionOpen) {
    // A refused close must change nothing, or the next attempt, under a new command id, would find
    // the session already closed.
    server.answer_commands("NEEDS_ATTENTION", 1, {.command_type = "REGISTER_CLOSE_REQUEST"});
    EXPECT_EQ(upload(close_request(uuid(1))).json()["status"], "NEEDS_ATTENTION");
    EXPECT_TRUE(server.register_session(kSession)->open);
    server.answer_commands("SYNCED");
    EXPECT_EQ(upload(close_request(uuid(2))).json()["status"], "SYNCED");
    EXPECT_FALSE(server.register_session(kSession)->open);
    // Forced to SYNCED, a close the server could not apply still answers so.
    server.answer_commands("SYNCED");
    EXPECT_EQ(upload(close_request(uuid(3), uuid(9999))).json()["status"], "SYNCED");
}

TEST_F(Commands, ScriptedFaultsReplaceTheAnswerAndDecideOnlyWhenProcessed) {
    struct Case {
        const char* name;
        Fault fault;
        int status;  // 0: no answer head
        // Whether the server has decided the command by the time the fault reaches the client.
        bool decided;
    };
    const Case cases[] = {
        {"conflict", Fault::status_code(409), 409, false},
        {"too many", Fault::status_code(429), 429, false},
        {"unavailable", Fault::status_code(503), 503, false},
        {"unauthorized", Fault::status_code(401), 401, false},
        {"forbidden", Fault::status_code(403), 403, false},
        {"dropped", Fault::drop(), 0, false},
        {"not json", Fault::malformed_json(200), 200, false},
        {"dropped after acceptance", Fault::drop().processed(), 0, true},
        {"503 after acceptance", Fault::status_code(503).processed(), 503, true},
        {"not json after acceptance", Fault::malformed_json().processed(), 200, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        // Kept for the second upload, which must be identical to count as a repeat.
        const Json envelope = sale(uuid(n), uuid(100 + n), "1.0000");
        server.fail_commands(c.fault);
        auto r = upload(envelope);
        EXPECT_EQ(r.status, c.status);
        // A status fault brings an empty object and not an error text, so only the status says
        // what happened.
        if (c.status != 0 && c.status != 200) {
            EXPECT_EQ(r.body, "{}");
        }
        if (c.status == 200) {
            // json() returns null for a body it cannot parse, so this shows that the 200 came with
            // a broken answer.
            EXPECT_TRUE(r.json().is_null()) << r.body;
        }
        // A plain fault stops the command before it is decided. One marked processed lets it be
        // decided and spoils only the answer.
        EXPECT_EQ(server.command(uuid(n)).has_value(), c.decided);
        // The fault is used up; the repeat is decided once, or answered from
        // the decision already made.
        auto again = upload(envelope);
        EXPECT_EQ(again.status, 200);
        EXPECT_EQ(again.json()["status"], "SYNCED");
        // An upload that met a plain fault is not counted, so the repeat is the first delivery;
        // after a processed fault it is the second.
        EXPECT_EQ(server.command(uuid(n))->deliveries, c.decided ? 2 : 1);
    }
    // Ten cases give ten sales of 1.0000 each, and 100.0000 + 10 * 1.0000 = 110.0000. A sale
    // counted twice after a lost answer would show in either figure.
    EXPECT_EQ(server.sales().size(), std::size(cases));
    EXPECT_EQ(expected(), "110.0000");
}

TEST_F(Commands, FaultScriptsMatchByIdOrTypeAndCountArrivals) {
    // The count falls with each matching arrival, not with each command, so the same envelope is
    // refused twice and gets through the third time.
    server.fail_commands(Fault::status_code(503), 2, {.command_uuid = uuid(2)});
    server.fail_commands(Fault::status_code(409), 0, {.command_type = "CREATE_SALE_RETURN"});
    EXPECT_EQ(upload(sale(uuid(1), uuid(101))).status, 200);
    EXPECT_EQ(upload(sale(uuid(2), uuid(102))).status, 503);
    EXPECT_EQ(upload(sale(uuid(2), uuid(102))).status, 503);
    EXPECT_EQ(upload(sale(uuid(2), uuid(102))).status, 200);
    // One command id is used throughout. The faults leave it undecided, so it can still be
    // accepted as new once the scripts are cleared.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(back_office("CREATE_SALE_RETURN", uuid(3), nullptr)).status, 409);
    server.clear_command_scripts();
    EXPECT_EQ(upload(back_office("CREATE_SALE_RETURN", uuid(3), nullptr)).status, 200);
}

TEST_F(Commands, DelayedAndCutAnswersStillDecideTheCommand) {
    // A delayed answer arrives whole, only later, so the client notices nothing but the wait.
    server.fail_commands(Fault::delay_head(50ms));
    EXPECT_EQ(upload(sale(uuid(1), uuid(101))).json()["status"], "SYNCED");

    server.fail_commands(Fault::stall_body(10, 50ms));
    auto cut = upload(sale(uuid(2), uuid(102)));
    // The exchange broke off before the answer was complete, yet the command is decided; the
    // device can only find out by sending it again.
    EXPECT_FALSE(cut.complete);
    EXPECT_TRUE(server.command(uuid(2)));
}

TEST_F(Commands, ADelayedAnswerDoesNotHoldUpOtherRequests) {
    // Held far longer than the test needs. The client in the thread gives up after the five
    // seconds of its own timeout, so the checks below have to be done before then.
    server.fail_commands(Fault::delay_head(60s), 1, {.command_uuid = uuid(1)});
    // Written by the thread and read by the test, hence atomic.
    std::atomic<bool> slow_done{false};
    std::thread slow([&] {
        upload(sale(uuid(1), uuid(101)));
        slow_done = true;
    });
    // Wait until the slow command has been decided and its answer is held.
    for (int i = 0; i < 500 && !server.command(uuid(1)); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server.command(uuid(1)));
    EXPECT_EQ(upload(sale(uuid(2), uuid(102))).status, 200);
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(kSecret)).status, 200);
    // Shows that the other requests were answered while the first was still waiting, and not after
    // it.
    EXPECT_FALSE(slow_done);
    server.stop();  // ends the held answer
    // Joined after the stop, which releases the thread; the other way round, the join would wait
    // for the client's timeout.
    slow.join();
}

TEST_F(Commands, PathFaultsStillApplyToTheEndpoint) {
    // A fault set for the path strikes before the endpoint sees the command, so nothing is decided
    // and the next upload counts as new.
    server.fail_next(kCommands, Fault::status_code(500));
    EXPECT_EQ(upload(sale(uuid(1), uuid(101))).status, 500);
    EXPECT_FALSE(server.command(uuid(1)));
    EXPECT_EQ(upload(sale(uuid(1), uuid(101))).status, 200);
}

// ---- control endpoints -----------------------------------------------------------

TEST_F(Commands, ControlEndpointsScriptAndListTheCommands) {
    // No count is given, so the script answers a single sale and the second one already gets the
    // default.
    EXPECT_EQ(post(server, "/_sim/command-answer", Json{{"word", "CONFLICT"}, {"command_type", "CREATE_CASH_SALE"}})
                  .status,
              200);
    EXPECT_EQ(post(server, "/_sim/command-fault",
                   Json{{"kind", "status"}, {"status", 429}, {"command_uuid", uuid(3)}, {"count", 1}})
                  .status,
              200);
    EXPECT_EQ(upload(sale(uuid(1), uuid(101))).json()["status"], "CONFLICT");
    EXPECT_EQ(upload(sale(uuid(2), uuid(102))).json()["status"], "SYNCED");
    EXPECT_EQ(upload(sale(uuid(3), uuid(103))).status, 429);
    // A repeat, sent only to bring the deliveries of this command to two.
    upload(sale(uuid(2), uuid(102)));

    Json list = get(server, "/_sim/commands").json();
    // The third sale met the 429 before it was decided and is therefore not listed. The size is
    // asserted first because the lines below index into the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["command_uuid"], uuid(1));
    EXPECT_EQ(list[0]["answer"]["status"], "CONFLICT");
    EXPECT_EQ(list[1]["command_uuid"], uuid(2));
    EXPECT_EQ(list[1]["deliveries"], 2);
    EXPECT_EQ(list[1]["device_uuid"], kDevice);
    EXPECT_EQ(list[1]["envelope"], sale(uuid(2), uuid(102)));
    EXPECT_EQ(get(server, "/_sim/commands?command_uuid=" + uuid(2)).json().size(), 1u);
    // A filter without a match gives an empty list and not an error.
    EXPECT_EQ(get(server, "/_sim/commands?command_type=REGISTER_CLOSE_REQUEST").json(), Json::array());

    Json sales = get(server, "/_sim/sales").json();
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0]["sale_uuid"], uuid(102));
    Json sessions = get(server, "/_sim/registers").json();
    // Only the accepted sale counts: the refused one is neither listed here nor in the cash, which
    // is 100.0000 + 9.9900.
    EXPECT_EQ(sessions[0]["accepted_commands"], Json::array({uuid(2)}));
    EXPECT_EQ(sessions[0]["expected_cash"], "109.9900");

    // Every: count 0. Then cleared.
    post(server, "/_sim/command-answer", Json{{"word", "FAILED_REVIEW"}, {"count", 0}});
    EXPECT_EQ(upload(sale(uuid(4), uuid(104))).json()["status"], "FAILED_REVIEW");
    EXPECT_EQ(upload(sale(uuid(5), uuid(105))).json()["status"], "FAILED_REVIEW");
    post(server, "/_sim/clear-command-scripts", Json::object());
    EXPECT_EQ(upload(sale(uuid(6), uuid(106))).json()["status"], "SYNCED");

    // A word is required and must be text, and count and command id are checked for their types as
    // well, so a mistyped script fails at once instead of never matching.
    for (const Json& bad : {Json::object(), Json{{"word", 1}}, Json{{"word", "SYNCED"}, {"count", "2"}},
                            Json{{"word", "SYNCED"}, {"command_uuid", 5}}})
        EXPECT_EQ(post(server, "/_sim/command-answer", bad).status, 400) << bad;
    EXPECT_EQ(post(server, "/_sim/command-fault", Json{{"kind", "nothing"}}).status, 400);

    // The reset forgets the decisions and the sales, not just the scripts.
    post(server, "/_sim/reset", Json::object());
    EXPECT_EQ(get(server, "/_sim/commands").json(), Json::array());
    EXPECT_EQ(get(server, "/_sim/sales").json(), Json::array());
}


// ---- acknowledgements of refused commands ------------------------------------------

// Every command this device was refused is confirmed when a manager
// acknowledges it, however it was refused and whatever the server had
// decided; a command only ever accepted is not.
TEST_F(Commands, EveryRefusedCommandIsAcknowledgedAndAnAcceptedOneIsNot) {
    // At most one of word and fault is set; with neither, the sale is simply accepted.
    // acknowledgement is the status expected when the refusal is confirmed.
    struct Case {
        const char* name;
        std::optional<std::string> word;
        std::optional<Fault> fault;
        int acknowledgement;
    };
    const Case cases[] = {
        {"accepted", std::nullopt, std::nullopt, 409},
        {"FAILED_REVIEW", "FAILED_REVIEW", std::nullopt, 200},
        {"CONFLICT", "CONFLICT", std::nullopt, 200},
        {"NEEDS_ATTENTION", "NEEDS_ATTENTION", std::nullopt, 200},
        {"409", std::nullopt, Fault::status_code(409), 200},
        {"422", std::nullopt, Fault::status_code(422), 200},
        {"404", std::nullopt, Fault::status_code(404), 200},
        {"409 after acceptance", std::nullopt, Fault::status_code(409).processed(), 200},
        {"422 after acceptance", std::nullopt, Fault::status_code(422).processed(), 200},
        // Answers the device sends again later: no refusal it keeps.
        {"503 after acceptance", std::nullopt, Fault::status_code(503).processed(), 409},
        {"dropped after acceptance", std::nullopt, Fault::drop().processed(), 409},
    };
    // Fresh ids for each case keep the refusals apart. The first case must be the accepted sale,
    // because the check after the loop builds on command 1.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        if (c.word) server.answer_commands(*c.word);
        if (c.fault) server.fail_commands(*c.fault);
        upload(sale(uuid(n), uuid(100 + n), "1.0000"));
        // The path names the command, not the sale. A plain 409, 422 or 404 leaves no decision
        // behind, so the confirmation cannot depend on one being stored.
        auto r = post(server, "/continuity/api/v1/workspace/rejected/" + uuid(n), Json{{"reason", "Reviewed"}},
                      bearer(kSecret));
        EXPECT_EQ(r.status, c.acknowledgement) << r.body;
        if (c.acknowledgement == 200) EXPECT_EQ(r.json()["acknowledged"], true);
    }
    // A command id used for another command is refused too.
    upload(sale(uuid(1), uuid(500), "2.0000"));
    // Command 1 was accepted and got 409 here in the loop. Reusing its id for sale 500 is a
    // refusal this device has received, so the same request now succeeds.
    EXPECT_EQ(post(server, "/continuity/api/v1/workspace/rejected/" + uuid(1), Json{{"reason", "Reviewed"}},
                   bearer(kSecret)).status,
              200);
}

}  // namespace
}  // namespace sim::test
