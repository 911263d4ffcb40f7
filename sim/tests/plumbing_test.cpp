// The request log, overrides and fault injection, on the pairing endpoint
// (which has a visible side effect) and the connection check.
#include "client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace sim::test {
namespace {

using namespace std::chrono_literals;

const char* kPair = "/continuity/api/v1/pair";
const char* kConnection = "/continuity/api/v1/connection";

// Each call builds the same values, so pairing twice names the same device_uuid and can be counted
// as one device. The secret_hash is 64 characters long.
Json pairing() {
    return Json{{"desktop_version", "3.4.0-rc.3"}, {"device_uuid", "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f"},
                {"friendly_name", "Till"},         {"platform", "windows"},
                {"secret_hash", std::string(64, 'f')}};
}

// GoogleTest builds a new fixture for each TEST_F, so every test here starts with its own Server,
// without faults, log entries or devices left by another test. A failed ASSERT in SetUp keeps the
// test body from running against a server that never came up.
class Plumbing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(server.start(), 0); }
    Server server;
};

// One row of the table below: the fault to inject and what must be seen from both sides, the
// answer at the client and the device list at the server.
struct ReplacingCase {
    const char* name;
    Fault fault;
    int status;         // 0: no answer head
    bool json_body;     // the body parses as JSON
    bool stored;        // the pairing was recorded
};

TEST_F(Plumbing, FaultsThatReplaceTheAnswerProcessTheRequestOnlyWhenAsked) {
    const ReplacingCase cases[] = {
        {"status", Fault::status_code(503), 503, true, false},
        {"status processed", Fault::status_code(503).processed(), 503, true, true},
        {"drop", Fault::drop(), 0, false, false},
        {"drop processed", Fault::drop().processed(), 0, false, true},
        {"malformed", Fault::malformed_json(), 200, false, false},
        {"malformed processed", Fault::malformed_json().processed(), 200, false, true},
        {"malformed with status", Fault::malformed_json(502), 502, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row ended with a pairing that succeeded and was stored. Without the reset
        // that device would still be counted, and a row such as "drop", which expects 0 devices,
        // would see 1.
        server.reset();
        server.fail_next(kPair, c.fault);
        auto r = post(server, kPair, pairing());
        EXPECT_EQ(r.status, c.status);
        // json() gives null for a body that does not parse, so "not null" stands for "parses". The
        // 503 rows carry a JSON body, while a dropped answer has nothing to parse.
        EXPECT_EQ(!r.json().is_null(), c.json_body) << r.body;
        // The devices have to be counted before the follow-up request, because that one stores the
        // pairing itself.
        EXPECT_EQ(server.devices().size(), c.stored ? 1u : 0u);
        // The fault was used up: the next request is answered normally.
        EXPECT_EQ(post(server, kPair, pairing()).status, 200);
    }
}

TEST_F(Plumbing, MalformedAnswerOfAProcessedRequestIsItsRealAnswerCutShort) {
    // With processed() the pairing really runs and its answer is what gets cut, which is why the
    // start of the body can be checked below.
    server.fail_next(kPair, Fault::malformed_json().processed());
    auto r = post(server, kPair, pairing());
    ASSERT_FALSE(r.body.empty());
    // rfind with position 0 can only match at the very start, so this is a "starts with" test that
    // does not search the rest of the body.
    EXPECT_EQ(r.body.rfind("{\"sign_in_url\"", 0), 0u) << r.body;
    EXPECT_TRUE(r.json().is_null());
}

TEST_F(Plumbing, DelayedHeadIsATimeoutForAnImpatientClientAndAnAnswerForAPatientOne) {
    // The count of 2 gives each of the two requests its own delayed head. The first client waits
    // 150 ms, less than the 600 ms delay, and reports status 0; the second waits up to 3000 ms and
    // outlasts the same delay.
    server.fail_next(kConnection, Fault::delay_head(600ms), 2);
    auto impatient = send(server, Call{"GET", kConnection, "", {}, 150ms});
    EXPECT_EQ(impatient.status, 0);
    auto patient = send(server, Call{"GET", kConnection, "", {}, 3000ms});
    EXPECT_EQ(patient.status, 200);
    EXPECT_TRUE(patient.complete);
    EXPECT_EQ(patient.json()["protocol"], 1);
}

TEST_F(Plumbing, StalledBodySendsTheHeadAndAPrefixThenClosesOrFinishes) {
    // Five bytes of the body go out, then the server pauses 300 ms and closes. The prefix of
    // {"available"... is {"ava, and complete is false because the rest never came.
    server.fail_next(kConnection, Fault::stall_body(5, 300ms));
    auto cut = get(server, kConnection);
    EXPECT_EQ(cut.status, 200);
    EXPECT_FALSE(cut.complete);
    EXPECT_EQ(cut.body, "{\"ava");

    // Here the client gives up first: its 300 ms run out well before the 2000 ms stall. The head
    // and the five bytes were already received, so the reply keeps status 200 and a body of size
    // 5.
    server.fail_next(kConnection, Fault::stall_body(5, 2000ms));
    auto timed_out = send(server, Call{"GET", kConnection, "", {}, 300ms});
    EXPECT_EQ(timed_out.status, 200);
    EXPECT_FALSE(timed_out.complete);
    EXPECT_EQ(timed_out.body.size(), 5u);

    // The false turns off the closing, so after 200 ms the remaining bytes follow and the body
    // parses as a whole.
    server.fail_next(kConnection, Fault::stall_body(5, 200ms, false));
    auto finished = get(server, kConnection);
    EXPECT_TRUE(finished.complete);
    EXPECT_EQ(finished.json()["protocol"], 1);
}

TEST_F(Plumbing, DribbledBodyArrivesWholeOneByteAtATime) {
    server.fail_next(kConnection, Fault::dribble(5ms));
    auto r = get(server, kConnection);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.json()["available"], true);
    // pieces holds the body as the client received it. Neighbouring bytes may still be read
    // together despite the 5 ms gap, so the test asks for more than 10 pieces and not for one per
    // byte.
    EXPECT_GT(r.pieces.size(), 10u);
}

