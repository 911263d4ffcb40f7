// The bridge's messages as text: calls from the page, the reply envelope,
// the delivery of channel messages and the page's own origin.
#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

namespace ledora::shell {
namespace {

// A channel appears twice in a call: in the arguments as an object holding its id, which stays
// there untouched, and in the list of ids beside them.
TEST(PageCallMessage, ReadsNameArgumentsAndChannels) {
    auto call = parse_page_call(R"({"cmd":"ask_ledora","args":{"content":"hi","onEvent":{"__channel":3}},"channels":[3]})");
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->name, "ask_ledora");
    EXPECT_EQ(call->args, Json::parse(R"({"content":"hi","onEvent":{"__channel":3}})"));
    EXPECT_EQ(call->channels, std::vector<std::int64_t>{3});
}

TEST(PageCallMessage, AbsentOrNullArgumentsReadAsAnEmptyObject) {
    // Leaving the arguments out and sending null must read alike, so that a command sees an object
    // in both cases.
    for (const char* text : {R"({"cmd":"state"})", R"({"cmd":"state","args":null,"channels":[]})"}) {
        auto call = parse_page_call(text);
        ASSERT_TRUE(call) << text;
        EXPECT_EQ(call->args, Json::object()) << text;
        EXPECT_TRUE(call->channels.empty());
    }
    // Other values cross as they are; the command's own reading refuses them.
    auto array = parse_page_call(R"({"cmd":"state","args":[1]})");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->args, Json::parse("[1]"));
}

TEST(PageCallMessage, RefusesWhatIsNoCall) {
    using namespace std::string_literals;
    // The groups are: text that is no JSON object, a missing or non-text command, channels that
    // are not a list of integers, text after the value, and malformed part fields.
    // 18446744073709551615 is the largest unsigned 64-bit number and does not fit the signed ids.
    // The s suffix on the last two keeps the text beyond the NUL, where a plain literal would be
    // cut.
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        R"("state")",
        R"({"args":{}})",
        R"({"cmd":7})",
        R"({"cmd":null})",
        R"({"cmd":"state","channels":3})",
        R"({"cmd":"state","channels":["1"]})",
        R"({"cmd":"state","channels":[1.5]})",
        R"({"cmd":"state","channels":[18446744073709551615]})",
        R"({"cmd":"state"} trailing)",
        R"({"cmd":"state","parts":1})",
        R"({"cmd":"state","part":[1]})",
        R"({"cmd":"state","part":{"index":1}})",
        R"({"cmd":"state","part":{"index":-1,"ref":"p1"}})",
        R"({"cmd":"state","part":{"index":1.5,"ref":"p1"}})",
        R"({"cmd":"state","part":{"index":1,"ref":2}})",
        // Read by length: what follows a NUL is still text after the value.
        "{\"cmd\":\"cancel_draft\",\"args\":{\"id\":\"nul\"}}\0this is not json {{{"s,
        "{\"cmd\":\"state\"}\0"s,
    };
    for (const auto& text : cases) {
        auto call = parse_page_call(text);
        // PrintToString escapes the text, so a NUL in a failing case is visible in the message.
        ASSERT_FALSE(call) << testing::PrintToString(text);
        // One sentence serves for the whole table; the page is not told which field was wrong.
        EXPECT_EQ(call.error(), "The page sent an unreadable command call.");
    }
}

TEST(PageCallMessage, RefusesNestingBeyondTheReadersLimit) {
    // Well-formed JSON with 200 arrays inside each other, so the depth is what gets it refused.
    std::string deep = R"({"cmd":"x","args":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_FALSE(parse_page_call(deep));
}

// The keys are given as b, a and come out as a, b without spaces, which lets the other tests
// compare envelopes as text.
TEST(ReplyEnvelope, OkOrErrorWithCompactSortedJson) {
    EXPECT_EQ(reply_envelope(Json::parse(R"({"b":1,"a":[true,null]})")).view(), R"({"ok":{"a":[true,null],"b":1}})");
    EXPECT_EQ(reply_envelope(Json(nullptr)).view(), R"({"ok":null})");
    EXPECT_EQ(reply_envelope(fail("Storage busy.")).view(), R"({"error":"Storage busy."})");
    // A quote and a line break in the sentence must be escaped, or the envelope would not be valid
    // JSON.
    EXPECT_EQ(reply_envelope(fail("Say \"no\"\n")).view(), R"({"error":"Say \"no\"\n"})");
}

TEST(ReplyEnvelope, AnAnswerGivenAsTextIsTheSameEnvelope) {
    // The control character and the accented letter make the two routes agree on escaping too, not
    // just on structure.
    const std::string text = R"({"a":[true,null],"b":"\u0001\u00e9"})";
    Json value = *read_json(text);
    std::string written = write_json(value);
    EXPECT_EQ(reply_envelope(Answer(JsonText(written))).view(), reply_envelope(value).view());
    // Behind room kept for the opening.
    EXPECT_EQ(reply_envelope(Answer(JsonText(std::string(kJsonTextRoom, ' ') + written, kJsonTextRoom))).view(),
              reply_envelope(value).view());
}

