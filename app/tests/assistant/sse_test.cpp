/*
 * Feeds event streams to the incremental SSE parser and compares the events and failures it gives.
 * One table of streams drives two tests: the first feeds each stream whole, the second cuts it at
 * each byte position and demands the same outcome. The remaining tests check what a parser carries
 * from call to call: the unfinished bytes in its buffer, the running byte total and the two size
 * limits. A parser belongs to one stream, so each new stream starts with a fresh one.
 */
#include "assistant/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ledora::assistant {
namespace {

// The events of a whole stream fed in one piece, as {"data","event"} objects;
// a failure as its sentence.
struct Outcome {
    Json events = Json::array();
    // Empty means that no call failed; the tests use that to decide whether the events are worth
    // comparing.
    std::string failure;
};

// The caller owns the parser, so it can inspect the buffer and the total afterwards or feed more.
// Feeding stops at the first failure: events from earlier chunks stay in the outcome, those of the
// failing chunk are not part of it.
Outcome feed(SseParser& parser, const std::vector<std::string>& chunks) {
    Outcome out;
    for (const auto& chunk : chunks) {
        auto events = parse_sse_events(parser, chunk);
        if (!events) {
            out.failure = events.error();
            return out;
        }
        for (const auto& e : *events) out.events.push_back(e.to_json());
    }
    return out;
}

Outcome feed_whole(const std::string& stream) {
    SseParser parser;
    return feed(parser, {stream});
}

// A row without a failure sentence expects success. Rows that do expect one list no events, since
// a failing call returns an error in place of its events.
struct Case {
    const char* name;
    std::string stream;
    const char* events;  // JSON array of the kept events
    const char* failure = "";
};

// Built on first use and kept for the life of the program, so both table tests can hold references
// to the same rows.
const std::vector<Case>& cases() {
    // Some literals are split after a hex escape because the next letter would be read as another
    // hex digit: "\xA0" followed by "delta" would swallow the d and the e. The row with a NUL
    // gives its length, 16 + 8 + 1 + 6 + 2 = 33 bytes, as the string would otherwise stop at the
    // NUL. An event ends at LF LF or CR LF CR LF; "\n\r\n" contains neither, so that row yields
    // nothing.
    static const std::vector<Case> table = {
        {"delta with LF ends", "event: delta\ndata: {\"round\":1,\"text\":\"Hi\"}\n\n",
         R"([{"data":{"round":1,"text":"Hi"},"event":"delta"}])"},
        {"CRLF lines and CRLF CRLF end", "event: complete\r\ndata: {\"conversation_id\":7}\r\n\r\n",
         R"([{"data":{"conversation_id":7},"event":"complete"}])"},
        {"two events in a row", "event:delta\ndata:1\n\nevent:delta\ndata:2\n\n",
         R"([{"data":1,"event":"delta"},{"data":2,"event":"delta"}])"},
        {"error event is kept", "event: error\ndata: {\"message\":\"x\"}\n\n",
         R"([{"data":{"message":"x"},"event":"error"}])"},
        {"CR LF LF ends at the LF pair, the last line keeps its CR", "event: delta\ndata: 5\r\n\n",
         R"([{"data":5,"event":"delta"}])"},
        {"CR LF LF after the name line: its CR is white space around the name", "data: 5\nevent: delta\r\n\n",
         R"([{"data":5,"event":"delta"}])"},
        {"LF CR LF ends no event", "event: delta\ndata: 5\n\r\n", "[]"},
        {"CR alone ends no line and no event", "event: delta\rdata: 5\r\r", "[]"},
        {"blank line runs yield nothing", "\n\n\n\n\r\n\r\n\n\n", "[]"},
        {"comment-only events yield nothing", ": keep-alive\n\n:\n: again\n\n", "[]"},
        {"comments between fields are ignored", ": hi\nevent: delta\n: there\ndata: 3\n\n",
         R"([{"data":3,"event":"delta"}])"},
        {"data without event line keeps the name message", "data: {\"a\":1}\n\n", "[]"},
        {"explicit message name is skipped", "event: message\ndata: 1\n\n", "[]"},
        {"other name is skipped", "event: ping\ndata: 1\n\n", "[]"},
        {"name in capitals is skipped", "event: Delta\ndata: 1\n\n", "[]"},
        {"field names in capitals are ignored", "Event: delta\ndata: 1\n\nevent: delta\nDATA: 1\n\n", "[]"},
        {"kept name without data is skipped", "event: delta\n\n", "[]"},
        {"bare field names without colon are ignored", "event: delta\ndata\ndata: 4\n\n",
         R"([{"data":4,"event":"delta"}])"},
        {"bare event line does not rename", "event: delta\nevent\ndata: 4\n\n",
         R"([{"data":4,"event":"delta"}])"},
        {"id and retry lines are ignored", "id: 3\nretry: 10\nevent: delta\ndata: 4\n\n",
         R"([{"data":4,"event":"delta"}])"},
        {"the last event line names the event", "event: ping\nevent: complete\ndata: 1\n\n",
         R"([{"data":1,"event":"complete"}])"},
        {"a later unknown name replaces a kept one", "event: delta\nevent: ping\ndata: 1\n\n", "[]"},
        {"spaces and tabs around the name are ignored", "event: \t delta \t\ndata: 1\n\n",
         R"([{"data":1,"event":"delta"}])"},
        {"Unicode white space around the name is removed", "event:\xC2\xA0" "delta\xE3\x80\x80\ndata: 1\n\n",
         R"([{"data":1,"event":"delta"}])"},
        {"JSON over two data lines, leading spaces dropped", "event: complete\ndata: {\"a\":\ndata:    [1,2]}\n\n",
         R"([{"data":{"a":[1,2]},"event":"complete"}])"},
        {"data lines joined with LF inside a string fail", "event: delta\ndata: \"a\ndata: b\"\n\n", "[]",
         "Invalid AI response data."},
        {"trailing spaces of data are kept as JSON white space", "event: delta\ndata: 1   \n\n",
         R"([{"data":1,"event":"delta"}])"},
        {"leading no-break space of data is dropped", "event: delta\ndata:\xC2\xA0\xE2\x80\x83" "7\n\n",
         R"([{"data":7,"event":"delta"}])"},
        {"empty only data line fails", "event: delta\ndata:\n\n", "[]", "Invalid AI response data."},
        {"data not JSON fails", "event: delta\ndata: hello\n\n", "[]", "Invalid AI response data."},
        {"byte-order mark before the data's JSON fails", "event: delta\ndata: \xEF\xBB\xBF{\"a\":1}\n\n", "[]",
         "Invalid AI response data."},
        {"text after the value fails", "event: complete\ndata: {} {}\n\n", "[]", "Invalid AI response data."},
        {"text after a NUL fails", std::string("event: complete\ndata: {}\0<html>\n\n", 33), "[]",
         "Invalid AI response data."},
        {"an empty extra data line joins as white space", "event: delta\ndata: 1\ndata:\n\n",
         R"([{"data":1,"event":"delta"}])"},
        {"bad data in a skipped event is no failure", "event: ping\ndata: nope\n\ndata: nope\n\n", "[]"},
        {"invalid UTF-8 fails even in a skipped event", ": \xFF\n\n", "[]", "Invalid AI response encoding."},
        {"encoded surrogate fails", "event: delta\ndata: \"\xED\xA0\x80\"\n\n", "[]", "Invalid AI response encoding."},
        {"byte-order mark makes the first line no field", "\xEF\xBB\xBF" "event: delta\ndata: 1\n\n", "[]"},
        {"byte-order mark before data keeps a later field", "\xEF\xBB\xBF" "data: 2\nevent: delta\ndata: 1\n\n",
         R"([{"data":1,"event":"delta"}])"},
        {"bytes after the last event end never become an event", "event: delta\ndata: 1\n\nevent: delta\ndata: 2\n",
         R"([{"data":1,"event":"delta"}])"},
        {"the third event failing answers none of the chunk",
         "event: delta\ndata: 1\n\nevent: delta\ndata: 2\n\nevent: delta\ndata: x\n\n", "[]", "Invalid AI response data."},
        {"the earliest end wins between the two kinds", "event: delta\r\ndata: 1\r\n\r\nevent: delta\ndata: 2\n\n",
         R"([{"data":1,"event":"delta"},{"data":2,"event":"delta"}])"},
        {"LF LF before a later CRLF CRLF", "event: delta\ndata: 1\n\n: c\r\n\r\n",
         R"([{"data":1,"event":"delta"}])"},
        {"multi-byte text inside data", "event: delta\ndata: {\"text\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}\n\n",
         R"([{"data":{"text":"h\u00e9llo \ud83d\ude00"},"event":"delta"}])"},
        {"data values of any type", "event: delta\ndata: null\n\nevent: complete\ndata: \"done\"\n\n",
         R"([{"data":null,"event":"delta"},{"data":"done","event":"complete"}])"},
    };
    return table;
}

TEST(SseParser, WholeStreamCases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Outcome out = feed_whole(c.stream);
        EXPECT_EQ(out.failure, c.failure);
        // The table's event list says something only about streams that succeed, so after a
        // failure the sentence alone is compared.
        if (out.failure.empty()) {
            EXPECT_EQ(out.events, Json::parse(c.events));
        }
    }
}

