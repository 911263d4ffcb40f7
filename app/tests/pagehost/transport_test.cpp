// The page host's transport of the bridge, run in the bridge script in a
// bare JavaScriptCore context over a stand-in for the page's fetch (and no
// workers, so that it fetches every part itself): what it asks for and how
// the replies it takes reach the page.
#include "pagehost/shaped_json.h"
#include "pagehost/transport.h"
#include "shell/bridge_protocol.h"
#include "support/js_context.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

namespace ledora::pagehost {
namespace {

using ledora::Json;

// The stand-in fetch keeps each call it posts and the function that
// settles it with a reply's text.
constexpr const char* kHarness = R"js(
globalThis.window = globalThis;
globalThis.TextDecoder = class {};
globalThis.posted = [];
globalThis.replies = [];
window.fetch = (url, init) => {
  posted.push({ url, accept: init.headers.accept, body: init.body });
  return new Promise((resolve, reject) => replies.push({
    resolve: (text) => resolve({ text: async () => text }),
    reject,
  }));
};
)js";

class HostTransport : public ::testing::Test {
protected:
    void SetUp() override { start_over(); }
    void TearDown() override {
        if (context_) g_object_unref(context_);
        context_ = nullptr;
    }

    // A fresh page with the bridge over the page host's transport.
    void start_over() {
        TearDown();
        context_ = jsc_context_new();
        run(kHarness);
        run(test::kTrackPromises);
        run(shell::bridge_script(transport()));
    }
    // The script's value as JSON text; an exception fails the test.
    std::string run(const std::string& script) { return test::evaluate_json(context_, script); }
    Json value(const std::string& script) { return Json::parse(run("(" + script + ")")); }

    JSCContext* context_ = nullptr;
};

// Every call, and every part of a long answer, asks for long replies shaped.
TEST_F(HostTransport, AsksForLongRepliesShaped) {
    run("track('a', ledoraBridge.invoke('state'))");
    run(R"(replies[0].resolve('{"part":{"sales":[1]},"parts":{"count":2,"ref":"p1"}}'))");
    ASSERT_EQ(value("posted.length"), 2);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(value("posted[" + std::to_string(i) + "].url"), "/invoke");
        EXPECT_NE(value("posted[" + std::to_string(i) + "].accept").get<std::string>().find(kShapedJsonType),
                  std::string::npos);
    }
    EXPECT_EQ(Json::parse(value("posted[1].body").get<std::string>())["part"], Json::parse(R"({"index":1,"ref":"p1"})"));
}

// Whether two values are one as JSON.parse makes them: the same own keys in
// the same order, the same prototypes, the same numbers (-0 too).
constexpr const char* kSame = R"js(
globalThis.same = (a, b) => {
  if (a === null || typeof a !== 'object' || b === null || typeof b !== 'object') return Object.is(a, b);
  if (Object.getPrototypeOf(a) !== Object.getPrototypeOf(b)) return false;
  const keys = Reflect.ownKeys(a);
  const others = Reflect.ownKeys(b);
  if (keys.length !== others.length || keys.some((key, i) => key !== others[i])) return false;
  return keys.every((key) => {
    const one = Object.getOwnPropertyDescriptor(a, key);
    const other = Object.getOwnPropertyDescriptor(b, key);
    return one.enumerable === other.enumerable && one.writable === other.writable && same(one.value, other.value);
  });
};
)js";

