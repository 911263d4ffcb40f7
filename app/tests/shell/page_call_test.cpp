// A page call turned into a command call, as both transports of the bridge
// do it: which channels become handles, and how every call is answered
// exactly once whatever the handler does.
#include "shell/page_call.h"
#include "support/answer_parts.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace ledora::shell {
namespace {

// The transport's side: the envelopes it was handed and the messages its
// channels took.
struct Wire {
    // Guards both lists, as replies and channel messages may arrive from whichever thread the
    // handler uses.
    std::mutex mutex;
    std::vector<std::string> replies;
    std::vector<std::pair<std::int64_t, Json>> sent;
};

// Its send always returns true. Where a test sees a send refused, the refusal therefore comes from
// the page-call code around this channel, not from the transport.
class WireChannel final : public Channel {
public:
    WireChannel(std::shared_ptr<Wire> wire, std::int64_t id) : wire_(std::move(wire)), id_(id) {}
    bool send(const Json& message) override {
        std::lock_guard lock(wire_->mutex);
        wire_->sent.emplace_back(id_, message);
        return true;
    }

private:
    std::shared_ptr<Wire> wire_;
    std::int64_t id_;
};

// A window to be recognised by its address; its printing is never put to use here.
class NoWindow final : public PageWindow {
public:
    bool print_page() override { return false; }
};

// Both functions share ownership of the wire, so it lives as long as any channel or responder that
// may still write to it. The part limit keeps its default unless the caller sets it.
PageCallTransport transport_to(const std::shared_ptr<Wire>& wire, std::shared_ptr<PageWindow> window = nullptr) {
    PageCallTransport transport;
    transport.window = std::move(window);
    transport.channel = [wire](std::int64_t id) { return std::make_shared<WireChannel>(wire, id); };
    transport.reply = [wire](Result<Answer> answer) {
        std::lock_guard lock(wire->mutex);
        // The text is copied because the view points into an envelope that is gone at the end of
        // the statement.
        wire->replies.push_back(std::string(reply_envelope(std::move(answer)).view()));
    };
    return transport;
}

// `channels` holds the ids the page lists with its call; by default there are none, and then no id
// gives a handle.
PageCall page_call(std::string name, Json args = Json::object(), std::vector<std::int64_t> channels = {}) {
    return PageCall{std::move(name), std::move(args), std::move(channels)};
}

// Answers whether each of the ids in args.ask gives a handle.
bool which_channels(CommandCall call) {
    Json seen = Json::object();
    // A null handle means the id was refused. Keys come out sorted as text, so asking for 3, 4 and
    // -1 is answered in the order -1, 3, 4.
    for (const auto& id : call.args["ask"]) seen[std::to_string(id.get<std::int64_t>())] = call.channel(id) != nullptr;
    call.respond(seen);
    return true;
}

// Runs each case through run_page_call and compares the whole list of replies, so a missing answer
// fails just as a second one does.
TEST(PageCall, EveryCallIsAnsweredOnceWithWhatTheHandlerGaveOrItsSentence) {
    struct Case {
        const char* what;
        PageCall call;
        CommandHandler handler;
        std::string reply;
    };
    const Case cases[] = {
        {"a good call: the handler's answer",
         page_call("echo", {{"n", 1}}),
         [](CommandCall call) {
             call.respond(Json{{"args", call.args}, {"name", call.name}});
             return true;
         },
         R"({"ok":{"args":{"n":1},"name":"echo"}})"},
        {"an answer given as text",
         page_call("state"),
         [](CommandCall call) {
             call.respond(Answer(JsonText(std::string(R"({"a":1})"))));
             return true;
         },
         R"({"ok":{"a":1}})"},
        {"the command's own sentence",
         page_call("pay"),
         [](CommandCall call) {
             // A failure the command gives itself reaches the page word for word, unlike the text
             // of an exception, which is replaced by a general sentence.
             call.respond(fail("Open the register first."));
             return true;
         },
         R"({"error":"Open the register first."})"},
        {"a name the handler does not know", page_call("no_such_command"), [](CommandCall) { return false; },
         R"({"error":"command no_such_command not found"})"},
        {"a handler that throws", page_call("boom"),
         [](CommandCall) -> bool { throw std::runtime_error("internal detail"); },
         R"({"error":"The command could not be run."})"},
        {"a handler that throws what is no exception", page_call("boom"), [](CommandCall) -> bool { throw 7; },
         R"({"error":"The command could not be run."})"},
        {"a handler that answers, then throws: the answer stands",
         page_call("late"),
         [](CommandCall call) -> bool {
             // The call is already answered when the exception comes, so the error must not be
             // sent as a second reply.
             call.respond(Json("answered"));
             throw std::runtime_error("after");
         },
         R"({"ok":"answered"})"},
        {"a handler that answers twice: the first answer stands",
         page_call("twice"),
         [](CommandCall call) {
             // Taken out of the call once and used twice; the second use must have no effect.
             auto respond = call.respond;
             respond(Json(1));
             respond(Json(2));
             return true;
         },
         R"({"ok":1})"},
        {"a handler that drops its responder unused", page_call("dropped"), [](CommandCall) { return true; },
         R"({"error":"The command ended without an answer."})"},
        {"only an id the page listed gives a handle",
         page_call("channels", {{"ask", {3, 4, -1}}}, {3, -1}),
         which_channels,
         R"({"ok":{"-1":true,"3":true,"4":false}})"},
        {"no list, no handle", page_call("channels", {{"ask", {1}}}), which_channels, R"({"ok":{"1":false}})"},
    };
    for (const auto& c : cases) {
        // A new wire for each case, so replies cannot carry over from the one before.
        auto wire = std::make_shared<Wire>();
        run_page_call(c.handler, c.call, transport_to(wire));
        EXPECT_EQ(wire->replies, std::vector<std::string>{c.reply}) << c.what;
    }
}

TEST(PageCall, TheHandlerGetsTheTransportsWindow) {
    auto wire = std::make_shared<Wire>();
    auto window = std::make_shared<NoWindow>();
    std::shared_ptr<PageWindow> seen;
    run_page_call(
        [&seen](CommandCall call) {
            seen = call.window;
            call.respond(Json(nullptr));
            return true;
        },
        page_call("print"), transport_to(wire, window));
    EXPECT_EQ(seen, window);
}

// The handler returns with the call still open, keeping both the channel and the responder.
// Messages go through until the responder is used, and are refused from then on.
TEST(PageCall, AChannelTakesMessagesUntilItsCallIsAnswered) {
    auto wire = std::make_shared<Wire>();
    std::shared_ptr<Channel> channel;
    Responder respond;
    run_page_call(
        [&](CommandCall call) {
            channel = call.channel(5);
            // This copy is what keeps the call open; without it the call would be answered as
            // ended as soon as the handler's own copy was gone, as the next test shows.
            respond = call.respond;
            return true;
        },
        page_call("ask_ledora", {{"onEvent", {{"__channel", 5}}}}, {5}), transport_to(wire));
    ASSERT_TRUE(channel);
    EXPECT_TRUE(channel->send(Json(1)));
    EXPECT_TRUE(channel->send(Json(2)));
    EXPECT_TRUE(wire->replies.empty()) << "still running";
    respond(Json("done"));
    EXPECT_FALSE(channel->send(Json(3))) << "the call has been answered";
    EXPECT_EQ(wire->sent, (std::vector<std::pair<std::int64_t, Json>>{{5, Json(1)}, {5, Json(2)}}));
    EXPECT_EQ(wire->replies, std::vector<std::string>{R"({"ok":"done"})"});
}

TEST(PageCall, AChannelKeptPastADroppedResponderTakesNoMessages) {
    auto wire = std::make_shared<Wire>();
    std::shared_ptr<Channel> channel;
    run_page_call(
        [&](CommandCall call) {
            // Keeping the channel does not keep the call open. The responder is dropped on return,
            // which answers the call and closes the channel with it.
            channel = call.channel(2);
            return true;
        },
        page_call("hold", Json::object(), {2}), transport_to(wire));
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->send(Json("x")));
    EXPECT_TRUE(wire->sent.empty());
    EXPECT_EQ(wire->replies, std::vector<std::string>{R"({"error":"The command ended without an answer."})"});
}

