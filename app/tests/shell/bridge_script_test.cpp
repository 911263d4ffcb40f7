// The page side of the bridge, run in a bare JavaScriptCore context with a
// stand-in for WebKit's message handler: what it posts, how it settles the
// page's promises and how channel messages reach `onmessage`.
#include "shell/bridge_protocol.h"
#include "support/js_context.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace ledora::shell {
namespace {

// The stand-in handler keeps every posted text and the functions that
// settle the promise it answered with.
constexpr const char* kHarness = R"js(
globalThis.window = globalThis;
globalThis.posted = [];
globalThis.replies = [];
window.webkit = { messageHandlers: { ledora: { postMessage(text) {
  posted.push(text);
  return new Promise((resolve, reject) => replies.push({ resolve, reject }));
} } } };
// Leaving the page fires its pagehide listeners.
globalThis.listeners = {};
window.addEventListener = (type, listener) => (listeners[type] ||= []).push(listener);
globalThis.leave = () => (listeners.pagehide || []).forEach((listener) => listener({ persisted: false }));
)js";

class BridgeScript : public ::testing::Test {
protected:
    // The harness has to come before the bridge, which defines nothing when it finds no message
    // handler as it runs.
    void SetUp() override {
        context_ = jsc_context_new();
        run(kHarness);
        run(test::kTrackPromises);
        run(std::string(window_bridge_script()));
    }
    void TearDown() override { g_object_unref(context_); }

    // The script's value as JSON text; an exception fails the test.
    std::string run(const std::string& script) { return test::evaluate_json(context_, script); }
    // The parentheses make an object literal read as an expression and not as a block. The result
    // goes through JSON, so identity between objects has to be compared inside the script.
    Json value(const std::string& script) { return Json::parse(run("(" + script + ")")); }
    // A fresh page, with the bridge as it ships or freezing its answers.
    void start_over(bool frozen) {
        // Releases the current context before the pointer is overwritten. SetUp is not reused
        // because the bridge script differs when answers are to be frozen.
        TearDown();
        context_ = jsc_context_new();
        run(kHarness);
        run(test::kTrackPromises);
        run(frozen ? bridge_script_freezing_answers(window_bridge_script()) : std::string(window_bridge_script()));
    }

    // Owned by the fixture: made in SetUp or start_over and released in TearDown.
    JSCContext* context_ = nullptr;
};

TEST_F(BridgeScript, PostsOneCallMessagePerInvoke) {
    run("track('a', ledoraBridge.invoke('open_register', {opening_cash: '10.0000'}))");
    run("track('b', ledoraBridge.invoke('state'))");
    // A null argument is sent as an empty object, just like a missing one.
    run("track('c', ledoraBridge.invoke('state', null))");
    Json posted = value("posted");
    ASSERT_EQ(posted.size(), 3u);
    // Compared as text, so the order of the members counts too. No "since" appears because no
    // revision is held yet.
    EXPECT_EQ(posted[0], R"({"cmd":"open_register","args":{"opening_cash":"10.0000"},"channels":[],"parts":true})");
    EXPECT_EQ(posted[1], R"({"cmd":"state","args":{},"channels":[],"parts":true})");
    EXPECT_EQ(posted[2], R"({"cmd":"state","args":{},"channels":[],"parts":true})");
    // Feeds the posted text to the native reader, so that the two sides of the bridge cannot drift
    // apart unnoticed.
    for (const auto& text : posted) EXPECT_TRUE(parse_page_call(text.get<std::string>())) << text;
}

TEST_F(BridgeScript, ResolvesWithTheAnswerAndRejectsWithThePlainSentence) {
    // Three calls are open at once and each must settle with its own reply. A null answer is a
    // success, which is why the reply is told apart by its member and not by its value.
    run("track('ok', ledoraBridge.invoke('state'))");
    run("track('null', ledoraBridge.invoke('workspace_profile', {server: 'https://x'}))");
    run("track('error', ledoraBridge.invoke('pay', {}))");
    run(R"(replies[0].resolve('{"ok":{"authorized":false}}'))");
    run(R"(replies[1].resolve('{"ok":null}'))");
    run(R"(replies[2].resolve('{"error":"Open the register first."}'))");
    EXPECT_EQ(value("outcome.ok"), Json::parse(R"({"state":"resolved","value":{"authorized":false}})"));
    EXPECT_EQ(value("outcome.null"), Json::parse(R"({"state":"resolved","value":null})"));
    // The reason is the bare sentence, not an Error object, so the page can show it as it is.
    EXPECT_EQ(value("outcome.error"),
              Json::parse(R"({"state":"rejected","type":"string","isError":false,"reason":"Open the register first."})"));
}

