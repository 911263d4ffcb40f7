/*
 * Walks a device through its enrollment against a running simulator: it pairs with the hash of its
 * secret, gets a sign-in link, is approved, and then reads its device document with the secret as
 * bearer. Requests go over HTTP, while the Server object in the same process is used to inspect
 * the stored device or to change its state directly. The order matters: a waiting device gets 401,
 * an approved one 200 and a revoked one 403. Pairing again replaces the sign-in token and,
 * depending on the secret and the earlier state, keeps or drops the approval.
 */
#include "client.h"

#include <gtest/gtest.h>

#include <ctime>

namespace sim::test {
namespace {

// Only the SHA-256 of the secret goes into the body; the tests send the secret itself later, as
// bearer.
Json pairing(const std::string& uuid, const std::string& secret, const std::string& name = "Front counter") {
    return Json{{"desktop_version", "3.4.0-rc.3"}, {"device_uuid", uuid}, {"friendly_name", name},
                {"platform", "windows"},           {"secret_hash", sha256(secret)}};
}

// Seconds from now until an RFC 3339 "YYYY-MM-DDTHH:MM:SS+00:00" text.
long long seconds_until(const std::string& text) {
    // Zeroed first because strptime fills in only the fields its format names.
    std::tm tm{};
    // Unparsable text gives -1, which lies outside both ranges the callers accept (604800 and -60,
    // each within 5).
    if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return -1;
    // The date and time take 19 characters and strptime stops there, so the offset is checked
    // separately.
    EXPECT_EQ(text.substr(19), "+00:00");
    // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
    return static_cast<long long>(timegm(&tm)) - static_cast<long long>(std::time(nullptr));
}

class Enrollment : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without a server.
    void SetUp() override { ASSERT_GT(server.start(), 0); }
    Server server;
    const std::string uuid = "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f";
    const std::string secret = std::string(64, 'a');
};

TEST_F(Enrollment, ConnectionAnswersProtocolOneByDefaultAndAsConfigured) {
    auto r = get(server, "/continuity/api/v1/connection");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), (Json{{"available", true}, {"protocol", 1}}));
    // Json compares 1 and 1.0 as equal, so the check above cannot tell an integer from a float.
    EXPECT_TRUE(r.json()["protocol"].is_number_integer());

    server.set_connection(Json{{"available", true}, {"protocol", 1}}, 500);
    EXPECT_EQ(get(server, "/continuity/api/v1/connection").status, 500);
    // The float must survive the trip through the reply instead of turning into 1.
    server.set_connection(Json{{"protocol", 1.0}});
    EXPECT_TRUE(get(server, "/continuity/api/v1/connection").json()["protocol"].is_number_float());
}

TEST_F(Enrollment, PairingRecordsTheDeviceAndAnswersASignInUrlBelowTheServer) {
    auto r = post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    ASSERT_EQ(r.status, 200);
    std::string url = r.json()["sign_in_url"];
    std::string prefix = server.base_url() + "/continuity/enroll/";
    // Fatal, because the token is later cut from the url at the prefix length.
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    EXPECT_GT(url.size(), prefix.size());

    auto d = server.device(uuid);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->secret_hash, sha256(secret));
    EXPECT_EQ(d->friendly_name, "Front counter");
    EXPECT_EQ(d->platform, "windows");
    EXPECT_EQ(d->desktop_version, "3.4.0-rc.3");
    EXPECT_EQ(d->state, Device::State::Pending);
    EXPECT_EQ(url.substr(prefix.size()), d->sign_in_token);
}

TEST_F(Enrollment, SignInUrlFollowsTheAddressTheDeviceUsed) {
    auto r = post(server, "/continuity/api/v1/pair", pairing(uuid, secret),
                  {{"Host", "localhost:" + std::to_string(server.port())}});
    std::string url = r.json()["sign_in_url"];
    // rfind with position 0 can match only at the start, so 0 means the url begins with this text.
    EXPECT_EQ(url.rfind("http://localhost:" + std::to_string(server.port()) + "/continuity/enroll/", 0), 0u) << url;
}

