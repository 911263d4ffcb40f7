// The back office's operations and acknowledgements: the bearer, previews
// and submissions idempotent per path and key, the scripts and the control
// endpoints.
#include "client.h"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

const std::string kActions = "/continuity/api/v1/workspace/actions/";
const std::string kRejected = "/continuity/api/v1/workspace/rejected/";
const std::string kDevice = "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f";
const std::string kOther = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";
const std::string kSecret(64, 'a');
const std::string kOtherSecret(64, 'b');
const std::string kKey = "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a";

// This body also serves the other operation kinds in these tests, since what matters to them is
// the path, the key and whether the body has changed.
Json cash_in() { return Json{{"amount", "5.0000"}, {"location_id", 1}, {"money_account_id", 1}}; }

// Two devices are enrolled so that a test can send the same key from another bearer. act() covers
// previews and submissions, acknowledge() the rejected commands and control() the /_sim endpoints;
// the server's own lists then show what was recorded.
class WorkspaceOps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        enroll(server, kDevice, kSecret);
        enroll(server, kOther, kOtherSecret);
    }
    Reply act(const std::string& kind, const Json& body, bool preview = false, const std::string& key = kKey,
              const std::string& secret = kSecret) {
        httplib::Headers h = bearer(secret);
        // An empty key leaves the header out altogether, which is how the missing-key case is
        // sent.
        if (!key.empty()) h.emplace("Idempotency-Key", key);
        return post(server, kActions + kind + (preview ? "/preview" : ""), body, h);
    }
    // The id goes into the URL exactly as given, so a test can send percent escapes and see what
    // the server makes of them.
    Reply acknowledge(const std::string& id_segment, const Json& body = Json{{"reason", "Checked"}},
                      const std::string& secret = kSecret) {
        return post(server, kRejected + id_segment, body, bearer(secret));
    }
    Reply control(const std::string& path, const Json& body) { return post(server, "/_sim/" + path, body); }
    Server server;
};

TEST_F(WorkspaceOps, EveryRequestNeedsTheDevicesBearer) {
    // Without a bearer the device is unknown and the answer is 401. After the revocation below,
    // the same secret is still recognised but gets 403.
    EXPECT_EQ(post(server, kActions + "cash_in", cash_in(), {{"Idempotency-Key", kKey}}).status, 401);
    EXPECT_EQ(post(server, kRejected + kKey, Json{{"reason", ""}}).status, 401);
    ASSERT_TRUE(server.revoke(kDevice));
    EXPECT_EQ(act("cash_in", cash_in()).status, 403);
    EXPECT_EQ(acknowledge(kKey).status, 403);
    // The refused requests must leave no trace, or a later one with the same key would be taken
    // for a repeat.
    EXPECT_TRUE(server.operations().empty());
    EXPECT_TRUE(server.acknowledgements().empty());
}

TEST_F(WorkspaceOps, MalformedRequestsAreRefusedWithAMessage) {
    struct Case {
        std::string kind;
        Json body;
        std::string key;
        int status;
    };
    // The kind is matched with its case, so "Cash_in" is as unknown as "count" and gives 404. A
    // missing key gives 400. A body that is valid JSON but not an object gives 422, while text
    // that is not JSON at all gives 400 further down.
    for (const Case& c : std::vector<Case>{{"count", cash_in(), kKey, 404},
                                           {"Cash_in", cash_in(), kKey, 404},
                                           {"cash_in", cash_in(), "", 400},
                                           {"cash_in", Json::array(), kKey, 422},
                                           {"cash_out", "text", kKey, 422}}) {
        auto r = act(c.kind, c.body, false, c.key);
        EXPECT_EQ(r.status, c.status) << c.kind << " " << c.body.dump();
        EXPECT_TRUE(r.json()["message"].is_string()) << r.body;
    }
    auto not_json = send(server, Call{"POST", kActions + "cash_in", "{", {{"Authorization", "Bearer " + kSecret},
                                                                             {"Idempotency-Key", kKey}}});
    EXPECT_EQ(not_json.status, 400);
    EXPECT_EQ(acknowledge(kKey, Json{{"reason", 5}}).status, 400);
    // An acknowledgement with a body that is not an object gets 400, unlike the 422 of an
    // operation.
    EXPECT_EQ(acknowledge(kKey, Json::array()).status, 400);
}

