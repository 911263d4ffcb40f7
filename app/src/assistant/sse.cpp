/*
 * Turns arbitrary pieces of a response body into parsed events. Bytes collect in the parser's
 * buffer until a blank line ends an event; that text is then cut out, checked as UTF-8 and read
 * line by line into a name and a JSON value. What follows the last event end waits for the next
 * call, so one parser must see all the pieces of a stream in order. Checking the encoding after
 * the cut lets a character be split between two pieces.
 */
#include "assistant/sse.h"

#include "base/unicode.h"

#include <algorithm>
#include <optional>

namespace ledora::assistant {

namespace {

constexpr std::string_view kTooLarge = "AI response exceeded the display limit.";

// The text without White_Space code points at its start.
std::string_view trim_start(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        Utf8Step step = decode_utf8_at(text, at);
        if (!step.valid || !is_unicode_white_space(step.code_point)) break;
        at += step.length;
    }
    return text.substr(at);
}

// One event's text (valid UTF-8, no event end inside): the kept event, or
// nullopt for one that is skipped. A kept event whose data is no JSON
// document fails.
Result<std::optional<AssistantEvent>> read_event(std::string_view text) {
    // An event without an "event:" line keeps this name, which is not among the kept ones, so it
    // is skipped.
    std::string name = "message";
    std::vector<std::string_view> data;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lf = text.find('\n', at);
        std::string_view line;
        if (lf == std::string_view::npos) {
            // Happens with "data: {}\r\n\n", where the cut falls after the CR. It does no harm:
            // names are trimmed and JSON allows a CR after the value.
            line = text.substr(at);  // the last line keeps a CR at its end
            at = text.size();
        } else {
            line = text.substr(at, lf - at);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            at = lf + 1;
        }
        // The last "event:" line wins, while "data:" lines add up. Lines with any other start are
        // ignored.
        if (line.starts_with("event:")) {
            name = std::string(trim_unicode_white_space(line.substr(6)));
        } else if (line.starts_with("data:")) {
            data.push_back(trim_start(line.substr(5)));
        }
    }
    // Tested before the JSON is read, so malformed data under an unknown name is skipped, not
    // failed. A bare "data:" line does count as data, and its empty text then fails as JSON.
    if (data.empty() || (name != "complete" && name != "delta" && name != "error"))
        return std::optional<AssistantEvent>{};
    std::string joined;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += data[i];
    }
    auto value = read_json(joined);
    if (!value) return fail("Invalid AI response data.");
    return std::optional<AssistantEvent>{AssistantEvent{std::move(name), std::move(*value)}};
}

}  // namespace

Result<std::vector<AssistantEvent>> parse_sse_events(SseParser& parser, std::string_view chunk) {
    // Counts consumed bytes too, and refuses an oversized piece before it is stored.
    parser.total_bytes += chunk.size();
    if (parser.total_bytes > kStreamByteLimit) return fail(std::string(kTooLarge));
    parser.buffer.append(chunk);

    std::vector<AssistantEvent> events;
    std::string& buffer = parser.buffer;
    while (buffer.size() >= 2) {
        std::size_t lf_lf = buffer.find("\n\n");
        std::size_t crlf_crlf = buffer.find("\r\n\r\n");
        if (lf_lf == std::string::npos && crlf_crlf == std::string::npos) {
            if (buffer.size() > kPendingByteLimit) return fail(std::string(kTooLarge));
            break;
        }
        // npos is the largest value, so min picks whichever end was found, or the earlier of two.
        // In "a\r\n\r\nb\n\n" the ends are at 1 and 6: 1 wins, four bytes go with it, and "b\n\n"
        // remains.
        std::size_t end = std::min(lf_lf, crlf_crlf);
        std::size_t end_length = end == lf_lf ? 2 : 4;
        std::string text = buffer.substr(0, end);
        buffer.erase(0, end + end_length);
        if (!is_valid_utf8(text)) return fail("Invalid AI response encoding.");
        auto event = read_event(text);
        if (!event) return fail(event.error());
        if (*event) events.push_back(std::move(**event));
    }
    return events;
}

}  // namespace ledora::assistant