TEST_F(Enrollment, PairingRequestsThatLackTheIdentityAreRefused) {
    // In turn: a body that is not an object, an empty object, one without secret_hash, and one
    // whose device_uuid is a number.
    for (const Json& body : {Json("text"), Json::object(), Json{{"device_uuid", uuid}, {"friendly_name", "x"}},
                             Json{{"device_uuid", 5}, {"secret_hash", "ab"}, {"friendly_name", "x"}}}) {
        EXPECT_EQ(post(server, "/continuity/api/v1/pair", body).status, 400) << body;
    }
    EXPECT_TRUE(server.devices().empty());
}

TEST_F(Enrollment, DeviceIsRefusedUntilApprovedThroughTheSignInPage) {
    auto url = post(server, "/continuity/api/v1/pair", pairing(uuid, secret)).json()["sign_in_url"].get<std::string>();
    // Cutting off the base url leaves the path that get and send expect.
    std::string path = url.substr(server.base_url().size());

    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 401);
    EXPECT_EQ(get(server, "/continuity/api/v1/device").status, 401);

    auto page = get(server, path);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<form method=\"post\""), std::string::npos);
    EXPECT_NE(page.body.find("Front counter"), std::string::npos);
    // Opening the page must not approve anything; only the POST to the same path does.
    EXPECT_EQ(server.device(uuid)->state, Device::State::Pending);

    auto approved = send(server, Call{"POST", path, "", {{"Content-Type", "application/x-www-form-urlencoded"}}});
    EXPECT_EQ(approved.status, 200);
    EXPECT_EQ(server.device(uuid)->state, Device::State::Approved);

    auto doc = get(server, "/continuity/api/v1/device", bearer(secret));
    ASSERT_EQ(doc.status, 200);
    Json j = doc.json();
    EXPECT_EQ(j["device_uuid"], uuid);
    EXPECT_EQ(j["friendly_name"], "Front counter");
    for (const char* key : {"business_id", "location_id", "user_id", "cashier"}) EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["access"], Json::array({"pos", "cash", "register"}));
    long long left = seconds_until(j["offline_until"]);
    // Seven days are 604800 seconds; the 5 seconds of tolerance cover the time between the answer
    // and this check.
    EXPECT_NEAR(static_cast<double>(left), 7 * 24 * 3600.0, 5.0);
}

TEST_F(Enrollment, SignInPageEscapesTheDeviceName) {
    auto url = post(server, "/continuity/api/v1/pair", pairing(uuid, secret, "<b>&\"x"))
                   .json()["sign_in_url"].get<std::string>();
    auto page = get(server, url.substr(server.base_url().size()));
    EXPECT_EQ(page.body.find("<b>&"), std::string::npos);
    // Each of the four special characters must be escaped, the quote included, and the ampersand
    // only once.
    EXPECT_NE(page.body.find("&lt;b&gt;&amp;&quot;x"), std::string::npos);
}

TEST_F(Enrollment, UnknownSignInTokenIsNotFound) {
    EXPECT_EQ(get(server, "/continuity/enroll/nothing").status, 404);
    EXPECT_EQ(send(server, Call{"POST", "/continuity/enroll/nothing"}).status, 404);
    // An empty token is answered like an unknown one.
    EXPECT_EQ(get(server, "/continuity/enroll/").status, 404);
}

TEST_F(Enrollment, BearerMustHashToThePairedSecret) {
    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    ASSERT_TRUE(server.approve(uuid));
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 200);
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(std::string(64, 'b'))).status, 401);
    // The server hashes what it receives, so presenting the stored hash itself does not match.
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(sha256(secret))).status, 401);
    // The bare secret is refused without the form that bearer gives the header.
    EXPECT_EQ(get(server, "/continuity/api/v1/device", {{"Authorization", secret}}).status, 401);
}

