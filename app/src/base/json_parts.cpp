#include "base/json.h"

#include <algorithm>

namespace ledora {

namespace {

// A place the text may be cut, with the key of the array it falls in.
struct Cut {
    std::size_t at;
    const std::string* key;
};

// {"key":[ for a part that continues the array at `key`.
std::string opening(const std::string* key) {
    std::string out;
    if (!key) return out;
    out += '{';
    append_json_string(out, *key);
    out += ":[";
    return out;
}

}  // namespace

std::vector<TextPart> plan_parts(const JsonText& text, std::size_t limit, std::size_t first_limit) {
    const std::string_view whole = text.view();
    std::vector<Cut> cuts;
    for (const auto& seams : text.seams())
        for (std::size_t at : seams.at)
            // Only where an element starts inside the text, in order: anything
            // else is no place to cut.
            if (at > 0 && at < whole.size() && (cuts.empty() || at > cuts.back().at) &&
                (whole[at - 1] == '[' || whole[at - 1] == ','))
                cuts.push_back({at, &seams.key});

    // A text that fits the limit goes whole, however short the first limit.
    if (whole.size() <= limit) first_limit = limit;
    std::vector<TextPart> parts;
    TextPart part;
    auto next = cuts.begin();
    for (;;) {
        const std::size_t limit_here = parts.empty() ? first_limit : limit;
        const std::size_t open = opening(part.continues).size();
        if (open + (whole.size() - part.begin) <= limit_here) break;
        while (next != cuts.end() && next->at <= part.begin) ++next;
        if (next == cuts.end()) break;
        // The part ends before the comma ahead of the cut (none before the
        // first element), and is closed by ]}.
        auto size_to = [&](const Cut& cut) {
            const std::size_t end = cut.at - (whole[cut.at - 1] == ',' ? 1 : 0);
            return open + (end - part.begin) + 2;
        };
        // The furthest cut within the limit, else the nearest one.
        auto chosen = next;
        auto beyond = std::upper_bound(next, cuts.end(), part.begin + limit_here,
                                       [](std::size_t bound, const Cut& cut) { return bound < cut.at; });
        for (auto it = beyond; it != next;) {
            --it;
            if (size_to(*it) <= limit_here) {
                chosen = it;
                break;
            }
        }
        part.end = chosen->at - (whole[chosen->at - 1] == ',' ? 1 : 0);
        part.closed = true;
        parts.push_back(part);
        part = TextPart{.begin = chosen->at, .end = 0, .continues = chosen->key, .closed = false};
        next = chosen + 1;
    }
    part.end = whole.size();
    part.closed = false;
    parts.push_back(part);
    return parts;
}

JsonText part_text(const JsonText& text, const TextPart& part) {
    const std::string_view slice = text.view().substr(part.begin, part.end - part.begin);
    std::string out;
    const std::string open = opening(part.continues);
    out.reserve(kJsonTextRoom + open.size() + slice.size() + 2 + kJsonPartRoom);
    out.append(kJsonTextRoom, ' ');
    out += open;
    out.append(slice);
    if (part.closed) out += "]}";
    return JsonText(std::move(out), kJsonTextRoom);
}

}  // namespace ledora
