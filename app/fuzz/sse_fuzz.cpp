// The assistant's answer stream parser, fed the same bytes whole and in
// pieces: both ways must answer the same events, or fail with the same
// sentence, and keep the same unfinished rest.
#include "assistant/sse.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

using ledora::assistant::AssistantEvent;
using ledora::assistant::parse_sse_events;
using ledora::assistant::SseParser;

namespace {

struct Outcome {
    std::vector<AssistantEvent> events;
    std::string failure;  // empty while the stream is sound
    std::string rest;
};

Outcome feed(const std::vector<std::string_view>& pieces) {
    Outcome out;
    SseParser parser;
    for (std::string_view piece : pieces) {
        auto events = parse_sse_events(parser, piece);
        if (!events) {
            out.failure = events.error();
            return out;
        }
        for (auto& e : *events) out.events.push_back(std::move(e));
    }
    out.rest = parser.buffer;
    return out;
}

bool same(const std::vector<AssistantEvent>& a, const std::vector<AssistantEvent>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].event != b[i].event || a[i].data != b[i].data) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    // The first byte seeds the piece sizes (1 to 64 bytes); the rest is the body.
    std::uint32_t seed = bytes[0];
    std::string_view body(reinterpret_cast<const char*>(bytes + 1), size - 1);
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0; at < body.size();) {
        seed = seed * 1103515245u + 12345u;
        std::size_t n = std::min<std::size_t>(1 + (seed >> 16) % 64, body.size() - at);
        pieces.push_back(body.substr(at, n));
        at += n;
    }

    Outcome whole = feed({body});
    Outcome split = feed(pieces);
    if (whole.failure != split.failure) std::abort();
    if (whole.failure.empty()) {
        if (!same(whole.events, split.events) || whole.rest != split.rest) std::abort();
        for (const auto& e : whole.events)
            if (e.event != "delta" && e.event != "complete" && e.event != "error") std::abort();
    } else if (whole.failure != "Invalid AI response encoding." && whole.failure != "Invalid AI response data.") {
        std::abort();  // the size limits are far above what a fuzz input holds
    }
    return 0;
}
