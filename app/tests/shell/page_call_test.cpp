// A page call turned into a command call, as both transports of the bridge
// do it: which channels become handles, and how every call is answered
// exactly once whatever the handler does.
#include "shell/page_call.h"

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
    std::mutex mutex;
    std::vector<std::string> replies;
    std::vector<std::pair<std::int64_t, Json>> sent;
};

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

class NoWindow final : public PageWindow {
public:
    bool print_page() override { return false; }
};

PageCallTransport transport_to(const std::shared_ptr<Wire>& wire, std::shared_ptr<PageWindow> window = nullptr) {
    PageCallTransport transport;
    transport.window = std::move(window);
    transport.channel = [wire](std::int64_t id) { return std::make_shared<WireChannel>(wire, id); };
    transport.reply = [wire](Result<Answer> answer) {
        std::lock_guard lock(wire->mutex);
        wire->replies.push_back(std::string(reply_envelope(std::move(answer)).view()));
    };
    return transport;
}

PageCall page_call(std::string name, Json args = Json::object(), std::vector<std::int64_t> channels = {}) {
    return PageCall{std::move(name), std::move(args), std::move(channels)};
}

// Answers whether each of the ids in args.ask gives a handle.
bool which_channels(CommandCall call) {
    Json seen = Json::object();
    for (const auto& id : call.args["ask"]) seen[std::to_string(id.get<std::int64_t>())] = call.channel(id) != nullptr;
    call.respond(seen);
    return true;
}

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
             call.respond(Json("answered"));
             throw std::runtime_error("after");
         },
         R"({"ok":"answered"})"},
        {"a handler that answers twice: the first answer stands",
         page_call("twice"),
         [](CommandCall call) {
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

TEST(PageCall, AChannelTakesMessagesUntilItsCallIsAnswered) {
    auto wire = std::make_shared<Wire>();
    std::shared_ptr<Channel> channel;
    Responder respond;
    run_page_call(
        [&](CommandCall call) {
            channel = call.channel(5);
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
            channel = call.channel(2);
            return true;
        },
        page_call("hold", Json::object(), {2}), transport_to(wire));
    ASSERT_TRUE(channel);
    EXPECT_FALSE(channel->send(Json("x")));
    EXPECT_TRUE(wire->sent.empty());
    EXPECT_EQ(wire->replies, std::vector<std::string>{R"({"error":"The command ended without an answer."})"});
}

}  // namespace
}  // namespace ledora::shell