// ---- answers in parts ----

// A long answer with a revision, its seams before each sale, as the
// snapshot writes it.
const std::string kLong = R"({"a":1,"sales":[{"n":1},{"n":22},{"n":333},{"n":4444}],"z":true})";

JsonText long_answer(std::string tag = "r1") {
    JsonText text{std::string(kLong)};
    std::vector<std::size_t> at;
    // Seams are the offsets of each sale's opening brace, here 16, 24, 33 and 43 in a text of 64
    // characters. The search goes on from i + 1 so as not to find the same brace again.
    for (std::size_t i = kLong.find("{\"n\""); i != std::string::npos; i = kLong.find("{\"n\"", i + 1)) at.push_back(i);
    text.set_seams({{"sales", at}});
    text.set_revision({std::move(tag), false});
    return text;
}

CommandHandler answering_long(std::string tag = "r1") {
    // The tag is copied into the handler, which builds a new answer on each run.
    return [tag](CommandCall call) {
        call.respond(Answer(long_answer(tag)));
        return true;
    };
}

PageCall parts_call(std::string name = "state") {
    PageCall call = page_call(std::move(name));
    // Says that the caller can rejoin parts; without it a long answer goes whole.
    call.parts = true;
    return call;
}

PageCall fetch(const std::string& ref, std::size_t index, std::string name = "state") {
    PageCall call = page_call(std::move(name));
    // A later part is asked for by the reference from the first reply and its index. The name has
    // to be that of the command which gave the answer.
    call.part = PartRequest{ref, index};
    return call;
}

