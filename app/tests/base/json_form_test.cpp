#include "base/bridge.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace ledora {
namespace {

// What the copy must equal: the text read and written again, or no text
// when the reader refuses it.
std::optional<std::string> read_and_written(std::string_view text) {
    auto value = read_json(text);
    if (!value) return std::nullopt;
    return write_json(*value);
}

// The scanner's contract on one text: true only for a text the reader takes
// and the writer gives back unchanged, and the appended text always what
// reading and writing gives.
void expect_same_as_read_and_write(std::string_view text) {
    auto expected = read_and_written(text);
    if (is_written_json(text)) {
        ASSERT_TRUE(expected) << "taken as written, refused by the reader: " << testing::PrintToString(std::string(text));
        ASSERT_EQ(*expected, text) << "taken as written, written otherwise";
    }
    std::string out = "prefix";
    bool appended = append_json_text(out, text);
    ASSERT_EQ(appended, expected.has_value()) << testing::PrintToString(std::string(text));
    EXPECT_EQ(out, "prefix" + expected.value_or("")) << testing::PrintToString(std::string(text));
}

std::string nested(int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

TEST(JsonWrittenForm, TellsTheWritersFormFromEverythingElse) {
    struct Case {
        std::string text;
        bool written;  // is_written_json
    } cases[] = {
        // The writer's own forms.
        {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
        {R"([])", true},
        {R"({})", true},
        {R"("")", true},
        {R"(0)", true},
        {R"(-12)", true},
        {R"(18446744073709551615)", true},
        {R"(-9223372036854775808)", true},
        {R"(1.0)", true},
        {R"(-0.0)", true},
        {R"(0.1)", true},
        {R"(1.5e+300)", true},
        {R"(1e-07)", true},
        {"\"a\\\"b\\\\c\\n\\t\\r\\b\\f\\u0001\\u001f\"", true},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"", true},
        {"{\"Z\":1,\"a\":2,\"\xc3\xa9\":3}", true},
        {"{\"\\u0001\":1,\"\\n\":2,\"a\":3}", true},  // keys in order as read, not as escaped
        {nested(128, "[", "]"), true},
        // Read, but written otherwise.
        {R"({"b":1,"a":2})", false},
        {R"({"a":1,"a":2})", false},
        {"{\"\\n\":1,\"\\u0001\":2}", false},
        {R"( {"a":1})", false},
        {R"({"a": 1})", false},
        {"[1]\n", false},
        {R"(1.00)", false},
        {R"(1E5)", false},
        {R"(1e5)", false},
        {R"(100000.0)", true},
        {R"(-0)", false},
        {R"(18446744073709551616)", false},
        {R"(-9223372036854775809)", false},
        {R"(1e999)", false},
        {R"("\/")", false},
        {R"("\u00e9")", false},
        {R"("\u001F")", false},
        {R"("\u000a")", false},
        {R"("\ud83d\ude00")", false},
        // Refused by the reader.
        {"", false},
        {R"({"a":1)", false},
        {R"({"a":1}})", false},
        {R"([1,])", false},
        {R"(01)", false},
        {R"(1.)", false},
        {R"(.5)", false},
        {R"(-)", false},
        {R"(tru)", false},
        {R"("a)", false},
        {R"("\x")", false},
        {R"("\u12")", false},
        {std::string("\"a\nb\""), false},
        {std::string("{}\0", 3), false},
        {std::string("\"a\0b\"", 5), false},
        {"\"\xc0\xaf\"", false},
        {"\"\xed\xa0\x80\"", false},
        {"\"\xf4\x90\x80\x80\"", false},
        {"\"\xe2\x82\"", false},
        {"\"\x80\"", false},
        {nested(129, "[", "]"), false},
        {nested(129, "{\"a\":", "}"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(is_written_json(c.text), c.written);
        expect_same_as_read_and_write(c.text);
    }
}

TEST(JsonWrittenForm, StringsAreWrittenAsTheWriterWritesThem) {
    for (std::string text : {std::string("PENDING"), std::string("say \"no\"\n"), std::string("\x01\xc3\xa9", 3),
                             std::string("bad \xff byte")}) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, write_json(Json(text)));
    }
}

TEST(JsonText, PiecesOfOneBufferInTheirOrder) {
    JsonText text("xx{\"b\":2}{\"a\":1,yy}", {{9, 7}, {3, 6}});
    EXPECT_EQ(text.size(), 13u);
    EXPECT_EQ(answer_text(text), R"({"a":1,"b":2})");
    EXPECT_EQ(answer_value(Answer(text)), Json::parse(R"({"a":1,"b":2})"));
    EXPECT_EQ(answer_text(JsonText("[1]")), "[1]");
    EXPECT_EQ(answer_text(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

// Random values, written, then changed byte by byte: the scanner must agree
// with reading and writing on every one of them.
class RandomJson {
public:
    explicit RandomJson(std::uint32_t seed) : rng_(seed) {}

    Json value(int depth) {
        switch (pick(depth > 6 ? 5 : 7)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            case 2: return integer();
            case 3: return real();
            case 4: return text();
            case 5: {
                Json a = Json::array();
                for (int i = pick(4); i > 0; --i) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                Json o = Json::object();
                for (int i = pick(5); i > 0; --i) o[key()] = value(depth + 1);
                return o;
            }
        }
    }

    // A change of the kind hand-written or damaged rows show.
    std::string mutate(std::string text) {
        static const std::string pieces[] = {" ",    "\n",  "\\",    "\"",     "\\u00e9", "\\/",   "\\u0041",
                                             "1.0",  "-0",  "e5",    ",",      "}",       "]",     "{",
                                             "[",    ":",   "\xc3",  "\xff",   "\0",      "\x01",  "00",
                                             ".5",   "E",   "null",  "\\ud800", "1e400",  "\\u001F"};
        std::size_t at = text.empty() ? 0 : pick(static_cast<int>(text.size()));
        switch (pick(5)) {
            case 0: {  // insert
                const auto& p = pieces[pick(std::size(pieces))];
                text.insert(at, p.empty() ? std::string(1, '\0') : p);
                break;
            }
            case 1:  // delete one byte
                if (!text.empty()) text.erase(at, 1);
                break;
            case 2:  // replace one byte
                if (!text.empty()) text[at] = static_cast<char>(pick(256));
                break;
            case 3: {  // swap two bytes
                if (text.size() > 1) std::swap(text[at], text[pick(static_cast<int>(text.size()))]);
                break;
            }
            default:  // white space around tokens, as an editor writes
                text = Json::parse(text, nullptr, false).is_discarded() ? text : Json::parse(text).dump(1);
                break;
        }
        return text;
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

private:
    Json integer() {
        switch (pick(4)) {
            case 0: return pick(21) - 10;
            case 1: return std::uniform_int_distribution<std::int64_t>()(rng_);
            case 2: return std::uniform_int_distribution<std::uint64_t>()(rng_);
            default: return static_cast<std::uint64_t>(-1) - static_cast<std::uint64_t>(pick(3));
        }
    }

    Json real() {
        switch (pick(4)) {
            case 0: return static_cast<double>(pick(100));
            case 1: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
            case 2: return std::ldexp(std::uniform_real_distribution<double>(0.5, 1)(rng_), pick(2000) - 1000);
            default: return 0.1 * pick(50);
        }
    }

    std::string text() {
        static const char* const parts[] = {"a",    "Z",    " ",     "\"",           "\\",       "/",  "\n",
                                            "\x01", "\x1f", "\x7f",  "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                            "\t",   "\b",   "\f",    "\r",           "0"};
        std::string s;
        for (int i = pick(6); i > 0; --i) s += parts[pick(std::size(parts))];
        if (pick(20) == 0) s += '\0';
        return s;
    }

    std::string key() { return pick(4) == 0 ? text() : std::string(1, static_cast<char>('a' + pick(6))); }

    std::mt19937 rng_;
};

TEST(JsonWrittenForm, AgreesWithReadingAndWritingOnRandomTexts) {
    RandomJson random(20261216);
    int taken = 0;
    for (int i = 0; i < 15000; ++i) {
        std::string written = write_json(random.value(0));
        // Everything the writer writes is its own form (a fraction read back
        // is the same double, written the same way).
        ASSERT_TRUE(is_written_json(written)) << testing::PrintToString(written);
        std::string text = written;
        for (int round = 0; round < 8; ++round) {
            text = random.mutate(text);
            ASSERT_NO_FATAL_FAILURE(expect_same_as_read_and_write(text));
            taken += is_written_json(text);
        }
    }
    // The changes leave a good share in the writer's form, so both answers
    // are exercised.
    EXPECT_GT(taken, 4000);
}

}  // namespace
}  // namespace ledora
