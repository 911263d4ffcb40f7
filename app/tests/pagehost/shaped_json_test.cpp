// Long replies with their objects' keys written once: the text as it goes,
// and the value read back from it, which must be the plain text's.
#include "pagehost/shaped_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace ledora::pagehost {
namespace {

using Ordered = nlohmann::ordered_json;

// The value a shaped text stands for, read as the page reads it (each
// object from its values and its shape's keys, each array from its items).
Ordered rebuilt(const Ordered& node, const Ordered& shapes) {
    if (!node.is_array()) return node;
    const Ordered& tag = node.back();
    Ordered out;
    if (tag == -1) {
        out = Ordered::array();
        for (std::size_t i = 0; i + 1 < node.size(); ++i) out.push_back(rebuilt(node[i], shapes));
        return out;
    }
    const Ordered& keys = shapes.at(tag.get<std::size_t>());
    EXPECT_EQ(keys.size(), node.size() - 1);
    out = Ordered::object();
    for (std::size_t i = 0; i + 1 < node.size(); ++i) out[keys[i].get<std::string>()] = rebuilt(node[i], shapes);
    return out;
}

Ordered read_back(const std::string& shaped) {
    const Ordered doc = Ordered::parse(shaped);
    EXPECT_EQ(doc.size(), 2u);
    return rebuilt(doc.at("shaped"), doc.at("shapes"));
}

TEST(ShapedJson, ObjectsAreTheirValuesAndTheirShapeArraysTheirItemsAndMinusOne) {
    struct Case {
        const char* plain;
        const char* shaped;
    };
    const Case cases[] = {
        // The inner object closes first: its keys are shape 0, which the
        // outer one, with the same keys, shares.
        {R"({"a":1,"b":[{"a":2,"b":[]},{}]})", R"({"shaped":[1,[[2,[-1],0],[1],-1],0],"shapes":[["a","b"],[]]})"},
        {R"([])", R"({"shaped":[-1],"shapes":[]})"},
        {R"({})", R"({"shaped":[0],"shapes":[[]]})"},
        {R"("text")", R"({"shaped":"text","shapes":[]})"},
        {R"(-1.5e-7)", R"({"shaped":-1.5e-7,"shapes":[]})"},
        // Keys and strings go as they were written, escapes and all.
        {R"({"q\"\\":"a\"b\\","\u00e9":null})", R"({"shaped":["a\"b\\",null,0],"shapes":[["q\"\\","\u00e9"]]})"},
        // Rows of one listing share one shape, in whatever order they come.
        {R"({"rows":[{"id":1,"n":"x"},{"id":2,"n":"y"},{"n":"z","id":3}]})",
         R"({"shaped":[[[1,"x",0],[2,"y",0],["z",3,1],-1],2],"shapes":[["id","n"],["n","id"],["rows"]]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        auto shaped = shaped_json(c.plain);
        ASSERT_TRUE(shaped);
        EXPECT_EQ(*shaped, c.shaped);
        EXPECT_EQ(read_back(*shaped), Ordered::parse(c.plain));
    }
}

// Space between the marks may stay where it stood.
TEST(ShapedJson, SpaceBetweenTheMarksReadsAsWithout) {
    const char* texts[] = {
        " { \"a\" : [ true , false ] ,\n\t\"b\" : { } } ",
        "[ ]",
        "\r\n[ 1 , { } , [ ] , { \"x\" :\"y\" } ]\t",
        "  \"text\"  ",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto shaped = shaped_json(text);
        ASSERT_TRUE(shaped);
        EXPECT_EQ(read_back(*shaped), Ordered::parse(text));
    }
}

TEST(ShapedJson, ATextThatIsNotOneValueIsLeftPlain) {
    const char* texts[] = {
        "", "   ", "{", "[", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{1:2}", "{\"a\":1}x", "[] []",
        "\"open", "\"ends in an escape\\\"", "tru", "nul", "+1", "[1,,2]", "}", "]", "{\"a\" 1}", "[\"a\":1]",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(shaped_json(text));
    }
}

TEST(ShapedJson, NestingIsBoundedSoNoTextExhaustsTheStack) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(shaped_json(nested(200)));
    EXPECT_FALSE(shaped_json(nested(300)));
    EXPECT_FALSE(shaped_json(std::string(1'000'000, '[')));
}

// Values of every kind, nested, with keys and strings that need escaping,
// read back to what they were.
Ordered random_value(std::mt19937& random, int depth) {
    const char pieces[][8] = {"a", "id", "\"", "\\", "\n", "\u00e9", "\xF0\x9F\x98\x80", "[", "}", ",", ":", " ", "\t"};
    auto text = [&] {
        std::string s;
        const int n = static_cast<int>(random() % 6);
        for (int i = 0; i < n; ++i) s += pieces[random() % std::size(pieces)];
        return s;
    };
    switch (depth > 4 ? random() % 4 : random() % 6) {
    case 0: return nullptr;
    case 1: return random() % 2 == 0;
    case 2: return static_cast<double>(static_cast<int>(random() % 2001) - 1000) / 8;
    case 3: return text();
    case 4: {
        Ordered array = Ordered::array();
        for (int i = static_cast<int>(random() % 5); i > 0; --i) array.push_back(random_value(random, depth + 1));
        return array;
    }
    default: {
        Ordered object = Ordered::object();
        for (int i = static_cast<int>(random() % 5); i > 0; --i) object[text()] = random_value(random, depth + 1);
        return object;
    }
    }
}

TEST(ShapedJson, AnyValueReadsBackAsItWas) {
    std::mt19937 random(20261217);
    for (int round = 0; round < 2000; ++round) {
        const Ordered value = random_value(random, 0);
        const std::string plain = value.dump();
        SCOPED_TRACE(plain);
        auto shaped = shaped_json(plain);
        ASSERT_TRUE(shaped);
        ASSERT_EQ(read_back(*shaped), value);
    }
}

}  // namespace
}  // namespace ledora::pagehost