TEST_F(Plumbing, ChunkedAnswerKeepsItsBodyAndItsPieceBoundaries) {
    // The first chunk is 1 byte, so the first piece is "{", and no chunk is larger than 4. The 20
    // ms between chunks keep the client from reading two of them as one piece.
    server.fail_next(kConnection, Fault::chunks({1, 4}, 20ms));
    auto r = get(server, kConnection);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.json(), (Json{{"available", true}, {"protocol", 1}}));
    auto te = r.headers.find("Transfer-Encoding");
    ASSERT_NE(te, r.headers.end());
    EXPECT_EQ(te->second, "chunked");
    ASSERT_GE(r.pieces.size(), 2u);
    EXPECT_EQ(r.pieces[0], "{");
    for (const auto& p : r.pieces) EXPECT_LE(p.size(), 4u);
}

TEST_F(Plumbing, FaultsCountDownInOrderAndMatchPrefixes) {
    // The three entries form a queue used in the order they were set, the prefix pattern included.
    // Five requests therefore get 500, 500, 429, 418 and then the normal 200. Were the pattern
    // preferred, 418 would come first.
    server.fail_next(kConnection, Fault::status_code(500), 2);
    server.fail_next(kConnection, Fault::status_code(429));
    server.fail_next("/continuity/api/v1/*", Fault::status_code(418));
    EXPECT_EQ(get(server, kConnection).status, 500);
    EXPECT_EQ(get(server, kConnection).status, 500);
    EXPECT_EQ(get(server, kConnection).status, 429);
    EXPECT_EQ(get(server, kConnection).status, 418);
    EXPECT_EQ(get(server, kConnection).status, 200);

    // Five uses are waiting here, so a 200 on the very next request shows that clearing drops the
    // remaining count too.
    server.fail_next(kConnection, Fault::status_code(500), 5);
    server.clear_faults();
    EXPECT_EQ(get(server, kConnection).status, 200);
}