TEST_F(WorkspaceOps, APreviewFingerprintsTheOperationAndAConfirmationCarriesItBack) {
    auto preview = act("cash_in", cash_in(), true);
    ASSERT_EQ(preview.status, 200) << preview.body;
    Json answer = preview.json();
    EXPECT_EQ(answer["decision"], "ALLOWED");
    EXPECT_EQ(answer["preview"]["decision"], "ALLOWED");
    const Json fingerprint = answer["preview"]["fingerprint"];
    // The fingerprint is the SHA-256 of the kind, a colon and the dumped body, so any change of
    // kind or value gives another one.
    EXPECT_EQ(fingerprint, sha256("cash_in:" + cash_in().dump()));
    EXPECT_TRUE(server.operations().at(0).preview);

    Json confirmed = cash_in();
    // The fingerprint travels inside the body, although it was computed without this field. The
    // server has to leave it out when it checks the confirmation, or no confirmation could ever
    // match.
    confirmed["quote_fingerprint"] = fingerprint;
    auto done = act("cash_in", confirmed);
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json()["status"], "APPLIED");
    EXPECT_EQ(done.json()["idempotency_key"], kKey);
    // The preview came first and under the same key, yet the submission gets id 1: a preview
    // neither uses up an operation id nor blocks the key for submitting.
    EXPECT_EQ(done.json()["operation_id"], 1);

    Json stale = cash_in();
    stale["amount"] = "6.0000";
    stale["quote_fingerprint"] = fingerprint;
    // The key is a new one, so the 409 comes from the fingerprint, which belongs to 5.0000 and not
    // to 6.0000. Under kKey the changed body alone would already be refused.
    auto refused = act("cash_in", stale, false, "6b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a");
    EXPECT_EQ(refused.status, 409);
    EXPECT_TRUE(refused.json()["message"].is_string());
}

TEST_F(WorkspaceOps, TheSameKeyAndBodyIsTheSameOperationAndAnotherBodyIsRefused) {
    auto first = act("cash_in", cash_in());
    ASSERT_EQ(first.status, 200);
    // These are the same members in another order. The order does not make it another operation,
    // and the stored answer comes back byte for byte.
    auto again = act("cash_in", Json::parse(R"({"money_account_id":1,"location_id":1,"amount":"5.0000"})"));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, first.body);

    Json renumbered = cash_in();
    // As a number 1.0 equals 1, but it is written differently, and that is enough for the server
    // to see another body and refuse the key.
    renumbered["location_id"] = 1.0;
    EXPECT_EQ(act("cash_in", renumbered).status, 409);
    // Even the identical body is refused when another device uses the key, so an answer is never
    // handed to a device that did not ask for it.
    EXPECT_EQ(act("cash_in", cash_in(), false, kKey, kOtherSecret).status, 409);
    // Another kind is another path: its own record.
    EXPECT_EQ(act("cash_out", cash_in()).status, 200);

    auto ops = server.operations();
    ASSERT_EQ(ops.size(), 2u);
    // Only the first request and its exact repeat count as deliveries; the two refused with 409 do
    // not. The cash_out record then takes the next id, as ids run on across kinds.
    EXPECT_EQ(ops[0].deliveries, 2);
    EXPECT_EQ(ops[0].operation_id, 1);
    EXPECT_EQ(ops[1].operation_id, 2);
}

TEST_F(WorkspaceOps, APreviewUnderTheSameKeyMayBeAskedAgainForAChangedOperation) {
    auto first = act("cash_in", cash_in(), true);
    auto repeat = act("cash_in", cash_in(), true);
    EXPECT_EQ(repeat.body, first.body);
    Json changed = cash_in();
    changed["amount"] = "7.0000";
    // A submission with a changed body would get 409 here. A preview carries nothing out, so it
    // may be asked anew under the same key.
    auto second = act("cash_in", changed, true);
    ASSERT_EQ(second.status, 200);
    EXPECT_NE(second.json()["preview"]["fingerprint"], first.json()["preview"]["fingerprint"]);
    auto ops = server.operations();
    // The changed preview took the place of the old record and did not add one. Its count starts
    // over at 1, although the first body had been delivered twice.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].body, changed);
    EXPECT_EQ(ops[0].deliveries, 1);
}

