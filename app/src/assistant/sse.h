// The assistant's answer stream: a server-sent event stream read piece by
// piece as it arrives, turned into the events the assistant uses (delta,
// complete, error), with limits on the size of the whole answer and of an
// unfinished event.
#pragma once

#include "base/json.h"
#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ledora::assistant {

// The whole stream, and what may wait without an event end between pieces.
inline constexpr std::uint64_t kStreamByteLimit = 2'000'000;
inline constexpr std::size_t kPendingByteLimit = 1'000'000;

// One kept event: {"data": value, "event": name}.
struct AssistantEvent {
    std::string event;
    Json data;

    Json to_json() const { return Json{{"data", data}, {"event", event}}; }
};

// The state of one answer stream. Made empty per request; dropped after a
// failure or when the body ends (bytes left in the buffer are never an event).
struct SseParser {
    std::string buffer;
    std::uint64_t total_bytes = 0;
};

// Feeds the next piece of the body (possibly empty) and answers the events it
// completed, in stream order, or the failure that ends the stream. A failure
// answers none of the events of the same piece.
Result<std::vector<AssistantEvent>> parse_sse_events(SseParser& parser, std::string_view chunk);

}  // namespace ledora::assistant