// One call's one reply through a transport with the given part limit.
Json reply_to(const CommandHandler& handler, PageCall call, std::size_t limit = 32) {
    // Wire and transport are new for each call, yet a part can be fetched in a later one. The kept
    // parts therefore outlive the transport, and the tests in this program share them. The default
    // limit of 32 is half of kLong, so it has to be cut.
    auto wire = std::make_shared<Wire>();
    auto transport = transport_to(wire);
    transport.part_limit = limit;
    run_page_call(handler, std::move(call), std::move(transport));
    EXPECT_EQ(wire->replies.size(), 1u);
    // Without a reply the result is a null value, so that the failure above is reported instead of
    // an empty list being indexed.
    return wire->replies.empty() ? Json() : Json::parse(wire->replies[0]);
}

Json refused(std::string_view sentence) { return Json{{"error", std::string(sentence)}}; }

// Passed with requests for parts, which must be answered from what was kept; running the command
// again could give a different answer.
const CommandHandler kNoHandler = [](CommandCall) -> bool {
    ADD_FAILURE() << "a part is answered without the handler";
    return false;
};

// The first reply carries its piece under "part" and the reference and count under "parts". The
// others are fetched by index and come under "ok", without a tag.
TEST(PageCallParts, ALongAnswerGoesInPartsThatRejoinToTheWhole) {
    Json first = reply_to(answering_long(), parts_call());
    ASSERT_TRUE(first.contains("part")) << first;
    EXPECT_EQ(first["tag"], "r1") << "the whole answer's revision";
    EXPECT_FALSE(first.contains("ok"));
    const auto ref = first["parts"]["ref"].get<std::string>();
    const auto count = first["parts"]["count"].get<std::size_t>();
    ASSERT_GT(count, 2u);
    std::vector<std::string> texts{first["part"].dump()};
    for (std::size_t i = 1; i < count; ++i) {
        Json part = reply_to(kNoHandler, fetch(ref, i));
        ASSERT_TRUE(part.contains("ok")) << part;
        EXPECT_FALSE(part.contains("tag"));
        texts.push_back(part["ok"].dump());
    }
    // The limit applies to the piece itself, without the envelope around it.
    for (const auto& text : texts) EXPECT_LE(text.size(), 32u) << text;
    EXPECT_EQ(test::rejoined(texts), Json::parse(kLong));
    // Part 1 was sent before, but with the last part gone the whole entry is dropped, so the
    // answer is kPartGone and not kPartSent.
    EXPECT_EQ(reply_to(kNoHandler, fetch(ref, 1)), refused(kPartGone)) << "nothing kept once all are sent";
}