TEST(ReplyEnvelope, ARevisionIsTaggedAndChangesGoUnderTheirOwnName) {
    struct Case {
        bool delta;
        const char* expected;
    } cases[] = {
        {false, R"({"ok":{"a":1},"tag":"r\"7"})"},
        {true, R"({"delta":{"a":1},"tag":"r\"7"})"},
    };
    for (const auto& c : cases) {
        // The room is filler in front of the JSON and must leave no trace in the envelope, so both
        // amounts expect the same text. The tag r"7 contains a quote to show that it is escaped as
        // well.
        for (std::size_t room : {std::size_t(0), kJsonTextRoom}) {
            JsonText text(std::string(room, ' ') + R"({"a":1})", room);
            text.set_revision({"r\"7", c.delta});
            EXPECT_EQ(reply_envelope(Answer(std::move(text))).view(), c.expected) << room;
        }
    }
}

TEST(PageCallMessage, TheRevisionHeldIsRead) {
    auto call = parse_page_call(R"({"cmd":"state","args":{},"channels":[],"since":"r1"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->since, "r1");
    // No revision reads as an empty string, while a revision that is not text makes the whole call
    // unreadable.
    EXPECT_EQ(parse_page_call(R"({"cmd":"state"})")->since, "");
    EXPECT_FALSE(parse_page_call(R"({"cmd":"state","since":7})"));
}

TEST(PageCallMessage, WhetherThePageRejoinsPartsAndWhichPartItAsksFor) {
    // "parts" is a flag saying that the page can rejoin an answer; "part" asks for one piece by
    // its index and the ref it was given.
    auto call = parse_page_call(R"({"cmd":"state","args":{},"channels":[],"parts":true})");
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->parts);
    EXPECT_FALSE(call->part);
    EXPECT_FALSE(parse_page_call(R"({"cmd":"state"})")->parts);
    auto part = parse_page_call(R"({"cmd":"state","args":{},"channels":[],"part":{"index":3,"ref":"p9"}})");
    // Both levels are checked before the dereferences below: that the call was read and that it
    // names a part.
    ASSERT_TRUE(part && part->part);
    EXPECT_EQ(part->part->ref, "p9");
    EXPECT_EQ(part->part->index, 3u);
}

TEST(ReplyEnvelope, TheFirstPartNamesTheOthersBeforeItsTag) {
    for (bool tagged : {true, false}) {
        for (std::size_t room : {std::size_t(0), kJsonTextRoom}) {
            JsonText text(std::string(room, ' ') + R"({"s":[1]})", room);
            if (tagged) text.set_revision({"r1", false});
            // The ref contains a quote, so its escaping is covered along with the order of the
            // members: the part, then count and ref, then the tag if there is one.
            text.set_part_of({"p\"2", 3});
            EXPECT_EQ(reply_envelope(Answer(std::move(text))).view(),
                      std::string(R"({"part":{"s":[1]},"parts":{"count":3,"ref":"p\"2"})") +
                          (tagged ? R"(,"tag":"r1"})" : "}"));
        }
    }
}

TEST(ChannelDelivery, CallsTheDeliveryFunctionWithTheMessageAsALiteral) {
    // The message is written by the same sorted writer, so "data" comes before "event".
    EXPECT_EQ(delivery_script(4, Json::parse(R"({"event":"delta","data":{"text":"a"}})")),
              R"(window.__ledoraBridgeDeliver(4,{"data":{"text":"a"},"event":"delta"});)");
    EXPECT_EQ(delivery_script(-1, Json("x")), R"(window.__ledoraBridgeDeliver(-1,"x");)");
}

TEST(ChannelDelivery, EscapesWhatCouldEndTheLiteral) {
    // Quotes, back slashes and control characters come escaped from the
    // writer; the line and paragraph separators are escaped here.
    Json message = {{"text", "a\"b\\c\n\x01 \u2028 \u2029 </script> ${x} `"}};
    std::string script = delivery_script(1, message);
    // U+2028 and U+2029 become six plain characters each. The closing script tag, the ${x} and the
    // backtick stay as they are, since none of them ends a double-quoted string.
    EXPECT_EQ(script,
              "window.__ledoraBridgeDeliver(1,{\"text\":\"a\\\"b\\\\c\\n\\u0001 \\u2028 \\u2029 </script> ${x} `\"});");
    // The UTF-8 bytes of the two separators, to be sure that no raw one is left beside the escaped
    // form.
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
}

TEST(PageOrigin, OnlyTheAppHostOfTheScheme) {
    struct Case {
        const char* uri;
        bool inside;
    };
    // After "app" the address must end or go on with "/", "?" or "#". That rules out longer host
    // names, a port, and "app@evil", where app is the user part and evil the host. The comparison
    // minds letter case.
    const Case cases[] = {
        {"ledora://app", true},
        {"ledora://app/", true},
        {"ledora://app/index.html", true},
        {"ledora://app?x=1", true},
        {"ledora://app#top", true},
        {"ledora://application/", false},
        {"ledora://app.evil/", false},
        {"ledora://app@evil/", false},
        {"ledora://app:8080/", false},
        {"ledora://other/index.html", false},
        {"https://app/", false},
        {"http://127.0.0.1/", false},
        {"about:blank", false},
        {"file:///etc/passwd", false},
        {"LEDORA://APP/", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_page_uri(c.uri), c.inside) << c.uri;
}

}  // namespace
}  // namespace ledora::shell