TEST_F(WorkspaceOps, ScriptedAnswersAreDecisionsKeptForTheRepeats) {
    OperationAnswer conflict;
    conflict.status = 409;
    conflict.message = "Held elsewhere.";
    // The script is good for one answer and limited to submissions of cash_in. When the repeat
    // below gets the same 409, it therefore comes from the record of the key and not from the
    // script.
    server.answer_operations(conflict, 1, OperationMatch{"submit", "cash_in", ""});
    auto r = act("cash_in", cash_in());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json(), Json({{"message", "Held elsewhere."}}));
    EXPECT_EQ(act("cash_in", cash_in()).body, r.body);  // the same decision again
    // The decision is recorded, but the operation id stays 0 because only an operation carried out
    // is given one.
    EXPECT_EQ(server.operations().at(0).operation_id, 0) << "nothing carried out";

    OperationAnswer deny;
    deny.decision = "DENIED";
    server.answer_operations(deny, 1, OperationMatch{"preview", "", ""});
    auto p = act("cash_out", cash_in(), true);
    EXPECT_EQ(p.json()["decision"], "DENIED");
    // The decision appears both at the top of the answer and inside the preview, and the script
    // must change the two together.
    EXPECT_EQ(p.json()["preview"]["decision"], "DENIED");

    OperationAnswer incomplete;
    // A scripted body is sent as it stands, without the usual fields, so a client can be shown an
    // answer that has no status.
    incomplete.body = Json{{"note", "no status"}};
    server.answer_operations(incomplete);
    EXPECT_EQ(act("cash_out", cash_in(), false, "6b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b5a").json(),
              Json({{"note", "no status"}}));
}

// 429 and 5xx ask the device to send the same request again later; taking
// such an answer as the key's record would refuse that retry for ever.
TEST_F(WorkspaceOps, ATryLaterAnswerDecidesNothingAndTheRetryIsCarriedOut) {
    struct Case {
        int status;
        bool preview;
        bool by_control;  // scripted through /_sim/operation-answer
    };
    // The rows mix submissions with previews and direct calls with the control endpoint. 599 is
    // the upper end of the 5xx range.
    const std::vector<Case> cases = {
        {429, false, false}, {500, false, false}, {503, false, true},
        {599, false, false}, {503, true, false},  {429, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each row needs a key of its own, or it would meet the record of an earlier row. n runs
        // from 0 to 5, so the keys end in 10 to 15, always two digits, which keeps the length of
        // 36 characters.
        const std::string key = "5b2a9c1e-7d3f-4e8a-9b6c-0f1e2d3c4b" + std::to_string(10 + n++);
        const std::string endpoint = c.preview ? "preview" : "submit";
        SCOPED_TRACE(std::to_string(c.status) + " " + endpoint + (c.by_control ? " by control" : ""));
        if (c.by_control) {
            ASSERT_EQ(control("operation-answer",
                              Json{{"status", c.status}, {"message", "Later."}, {"endpoint", endpoint}, {"key", key}})
                          .status,
                      200);
        } else {
            OperationAnswer later;
            later.status = c.status;
            later.message = "Later.";
            server.answer_operations(later, 1, OperationMatch{endpoint, "", key});
        }
        // Records from earlier rows are still there, so the checks compare with this count and not
        // with a fixed number.
        const auto before = server.operations().size();
        auto first = act("cash_in", cash_in(), c.preview, key);
        EXPECT_EQ(first.status, c.status);
        EXPECT_EQ(first.json(), Json({{"message", "Later."}}));
        EXPECT_EQ(server.operations().size(), before) << "no record for the key";

        // The script has been used up, so this identical request meets the normal endpoint. Had
        // the first answer been recorded for the key, it would come back here in place of the 200.
        auto retry = act("cash_in", cash_in(), c.preview, key);
        ASSERT_EQ(retry.status, 200) << retry.body;
        auto ops = server.operations();
        ASSERT_EQ(ops.size(), before + 1);
        EXPECT_EQ(ops.back().idempotency_key, key);
        EXPECT_EQ(ops.back().status, 200);
        // The first arrival left no record, so the retry counts as the first delivery.
        EXPECT_EQ(ops.back().deliveries, 1);
        if (c.preview) {
            EXPECT_EQ(retry.json()["decision"], "ALLOWED");
        } else {
            EXPECT_EQ(retry.json()["status"], "APPLIED");
            EXPECT_NE(ops.back().operation_id, 0) << "carried out";
        }
    }
}

TEST_F(WorkspaceOps, AFaultMayLoseTheAnswerOfAnOperationCarriedOut) {
    // The operation is carried out and only its answer is lost, as when a connection breaks at the
    // wrong moment. The repeat must find the record, with id 1, and not book the amount a second
    // time.
    server.fail_operations(Fault::drop().processed(), 1, OperationMatch{"submit", "", kKey});
    auto lost = act("cash_in", cash_in());
    EXPECT_EQ(lost.status, 0);
    ASSERT_EQ(server.operations().size(), 1u);
    auto again = act("cash_in", cash_in());
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.json()["operation_id"], 1);
    // The delivery whose answer was lost counts as well, so the repeat is the second.
    EXPECT_EQ(server.operations().at(0).deliveries, 2);

    // Not processed: nothing is carried out, the next arrival is new.
    server.fail_operations(Fault::status_code(503, R"({"message":"Later."})"), 1, OperationMatch{"", "cash_out", ""});
    EXPECT_EQ(act("cash_out", cash_in()).status, 503);
    EXPECT_EQ(server.operations().size(), 1u);
    EXPECT_EQ(act("cash_out", cash_in()).status, 200);
}