// Every stream cut at every byte (inside event ends and inside multi-byte
// characters too) and byte by byte gives what the whole stream gives.
TEST(SseParser, AnyChunkBoundaryGivesTheSameEvents) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Outcome whole = feed_whole(c.stream);
        // Runs from 0 up to and including the size, so the first or the second piece is empty at
        // the ends; an empty piece must change nothing.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(cut);
            // A new parser for each cut, since leftover bytes and the total of the previous round
            // would leak into this one.
            SseParser parser;
            Outcome out = feed(parser, {c.stream.substr(0, cut), c.stream.substr(cut)});
            EXPECT_EQ(out.failure, whole.failure);
            // After a failure the events may rightly differ. In the row whose third event fails,
            // the whole stream yields none, but a cut at byte 22, right after the first event,
            // lets the first call return that event before the second call fails.
            if (whole.failure.empty()) {
                EXPECT_EQ(out.events, whole.events);
            }
        }
        if (whole.failure.empty()) {
            std::vector<std::string> bytes;
            // Makes a one-character string of each byte, which also keeps a NUL as a byte of its
            // own.
            for (char ch : c.stream) bytes.emplace_back(1, ch);
            SseParser parser;
            Outcome out = feed(parser, bytes);
            EXPECT_EQ(out.failure, "");
            EXPECT_EQ(out.events, whole.events);
        }
    }
}

