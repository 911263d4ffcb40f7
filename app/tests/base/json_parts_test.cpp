// A long text cut at its seams into parts that are JSON texts of their own.
#include "base/json.h"
#include "support/answer_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledora {
namespace {

// A text with a seam before every element of its arrays at `keys`, written
// the way the snapshot writes its listings.
JsonText with_seams(const std::string& text, std::vector<std::string> keys) {
    JsonText out(text);
    std::vector<JsonText::Seams> seams;
    for (auto& key : keys) {
        JsonText::Seams s{key, {}};
        const std::string opening = "\"" + key + "\":[";
        std::size_t at = text.find(opening);
        if (at == std::string::npos) continue;
        at += opening.size();
        // Top-level elements only: depth counted over brackets and braces
        // (the fixtures hold no strings with either).
        int depth = 0;
        if (text[at] != ']') s.at.push_back(at);
        for (std::size_t i = at; i < text.size(); ++i) {
            char c = text[i];
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') {
                if (depth == 0) break;
                --depth;
            }
            if (c == ',' && depth == 0) s.at.push_back(i + 1);
        }
        seams.push_back(std::move(s));
    }
    out.set_seams(std::move(seams));
    return out;
}

TEST(AnswerParts, EachPartWithinTheLimitWhereASeamAllows) {
    const std::string two = R"({"a":1,"commands":[{"c":1},{"c":22},{"c":333}],"drafts":[],"m":"x","sales":[1,2,3,4,5,6,7,8,9],"z":null})";
    const std::string wide = R"({"a":1,"sales":[1,"a row far longer than the limit of this case",3],"z":0})";
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> keys;
        std::size_t limit;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"within the limit: the text itself", two, {"commands", "sales"}, two.size(), {two}},
        {"no seams: the text itself, however long", two, {}, 10, {two}},
        {"one byte over the limit: two parts",
         two,
         {"commands", "drafts", "sales"},
         two.size() - 1,
         {R"({"a":1,"commands":[{"c":1},{"c":22},{"c":333}],"drafts":[],"m":"x","sales":[1,2,3,4,5,6,7,8]})",
          R"({"sales":[9],"z":null})"}},
        {"a part exactly at the limit is kept whole",
         two,
         {"commands", "sales"},
         std::string(R"({"a":1,"commands":[{"c":1},{"c":22}]})").size(),
         {R"({"a":1,"commands":[{"c":1},{"c":22}]})", R"({"commands":[{"c":333}],"drafts":[],"m":"x","sales":[]})",
          R"({"sales":[1,2,3,4,5,6,7,8]})", R"({"sales":[9],"z":null})"}},
        {"across two listings and an empty one",
         two,
         {"commands", "drafts", "sales"},
         48,
         {R"({"a":1,"commands":[{"c":1},{"c":22}]})", R"({"commands":[{"c":333}],"drafts":[],"m":"x","sales":[]})",
          R"({"sales":[1,2,3,4,5,6,7,8,9],"z":null})"}},
        {"a row longer than the limit stands alone",
         wide,
         {"sales"},
         24,
         {R"({"a":1,"sales":[1]})", R"({"sales":["a row far longer than the limit of this case"]})",
          R"({"sales":[3],"z":0})"}},
        {"a limit below any part: cut at every row",
         R"({"s":[10,20,30]})",
         {"s"},
         1,
         {R"({"s":[]})", R"({"s":[10]})", R"({"s":[20]})", R"({"s":[30]})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(test::checked_parts(with_seams(c.text, c.keys), c.limit), c.parts);
    }
}

// A first part with a limit of its own: it leaves sooner, and the parts
// after it are cut at the limit as before.
TEST(AnswerParts, TheFirstPartMayHaveALimitOfItsOwn) {
    const std::string text = R"({"a":1,"sales":[10,20,30,40,50,60],"z":0})";
    struct Case {
        std::size_t limit;
        std::size_t first_limit;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {26, 20, {R"({"a":1,"sales":[10]})", R"({"sales":[20,30,40,50]})", R"({"sales":[60],"z":0})"}},
        {26, 1, {R"({"a":1,"sales":[]})", R"({"sales":[10,20,30,40,50]})", R"({"sales":[60],"z":0})"}},
        // The same as one limit for all where the first is as long.
        {26, 26, {R"({"a":1,"sales":[10,20,30]})", R"({"sales":[40,50,60],"z":0})"}},
        // Short enough as a whole: one text, whatever the first part's limit.
        {text.size(), 10, {text}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.first_limit));
        EXPECT_EQ(test::checked_parts(with_seams(text, {"sales"}), c.limit, c.first_limit), c.parts);
    }
    for (std::size_t first = 1; first <= text.size(); ++first)
        for (std::size_t limit = 1; limit <= text.size(); ++limit)
            test::checked_parts(with_seams(text, {"sales"}), limit, first);
}

TEST(AnswerParts, EveryLimitRejoinsToTheWhole) {
    const std::string text =
        R"({"a":[1],"commands":[{"k":[1,2]},{"k":"é"},{}],"drafts":[],"sales":[[1],[2,3],{"x":{"y":[4]}},5,6],"z":{"q":[]}})";
    auto whole = with_seams(text, {"commands", "drafts", "sales"});
    std::size_t most = 0;
    for (std::size_t limit = 1; limit <= text.size() + 1; ++limit)
        most = std::max(most, test::checked_parts(whole, limit).size());
    EXPECT_GT(most, 8u) << "the small limits cut at every row";
}

TEST(AnswerParts, SeamsThatAreNoPlaceToCutAreIgnored) {
    // Outside the text, out of order or not at an element's start: the text
    // is cut at the good ones only.
    JsonText whole(std::string(R"({"s":[10,20,30]})"));
    whole.set_seams({{"s", {0, 9, 6, 3, 100}}});
    EXPECT_EQ(test::checked_parts(whole, 12), (std::vector<std::string>{R"({"s":[10]})", R"({"s":[20,30]})"}));
}

}  // namespace
}  // namespace ledora