TEST_F(BridgeScript, EveryOtherFailureIsAPlainStringToo) {
    struct Case {
        const char* setup;
        const char* reason;
    };
    // The failures come from three places: a reply that cannot be used, a handler that rejects,
    // and a call that cannot be written. The last has no expected reason because its wording comes
    // from the JavaScript engine.
    const Case cases[] = {
        {R"(track('x', ledoraBridge.invoke('state')); replies[replies.length - 1].resolve('not json'))",
         "The engine answered with an unreadable reply."},
        {R"(track('x', ledoraBridge.invoke('state')); replies[replies.length - 1].resolve('{"neither":1}'))",
         "The engine answered with an unreadable reply."},
        {R"(track('x', ledoraBridge.invoke('state')); replies[replies.length - 1].resolve(undefined))",
         "The engine answered with an unreadable reply."},
        {R"(track('x', ledoraBridge.invoke('state')); replies[replies.length - 1].reject(new Error('gone')))", "gone"},
        {R"(track('x', ledoraBridge.invoke(7)))", "The command name must be text."},
        {R"(const cycle = {}; cycle.self = cycle; track('x', ledoraBridge.invoke('state', cycle)))", nullptr},
    };
    for (const auto& c : cases) {
        // The braces give each setup a block of its own, so that its const stays out of the global
        // scope.
        run(std::string("{") + c.setup + "}");
        Json outcome = value("outcome.x");
        EXPECT_EQ(outcome["state"], "rejected") << c.setup;
        EXPECT_EQ(outcome["type"], "string") << c.setup;
        EXPECT_EQ(outcome["isError"], false) << c.setup;
        if (c.reason) {
            EXPECT_EQ(outcome["reason"], c.reason) << c.setup;
        }
    }
    // The first four cases post one call each; the numeric command name and the cyclic arguments
    // fail before anything is sent.
    EXPECT_EQ(value("posted.length"), 4) << "nothing is posted for a call that cannot be written";
}

TEST_F(BridgeScript, ChannelsCrossAsTheirIdsAndAreListed) {
    run("globalThis.one = new ledoraBridge.Channel(); globalThis.two = new ledoraBridge.Channel();");
    run("track('a', ledoraBridge.invoke('ask_ledora', {content: 'q', onEvent: one, nested: {list: [two]}}))");
    // Two rounds of parsing: value() yields a JSON string, and that string is itself the JSON text
    // of the call.
    Json call = Json::parse(value("posted[0]").get<std::string>());
    const Json& first = call["args"]["onEvent"];
    const Json& second = call["args"]["nested"]["list"][0];
    ASSERT_TRUE(first.is_object());
    ASSERT_TRUE(first["__channel"].is_number_integer());
    ASSERT_TRUE(second["__channel"].is_number_integer());
    EXPECT_NE(first["__channel"], second["__channel"]);
    // The ids are listed in the order in which the channels stand in the arguments, the nested one
    // included.
    EXPECT_EQ(call["channels"], Json::array({first["__channel"], second["__channel"]}));
    // The id is not among a channel's enumerable keys, so the page sees just onmessage, which is
    // null until it is set.
    EXPECT_EQ(value("Object.keys(one)"), Json::parse(R"(["onmessage"])"));
    EXPECT_EQ(value("one.onmessage"), nullptr);
}

TEST_F(BridgeScript, MessagesReachOnmessageInOrderUntilTheCallSettles) {
    run("globalThis.got = []; globalThis.ch = new ledoraBridge.Channel(); ch.onmessage = (m) => got.push(m);");
    run("track('a', ledoraBridge.invoke('ask_ledora', {onEvent: ch}))");
    // The id is taken from the posted call, as the native side would learn it, and not assumed.
    std::int64_t id = Json::parse(value("posted[0]").get<std::string>())["channels"][0].get<std::int64_t>();
    // The delivery function answers true when a channel took the message.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(delivery_script(id, Json{{"i", i}})), "true");
    EXPECT_EQ(value("got"), Json::parse(R"([{"i":0},{"i":1},{"i":2},{"i":3},{"i":4}])"));
    // Messages on a channel do not settle the call; only its reply does.
    EXPECT_EQ(value("outcome.a.state"), "pending");

    run(R"(replies[0].resolve('{"ok":"done"}'))");
    EXPECT_EQ(value("outcome.a"), Json::parse(R"({"state":"resolved","value":"done"})"));
    // Once the reply is in, the channel is forgotten, so a late message answers false and does not
    // reach the handler.
    EXPECT_EQ(run(delivery_script(id, Json{{"i", 5}})), "false") << "a settled call's channel takes no more";
    EXPECT_EQ(value("got.length"), 5);
}

// The channel must outlast the first reply because the second call still uses it. One call ends
// with an answer and the other with an error, so both endings are shown to let go of it.
TEST_F(BridgeScript, AChannelSharedByTwoCallsLivesUntilBothSettle) {
    run("globalThis.got = []; globalThis.ch = new ledoraBridge.Channel(); ch.onmessage = (m) => got.push(m);");
    run("track('a', ledoraBridge.invoke('x', {c: ch})); track('b', ledoraBridge.invoke('y', {c: ch}));");
    std::int64_t id = Json::parse(value("posted[0]").get<std::string>())["channels"][0].get<std::int64_t>();
    run(R"(replies[0].resolve('{"ok":1}'))");
    EXPECT_EQ(run(delivery_script(id, Json(1))), "true");
    run(R"(replies[1].resolve('{"error":"no"}'))");
    EXPECT_EQ(run(delivery_script(id, Json(2))), "false");
    EXPECT_EQ(value("got"), Json::parse("[1]"));
}