// The page host sends long replies with their objects' keys written once,
// shorter ones as they are: either way each reaches the page as the value
// its plain text parses to, keys the prototype holds included, and in parts
// as well as whole.
TEST_F(HostTransport, AReplyShapedOrNotIsTheValueItsPlainTextParsesTo) {
    struct Case {
        std::vector<std::string> replies;  // plain, as the engine wrote them
        const char* value;                 // what the call settles with, parsed in the page
    };
    const Case cases[] = {
        {{R"({"ok":{"a":1,"sales":[{"n":1,"lines":[{"sku":"x","q":"1.0000"}]},{"n":2,"lines":[]}],"t":[],"z":{}}})"},
         R"({"a":1,"sales":[{"n":1,"lines":[{"sku":"x","q":"1.0000"}]},{"n":2,"lines":[]}],"t":[],"z":{}})"},
        {{R"({"ok":{"__proto__":{"polluted":true},"toString":"t","constructor":[1],"":2,"10":3,"2":4,"b":{"hasOwnProperty":0}}})"},
         R"({"__proto__":{"polluted":true},"toString":"t","constructor":[1],"":2,"10":3,"2":4,"b":{"hasOwnProperty":0}})"},
        {{R"({"ok":{"a":1,"b":2,"a":3}})"}, R"({"a":1,"b":2,"a":3})"},
        {{R"({"ok":[[[]],[{}],"s\"\\\u2028",null,true,-0,1e400,0.1]})"}, R"([[[]],[{}],"s\"\\\u2028",null,true,-0,1e400,0.1])"},
        {{R"({"part":{"a":1,"sales":[{"n":1}]},"parts":{"count":2,"ref":"p7"},"tag":"r1"})",
          R"({"ok":{"sales":[{"n":2},{"n":3}],"z":{"__proto__":[]}}})"},
         R"({"a":1,"sales":[{"n":1},{"n":2},{"n":3}],"z":{"__proto__":[]}})"},
    };
    for (const auto& c : cases) {
        for (bool shaped : {true, false}) {
            SCOPED_TRACE(c.replies.front());
            SCOPED_TRACE(shaped ? "shaped" : "plain");
            start_over();
            run(kSame);
            run("track('a', ledoraBridge.invoke('state'))");
            for (std::size_t i = 0; i < c.replies.size(); ++i) {
                auto text = shaped ? shaped_json(c.replies[i]) : c.replies[i];
                ASSERT_TRUE(text);
                run("replies[" + std::to_string(i) + "].resolve(" + Json(*text).dump() + ")");
            }
            EXPECT_EQ(value("outcome.a.state"), "resolved");
            EXPECT_EQ(value("same(outcome.a.value, JSON.parse(" + Json(std::string(c.value)).dump() + "))"), true)
                << run("JSON.stringify(outcome.a.value)");
            EXPECT_EQ(value("({}).polluted === undefined && Object.prototype.toString !== 't'"), true);
            EXPECT_EQ(value("posted.length"), static_cast<int>(c.replies.size()));
        }
    }
    // A shaped refusal is its sentence.
    start_over();
    run("track('a', ledoraBridge.invoke('state'))");
    run("replies[0].resolve(" + Json(*shaped_json(R"({"error":"Open the register first."})")).dump() + ")");
    EXPECT_EQ(value("outcome.a.reason"), "Open the register first.");
}

TEST_F(HostTransport, AShapedReplyThatDoesNotReadSoIsUnreadable) {
    const char* replies[] = {
        R"({"shaped":[1,0],"shapes":"x"})",
        R"({"shaped":[1,0]})",
        R"({"shaped":[1,1],"shapes":[["ok"]]})",
        R"({"shaped":[1,"0"],"shapes":[["ok"]]})",
        R"({"shaped":[1,0.5],"shapes":[["ok"]]})",
        R"({"shaped":[1,2,0],"shapes":[["ok"]]})",
        R"({"shaped":[0],"shapes":[["ok"]]})",
        R"({"shaped":[{"a":1},0],"shapes":[["ok"]]})",
        R"({"shaped":[[],0],"shapes":[["ok"]]})",
        R"({"shaped":[1,0],"shapes":[[1]]})",
        R"({"shaped":[1,0],"shapes":[null]})",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        start_over();
        run("track('a', ledoraBridge.invoke('state'))");
        run("replies[0].resolve(" + Json(std::string(reply)).dump() + ")");
        EXPECT_EQ(value("outcome.a"),
                  Json::parse(R"({"state":"rejected","type":"string","isError":false,"reason":"The engine answered with an unreadable reply."})"));
    }
}

}  // namespace
}  // namespace ledora::pagehost