TEST(SseParser, EventsAreAnsweredByTheCallThatCompletesThem) {
    SseParser parser;
    // These 21 bytes end in a single LF, so the event is still open and must wait in the buffer.
    auto first = parse_sse_events(parser, "event: delta\ndata: 1\n");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    // An empty piece neither completes the waiting event nor counts as the end of the stream.
    auto empty = parse_sse_events(parser, "");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The leading LF joins the one left from the first call and completes event 1. Event 2 is
    // whole in this piece, and the trailing "event" starts a third that stays unfinished.
    auto second = parse_sse_events(parser, "\nevent: delta\ndata: 2\n\nevent");
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ((*second)[0].data, 1);
    EXPECT_EQ((*second)[1].data, 2);
    // Finished events leave the buffer, so only the start of the third remains.
    EXPECT_EQ(parser.buffer, "event");
    // The total counts what was fed, including bytes already consumed as events: 21, then 0, then
    // 28.
    EXPECT_EQ(parser.total_bytes, 21u + 28u);
}

TEST(SseParser, EarlierEventsStandAfterALaterFailure) {
    SseParser parser;
    auto first = parse_sse_events(parser, "event: delta\ndata: 1\n\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 1u);
    // The first event of this piece is valid but is not returned, because the call answers either
    // its events or an error. The event from the earlier call is already with the caller and is
    // unaffected.
    auto second = parse_sse_events(parser, "event: delta\ndata: 2\n\nevent: delta\ndata: {\n\n");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Invalid AI response data.");
}

// A keep-alive comment of exactly `size` bytes, ended by LF LF.
std::string padding_event(std::size_t size) { return ":" + std::string(size - 3, 'x') + "\n\n"; }

TEST(SseParser, WholeStreamLimit) {
    const std::string tail = "event: complete\ndata: 1\n\n";
    const std::size_t limit = kStreamByteLimit;
    {
        SCOPED_TRACE("exactly the limit is read");
        SseParser parser;
        // The tail is 25 bytes, so the fourth filler has 499,975 and the sum is exactly 2,000,000.
        // Each filler is a finished event that yields nothing, so no bytes pile up in the buffer
        // and the pending limit plays no part.
        Outcome out = feed(parser, {padding_event(500'000), padding_event(500'000), padding_event(500'000),
                                    padding_event(500'000 - tail.size()), tail});
        EXPECT_EQ(out.failure, "");
        EXPECT_EQ(out.events, Json::parse(R"([{"data":1,"event":"complete"}])"));
        // Ties the sizes above to the constant: if the limit changes, this fails and the fillers
        // have to be adjusted.
        EXPECT_EQ(parser.total_bytes, limit);
    }
    {
        SCOPED_TRACE("one byte more fails, also when it completes an event");
        // Without its last LF the tail is 24 bytes and its event stays open exactly at the limit.
        const std::string open_tail = tail.substr(0, tail.size() - 1);
        SseParser parser;
        Outcome out = feed(parser, {padding_event(500'000), padding_event(500'000), padding_event(500'000),
                                    padding_event(500'000 - open_tail.size()), open_tail});
        // An ASSERT, as the next step means something only if the parser got this far without
        // failing.
        ASSERT_EQ(out.failure, "");
        EXPECT_EQ(parser.total_bytes, limit);
        // This LF would complete the event, but it is one byte over. The failure shows that the
        // total is checked before a finished event is handed out.
        auto last = parse_sse_events(parser, "\n");
        ASSERT_FALSE(last);
        EXPECT_EQ(last.error(), "AI response exceeded the display limit.");
    }
    {
        SCOPED_TRACE("an empty piece at the limit is fine");
        SseParser parser;
        // Sets the total directly instead of feeding that much. Reaching the limit is allowed,
        // only passing it fails, so adding zero bytes must still succeed.
        parser.total_bytes = limit;
        EXPECT_TRUE(parse_sse_events(parser, ""));
    }
}

TEST(SseParser, PendingLimit) {
    {
        SCOPED_TRACE("exactly the limit may wait");
        SseParser parser;
        // The two characters of the comment's start plus the filler make exactly the limit, and
        // without an event end all of it has to wait.
        Outcome out = feed(parser, {": " + std::string(kPendingByteLimit - 2, 'x')});
        EXPECT_EQ(out.failure, "");
        EXPECT_EQ(parser.buffer.size(), kPendingByteLimit);
    }
    {
        SCOPED_TRACE("one byte more fails");
        SseParser parser;
        // The first piece fills the buffer to the limit without failing; the single byte of the
        // second takes it over.
        Outcome out = feed(parser, {": " + std::string(kPendingByteLimit - 2, 'x'), "x"});
        EXPECT_EQ(out.failure, "AI response exceeded the display limit.");
    }
    {
        SCOPED_TRACE("the limit counts what waits after the chunk's events");
        SseParser parser;
        // The piece is 22 bytes longer than the limit, but those 22 are the finished event and are
        // taken out first. What is left waiting is exactly the limit.
        Outcome out = feed(parser, {"event: delta\ndata: 1\n\n: " + std::string(kPendingByteLimit - 2, 'x')});
        EXPECT_EQ(out.failure, "");
    }
    {
        SCOPED_TRACE("an event longer than the limit is read when its end comes in the same chunk");
        std::string text(kPendingByteLimit + 10, 'a');
        SseParser parser;
        // The first piece leaves 500,020 bytes waiting, which must still be within the limit. The
        // second brings the rest and the event end, so the event is taken out before the remainder
        // is measured, although the whole is longer than the limit.
        Outcome out = feed(parser, {"event: delta\ndata: \"" + text.substr(0, 500'000),
                                    text.substr(500'000) + "\"\n\n"});
        EXPECT_EQ(out.failure, "");
        ASSERT_EQ(out.events.size(), 1u);
        EXPECT_EQ(out.events[0]["data"], text);
    }
    {
        SCOPED_TRACE("lines ended by CR alone never end an event and fail past the limit");
        std::string cr_lines;
        while (cr_lines.size() <= kPendingByteLimit) cr_lines += "event: delta\rdata: 1\r\r";
        // The loop stops just past the limit. With no LF in the text neither kind of event end can
        // occur, so everything is still waiting when the size is checked.
        Outcome out = feed_whole(cr_lines);
        EXPECT_EQ(out.failure, "AI response exceeded the display limit.");
    }
    {
        SCOPED_TRACE("LF CR LF runs never end an event and fail past the limit");
        std::string runs;
        while (runs.size() <= kPendingByteLimit) runs += "event: delta\ndata: 1\n\r\n";
        // Each run closes with LF CR LF and the next begins with a letter, so no LF pair or CR LF
        // pair forms at the joins either, and the buffer only grows.
        Outcome out = feed_whole(runs);
        EXPECT_EQ(out.failure, "AI response exceeded the display limit.");
    }
}

}  // namespace
}  // namespace ledora::assistant