TEST_F(BridgeScript, AFailingHandlerDoesNotStopTheMessagesBehindIt) {
    run("globalThis.got = []; globalThis.ch = new ledoraBridge.Channel();"
        "ch.onmessage = (m) => { got.push(m); if (m === 1) throw new Error('boom'); };");
    run("track('a', ledoraBridge.invoke('x', {c: ch}))");
    std::int64_t id = Json::parse(value("posted[0]").get<std::string>())["channels"][0].get<std::int64_t>();
    // The handler throws on this message, yet delivery still answers true and no exception comes
    // out of the script, which run() would turn into a failure.
    EXPECT_EQ(run(delivery_script(id, Json(1))), "true");
    EXPECT_EQ(run(delivery_script(id, Json(2))), "true");
    EXPECT_EQ(value("got"), Json::parse("[1,2]"));
}

TEST_F(BridgeScript, UnknownOrUnpassedChannelsTakeNothing) {
    // Making a channel does not register it; passing it to a call does. Its handler is set here,
    // so a message that got through would show up in got.
    run("globalThis.got = []; globalThis.ch = new ledoraBridge.Channel(); ch.onmessage = (m) => got.push(m);");
    EXPECT_EQ(run(delivery_script(1, Json("x"))), "false") << "made but never passed to a call";
    EXPECT_EQ(run(delivery_script(99, Json("x"))), "false");
    EXPECT_EQ(value("got.length"), 0);
}

TEST_F(BridgeScript, TheBridgeObjectIsFrozenAndFixed) {
    EXPECT_EQ(value("Object.isFrozen(window.ledoraBridge)"), true);
    EXPECT_EQ(value("Object.isFrozen(ledoraBridge.Channel.prototype)"), true);
    EXPECT_EQ(value("Object.getOwnPropertyDescriptor(window, 'ledoraBridge').writable"), false);
    EXPECT_EQ(value("Object.getOwnPropertyDescriptor(window, 'ledoraBridge').configurable"), false);
    // Plain scripts ignore writes to frozen or read-only properties without an error, so the check
    // is that invoke is still a function afterwards.
    run("window.ledoraBridge = null; ledoraBridge.invoke = null;");
    EXPECT_EQ(value("typeof window.ledoraBridge.invoke"), "function");
    // The page takes `invoke` off the object once and calls it bare.
    run("const bare = ledoraBridge.invoke; track('bare', bare('state'));");
    // The bare call went out, so invoke does not depend on being called as a method of the bridge.
    EXPECT_EQ(value("posted.length"), 1);
}

// Evaluates the scripts one after another in a fresh context; the last one's
// value as JSON text.
std::string evaluate_all(std::initializer_list<std::string> scripts) {
    JSCContext* context = jsc_context_new();
    std::string text;
    std::size_t left = scripts.size();
    for (const auto& script : scripts) {
        // Counts down so that only the last script's value is kept; the earlier ones run for their
        // effects. An empty list would give an empty string.
        if (--left == 0) text = test::evaluate_json(context, script);
        else test::evaluate(context, script);
    }
    // Released after the value has become text, which no longer needs the context.
    g_object_unref(context);
    return text;
}

TEST(BridgeScriptWithoutHandler, DefinesNothing) {
    // With a window but no message handler the name stays undefined, so a page can test for the
    // bridge. The expected text has quotes inside because the value comes back as JSON.
    EXPECT_EQ(evaluate_all({"globalThis.window = globalThis;", std::string(window_bridge_script()),
                            "typeof window.ledoraBridge"}),
              R"("undefined")");
}

// What every transport meets: the delivery function it is given and the
// post function it answers, which gets the call and the ids of its channels.
TEST(BridgeScriptOverATransport, PostsTheCallWithItsChannelsAndDeliversWhatTheTransportHands) {
    // This transport delivers two messages inside the post itself, before it returns its promise.
    // They arrive only if the bridge registers a call's channels before posting it; registered
    // afterwards, both would be lost.
    const std::string transport = R"js((deliver) => {
      globalThis.given = deliver;
      globalThis.posts = [];
      return (message, channels) => {
        posts.push({ message, channels });
        const id = channels[0];
        deliver(id, 'first');
        deliver(id, 'second');
        return Promise.resolve('{"ok":"done"}');
      };
    })js";
    // The outcome is set in a promise continuation, so it is read by a separate script after the
    // one that makes the call.
    Json seen = Json::parse(evaluate_all({
        "globalThis.window = globalThis;",
        bridge_script(transport),
        R"js(globalThis.got = []; globalThis.outcome = null;
             const ch = new ledoraBridge.Channel(); ch.onmessage = (m) => got.push(m);
             ledoraBridge.invoke('ask_ledora', {a: ch, b: [ch]}).then((v) => { outcome = v; });)js",
        R"js(({ posts, got, outcome, same: given === window.__ledoraBridgeDeliver }))js",
    }));
    ASSERT_EQ(seen["posts"].size(), 1u);
    Json call = Json::parse(seen["posts"][0]["message"].get<std::string>());
    Json id = call["args"]["a"]["__channel"];
    // One channel stands in the arguments twice and is therefore listed twice, under the same id.
    // Each message still reaches its handler once.
    EXPECT_EQ(seen["posts"][0]["channels"], Json::array({id, id})) << "the ids as the message lists them";
    EXPECT_EQ(call["channels"], seen["posts"][0]["channels"]);
    EXPECT_EQ(seen["got"], Json::parse(R"(["first","second"])"));
    EXPECT_EQ(seen["outcome"], "done");
    // The function handed to the transport is the very one that delivery scripts call through the
    // window.
    EXPECT_EQ(seen["same"], true);
}