// A held fault strikes only once released, whatever its kind, so a test
// can keep one answer back while other requests go ahead.
TEST_F(Plumbing, AHeldFaultStrikesWhenReleased) {
    struct Case {
        const char* name;
        // The fault is set by a function so that each round can queue it just before its own
        // request, through the C++ call or through the JSON control endpoint.
        std::function<void()> arrange;
        int status;  // 0: no answer head
    } cases[] = {
        {"status", [&] { server.fail_next(kConnection, Fault::status_code(503).held(60s)); }, 503},
        {"drop", [&] { server.fail_next(kConnection, Fault::drop().held(60s)); }, 0},
        {"drop from JSON",
         [&] { post(server, "/_sim/fault", Json{{"path", kConnection}, {"kind", "drop"}, {"hold_ms", 60'000}}); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait below takes a non-empty log as the sign that the held request has arrived, so
        // entries from the previous round must go first.
        server.clear_requests();
        c.arrange();
        // The request runs on its own thread because it blocks while held. The hold of 60 s is
        // longer than the client's 30 s, so an answer such as 503 can only come from the release.
        auto held = std::async(std::launch::async, [&] { return send(server, Call{"GET", kConnection, "", {}, 30s}); });
        // The fault is good for one request. The plain GET must not be sent before the held one
        // has taken it, or it would be held in its place. The loop polls for at most 1000 times 10
        // ms, about 10 s.
        for (int i = 0; i < 1000 && server.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(get(server, kConnection).status, 200) << "the next request goes ahead";
        // A timeout here proves that the first answer is still being kept back after another
        // request was served.
        EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
        server.release_pauses();
        EXPECT_EQ(held.get().status, c.status);
    }
}

TEST_F(Plumbing, StopEndsAStalledAnswerPromptly) {
    server.fail_next(kConnection, Fault::stall_body(3, 60s));
    std::thread client([&] { send(server, Call{"GET", kConnection, "", {}, 30s}); });
    // This gives the request time to reach the server and enter the stall; stopping earlier would
    // not test a stalled answer.
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    server.stop();
    // The join is inside the measured time, so the client must be freed as well. The 3 s limit is
    // far below the 60 s stall and the client's 30 s, so waiting out either one fails the test.
    client.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A stop asked the moment start() returns, before the listening thread has
// begun its loop, still ends the server. The stops run beside a watchdog so
// that a server left listening fails the test instead of hanging the run.
TEST(PlumbingStop, AStopRightAfterTheStartEndsTheServer) {
    auto starts_and_stops = std::async(std::launch::async, [] {
        for (int i = 0; i < 50; ++i) {
            Server quick;
            if (quick.start() <= 0) return false;
            quick.stop();
        }
        return true;
    });
    if (starts_and_stops.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "a stop right after the start left the server listening";
        // _Exit flushes no streams, so the failure message has to be written out first.
        std::fflush(nullptr);
        // A normal return would run the destructor of the future, which for std::async waits until
        // the task ends. With a stop that never finishes, the test would hang right here.
        std::_Exit(1);
    }
    EXPECT_TRUE(starts_and_stops.get());
}

TEST_F(Plumbing, ServerComesBackOnTheSamePortWithItsState) {
    post(server, kPair, pairing());
    int port = server.port();
    server.stop();
    // Status 0 shows that the port really is closed in between, so the 200 further down comes from
    // the second start.
    EXPECT_EQ(get(server, kConnection).status, 0);
    ASSERT_EQ(server.start(port), port);
    EXPECT_EQ(get(server, kConnection).status, 200);
    // The pairing was made before the stop; finding it here shows that stop() and start() leave
    // the recorded state alone.
    EXPECT_EQ(server.devices().size(), 1u);
}

TEST_F(Plumbing, OverrideTakesThePlaceOfTheEndpointAndStillMeetsFaults) {
    server.override("GET", kConnection, [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content("<html>not a server</html>", "text/html");
    });
    EXPECT_EQ(get(server, kConnection).body, "<html>not a server</html>");
    // The fault is looked at before the override, so the scripted 503 comes back and not the HTML
    // page.
    server.fail_next(kConnection, Fault::status_code(503));
    EXPECT_EQ(get(server, kConnection).status, 503);
    // The handler sends back the path it was given, which shows that a pattern ending in *
    // receives the full request path and not only the matched part.
    server.override("GET", "/continuity/api/v1/workspace/*", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(Json{{"path", req.path}}.dump(), "application/json");
    });
    EXPECT_EQ(get(server, "/continuity/api/v1/workspace/customers").json()["path"], "/continuity/api/v1/workspace/customers");
    // Once the override is removed, the built-in endpoint answers again with its own JSON.
    server.clear_override("GET", kConnection);
    EXPECT_EQ(get(server, kConnection).json()["protocol"], 1);
}

TEST_F(Plumbing, LogKeepsEachRequestAsItArrivedButNotTheControlCalls) {
    // The query is kept as sent: %20 must still read %20 in the log and not a space. The path is
    // stored apart from it, cut at the question mark.
    send(server, Call{"POST", "/continuity/api/v1/pair?x=1&y=%20", "{\"a\":1}", {{"Authorization", "Bearer s3"}}});
    get(server, "/_sim/devices");
    get(server, "/nowhere");
    auto log = server.requests();
    // Three requests went out, but the call to /_sim/devices is a control call and is left out.
    // The 404 for /nowhere counts.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].path, "/continuity/api/v1/pair");
    EXPECT_EQ(log[0].query, "x=1&y=%20");
    EXPECT_EQ(log[0].body, "{\"a\":1}");
    EXPECT_EQ(log[0].json(), (Json{{"a", 1}}));
    EXPECT_EQ(log[0].header("authorization"), "Bearer s3");
    // cpp-httplib adds REMOTE_ADDR to the headers of a request on the server side. The client
    // never sent it, so the log must not show it.
    EXPECT_FALSE(log[0].header("REMOTE_ADDR"));
    EXPECT_EQ(log[1].path, "/nowhere");
    EXPECT_TRUE(log[1].json().is_null());
    EXPECT_EQ(server.requests("POST", "/continuity/api/v1/pair").size(), 1u);
    EXPECT_EQ(server.requests("GET", "/continuity/api/v1/pair").size(), 0u);
    EXPECT_EQ(get(server, "/_sim/requests?path=/nowhere").json().size(), 1u);
    server.clear_requests();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Plumbing, ControlEndpointSetsFaultsFromJson) {
    auto ok = post(server, "/_sim/fault", Json{{"path", kConnection}, {"kind", "status"}, {"status", 502},
                                               {"body", Json{{"e", 1}}}, {"count", 2}});
    EXPECT_EQ(ok.status, 200);
    auto r = get(server, kConnection);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json(), (Json{{"e", 1}}));
    EXPECT_EQ(get(server, kConnection).status, 502);
    EXPECT_EQ(get(server, kConnection).status, 200);

    // The JSON form of drop().processed(): the client sees no answer, yet the device is stored.
    post(server, "/_sim/fault", Json{{"path", kPair}, {"kind", "drop"}, {"processed", true}});
    EXPECT_EQ(post(server, kPair, pairing()).status, 0);
    EXPECT_EQ(server.devices().size(), 1u);

    // An unknown kind and a missing path are both refused with 400.
    EXPECT_EQ(post(server, "/_sim/fault", Json{{"path", kPair}, {"kind", "explode"}}).status, 400);
    EXPECT_EQ(post(server, "/_sim/fault", Json{{"kind", "drop"}}).status, 400);
}

TEST_F(Plumbing, UnknownPathsAnswerNotFound) {
    EXPECT_EQ(get(server, "/continuity/api/v1/unknown").status, 404);
    // The path exists but not for DELETE, and the answer is 404 here, not 405.
    EXPECT_EQ(send(server, Call{"DELETE", kPair}).status, 404);
}

}  // namespace
}  // namespace sim::test
