// Register sessions: the opening endpoint, its idempotency and its checks.
#include "client.h"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

const char* kRegister = "/continuity/api/v1/register";
const std::string kDevice = "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f";
const std::string kSecret(64, 'a');
const std::string kSession = "3b0f7c1e-8a2d-4f6b-9c4e-1d2a3b4c5d6e";

// The defaults describe one fixed opening, so opening() called twice is an exact repeat, and a
// test changes only the argument it is about. Cash is passed as text because the endpoint refuses
// a JSON number.
Json opening(const std::string& session = kSession, const char* cash = "100.0000", std::int64_t account = 1) {
    return Json{{"account_id", account}, {"opening_cash", cash}, {"register_session_uuid", session}};
}

// Each test gets a fresh server with one enrolled device, whose secret is then presented as the
// bearer of every opening sent through open(). Tests that need a second device enroll it
// themselves and pass its secret.
class Register : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(server.start(), 0);
        enroll(server, kDevice, kSecret);
    }
    Reply open(const Json& body, const std::string& secret = kSecret) {
        return post(server, kRegister, body, bearer(secret));
    }
    Server server;
};

TEST_F(Register, OpeningAnswersTheSessionRecord) {
    // The amount goes in as "100.5" and must come back as "100.5000": the server writes cash with
    // four decimal places whatever the request used.
    auto r = open(opening(kSession, "100.5"));
    ASSERT_EQ(r.status, 200) << r.body;
    Json record = r.json();
    EXPECT_EQ(record["register_session_uuid"], kSession);
    EXPECT_EQ(record["opening_cash"], "100.5000");
    EXPECT_EQ(record["account_id"], 1);
    EXPECT_EQ(record["device_uuid"], kDevice);
    EXPECT_EQ(record["status"], "open");
    EXPECT_TRUE(record["server_register_id"].is_number_integer());
    EXPECT_TRUE(record["opened_at"].is_string());
    EXPECT_FALSE(record.contains("local_status"));

    auto sessions = server.register_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].server_register_id, record["server_register_id"]);
    EXPECT_EQ(sessions[0].device_uuid, kDevice);
    EXPECT_TRUE(sessions[0].open);
    // Nothing has been sold or paid yet, so the cash expected in the drawer equals the opening
    // amount.
    EXPECT_EQ(sessions[0].expected_cash, "100.5000");
    EXPECT_TRUE(sessions[0].accepted_commands.empty());
}

TEST_F(Register, TheSameOpeningTwiceIsOneSession) {
    Json first = open(opening()).json();
    auto again = open(opening());
    EXPECT_EQ(again.status, 200);
    // The whole record is compared, including opened_at and server_register_id, so the repeat must
    // return the stored session and not a new one with the same input.
    EXPECT_EQ(again.json(), first);
    EXPECT_EQ(server.register_sessions().size(), 1u);

    // An answer lost on the way: the session exists, and the repeat gets it.
    const std::string other = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    server.fail_next(kRegister, Fault::drop().processed());
    EXPECT_EQ(open(opening(other)).status, 0);
    // The client got no answer, so the session is looked up on the server directly. This has to
    // come before the repeat, which could otherwise have created it.
    ASSERT_TRUE(server.register_session(other));
    auto repeat = open(opening(other));
    EXPECT_EQ(repeat.status, 200);
    EXPECT_EQ(repeat.json()["register_session_uuid"], other);
    EXPECT_EQ(server.register_sessions().size(), 2u);
}

TEST_F(Register, ASessionIdWithOtherValuesOrFromAnotherDeviceIsAConflict) {
    // This opening fixes the values of kSession. The next two requests each change one of them,
    // first the cash and then the account, so each conflict has a single cause.
    ASSERT_EQ(open(opening()).status, 200);
    EXPECT_EQ(open(opening(kSession, "90.0000")).status, 409);
    EXPECT_EQ(open(opening(kSession, "100.0000", 2)).status, 409);
    // The same amount written otherwise is the same request.
    EXPECT_EQ(open(opening(kSession, "100")).status, 200);

    // The second device sends exactly the values of the first. Only the bearer differs, so the 409
    // shows that a session id belongs to the device that opened it.
    const std::string secret2(64, 'b');
    enroll(server, "0d7e1f7a-5a8b-4e57-b0c1-2f3e4d5c6b7a", secret2);
    EXPECT_EQ(open(opening(), secret2).status, 409);
    EXPECT_EQ(server.register_sessions().size(), 1u);
}