// A transport whose replies are not JSON text gives their reader: every
// reply it carries, whole or a part, is read by it, and one it cannot read
// is the bridge's unreadable reply.
TEST(BridgeScriptOverATransport, ItsRepliesAreReadByTheReaderItGives) {
    // The reader is a property of the post function. It notes what it was given, so the test can
    // count the replies, and throws on "misread" to stand for one it cannot decode.
    const std::string transport = R"js((deliver) => {
      globalThis.read = [];
      const post = (message) => Promise.resolve(answer(JSON.parse(message)));
      post.readReply = (reply) => {
        read.push(reply.wire);
        if (reply.wire === 'misread') throw new Error('misread');
        return JSON.parse(reply.wire);
      };
      return post;
    })js";
    struct Case {
        const char* answer;   // the reply to a call (`call`) as the transport carries it
        const char* outcome;  // what the call settles with
        int read;             // replies read
    };
    // The second row takes two reads: the first reply says there are two parts, the bridge asks
    // for the other, and [1] and [2] join to [1,2]. In the last row the reply is a bare string
    // without a wire member, so the reader fails on undefined although the string itself is valid
    // JSON.
    const Case cases[] = {
        {R"js(({ wire: '{"ok":{"a":1}}' }))js", R"({"state":"resolved","value":{"a":1}})", 1},
        {R"js(call.part ? { wire: '{"ok":{"s":[2]}}' } : { wire: '{"part":{"s":[1]},"parts":{"count":2,"ref":"p"}}' })js",
         R"({"state":"resolved","value":{"s":[1,2]}})", 2},
        {R"js(({ wire: '{"error":"Open the register first."}' }))js",
         R"({"state":"rejected","reason":"Open the register first."})", 1},
        {R"js(({ wire: 'misread' }))js", R"({"state":"rejected","reason":"The engine answered with an unreadable reply."})",
         1},
        // The reader, not JSON.parse, takes even a reply that is JSON text.
        {R"js('{"ok":1}')js", R"({"state":"rejected","reason":"The engine answered with an unreadable reply."})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The answer function is defined before the bridge is used, because the transport looks it
        // up by name when a call is posted.
        Json seen = Json::parse(evaluate_all({
            "globalThis.window = globalThis;",
            std::string("globalThis.answer = (call) => ") + c.answer + ";",
            bridge_script(transport),
            R"js(globalThis.outcome = { state: 'pending' };
                 ledoraBridge.invoke('state').then((value) => { outcome = { state: 'resolved', value }; },
                                                   (reason) => { outcome = { state: 'rejected', reason }; });)js",
            "({ outcome, read: read.length })",
        }));
        EXPECT_EQ(seen["outcome"], Json::parse(c.outcome));
        // Counting the reads shows that parts go through the reader too, and that a reply it
        // refused is not tried again.
        EXPECT_EQ(seen["read"], c.read);
    }
}