TEST(PageCallParts, TheWholeAnswerWhereNoPartsAreWantedOrNeeded) {
    const std::string whole = R"({"ok":)" + kLong + R"(,"tag":"r1"})";
    struct Case {
        const char* what;
        PageCall call;
        std::size_t limit;
    };
    // The second case sets the limit to the exact length of the text, 64, which still counts as
    // within it.
    const Case cases[] = {
        {"a caller that does not rejoin parts", page_call("state"), 32},
        {"an answer within the limit", parts_call(), kLong.size()},
    };
    for (const auto& c : cases) {
        auto wire = std::make_shared<Wire>();
        auto transport = transport_to(wire);
        transport.part_limit = c.limit;
        run_page_call(answering_long(), c.call, std::move(transport));
        EXPECT_EQ(wire->replies, std::vector<std::string>{whole}) << c.what;
    }
    // An answer without seams, or a value, however long.
    EXPECT_EQ(reply_to(
                  [](CommandCall call) {
                      // No seams are set, so there is nowhere to cut and the text goes whole even
                      // at a limit of 4. No revision is set either, so the envelope has no tag.
                      call.respond(Answer(JsonText(std::string(kLong))));
                      return true;
                  },
                  parts_call(), 4),
              Json::parse(R"({"ok":)" + kLong + "}"));
}

TEST(PageCallParts, EachPartIsSentOnceToTheCommandItBelongsTo) {
    Json first = reply_to(answering_long(), parts_call());
    const auto ref = first["parts"]["ref"].get<std::string>();
    const auto count = first["parts"]["count"].get<std::size_t>();
    struct Case {
        const char* what;
        PageCall call;
        Json reply;
    };
    // The order counts, as all rows ask for the same kept answer: the refusals must not use up
    // part 1, and the last row rests on the one before. Valid indexes end at count - 1. Part 1 has
    // 30 characters; the fourth sale would bring it to 41, over the limit of 32.
    const Case cases[] = {
        {"the first part came with the answer", fetch(ref, 0), refused(kPartSent)},
        {"another command's part", fetch(ref, 1, "sync"), refused(kPartGone)},
        {"a reference never given", fetch("p0", 1), refused(kPartGone)},
        {"no such part", fetch(ref, count), refused(kPartGone)},
        {"a part", fetch(ref, 1), Json::parse(R"({"ok":{"sales":[{"n":22},{"n":333}]}})")},
        {"the same part again", fetch(ref, 1), refused(kPartSent)},
    };
    for (const auto& c : cases) EXPECT_EQ(reply_to(kNoHandler, c.call), c.reply) << c.what;
}

TEST(PageCallParts, NewerAnswersPushOutTheOldest) {
    std::vector<std::string> refs;
    // One answer more than are kept, so the first is pushed out and the others can still be
    // fetched.
    for (std::size_t i = 0; i <= AnswerParts::kKept; ++i)
        refs.push_back(reply_to(answering_long("r" + std::to_string(i)), parts_call())["parts"]["ref"]);
    EXPECT_EQ(reply_to(kNoHandler, fetch(refs[0], 1)), refused(kPartGone));
    for (std::size_t i = 1; i < refs.size(); ++i) EXPECT_TRUE(reply_to(kNoHandler, fetch(refs[i], 1)).contains("ok"));
}

TEST(PageCallParts, AnAnswerNoPartOfWhichIsAskedForGoesAfterABound) {
    auto now = std::chrono::steady_clock::time_point{};
    // The clock is passed in and reads `now`, so the test moves time by adding to it instead of
    // waiting.
    AnswerParts parts([&now] { return now; });
    auto first = parts.first_part("state", long_answer(), 32);
    ASSERT_TRUE(first.part_of());
    const auto ref = first.part_of()->ref;
    now += AnswerParts::kIdle - std::chrono::seconds(1);
    parts.sweep();
    // Asking for a part restarts the idle time, so the next step, one second short of the bound
    // again, still finds the answer kept.
    ASSERT_TRUE(parts.part("state", {ref, 1})) << "asked for in time";
    now += AnswerParts::kIdle - std::chrono::seconds(1);
    parts.sweep();
    EXPECT_EQ(parts.kept(), 1u) << "each part asked for starts the bound again";
    // Now exactly kIdle has passed since the last request, and that already counts as too long.
    now += std::chrono::seconds(1);
    parts.sweep();
    EXPECT_EQ(parts.kept(), 0u);
    // Part 2 was never sent, but it went with the rest of its answer.
    EXPECT_EQ(parts.part("state", {ref, 2}).error(), kPartGone);
}

}  // namespace
}  // namespace ledora::shell