TEST_F(Register, EveryOpeningOfADeviceIsASessionOfItsOwn) {
    // A device that closed locally opens again before its close reached the
    // server: both sessions stand until the close arrives.
    open(opening());
    const std::string second = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    auto r = open(opening(second, "50.0000", 2));
    ASSERT_EQ(r.status, 200);
    auto sessions = server.register_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // The sessions differ in account and cash as well, but it is the server's own id that must
    // never be shared between them.
    EXPECT_NE(sessions[0].server_register_id, sessions[1].server_register_id);
    EXPECT_TRUE(sessions[0].open);
    EXPECT_TRUE(sessions[1].open);
    EXPECT_EQ(sessions[1].expected_cash, "50.0000");
}

TEST_F(Register, BadOpeningRequestsAreRefusedAndStoreNothing) {
    struct Case {
        const char* name;
        Json body;
        int status;
    };
    // Status 400 is for a request that is malformed in itself, 422 for a well-formed one that
    // names an account the policy does not have. The amounts sit just past the limits: 1.00001 has
    // five decimals where four are allowed, and 1000000000.0001 is one smallest step above the
    // top.
    const Case cases[] = {
        {"not an object", Json::array({1}), 400},
        {"no session", Json{{"account_id", 1}, {"opening_cash", "1.0000"}}, 400},
        {"session not a uuid", opening("register-1"), 400},
        {"cash not text", Json{{"account_id", 1}, {"opening_cash", 10}, {"register_session_uuid", kSession}}, 400},
        {"cash negative", opening(kSession, "-1.0000"), 400},
        {"cash five places", opening(kSession, "1.00001"), 400},
        {"cash above range", opening(kSession, "1000000000.0001"), 400},
        {"account not integer",
         Json{{"account_id", "1"}, {"opening_cash", "1.0000"}, {"register_session_uuid", kSession}}, 400},
        {"unknown cash account", opening(kSession, "1.0000", 7), 422},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = open(c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_TRUE(r.json()["error"].is_string());
    }
    // The text "{" is not JSON, so it cannot be passed as a Json value to open() and goes out as a
    // raw body.
    EXPECT_EQ(send(server, Call{"POST", kRegister, "{", bearer(kSecret)}).status, 400);
    EXPECT_TRUE(server.register_sessions().empty());
    // The top of the range opens.
    EXPECT_EQ(open(opening(kSession, "1000000000")).status, 200);
}

TEST_F(Register, CashAccountsFollowThePolicy) {
    // The list of accounts is replaced, not extended: account 1, accepted in the other tests, now
    // gets 422, and 7, refused there, opens a session.
    server.patch_policy(Json{{"cash_accounts", Json::array({Json{{"id", 7}, {"name", "Kiosk"}}})}});
    EXPECT_EQ(open(opening(kSession, "1.0000", 1)).status, 422);
    EXPECT_EQ(open(opening(kSession, "1.0000", 7)).status, 200);
}

TEST_F(Register, ControlEndpointListsTheSessions) {
    open(opening());
    Json list = get(server, "/_sim/registers").json();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["register_session_uuid"], kSession);
    EXPECT_EQ(list[0]["status"], "open");
    EXPECT_EQ(list[0]["expected_cash"], "100.0000");
    EXPECT_EQ(list[0]["accepted_commands"], Json::array());
    // Nothing has been counted while the session is open, so the field is present in the list but
    // null.
    EXPECT_TRUE(list[0]["counted_cash"].is_null());
    post(server, "/_sim/reset", Json::object());
    // After a reset the endpoint must still answer an empty array, not null.
    EXPECT_EQ(get(server, "/_sim/registers").json(), Json::array());
}

}  // namespace
}  // namespace sim::test