// What only the page host's transport carries is read there: the bridge the
// window ships holds nothing of it.
TEST(BridgeScriptShipped, HoldsNoReaderOfShapedReplies) {
    const std::string_view script = window_bridge_script();
    // A plain text search, so even a comment or a variable name with one of these words in the
    // window's script fails the test.
    for (const char* word : {"shaped", "shapes", "vnd.ledora"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(script.find(word), std::string_view::npos);
    }
}

TEST(BridgeScriptOverATransport, ATransportThatCannotCarryCallsDefinesNothing) {
    // The transport answers null where a post function is expected. The delivery function was
    // already handed to it, yet neither name may appear on the window.
    EXPECT_EQ(evaluate_all({"globalThis.window = globalThis;", bridge_script("(deliver) => null"),
                            "[typeof window.ledoraBridge, typeof window.__ledoraBridgeDeliver]"}),
              R"(["undefined","undefined"])");
}

TEST_F(BridgeScript, AnAnswerWithARevisionIsKeptAndBroughtUpToDate) {
    // The whole answer, with its revision: the next call quotes it.
    run("track('a', ledoraBridge.invoke('state'))");
    // The tag is the revision of this answer. The bridge holds the value under it and quotes it as
    // "since" in the next call of the same command.
    run(R"(replies[0].resolve('{"ok":{"a":1,"sales":[{"n":1},{"n":2},{"n":3}],"z":[]},"tag":"r1"}'))");
    run("globalThis.first = outcome.a.value");
    run("track('b', ledoraBridge.invoke('state'))");
    EXPECT_EQ(value("posted[1]"), R"({"cmd":"state","args":{},"channels":[],"since":"r1","parts":true})");
    // Shows that it was the held answer that added "since", as the two calls are otherwise the
    // same.
    EXPECT_EQ(value("posted[0]"), R"({"cmd":"state","args":{},"channels":[],"parts":true})") << "nothing held yet";
    // What changed: the second row left out, a new one at the end.
    run(R"(replies[1].resolve('{"delta":{"base":"r1","lists":{"sales":[[0,1,0],[2,3,1]],"z":[]},"members":{"a":2},"rows":[{"n":4}]},"tag":"r2"}'))");
    // Each triple gives a range of held rows to keep, its end not included, and how many new rows
    // follow. [0,1,0] keeps n 1 and adds none; [2,3,1] keeps n 3 and takes n 4 from "rows". The
    // empty list for z leaves it empty, and "members" replaces a with 2.
    EXPECT_EQ(value("outcome.b"), Json::parse(R"({"state":"resolved","value":{"a":2,"sales":[{"n":1},{"n":3},{"n":4}],"z":[]}})"));
    // The members keep the order of the held value, although the change message names the lists
    // first.
    EXPECT_EQ(value("Object.keys(outcome.b.value)"), Json::parse(R"(["a","sales","z"])"));
    // The rows kept are the same objects.
    EXPECT_EQ(value("outcome.b.value.sales[0] === first.sales[0] && outcome.b.value.sales[1] === first.sales[2]"), true);
    // Other commands quote nothing.
    run("track('c', ledoraBridge.invoke('sync'))");
    // Revisions are held per command, so what is held for state is not quoted for sync.
    EXPECT_EQ(value("posted[2]"), R"({"cmd":"sync","args":{},"channels":[],"parts":true})");
    run("track('d', ledoraBridge.invoke('state'))");
    // The updated value is held under the tag that came with the changes, r2, no longer under r1.
    EXPECT_EQ(Json::parse(value("posted[3]").get<std::string>())["since"], "r2");
}

TEST_F(BridgeScript, ChangesThatDoNotFitTheHeldValueAskForTheWhole) {
    run("track('a', ledoraBridge.invoke('state'))");
    run(R"(replies[0].resolve('{"ok":{"sales":[{"n":1}]},"tag":"r1"}'))");
    // One held row under r1 meets, in order: changes based on another revision, a range reaching
    // past the held rows, a list that is no array, more new rows claimed than sent, a new row left
    // over, a fractional index, no "rows" at all, and null in place of the changes.
    const char* misfits[] = {
        R"({"delta":{"base":"r0","lists":{"sales":[]},"members":{},"rows":[]},"tag":"r2"})",
        R"({"delta":{"base":"r1","lists":{"sales":[[0,5,0]]},"members":{},"rows":[]},"tag":"r2"})",
        R"({"delta":{"base":"r1","lists":{"sales":7},"members":{},"rows":[]},"tag":"r2"})",
        R"({"delta":{"base":"r1","lists":{"sales":[[0,1,2]]},"members":{},"rows":[{"n":2}]},"tag":"r2"})",
        R"({"delta":{"base":"r1","lists":{"sales":[[0,1,0]]},"members":{},"rows":[{"n":2}]},"tag":"r2"})",
        R"({"delta":{"base":"r1","lists":{"sales":[[0.5,1,0]]},"members":{},"rows":[]},"tag":"r2"})",
        R"({"delta":{"base":"r1","lists":{"sales":[[0,1,0]]},"members":{}},"tag":"r2"})",
        R"({"delta":null,"tag":"r2"})",
    };
    // The index of the next reply. Each round uses two, one for the misfit and one for the
    // repeated call, hence the step of 2.
    int at = 1;
    for (const char* misfit : misfits) {
        SCOPED_TRACE(misfit);
        run("track('x', ledoraBridge.invoke('state'))");
        // dump() turns the misfit into a quoted JavaScript string with its inner quotes escaped.
        run("replies[" + std::to_string(at) + "].resolve(" + Json(std::string(misfit)).dump() + ")");
        // Asked again without a revision, and settled by that answer.
        EXPECT_EQ(Json::parse(value("posted[" + std::to_string(at + 1) + "]").get<std::string>()).contains("since"), false);
        // The misfit is not shown to the page as an error; the promise waits for the second
        // answer.
        EXPECT_EQ(value("outcome.x.state"), "pending");
        // Brings the held value back to one row under r1, so that the next misfit meets the same
        // starting point.
        run("replies[" + std::to_string(at + 1) + "].resolve('{\"ok\":{\"sales\":[{\"n\":1}]},\"tag\":\"r1\"}')");
        EXPECT_EQ(value("outcome.x"), Json::parse(R"({"state":"resolved","value":{"sales":[{"n":1}]}})"));
        at += 2;
    }
}

TEST_F(BridgeScript, AnAnswerInPartsIsRejoinedAskingForOnePartAheadAtATime) {
    run("track('a', ledoraBridge.invoke('state'))");
    // The count includes this first part, so 3 means that the parts with index 1 and 2 are still
    // to come.
    run(R"(replies[0].resolve('{"part":{"a":1,"sales":[{"n":1}]},"parts":{"count":3,"ref":"p7"},"tag":"r1"}'))");
    // A request for a part names it by index and ref and leaves out "parts", since it does not
    // start a new answer.
    EXPECT_EQ(value("posted[1]"), R"({"cmd":"state","args":{},"channels":[],"part":{"index":1,"ref":"p7"}})");
    EXPECT_EQ(value("posted.length"), 2) << "the next part only once this one has come";
    run(R"(replies[1].resolve('{"ok":{"sales":[{"n":2},{"n":3}]}}'))");
    EXPECT_EQ(value("posted[2]"), R"({"cmd":"state","args":{},"channels":[],"part":{"index":2,"ref":"p7"}})");
    // The value is withheld until the last part is in, so the page does not see half a listing.
    EXPECT_EQ(value("outcome.a.state"), "pending");
    run(R"(replies[2].resolve('{"ok":{"sales":[{"n":4}],"t":[],"z":{"q":true}}}'))");
    // A list that goes on in a later part is appended to: one row, then two, then one make four.
    // Members seen for the first time, t and z here, are added behind.
    EXPECT_EQ(value("outcome.a"), Json::parse(R"({"state":"resolved","value":{"a":1,"sales":[{"n":1},{"n":2},{"n":3},{"n":4}],"t":[],"z":{"q":true}}})"));
    EXPECT_EQ(value("Object.keys(outcome.a.value)"), Json::parse(R"(["a","sales","t","z"])"));
    EXPECT_EQ(value("posted.length"), 3);
    // The whole value is held with its tag: what changed since comes next.
    run("globalThis.first = outcome.a.value");
    run("track('b', ledoraBridge.invoke('state'))");
    EXPECT_EQ(Json::parse(value("posted[3]").get<std::string>())["since"], "r1");
    // The range 0 to 4 covers rows from three different parts, which works only if the rejoined
    // value is what was held.
    run(R"(replies[3].resolve('{"delta":{"base":"r1","lists":{"sales":[[0,4,1]]},"members":{"a":2,"t":[],"z":null},"rows":[{"n":5}]},"tag":"r2"}'))");
    EXPECT_EQ(value("outcome.b.value.sales.length"), 5);
    EXPECT_EQ(value("outcome.b.value.sales[3] === first.sales[3]"), true);
}

TEST_F(BridgeScript, APartThatCannotBeHadAsksForTheWholeOnceMore) {
    // In order: the part is no longer kept, the reply is unreadable, the part does not go on with
    // the list that was begun, it has an object where the list's rows belong, it is an array and
    // not an object, and the transport itself fails.
    const char* failures[] = {
        R"(replies[1].resolve('{"error":"That answer is no longer kept; ask for it again."}'))",
        R"(replies[1].resolve('not json'))",
        R"(replies[1].resolve('{"ok":{"other":[2]}}'))",
        R"(replies[1].resolve('{"ok":{"sales":{"n":2}}}'))",
        R"(replies[1].resolve('{"ok":[2]}'))",
        R"(replies[1].reject(new Error('gone')))",
    };
    for (const char* failure : failures) {
        SCOPED_TRACE(failure);
        // A fresh page for each failure, so that posted and replies count from 0 again and no
        // revision is held.
        TearDown();
        SetUp();
        run("track('a', ledoraBridge.invoke('state'))");
        run(R"(replies[0].resolve('{"part":{"sales":[{"n":1}]},"parts":{"count":2,"ref":"p7"},"tag":"r1"}'))");
        run(failure);
        // Asked for whole, and settled by that answer.
        ASSERT_EQ(value("posted.length"), 3);
        // There is no "since", although the first part carried the tag r1: a revision counts as
        // held once its whole value is there.
        EXPECT_EQ(value("posted[2]"), R"({"cmd":"state","args":{},"channels":[],"parts":true})");
        EXPECT_EQ(value("outcome.a.state"), "pending");
        run(R"(replies[2].resolve('{"ok":{"sales":[{"n":1},{"n":2}]},"tag":"r2"}'))");
        EXPECT_EQ(value("outcome.a"), Json::parse(R"({"state":"resolved","value":{"sales":[{"n":1},{"n":2}]}})"));
    }
    TearDown();
    SetUp();
    // Asked again from what the page holds: what changed since may do.
    run("track('h', ledoraBridge.invoke('state'))");
    // Here a whole answer comes first, so there is something to fall back on when the next one
    // breaks off.
    run(R"(replies[0].resolve('{"ok":{"sales":[]},"tag":"r0"}'))");
    run("track('a', ledoraBridge.invoke('state'))");
    run(R"(replies[1].resolve('{"part":{"sales":[]},"parts":{"count":2,"ref":"p7"},"tag":"r1"}'))");
    run(R"(replies[2].resolve('{"error":"That answer is no longer kept; ask for it again."}'))");
    // Quotes r0, the last revision that arrived whole, and not the r1 of the answer that broke
    // off.
    EXPECT_EQ(value("posted[3]"), R"({"cmd":"state","args":{},"channels":[],"since":"r0","parts":true})");
    TearDown();
    SetUp();
    // Asked again and failing again: the part's sentence.
    run("track('a', ledoraBridge.invoke('state'))");
    // Each round is a first part followed by a failed second one: replies 0 and 1, then 2 and 3.
    for (int i = 0; i < 2; ++i) {
        run("replies[" + std::to_string(2 * i) +
            R"(].resolve('{"part":{"sales":[]},"parts":{"count":2,"ref":"p7"},"tag":"r1"}'))");
        run("replies[" + std::to_string(2 * i + 1) +
            R"(].resolve('{"error":"That answer is no longer kept; ask for it again."}'))");
    }
    // Two calls and two requests for a part. The retry happens once, so a part that keeps failing
    // ends in a rejection and not in an endless loop.
    EXPECT_EQ(value("posted.length"), 4);
    EXPECT_EQ(value("outcome.a"), Json::parse(R"({"state":"rejected","type":"string","isError":false,"reason":"That answer is no longer kept; ask for it again."})"));
}

// WebKit still runs the continuations of a page that has gone: what it
// asked before it went is not settled, so that nothing goes on from there,
// and nothing more goes out.
TEST_F(BridgeScript, APageThatHasGoneNeitherSettlesNorSends) {
    struct Case {
        const char* before;  // what happens before the page is left
        const char* after;   // what comes once it has gone
        int posted;          // calls sent in all
    };
    // Covers the ways in which a reply can arrive late: an answer, an error, a transport failure,
    // a middle part and a last part. The middle part shows that no further request goes out, the
    // last that even a complete answer is held back. The final row makes a new call after leaving.
    const Case cases[] = {
        {"", R"(replies[0].resolve('{"ok":{"authorized":true}}'))", 1},
        {"", R"(replies[0].resolve('{"error":"Open the register first."}'))", 1},
        {"", R"(replies[0].reject(new Error('gone')))", 1},
        // In parts: the part on its way is taken, no later one asked for.
        {R"(replies[0].resolve('{"part":{"sales":[{"n":1}]},"parts":{"count":3,"ref":"p7"},"tag":"r1"}'))",
         R"(replies[1].resolve('{"ok":{"sales":[{"n":2}]}}'))", 2},
        {R"(replies[0].resolve('{"part":{"sales":[{"n":1}]},"parts":{"count":2,"ref":"p7"},"tag":"r1"}'))",
         R"(replies[1].resolve('{"ok":{"sales":[{"n":2}]}}'))", 2},
        // A call made after: not sent.
        {"", "track('b', ledoraBridge.invoke('sync'))", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " / " + c.after);
        TearDown();
        SetUp();
        run("track('a', ledoraBridge.invoke('state'))");
        run(c.before);
        // Fires the pagehide listeners that the bridge registered with the harness; the context
        // itself lives on, so continuations still run.
        run("leave()");
        run(c.after);
        EXPECT_EQ(value("outcome.a.state"), "pending");
        // Just one case makes a call named b, so in the others a missing outcome counts as
        // pending.
        EXPECT_EQ(value("outcome.b ? outcome.b.state : 'pending'"), "pending");
        EXPECT_EQ(value("posted.length"), c.posted);
    }
}

TEST_F(BridgeScript, WhereTestsRunTheAnswersKeptAreFrozen) {
    // Run both ways, since the frozen bridge should differ from the shipped one in nothing but the
    // freezing.
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen);
        start_over(frozen);
        run("track('a', ledoraBridge.invoke('state'))");
        run(R"(replies[0].resolve('{"ok":{"sales":[{"n":{"deep":1}}]},"tag":"r1"}'))");
        // Looks at an object inside a row, so freezing has to go all the way down and not stop at
        // the row.
        EXPECT_EQ(value("Object.isFrozen(outcome.a.value.sales[0].n)"), frozen);
        run("track('b', ledoraBridge.invoke('state'))");
        run(R"(replies[1].resolve('{"delta":{"base":"r1","lists":{"sales":[[0,1,1]]},"members":{},"rows":[{"m":[2]}]},"tag":"r2"}'))");
        // The second row came with the changes, so rows added later are frozen as well as those of
        // the first answer.
        EXPECT_EQ(value("Object.isFrozen(outcome.b.value.sales[1].m)"), frozen);
        run("track('p', ledoraBridge.invoke('state'))");
        run(R"(replies[2].resolve('{"part":{"sales":[]},"parts":{"count":2,"ref":"p1"},"tag":"r3"}'))");
        run(R"(replies[3].resolve('{"ok":{"sales":[{"m":[3]}]}}'))");
        // Rows that arrive in a later part are frozen too.
        EXPECT_EQ(value("Object.isFrozen(outcome.p.value.sales[0].m)"), frozen);
        // An answer without a revision is the page's own to change.
        run("track('c', ledoraBridge.invoke('sync'))");
        // Reply 4 belongs to this call: replies 0 to 2 went to the three state calls and 3 to the
        // request for the second part. Without a tag the bridge does not hold the answer, so there
        // is nothing to protect by freezing it.
        run(R"(replies[4].resolve('{"ok":{"status":"ONLINE"}}'))");
        EXPECT_EQ(value("Object.isFrozen(outcome.c.value)"), false);
    }
}

