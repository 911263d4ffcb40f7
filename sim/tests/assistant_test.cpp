// The assistant's settings: whether the bootstrap offers it, a paced stream
// and questions scripted to fail; and their control endpoint.
#include "client.h"

#include <gtest/gtest.h>

namespace sim::test {
namespace {

const char* kAsk = "/continuity/api/v1/workspace/ai/stream";
const std::string kDevice = "6f1c2a8e-1d3b-4c5e-9f70-0a1b2c3d4e5f";
// The device presents this secret as its bearer. enroll sends the server only its SHA-256 hash, so
// both calls must use the same value.
const std::string kSecret(64, 'a');
const std::string kQuestion = "1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

class Assistant : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
        // server that did not start.
        ASSERT_GT(server.start(), 0);
        enroll(server, kDevice, kSecret);
    }
    // Left at its default, the conversation goes out as JSON null, and the caller learns which
    // conversation was used from the complete event's conversation_id.
    Reply ask(const std::string& request_id, Json conversation = nullptr) {
        Json body{{"content", "How were sales today?"}, {"conversation_id", conversation}, {"request_id", request_id}};
        return post(server, kAsk, body, bearer(kSecret));
    }
    std::string ai() {
        auto r = get(server, "/continuity/api/v1/workspace/bootstrap", bearer(kSecret));
        return r.json()["capabilities"]["AI"];
    }
    // The names of the events in a stream, in order.
    static std::vector<std::string> events(const std::string& body) {
        std::vector<std::string> names;
        // The name runs from behind the seven characters of the marker to the end of its line: in
        // "event: delta" at 0 the newline is at 12, so 12 - 0 - 7 = 5 characters are taken.
        for (std::size_t at = body.find("event: "); at != std::string::npos; at = body.find("event: ", at + 1))
            names.push_back(body.substr(at + 7, body.find('\n', at) - at - 7));
        return names;
    }
    Server server;
};

TEST_F(Assistant, BootstrapOffersTheAssistantUntilTurnedOff) {
    EXPECT_EQ(ai(), "AVAILABLE");
    server.set_assistant_available(false);
    EXPECT_EQ(ai(), "UNAVAILABLE");
    server.reset();
    // ai() reads the bootstrap with this device's bearer, so the device is paired afresh before
    // the state after the reset is checked.
    enroll(server, kDevice, kSecret);
    EXPECT_EQ(ai(), "AVAILABLE");
}

TEST_F(Assistant, PacedStreamSendsEachEventAloneAfterItsPause) {
    server.set_assistant_pace(Milliseconds{150});
    auto started = std::chrono::steady_clock::now();
    auto r = ask(kQuestion);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(events(r.body), (std::vector<std::string>{"delta", "delta", "delta", "complete"}));
    // The comment and four events, each its own piece with a pause before it.
    EXPECT_EQ(r.pieces.size(), 5u);
    // Only a lower bound, 4 * 150 = 600 ms, is checked: a busy machine may take longer, but the
    // pauses cannot take less.
    EXPECT_GE(took, Milliseconds{4 * 150});
}

TEST_F(Assistant, FailedQuestionStreamsItsDeltasThenAnErrorAndIsAskedAgainAsNew) {
    server.fail_assistant_answers(1);
    auto failed = ask(kQuestion);
    // The failure shows only inside the stream. The status is the same 200 as for an answered
    // question, so a client has to read the last event.
    ASSERT_EQ(failed.status, 200);
    EXPECT_EQ(events(failed.body), (std::vector<std::string>{"delta", "delta", "delta", "error"}));

    // The count of one is used up, so the same request id now gets a real answer and not a replay
    // of the error.
    auto again = ask(kQuestion);
    EXPECT_EQ(events(again.body), (std::vector<std::string>{"delta", "delta", "delta", "complete"}));
    // The last "data: " belongs to the closing event, and the six characters skipped are that
    // marker. The line breaks behind the JSON are whitespace to the parser.
    Json complete = Json::parse(again.body.substr(again.body.rfind("data: ") + 6));
    EXPECT_EQ(complete["request_id"], kQuestion);
    auto messages = server.conversation(complete["conversation_id"].get<std::int64_t>());
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->size(), 2u) << "the failed attempt added nothing";
}

TEST_F(Assistant, FailingEveryQuestionLastsUntilSetToNone) {
    server.fail_assistant_answers(-1);
    EXPECT_EQ(events(ask(kQuestion).body).back(), "error");
    EXPECT_EQ(events(ask(kQuestion).body).back(), "error");
    // A count of -1 does not run out however many questions are asked, so it takes an explicit 0
    // to end the failures.
    server.fail_assistant_answers(0);
    EXPECT_EQ(events(ask(kQuestion).body).back(), "complete");
}

TEST_F(Assistant, ControlEndpointSetsEachSettingAndRefusesWrongTypes) {
    for (Json bad : {Json{{"available", "no"}}, Json{{"reply", "text"}}, Json{{"reply", {"a", 1}}},
                     Json{{"delay_ms", -1}}, Json{{"delay_ms", 1.5}}, Json{{"fail", "1"}}})
        EXPECT_EQ(post(server, "/_sim/assistant", bad).status, 400) << bad.dump();
    EXPECT_EQ(ai(), "AVAILABLE") << "a refused body changes nothing";

    ASSERT_EQ(post(server, "/_sim/assistant", Json{{"available", false}, {"reply", {"One ", "two."}}, {"fail", 1}}).status,
              200);
    EXPECT_EQ(ai(), "UNAVAILABLE");
    // Two reply parts make two deltas before the scripted error. The question is streamed although
    // the bootstrap says UNAVAILABLE: the setting changes the offer, not the endpoint.
    EXPECT_EQ(events(ask(kQuestion).body), (std::vector<std::string>{"delta", "delta", "error"}));
    auto answered = ask(kQuestion);
    Json complete = Json::parse(answered.body.substr(answered.body.rfind("data: ") + 6));
    // The stored answer is the reply parts joined as they are, so the space in "One " has to come
    // from the part itself.
    EXPECT_EQ(complete["messages"][1]["content"], "One two.");

    auto conversation = get(server, "/_sim/conversation?id=" + complete["conversation_id"].dump());
    EXPECT_EQ(conversation.json(), complete["messages"]);
    EXPECT_EQ(get(server, "/_sim/conversation?id=99").status, 404);
}

}  // namespace
}  // namespace sim::test
