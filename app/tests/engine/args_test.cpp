/*
 * Checks how command arguments are read out of JSON and refused. A table pairs raw JSON texts with
 * a kind of reader, and read_as turns each outcome into one JSON value or an error, so that a
 * single loop can compare them. The other tests build a CommandCall by hand and check the words of
 * an error, the lookup of a channel through the call's own function, and that a JSON argument is a
 * reference into the call.
 */
#include "engine/args.h"

#include <gtest/gtest.h>

namespace ledora::engine {
namespace {

// Picks the reader of Args that read_as calls; a new value needs a case in its switch, or it falls
// through to the final error.
enum class Type { Text, OptionalText, Integer, OptionalInteger, Boolean, AnyJson, OptionalJson };

// Reads `key` from the arguments as the type; answers the value read (as
// JSON, "none" for an absent optional) or the error.
Result<Json> read_as(Type type, const Json& args) {
    CommandCall call;
    call.name = "probe";
    call.args = args;
    Args a(call);
    // Brings results of different types to Result<Json>; an error passes through unchanged.
    auto wrap = [](auto r) -> Result<Json> {
        if (!r) return fail(r.error());
        // Decided at compile time because `**r` is valid only where the result holds an optional;
        // for a plain integer or boolean that branch would not compile.
        if constexpr (requires { r->has_value(); }) {
            if (!r->has_value()) return Json("none");
            return Json(**r);
        } else {
            return Json(*r);
        }
    };
    switch (type) {
        case Type::Text: return wrap(a.text("k"));
        case Type::OptionalText: return wrap(a.optional_text("k"));
        case Type::Integer: return wrap(a.integer("k"));
        case Type::OptionalInteger: return wrap(a.optional_integer("k"));
        case Type::Boolean: return wrap(a.boolean("k"));
        case Type::AnyJson: {
            auto r = a.json("k");
            if (!r) return fail(r.error());
            // The value stands in the local `call`, so it is copied into the result before `call`
            // goes out of scope.
            return r->get();
        }
        case Type::OptionalJson: return wrap(a.optional_json("k"));
    }
    return fail("unreachable");
}

// Null tells the kinds apart: an error for Text and Integer, "none" for the optional kinds, a
// value for AnyJson. Integers are judged by how they are written, so 1.0 and 1e3 are refused
// although whole, and 9223372036854775808 is refused as one above INT64_MAX.
TEST(Args, TypesAcceptOnlyTheirJson) {
    struct Case {
        Type type;
        const char* args;
        std::optional<Json> value;  // nullopt: an argument error
    } cases[] = {
        {Type::Text, R"({"k":"5"})", Json("5")},
        {Type::Text, R"({"k":""})", Json("")},
        {Type::Text, R"({"k":5})", std::nullopt},
        {Type::Text, R"({"k":null})", std::nullopt},
        {Type::Text, R"({})", std::nullopt},
        {Type::OptionalText, R"({"k":"a"})", Json("a")},
        {Type::OptionalText, R"({"k":null})", Json("none")},
        {Type::OptionalText, R"({})", Json("none")},
        {Type::OptionalText, R"({"k":1})", std::nullopt},
        {Type::Integer, R"({"k":5})", Json(5)},
        {Type::Integer, R"({"k":-9223372036854775808})", Json(INT64_MIN)},
        {Type::Integer, R"({"k":9223372036854775807})", Json(INT64_MAX)},
        {Type::Integer, R"({"k":9223372036854775808})", std::nullopt},
        {Type::Integer, R"({"k":1.0})", std::nullopt},
        {Type::Integer, R"({"k":1.5})", std::nullopt},
        {Type::Integer, R"({"k":1e3})", std::nullopt},
        {Type::Integer, R"({"k":"5"})", std::nullopt},
        {Type::Integer, R"({"k":null})", std::nullopt},
        {Type::Integer, R"({})", std::nullopt},
        {Type::OptionalInteger, R"({"k":7})", Json(7)},
        {Type::OptionalInteger, R"({"k":null})", Json("none")},
        {Type::OptionalInteger, R"({})", Json("none")},
        {Type::OptionalInteger, R"({"k":7.5})", std::nullopt},
        {Type::OptionalInteger, R"({"k":"7"})", std::nullopt},
        {Type::Boolean, R"({"k":true})", Json(true)},
        {Type::Boolean, R"({"k":false})", Json(false)},
        {Type::Boolean, R"({"k":0})", std::nullopt},
        {Type::Boolean, R"({"k":"true"})", std::nullopt},
        {Type::Boolean, R"({})", std::nullopt},
        {Type::AnyJson, R"({"k":null})", Json(nullptr)},
        {Type::AnyJson, R"({"k":[1]})", Json::array({1})},
        {Type::AnyJson, R"({})", std::nullopt},
        {Type::OptionalJson, R"({"k":{"a":1}})", Json({{"a", 1}})},
        {Type::OptionalJson, R"({"k":null})", Json("none")},
        {Type::OptionalJson, R"({})", Json("none")},
    };
    for (const auto& c : cases) {
        auto got = read_as(c.type, *read_json(c.args));
        if (c.value) {
            ASSERT_TRUE(got) << c.args << ": " << got.error();
            EXPECT_EQ(*got, *c.value) << c.args;
        } else {
            EXPECT_FALSE(got) << c.args << " read as " << (got ? write_json(*got) : "");
        }
    }
}

TEST(Args, ErrorsNameTheKeyTheCommandAndTheCause) {
    CommandCall call;
    call.name = "pay";
    call.args = {{"cash", 5}};
    Args a(call);
    auto wrong = a.text("cash");
    ASSERT_FALSE(wrong);
    // Looks for parts of the sentence, so its wording may change as long as the key, the command,
    // the kind found and the kind expected stay in it.
    EXPECT_NE(wrong.error().find("`cash`"), std::string::npos);
    EXPECT_NE(wrong.error().find("`pay`"), std::string::npos);
    EXPECT_NE(wrong.error().find("an integer"), std::string::npos);
    EXPECT_NE(wrong.error().find("expected a string"), std::string::npos);
    auto missing = a.text("draftId");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("draftId"), std::string::npos);
    EXPECT_NE(missing.error().find("missing"), std::string::npos);
}

TEST(Args, ChannelCrossesAsAnIdOfThisPage) {
    struct Probe : Channel {
        bool send(const Json&) override { return true; }
    };
    auto probe = std::make_shared<Probe>();
    CommandCall call;
    call.name = "ask_ledora";
    // Knows the id 3 alone; the null it gives for 4 must come out of the reader as an error, not
    // as an empty channel.
    call.channel = [&](std::int64_t id) -> std::shared_ptr<Channel> { return id == 3 ? probe : nullptr; };
    auto read = [&](const char* args) {
        call.args = *read_json(args);
        return Args(call).channel("onEvent");
    };
    EXPECT_EQ(*read(R"({"onEvent":{"__channel":3}})"), probe);
    EXPECT_FALSE(read(R"({"onEvent":{"__channel":4}})"));
    // The right id as a string, then bare without its object: neither form is taken for a channel.
    EXPECT_FALSE(read(R"({"onEvent":{"__channel":"3"}})"));
    EXPECT_FALSE(read(R"({"onEvent":3})"));
    EXPECT_FALSE(read(R"({})"));
}

// A large value (a draft's lines) is read where it stands in the call.
TEST(Args, AnyJsonIsTheCallsOwnValueNotACopy) {
    CommandCall call;
    call.name = "probe";
    call.args = Json{{"k", Json::array({1, 2, 3})}};
    auto read = Args(call).json("k");
    ASSERT_TRUE(read);
    // Compares addresses, not contents. The Args was a temporary and is gone by now, so the
    // reference must lead into `call`.
    EXPECT_EQ(&read->get(), &call.args["k"]);
}

}  // namespace
}  // namespace ledora::engine