// The page's listings are its own, frozen or not: what it does to one does
// not reach the next answer. (Where answers are frozen, the rows are, not
// the listings: freezing a long array costs its length here.)
TEST_F(BridgeScript, APagesListingsAreItsOwnWithAnswersFrozenOrNot) {
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen);
        start_over(frozen);
        run("track('a', ledoraBridge.invoke('state'))");
        run(R"(replies[0].resolve('{"ok":{"sales":[{"n":1}],"x":1},"tag":"r1"}'))");
        EXPECT_EQ(value("Object.isFrozen(outcome.a.value)"), frozen);
        EXPECT_EQ(value("Object.isFrozen(outcome.a.value.sales[0])"), frozen);
        // Both calls change the array in place and succeed even with answers frozen, as the
        // listing itself is left open.
        run("outcome.a.value.sales.push({ n: 'pushed' }); outcome.a.value.sales.reverse();");
        run("track('b', ledoraBridge.invoke('state'))");
        run(R"(replies[1].resolve('{"delta":{"base":"r1","lists":{"sales":[[0,1,1]]},"members":{},"rows":[{"n":2}]},"tag":"r2"}'))");
        // The range 0 to 1 keeps the first held row. Had the bridge shared its listing with the
        // page, that row would now be the pushed one.
        EXPECT_EQ(value("outcome.b.value"), Json::parse(R"({"sales":[{"n":1},{"n":2}]})"));
        EXPECT_EQ(value("Object.isFrozen(outcome.b.value) && Object.isFrozen(outcome.b.value.sales[1])"), frozen);
        run("outcome.b.value.sales.length = 0;");
        // Replacing the member needs an unfrozen answer; on a frozen one the assignment would be
        // ignored and show nothing.
        if (!frozen) run("outcome.b.value.sales = [{ n: 'replaced' }];");
        run("track('c', ledoraBridge.invoke('state'))");
        run(R"(replies[2].resolve('{"delta":{"base":"r2","lists":{"sales":[[1,2,0]]},"members":{},"rows":[]},"tag":"r3"}'))");
        // The range 1 to 2 picks the second row of revision r2, which is still there although the
        // page emptied its own listing.
        EXPECT_EQ(value("outcome.c.value"), Json::parse(R"({"sales":[{"n":2}]})"));
    }
}

