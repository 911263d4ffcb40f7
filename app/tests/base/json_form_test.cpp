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

TEST(JsonText, TheBufferFromItsStart) {
    JsonText text(std::string("    {\"a\":1}"), 4);
    EXPECT_EQ(text.size(), 7u);
    EXPECT_EQ(text.view(), R"({"a":1})");
    EXPECT_EQ(answer_value(Answer(std::move(text))), Json::parse(R"({"a":1})"));
    EXPECT_EQ(answer_text(JsonText(std::string("  [1]"), 2)), "[1]");
    EXPECT_EQ(answer_text(JsonText(std::string("[1]"))), "[1]");
    EXPECT_EQ(answer_text(Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
    // A start past the end is the end.
    EXPECT_EQ(JsonText(std::string("ab"), 9).size(), 0u);
}

TEST(JsonText, WrappedInTheRoomKeptOrByACopy) {
    struct Case {
        const char* what;
        std::size_t room;
        std::size_t room_after;
    } cases[] = {{"no room", 0, 1},      {"too little room", 5, 1}, {"just enough", 6, 1},
                 {"more than enough", 16, 8}, {"no room after", 16, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Long enough to live outside the string object itself.
        const std::string text = "[\"" + std::string(64, 'x') + "\"]";
        std::string buffer;
        buffer.reserve(c.room + text.size() + c.room_after);
        buffer.append(c.room, '#');
        buffer += text;
        const char* where = buffer.data();
        JsonText wrapped = JsonText(std::move(buffer), c.room).wrapped("{\"ok\":", "}");
        EXPECT_EQ(wrapped.view(), "{\"ok\":" + text + "}");
        // In place: the opening is written over the room, nothing moves.
        if (c.room >= 6 && c.room_after >= 1) {
            EXPECT_EQ(wrapped.view().data() + 6, where + c.room);
        }
    }
}

TEST(JsonText, LongBuffersAreLentAgainOnceDoneWith) {
    const std::size_t long_text = 4u << 20;
    std::string first = lend_text_buffer(long_text);
    ASSERT_GE(first.capacity(), long_text);
    first.assign(100, 'x');
    const char* memory = first.data();
    { JsonText done(std::move(first)); }
    std::string again = lend_text_buffer(long_text / 2);
    EXPECT_EQ(again.data(), memory) << "the same memory is lent again";
    EXPECT_TRUE(again.empty());
    // A longer one than kept is fresh memory; short ones are never kept.
    std::string longer = lend_text_buffer(4 * long_text);
    EXPECT_GE(longer.capacity(), 4 * long_text);
    give_back_text_buffer(std::move(again));
    give_back_text_buffer(std::move(longer));
    give_back_text_buffer(std::string(10, 'y'));
    EXPECT_GE(lend_text_buffer(long_text).capacity(), 4 * long_text) << "the larger is kept";
}

TEST(JsonText, AListGrowsByHalfAgain) {
    std::string out;
    out.reserve(1 << 20);
    const std::size_t before = out.capacity();
    JsonArrayText list(out);
    const std::string item(1000, '1');
    while (out.capacity() == before) list.next() += item;
    EXPECT_LT(out.capacity(), before * 2) << "not doubled";
    EXPECT_GE(out.capacity(), before + before / 2);
    list.close();
    EXPECT_EQ(out.front(), '[');
    EXPECT_EQ(out.back(), ']');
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

// A listing read through a memo, row by row as append_json_text would:
// what it appends and answers, for the rows given.
struct Listed {
    std::string text;
    std::vector<bool> taken;
};

Listed list_through(WrittenFormMemo* memo, const std::vector<std::pair<std::int64_t, std::string>>& rows) {
    Listed out;
    if (memo) memo->begin();
    for (const auto& [id, text] : rows) {
        out.taken.push_back(memo ? memo->append(out.text, id, text) : append_json_text(out.text, text));
        out.text += '|';
    }
    return out;
}

TEST(WrittenFormMemo, ARowChangedInPlaceIsCheckedAgain) {
    // Each change keeps the row's id and size: only the bytes tell.
    struct Case {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"damaged", R"({"a":1})", R"({"a":1])"},
        {"keys out of order", R"({"a":1,"b":2})", R"({"b":1,"a":2})"},
        {"a NUL", R"(["ab"])", std::string("[\"a\0\"]", 6)},
        {"white space", R"([1,22])", R"([1, 2])"},
        {"a number form", R"([10])", R"([1.])"},
        {"the same text", R"({"a":[1,2]})", R"({"a":[1,2]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.before.size(), c.after.size());
        WrittenFormMemo memo;
        for (const auto& text : {c.before, c.after, c.after, c.before}) {
            std::vector<std::pair<std::int64_t, std::string>> rows = {{1, "[0]"}, {7, text}, {9, "{}"}};
            auto through = list_through(&memo, rows);
            auto plain = list_through(nullptr, rows);
            EXPECT_EQ(through.text, plain.text);
            EXPECT_EQ(through.taken, plain.taken);
        }
    }
}

TEST(WrittenFormMemo, AgreesWithAppendingOnListingsThatChange) {
    RandomJson random(1217);
    WrittenFormMemo memo;
    std::vector<std::pair<std::int64_t, std::string>> rows;
    std::int64_t next_id = 1;
    for (int i = 0; i < 300; ++i) rows.push_back({next_id++, write_json(random.value(0))});
    for (int round = 0; round < 60; ++round) {
        auto through = list_through(&memo, rows);
        auto plain = list_through(nullptr, rows);
        ASSERT_EQ(through.text, plain.text) << "round " << round;
        ASSERT_EQ(through.taken, plain.taken) << "round " << round;
        // Between listings: rows changed in place (some to the same size),
        // removed, and added at the end.
        for (int change = random.pick(20); change > 0; --change) {
            auto& row = rows[static_cast<std::size_t>(random.pick(static_cast<int>(rows.size())))].second;
            if (random.pick(2) == 0 && row.size() > 1) {
                std::swap(row[static_cast<std::size_t>(random.pick(static_cast<int>(row.size())))],
                          row[static_cast<std::size_t>(random.pick(static_cast<int>(row.size())))]);
            } else {
                row = random.mutate(row);
            }
        }
        for (int gone = random.pick(5); gone > 0 && rows.size() > 10; --gone)
            rows.erase(rows.begin() + random.pick(static_cast<int>(rows.size())));
        for (int added = random.pick(5); added > 0; --added) rows.push_back({next_id++, write_json(random.value(0))});
    }
}

}  // namespace
}  // namespace ledora