TEST_F(WorkspaceOps, AnAcknowledgementIsRecordedWithTheDecodedId) {
    // %7B and %7D are the escaped braces. The next request sends the braces as they are, and both
    // must reach the same record, so times becomes 2 and the list keeps one entry.
    auto r = acknowledge("%7B" + kKey + "%7D");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["acknowledged"], true);
    EXPECT_EQ(r.json()["command_uuid"], "{" + kKey + "}");
    ASSERT_TRUE(acknowledge("{" + kKey + "}", Json{{"reason", "Again"}}).status == 200);
    auto acks = server.acknowledgements();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].command_id, "{" + kKey + "}");
    EXPECT_EQ(acks[0].times, 2);
    // A repeated acknowledgement replaces the reason "Checked" with the later one.
    EXPECT_EQ(acks[0].reason, "Again");
    EXPECT_EQ(acks[0].device_uuid, kDevice);

    // A scripted answer that is not true records nothing.
    OperationAnswer no;
    // This is the text "true", not the JSON value true. It reaches the client unchanged but does
    // not count as an acknowledgement, so the list stays at one entry.
    no.body = Json{{"acknowledged", "true"}};
    server.answer_operations(no, 1, OperationMatch{"rejected", "", kKey});
    EXPECT_EQ(acknowledge(kKey).json()["acknowledged"], "true");
    EXPECT_EQ(server.acknowledgements().size(), 1u);
}

TEST_F(WorkspaceOps, ControlEndpointsScriptAndList) {
    // Without a count the script covers one answer. It is used up by the cash_in below and cannot
    // reach the later requests.
    EXPECT_EQ(control("operation-answer", Json{{"status", 422}, {"message", "No."}, {"endpoint", "submit"}}).status, 200);
    EXPECT_EQ(act("cash_in", cash_in()).json(), Json({{"message", "No."}}));
    EXPECT_EQ(control("operation-answer", Json{{"decision", "REQUIRES_APPROVAL"}, {"operation_kind", "cash_out"}}).status, 200);
    EXPECT_EQ(act("cash_out", cash_in(), true).json()["decision"], "REQUIRES_APPROVAL");
    EXPECT_EQ(control("operation-fault", Json{{"kind", "status"}, {"status", 500}, {"endpoint", "rejected"}}).status, 200);
    EXPECT_EQ(acknowledge(kKey).status, 500);
    // An unknown endpoint, a status given as text and an unknown fault kind are each refused with
    // 400.
    EXPECT_EQ(control("operation-answer", Json{{"endpoint", "elsewhere"}}).status, 400);
    EXPECT_EQ(control("operation-answer", Json{{"status", "200"}}).status, 400);
    EXPECT_EQ(control("operation-fault", Json{{"kind", "nothing"}}).status, 400);

    // A count of 0 does not make the fault idle: the sale_return below is still dropped. Once the
    // scripts are cleared, the same request goes through.
    ASSERT_EQ(control("operation-fault", Json{{"kind", "drop"}, {"count", 0}}).status, 200);
    EXPECT_EQ(act("sale_return", cash_in()).status, 0);
    EXPECT_EQ(control("clear-operation-scripts", Json::object()).status, 200);
    EXPECT_EQ(act("sale_return", cash_in()).status, 200);

    auto listed = get(server, "/_sim/operations?kind=cash_out").json();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["preview"], true);
    EXPECT_EQ(listed[0]["idempotency_key"], kKey);
    // The three records are the cash_in answered with 422, the cash_out preview and the
    // sale_return that went through. The dropped sale_return was not processed and adds none.
    EXPECT_EQ(get(server, "/_sim/operations").json().size(), 3u);
    ASSERT_EQ(acknowledge(kKey).status, 200);
    auto acks = get(server, "/_sim/acknowledgements").json();
    // The acknowledgement that met the 500 fault was not recorded, so only the one just sent is
    // listed.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0]["command_id"], kKey);

    // A reset empties both lists, the operations and the acknowledgements.
    control("reset", Json::object());
    EXPECT_TRUE(server.operations().empty());
    EXPECT_TRUE(server.acknowledgements().empty());
}

}  // namespace
}  // namespace sim::test