TEST_F(Enrollment, RevokedDeviceIsForbiddenUntilPairedAndApprovedAgain) {
    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    server.approve(uuid);
    ASSERT_TRUE(server.revoke(uuid));
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 403);

    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    // Pairing again lifts the revocation but not to approved: the answer moves from 403 to 401
    // until someone approves.
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 401);
    EXPECT_TRUE(server.approve_latest());
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 200);
}

TEST_F(Enrollment, RenewalWithTheSameSecretKeepsTheApprovalAndANewSecretNeedsOne) {
    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    server.approve(uuid);
    // Taken before the second pairing, which replaces the token and makes the old link answer 404.
    auto first = server.device(uuid)->sign_in_token;
    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 200);
    EXPECT_NE(server.device(uuid)->sign_in_token, first);
    EXPECT_EQ(get(server, "/continuity/enroll/" + first).status, 404);

    std::string other(64, 'c');
    post(server, "/continuity/api/v1/pair", pairing(uuid, other));
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(other)).status, 401);
    // The new hash has replaced the old one, so the secret that was approved before no longer
    // matches either.
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 401);
    // Pairings are kept by device uuid, so three of them leave one record.
    EXPECT_EQ(server.devices().size(), 1u);
}

TEST_F(Enrollment, ApproveAllApprovesWaitingAndFuturePairings) {
    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    // Switching this on also approves the device already waiting, not just later ones.
    server.approve_all_pairings(true);
    EXPECT_EQ(server.device(uuid)->state, Device::State::Approved);
    std::string uuid2 = "0d7e1f7a-5a8b-4e57-b0c1-2f3e4d5c6b7a";
    post(server, "/continuity/api/v1/pair", pairing(uuid2, std::string(64, 'd')));
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(std::string(64, 'd'))).status, 200);
    // Once it is off, a new pairing waits for approval again.
    server.approve_all_pairings(false);
    post(server, "/continuity/api/v1/pair", pairing("11111111-2222-4333-8444-555555555555", std::string(64, 'e')));
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(std::string(64, 'e'))).status, 401);
}

TEST_F(Enrollment, OfflinePeriodAndDocumentPatchShapeTheDocument) {
    server.approve_all_pairings(true);
    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    // A negative period puts the deadline 60 seconds in the past, and the document is still
    // served. Both settings are made after pairing and still show in the next answer.
    server.set_offline_period(std::chrono::seconds{-60});
    // The patch replaces the access list whole, removes a key set to null and adds one that was
    // not there.
    server.patch_device_document(Json{{"access", Json::array({"pos"})}, {"cashier", nullptr}, {"till", 3}});
    Json j = get(server, "/continuity/api/v1/device", bearer(secret)).json();
    EXPECT_NEAR(static_cast<double>(seconds_until(j["offline_until"])), -60.0, 5.0);
    EXPECT_EQ(j["access"], Json::array({"pos"}));
    EXPECT_FALSE(j.contains("cashier"));
    EXPECT_EQ(j["till"], 3);
}

TEST_F(Enrollment, ControlEndpointsApproveAndRevokeTheLatestPairing) {
    // With no pairing yet there is nothing to approve, hence 404.
    EXPECT_EQ(post(server, "/_sim/approve", Json::object()).status, 404);
    post(server, "/continuity/api/v1/pair", pairing(uuid, secret));
    auto r = post(server, "/_sim/approve", Json::object());
    EXPECT_EQ(r.json()["approved"], uuid);
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 200);
    EXPECT_EQ(post(server, "/_sim/revoke", Json::object()).status, 200);
    EXPECT_EQ(get(server, "/continuity/api/v1/device", bearer(secret)).status, 403);
    auto devices = get(server, "/_sim/devices").json();
    ASSERT_EQ(devices.size(), 1u);
    // A revoked device stays listed with its state; only the reset below empties the list.
    EXPECT_EQ(devices[0]["state"], "revoked");
    post(server, "/_sim/reset", Json::object());
    EXPECT_TRUE(server.devices().empty());
}

}  // namespace
}  // namespace sim::test
