#include "base/bridge.h"
#include "base/json.h"
#include "support/random_json.h"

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
// and the writer gives back unchanged (the snapshot copies such a text as it
// stands, and reads and writes any other).
void expect_same_as_read_and_write(std::string_view text) {
    auto expected = read_and_written(text);
    if (is_written_json(text)) {
        ASSERT_TRUE(expected) << "taken as written, refused by the reader: " << testing::PrintToString(std::string(text));
        ASSERT_EQ(*expected, text) << "taken as written, written otherwise";
    }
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
    first.assign(long_text * 3 / 4, 'x');
    const char* memory = first.data();
    { JsonText done(std::move(first)); }
    std::string again = lend_text_buffer(long_text / 2);
    EXPECT_EQ(again.data(), memory) << "the same memory is lent again";
    EXPECT_TRUE(again.empty());
    // A longer one than kept is fresh memory; short ones are never kept.
    std::string longer = lend_text_buffer(4 * long_text);
    EXPECT_GE(longer.capacity(), 4 * long_text);
    again.assign(long_text * 3 / 4, 'x');
    longer.assign(long_text * 3, 'x');
    give_back_text_buffer(std::move(again));
    give_back_text_buffer(std::move(longer));
    give_back_text_buffer(std::string(10, 'y'));
    EXPECT_GE(lend_text_buffer(3 * long_text).capacity(), 4 * long_text) << "the larger is kept";
}

// A buffer is kept only while it is not far longer than the text last
// written in it, and lent only for a text it is not far longer than: it
// follows the texts it serves rather than the longest one ever written.
TEST(JsonText, ALongBufferIsKeptAndLentOnlyForTextsAboutAsLong) {
    const std::size_t long_text = 8u << 20;
    // Whatever an earlier test left kept is taken and let go of.
    { std::string taken = lend_text_buffer(kept_text_buffer_capacity()); }
    struct Case {
        const char* what;
        std::size_t written;  // in a buffer of long_text
        bool kept;
    } cases[] = {{"empty", 0, false},
                 {"a short text", long_text / 8, false},
                 {"just under half", long_text / 2 - 1, false},
                 {"half", long_text / 2, true},
                 {"most of it", long_text - 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string buffer = lend_text_buffer(long_text);
        buffer.assign(c.written, 'x');
        const std::size_t capacity = buffer.capacity();
        give_back_text_buffer(std::move(buffer));
        EXPECT_EQ(kept_text_buffer_capacity(), c.kept ? capacity : 0u);
        { std::string taken = lend_text_buffer(kept_text_buffer_capacity()); }
    }

    std::string buffer = lend_text_buffer(long_text);
    buffer.assign(long_text, 'x');
    const char* memory = buffer.data();
    give_back_text_buffer(std::move(buffer));
    EXPECT_EQ(lend_text_buffer(long_text * 3 / 4).data(), memory) << "one about as long gets the kept one";
    buffer = lend_text_buffer(long_text);
    buffer.assign(long_text, 'x');
    give_back_text_buffer(std::move(buffer));
    // A far shorter text gets a buffer of its own, and the kept one, which
    // would otherwise stay beside each shorter text's, is freed.
    std::string shorter = lend_text_buffer(long_text / 4);
    EXPECT_LT(shorter.capacity(), long_text / 2);
    EXPECT_EQ(kept_text_buffer_capacity(), 0u) << "the buffer turned down is freed";
    shorter.assign(long_text / 4, 'x');
    const std::size_t shorter_capacity = shorter.capacity();
    give_back_text_buffer(std::move(shorter));
    EXPECT_EQ(kept_text_buffer_capacity(), shorter_capacity) << "the shorter text's is kept instead";
    // A buffer made afresh has the room asked for besides.
    EXPECT_GE(lend_text_buffer(3 * long_text, long_text).capacity(), 4 * long_text);
}

// A long buffer's room is faulted in before it is written: what it holds
// already stays as it was, and so does what is written after, wherever the
// asked room starts and ends (within the text, past it, past the room).
TEST(JsonText, FaultingInALongBuffersRoomKeepsWhatItHolds) {
    const std::size_t long_text = 24u << 20;
    for (std::size_t held : {std::size_t{0}, std::size_t{5000}, long_text / 2}) {
        for (std::size_t from : {std::size_t{0}, held}) {
            for (std::size_t asked : {std::size_t{1} << 20, long_text / 3, long_text, 4 * long_text}) {
                SCOPED_TRACE(std::to_string(held) + " held, from " + std::to_string(from) + " to " +
                             std::to_string(asked));
                std::string buffer;
                buffer.reserve(long_text);
                for (std::size_t i = 0; i < held; ++i) buffer += static_cast<char>('a' + i % 26);
                const char* memory = buffer.data();
                fault_in_text_room(buffer, from, asked);
                EXPECT_EQ(buffer.data(), memory);
                ASSERT_EQ(buffer.size(), held);
                for (std::size_t i = 0; i < held; ++i)
                    ASSERT_EQ(buffer[i], static_cast<char>('a' + i % 26)) << "at " << i;
                buffer.append(long_text - held, 'z');
                EXPECT_EQ(buffer.data(), memory);
                EXPECT_EQ(buffer.find_first_not_of('z', held), std::string::npos);
            }
        }
    }
    std::string empty;
    fault_in_text_room(empty, 0, long_text);
    EXPECT_TRUE(empty.empty());
}

// A long list written into memory new to the process has it faulted in a
// window ahead of what is written, never much more; written again into the
// same memory, nothing is asked for again.
TEST(JsonText, AListFaultsInItsMemoryOnlyJustAheadOfWhatIsWritten) {
    const std::size_t room = 96u << 20, written = 40u << 20;
    std::string out;
    out.reserve(room);
    const std::string item(1000, '1');
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        out.clear();
        const std::size_t before = text_bytes_faulted_in();
        JsonArrayText list(out);
        while (out.size() < written) list.next(item.size()) += item;
        list.close();
        const std::size_t faulted = text_bytes_faulted_in() - before;
        if (round == 0) {
            EXPECT_GE(faulted, written - kTextFaultedAhead) << "faulted in ahead of the writer";
            EXPECT_LE(faulted, out.size() + kTextFaultedAhead);
        } else {
            EXPECT_EQ(faulted, 0u) << "memory in use is not asked for again";
        }
    }
}

// Elements shorter than the room kept free and far longer (told as they
// come) alike: the text grows by half again, never doubled, and always holds
// the element.
TEST(JsonText, AListGrowsByHalfAgain) {
    for (std::size_t item_size : {std::size_t{1000}, std::size_t{300} << 10}) {
        SCOPED_TRACE(item_size);
        std::string out;
        out.reserve(1 << 20);
        const std::size_t before = out.capacity();
        JsonArrayText list(out);
        const std::string item(item_size, '1');
        while (out.capacity() == before) {
            const std::size_t capacity = out.capacity();
            std::string& next = list.next(item.size());
            ASSERT_GE(next.capacity() - next.size(), item.size()) << "room for the element";
            if (next.capacity() != capacity) break;
            next += item;
        }
        EXPECT_LT(out.capacity(), before * 2) << "not doubled";
        EXPECT_GE(out.capacity(), before + before / 2);
        list.close();
        EXPECT_EQ(out.front(), '[');
        EXPECT_EQ(out.back(), ']');
    }
}

TEST(JsonWrittenForm, AgreesWithReadingAndWritingOnRandomTexts) {
    test::RandomJson random(20261216);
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