// What changed, when it is long, comes in parts as a whole answer does: the
// parts are rejoined and the value then brought up to date from the held one.
TEST_F(BridgeScript, WhatChangedInPartsIsRejoinedThenBroughtUpToDate) {
    run("track('a', ledoraBridge.invoke('state'))");
    run(R"(replies[0].resolve('{"ok":{"a":1,"sales":[{"n":1},{"n":2}]},"tag":"r1"}'))");
    run("globalThis.first = outcome.a.value");
    run("track('b', ledoraBridge.invoke('state'))");
    // The ranges claim three new rows but this part brings one, so the changes cannot be applied
    // before the remaining two parts have arrived.
    run(R"(replies[1].resolve('{"delta":{"base":"r1","lists":{"sales":[[0,1,1],[1,2,2]]},"members":{"a":2},"rows":[{"n":3}]},"parts":{"count":3,"ref":"p4"},"tag":"r2"}'))");
    EXPECT_EQ(value("posted[2]"), R"({"cmd":"state","args":{},"channels":[],"part":{"index":1,"ref":"p4"}})");
    run(R"(replies[2].resolve('{"ok":{"rows":[{"n":4}]}}'))");
    EXPECT_EQ(value("outcome.b.state"), "pending");
    run(R"(replies[3].resolve('{"ok":{"rows":[{"n":5}]}}'))");
    // With n 3, 4 and 5 gathered, [0,1,1] gives n 1 and then n 3, and [1,2,2] gives n 2 and then n
    // 4 and n 5.
    EXPECT_EQ(value("outcome.b"),
              Json::parse(R"({"state":"resolved","value":{"a":2,"sales":[{"n":1},{"n":3},{"n":2},{"n":4},{"n":5}]}})"));
    EXPECT_EQ(value("outcome.b.value.sales[2] === first.sales[1]"), true);
    // A part that cannot be had: asked again from the value held.
    run("track('c', ledoraBridge.invoke('state'))");
    run(R"(replies[4].resolve('{"delta":{"base":"r2","lists":{"sales":[]},"members":{},"rows":[]},"parts":{"count":2,"ref":"p5"},"tag":"r3"}'))");
    run(R"(replies[5].resolve('{"error":"That answer is no longer kept; ask for it again."}'))");
    // The held value is still r2, because the changes towards r3 were never complete.
    EXPECT_EQ(value("posted[6]"), R"({"cmd":"state","args":{},"channels":[],"since":"r2","parts":true})");
    // The repeated call may be answered with a whole value in place of changes; it then simply
    // replaces the held one.
    run(R"(replies[6].resolve('{"ok":{"a":3,"sales":[]},"tag":"r4"}'))");
    EXPECT_EQ(value("outcome.c"), Json::parse(R"({"state":"resolved","value":{"a":3,"sales":[]}})"));
}

// Only a script the bridge made can be made to freeze; any other text ends
// the process rather than leaving a bridge unfrozen where tests run.
TEST(BridgeScriptFreezing, AnythingButTheBridgeScriptIsRefusedLoudly) {
    // Looks for the switched-on setting in the text, so a replacement that silently matched
    // nothing would be noticed.
    EXPECT_NE(bridge_script_freezing_answers(bridge_script("(deliver) => null")).find("const frozenRows = true;"),
              std::string::npos);
    // The call runs in a child process, so the process ending there does not stop the test run;
    // the message is matched against its error output.
    EXPECT_DEATH(bridge_script_freezing_answers("(() => {})()"), "not the bridge script");
}

}  // namespace
}  // namespace ledora::shell
