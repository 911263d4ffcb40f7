// The assistant command against the simulated server: the question's
// checks, the request as sent, the events handed to the page's channel, the
// answer, and every way the server or the stream can fail.
#include "assistant/ask.h"
#include "sales/sim_counter.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace ledora::test {
namespace {

// The override, the request log and the injected faults in these tests are keyed by this path, so
// it must match the path the command posts to; otherwise the fixture would see no questions.
constexpr const char* kStream = "/continuity/api/v1/workspace/ai/stream";
// Most tests reuse this one id. A repeated id means a repeated question to the simulated server,
// so a test that needs a new question must pass another id.
constexpr const char* kRequestId = "0f8e1c2a-5b3d-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kEnterQuestion = "Enter a question of up to 8,000 characters.";
constexpr const char* kOnline = "Ask Ledora requires an online connection. Retry the same question after reconnecting.";
constexpr const char* kInterrupted = "The response was interrupted. Retry the same question to recover it.";
constexpr const char* kUnconfirmed = "The answer ended before confirmation. Retry the same question to recover it.";
constexpr const char* kServerError = "The server could not complete this answer. Retry the same question to recover it.";
constexpr const char* kInvalid = "The server returned an invalid AI response.";

// The page's channel: keeps every message; refuses all after `accept` of them.
class RecordingChannel final : public Channel {
public:
    // The limit is compared with the number already stored, before storing. With accept_only(1)
    // the first message finds 0 stored and is kept, the second finds 1 and gets false, which is
    // how the command learns that the page is gone.
    bool send(const Json& message) override {
        std::lock_guard lock(mu_);
        if (accept_ >= 0 && static_cast<int>(messages_.size()) >= accept_) return false;
        messages_.push_back(message);
        return true;
    }
    void accept_only(int n) {
        std::lock_guard lock(mu_);
        accept_ = n;
    }
    // Returns a copy as one JSON array, taken under the lock, so a test can compare a whole run
    // with another in a single expectation.
    Json messages() const {
        std::lock_guard lock(mu_);
        Json out = Json::array();
        for (const auto& m : messages_) out.push_back(m);
        return out;
    }

private:
    // Mutable because messages() is const and still has to lock.
    mutable std::mutex mu_;
    std::vector<Json> messages_;
    // A negative value means no limit; 0 would refuse the first message already.
    int accept_ = -1;
};

// The text goes on a single data line, so it must hold no line break: a break would start a new
// field line or, doubled, end the event early. The final blank line is what completes the event.
std::string event(const char* name, const std::string& data) {
    return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

class Ask : public SimCounter {
protected:
    // ask_ledora through the dispatcher, the channel passed as the page
    // passes it.
    Result<Json> ask_with(Json args) {
        // Filled in only when the test gave no onEvent of its own, which lets the bridge test pass
        // a malformed one or an unknown channel id.
        if (!args.contains("onEvent")) args["onEvent"] = Json{{"__channel", 7}};
        // A std::promise cannot be copied, so the responder holds it through a shared pointer and
        // stays copyable. The pointer also keeps the promise alive for as long as the responder
        // exists.
        auto promise = std::make_shared<std::promise<Result<Json>>>();
        auto future = promise->get_future();
        CommandCall c;
        c.name = "ask_ledora";
        c.args = std::move(args);
        // Tests replace the fixture's channel between calls. The local copy ties this call to the
        // channel in place when it was made.
        auto ch = channel;
        // Only id 7 resolves. Another id, such as the 8 in the bridge test, gives null as an
        // unknown channel would.
        c.channel = [ch](std::int64_t id) -> std::shared_ptr<Channel> { return id == 7 ? ch : nullptr; };
        c.respond = [promise](Result<ledora::Answer> r) { promise->set_value(answer_value(std::move(r))); };
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns a result. The get() below then blocks until the responder has run.
        EXPECT_TRUE(f.engine().dispatch_command(std::move(c)));
        return future.get();
    }
    // A missing conversation goes in as an explicit null here. Tests that need the member to be
    // absent call ask_with directly.
    Result<Json> ask(const std::string& content, Json conversation = nullptr, std::string request_id = kRequestId) {
        return ask_with(Json{{"content", content}, {"requestId", request_id}, {"conversationId", conversation}});
    }

    // Answers every question with this status, content type (none when
    // empty) and body.
    void answer(int status, const std::string& content_type, const std::string& body) {
        // Captures by value, because the handler runs on later requests, when the arguments of
        // answer() are gone.
        server.override("POST", kStream, [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            // The body is assigned directly here because set_content would also add a Content-Type
            // header, and this case needs a response that has none.
            if (content_type.empty()) {
                res.body = body;
            } else {
                res.set_content(body, content_type);
            }
        });
    }
    void answer_stream(const std::string& body) { answer(200, "text/event-stream", body); }

    std::vector<sim::LoggedRequest> questions() { return server.requests("POST", kStream); }

    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
};

// ---- a question answered --------------------------------------------------------

TEST_F(Ask, StreamsTheDeltasThenAnswersTheConfirmation) {
    // The expected run is three deltas of round 1 followed by one complete message. Joining the
    // delta texts must give the stored reply word for word, so a lost, doubled or reordered delta
    // shows up in the comparison with the second message.
    auto r = ask("How were sales today?");
    ASSERT_TRUE(r) << r.error();
    const Json messages = channel->messages();
    ASSERT_EQ(messages.size(), 4u);
    std::string text;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(messages[i]["event"], "delta");
        EXPECT_EQ(messages[i]["data"]["round"], 1);
        text += messages[i]["data"]["text"].get<std::string>();
    }
    // The confirmation is both handed to the channel and returned by the command, and the two must
    // be equal.
    EXPECT_EQ(messages[3], (Json{{"data", r.value()}, {"event", "complete"}}));
    EXPECT_EQ((*r)["conversation_id"], 1);
    EXPECT_EQ((*r)["request_id"], kRequestId);
    ASSERT_EQ((*r)["messages"].size(), 2u);
    EXPECT_EQ((*r)["messages"][0]["content"], "How were sales today?");
    EXPECT_EQ((*r)["messages"][1]["content"], text);

    auto sent = questions();
    ASSERT_EQ(sent.size(), 1u);
    // Compared as raw text rather than as parsed JSON, which also pins the member order and the
    // conversation id being written as null instead of left out.
    EXPECT_EQ(sent[0].body, std::string(R"({"content":"How were sales today?","conversation_id":null,"request_id":")") +
                                kRequestId + "\"}");
    EXPECT_EQ(sent[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + credential()->secret);
}

TEST_F(Ask, TheNextQuestionContinuesTheConversation) {
    ASSERT_TRUE(ask("First?"));
    // Needs its own request id: with the first one it would count as the first question again.
    // Each question adds itself and its reply, so two questions make the four messages expected
    // below.
    auto r = ask("Second?", 1, "1f8e1c2a-5b3d-4e6f-9a7b-1c2d3e4f5a6b");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["conversation_id"], 1);
    EXPECT_EQ((*r)["messages"].size(), 4u);
    EXPECT_EQ(questions().back().json()["conversation_id"], 1);
}

TEST_F(Ask, TheSameRequestIdAgainIsTheSameQuestion) {
    auto first = ask("Stock of apples?");
    ASSERT_TRUE(first);
    auto again = ask("Stock of apples?");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    // The server's own copy of the conversation is checked as well. Had the repeat been stored as
    // a new question, it would hold 4 messages instead of 2.
    EXPECT_EQ(server.conversation(1)->size(), 2u);
}

// A stream cut anywhere gives the same messages and the same answer.
TEST_F(Ask, ChunkBoundariesChangeNothing) {
    // The uncut run is the yardstick. The later runs repeat its question and request id, so the
    // server gives the same answer again and only the cutting differs.
    ASSERT_TRUE(ask("Reference?"));
    const Json reference = channel->messages();
    const std::vector<std::vector<std::size_t>> cuts = {{1}, {2}, {3, 7}, {40, 1, 13}, {4096}};
    for (const auto& sizes : cuts) {
        SCOPED_TRACE(sizes.front());
        // A fresh channel for each run, as the comparison covers the whole recording and earlier
        // messages would spoil it.
        channel = std::make_shared<RecordingChannel>();
        // Set again in each round, since the fault is meant for the next request alone.
        server.fail_next(kStream, sim::Fault::chunks(sizes));
        auto r = ask("Reference?");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(channel->messages(), reference);
        EXPECT_EQ(*r, reference.back()["data"]);
    }
}

// ---- the question's checks ------------------------------------------------------

TEST_F(Ask, RefusedQuestionsSendNothing) {
    // Mixes no-break space, LF, CR LF, tab, space and ideographic space. It is refused as blank,
    // so the check must know Unicode white space and not just the ASCII kind.
    std::string nbsp_lines = "\xC2\xA0\n\r\n\t \xE3\x80\x80";
    // 1 + 7,999 + 1 = 8,001 characters. Trimmed it would fit, so its refusal shows that the length
    // is counted with the surrounding spaces.
    std::string long_spaced = " " + std::string(7'999, 'q') + " ";
    struct Case {
        const char* name;
        Json args;
        const char* message;
    };
    // The last case has two faults at once and expects the question's sentence, which fixes the
    // order: content is checked before the conversation. The capital URN prefix is refused here,
    // while the lower-case one is accepted in the next test.
    const std::vector<Case> cases = {
        {"empty", {{"content", ""}, {"requestId", kRequestId}}, kEnterQuestion},
        {"spaces", {{"content", "     "}, {"requestId", kRequestId}}, kEnterQuestion},
        {"line breaks and no-break spaces", {{"content", nbsp_lines}, {"requestId", kRequestId}}, kEnterQuestion},
        {"8,001 with the spaces around", {{"content", long_spaced}, {"requestId", kRequestId}}, kEnterQuestion},
        {"request id not a UUID", {{"content", "Hi"}, {"requestId", "not-a-uuid"}}, kEnterQuestion},
        {"request id empty", {{"content", "Hi"}, {"requestId", ""}}, kEnterQuestion},
        {"URN prefix in capitals", {{"content", "Hi"}, {"requestId", std::string("URN:UUID:") + kRequestId}}, kEnterQuestion},
        {"conversation 0", {{"content", "Hi"}, {"requestId", kRequestId}, {"conversationId", 0}}, "Conversation unavailable."},
        {"conversation -5", {{"content", "Hi"}, {"requestId", kRequestId}, {"conversationId", -5}}, "Conversation unavailable."},
        {"blank before a bad conversation", {{"content", " "}, {"requestId", kRequestId}, {"conversationId", 0}}, kEnterQuestion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ask_with(c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
    // Checked once after the loop, because the log gathers the requests of all the cases.
    EXPECT_TRUE(questions().empty());
}

TEST_F(Ask, AcceptedQuestionsGoOutExactlyAsReceived) {
    std::string upper = kRequestId;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string plain;
    for (char ch : std::string(kRequestId))
        if (ch != '-') plain += ch;
    struct Case {
        const char* name;
        std::string content;
        std::string request_id;
    };
    // Three bytes for each sign give 24,000 bytes in 8,000 characters, so this passes only if the
    // limit counts characters and not bytes.
    std::string multibyte;
    for (int i = 0; i < 8'000; ++i) multibyte += "\xE2\x82\xAC";  // 8,000 euro signs
    // Cases with different content carry different request ids, so that none is taken for a repeat
    // of an earlier question.
    const std::vector<Case> cases = {
        {"8,000 multi-byte characters", multibyte, "2f8e1c2a-5b3d-4e6f-9a7b-1c2d3e4f5a6b"},
        {"spaces kept", "  Why?  \n", "3f8e1c2a-5b3d-4e6f-9a7b-1c2d3e4f5a6b"},
        {"request id in capitals", "Hi", upper},
        {"request id in braces", "Hi", std::string("{") + "4f8e1c2a-5b3d-4e6f-9a7b-1c2d3e4f5a6b" + "}"},
        {"request id as URN", "Hi", std::string("urn:uuid:") + "5f8e1c2a-5b3d-4e6f-9a7b-1c2d3e4f5a6b"},
        {"request id of 32 digits", "Hi", plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log so that the count of one below belongs to this case alone.
        server.clear_requests();
        auto r = ask_with(Json{{"content", c.content}, {"requestId", c.request_id}});  // conversationId absent
        ASSERT_TRUE(r) << r.error();
        auto sent = questions();
        ASSERT_EQ(sent.size(), 1u);
        // Nothing is normalised on the way out: outer spaces stay, and capitals, braces, the URN
        // prefix or missing hyphens in the id are sent as given. The absent conversationId becomes
        // null.
        EXPECT_EQ(sent[0].json(),
                  (Json{{"content", c.content}, {"conversation_id", nullptr}, {"request_id", c.request_id}}));
    }
}

TEST_F(Ask, ArgumentsOfTheWrongTypeAreRefusedByTheBridge) {
    // The first four break the type or presence of a plain argument: a fraction or a text as
    // conversation, a number as content, no content. The last two concern the channel: a bare
    // number in place of the channel object, and id 8, which the fixture does not resolve.
    const std::vector<Json> cases = {
        {{"content", "Hi"}, {"requestId", kRequestId}, {"conversationId", 1.5}},
        {{"content", "Hi"}, {"requestId", kRequestId}, {"conversationId", "1"}},
        {{"content", 5}, {"requestId", kRequestId}},
        {{"requestId", kRequestId}},
        {{"content", "Hi"}, {"requestId", kRequestId}, {"onEvent", 7}},
        {{"content", "Hi"}, {"requestId", kRequestId}, {"onEvent", Json{{"__channel", 8}}}},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.dump());
        auto r = ask_with(args);
        ASSERT_FALSE(r);
        // Only the difference from the question check's sentence is asserted, which shows that the
        // refusal came from elsewhere; the bridge's wording stays free to change.
        EXPECT_NE(r.error(), kEnterQuestion);
    }
    EXPECT_TRUE(questions().empty());
}

TEST_F(Ask, OfflineAccessIsCheckedBeforeAnythingIsSent) {
    // The question itself is valid, so the stored lock is the one reason left for a refusal.
    put_metadata("locked", true);
    auto r = ask("Hi");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "This device is no longer authorized. Contact an administrator.");
    EXPECT_TRUE(questions().empty());
}

// ---- the server's answer ----------------------------------------------------------

TEST_F(Ask, AnswerHeadsThatAreRefused) {
    // A complete, valid stream, so that a refusal can come only from the status or the content
    // type. Where the head is accepted, the answer is this empty object.
    const std::string ok = event("complete", "{}");
    struct Case {
        int status;
        std::string content_type;
        const char* message;
    };
    // The status is judged before the type: the 500 with JSON gets the status sentence. The type
    // is a case-sensitive prefix, so capitals fail while "text/event-streamer" and a charset
    // suffix pass. The 302 is reported and not followed, and 599 has no standard reason phrase.
    const std::vector<Case> cases = {
        {302, "text/event-stream", "Ask Ledora is unavailable for this session (302 Found)."},
        {404, "text/event-stream", "Ask Ledora is unavailable for this session (404 Not Found)."},
        {500, "application/json", "Ask Ledora is unavailable for this session (500 Internal Server Error)."},
        {599, "text/event-stream", "Ask Ledora is unavailable for this session (599 <unknown status code>)."},
        {200, "TEXT/EVENT-STREAM", kInvalid},
        {200, "application/json", kInvalid},
        {200, "", kInvalid},
        {200, " text/event-stream", ""},  // surrounding white space is not part of the value
        {200, "text/event-streamer", ""},
        {200, "text/event-stream; charset=utf-8", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.content_type);
        channel = std::make_shared<RecordingChannel>();
        answer(c.status, c.content_type, ok);
        auto r = ask("Hi");
        // An empty message marks a case that must succeed, so its first character decides the
        // branch.
        if (*c.message) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.message);
            // The body does hold a confirmation, so an empty recording proves that a refused head
            // keeps the body from the page.
            EXPECT_TRUE(channel->messages().empty());
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, Json::object());
        }
    }
}

TEST_F(Ask, StreamsAndWhatTheyAnswer) {
    const std::string d1 = event("delta", R"({"round":1,"text":"a"})");
    const std::string d2 = event("delta", R"({"round":2,"text":"b"})");
    const std::string c1 = event("complete", R"({"conversation_id":3})");
    const std::string c2 = event("complete", R"({"conversation_id":4})");
    const std::string err = event("error", R"({"message":"boom"})");
    struct Case {
        const char* name;
        std::string body;
        std::string answer;    // JSON text, or empty for a failure
        const char* message;   // the failure
        int messages;          // sent to the channel
    };
    // A confirmation does not end the reading. In c1 + d1 + c2 all three events are sent and the
    // last confirmation, conversation 4, is the answer; in c1 + err the page has already had the
    // confirmation, yet the call fails. The error event itself is never forwarded, hence the count
    // of 1 there and 0 when it comes first.
    const std::vector<Case> cases = {
        {"deltas without confirmation", d1 + d2, "", kUnconfirmed, 2},
        {"empty stream", "", "", kUnconfirmed, 0},
        {"two confirmations: the second is answered", c1 + d1 + c2, R"({"conversation_id":4})", "", 3},
        {"an error after the confirmation fails", c1 + err, "", kServerError, 1},
        {"an error first: nothing after it is sent", err + d1 + c1, "", kServerError, 0},
        {"a delta after the confirmation is sent", c1 + d1, R"({"conversation_id":3})", "", 2},
        {"a confirmation that is no object is answered unchanged", event("complete", "[1,\"two\"]"), R"([1,"two"])", "", 1},
        {"other events are not sent", event("ping", "1") + "data: 2\n\n" + c1, R"({"conversation_id":3})", "", 1},
        {"a confirmation without its final blank line", d1 + "event: complete\ndata: {}\n", "", kUnconfirmed, 1},
        {"unreadable data", d1 + event("delta", "{"), "", "Invalid AI response data.", 1},
        {"bad encoding", d1 + event("delta", "\"\xC3\""), "", "Invalid AI response encoding.", 1},
        {"too large", d1 + ": " + std::string(1'000'001, 'x'), "", "AI response exceeded the display limit.", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        channel = std::make_shared<RecordingChannel>();
        answer_stream(c.body);
        auto r = ask("Hi");
        // The empty answer text selects the failure branch. It cannot clash with a real answer,
        // because an empty text is not valid JSON.
        if (c.answer.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.message);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, Json::parse(c.answer));
        }
        // Checked after failures too: what the page received before the stream went wrong is part
        // of the expected behaviour.
        EXPECT_EQ(channel->messages().size(), static_cast<std::size_t>(c.messages));
    }
}

TEST_F(Ask, AChannelThatIsGoneEndsTheCall) {
    // The first delta is taken and the second refused. The call must then fail although the server
    // would have gone on to confirm, and the refused message is not recorded.
    channel->accept_only(1);
    auto r = ask("Hi");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The answer window was closed.");
    EXPECT_EQ(channel->messages().size(), 1u);
}

// ---- the connection ---------------------------------------------------------------

TEST_F(Ask, ConnectionFailures) {
    // Wide enough that a loaded machine still gets the head within it.
    s().services.assistant_timeout = std::chrono::milliseconds(1'500);
    struct Case {
        const char* name;
        sim::Fault fault;
        const char* message;
    };
    // The sentence depends on whether the head had arrived: before it the call counts as offline,
    // after it as interrupted. The 4,000 ms head delay exceeds the 1,500 ms limit outright. A 600
    // ms pause is below it, but three make 1,800 ms, so the last case fails only if the limit
    // spans the whole exchange and not a single read.
    const std::vector<Case> cases = {
        {"dropped before the head", sim::Fault::drop(), kOnline},
        {"no head within the limit", sim::Fault::delay_head(std::chrono::milliseconds(4'000)), kOnline},
        {"cut in the body", sim::Fault::stall_body(30, std::chrono::milliseconds(50)), kInterrupted},
        {"the limit passing in the body", sim::Fault::chunks({40}, std::chrono::milliseconds(600)), kInterrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.fail_next(kStream, c.fault);
        // A new id for each case makes it a new question, so no case depends on what the server
        // kept from the one before.
        auto r = ask("Hi", nullptr, platform::new_uuid());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.message);
    }
    // Must come last, as the cases above need a running server. From here on no connection can be
    // made at all, which has to read the same as a dropped one.
    server.stop();
    auto r = ask("Hi");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kOnline);
}

}  // namespace
}  // namespace ledora::test
