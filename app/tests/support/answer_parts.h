// Checks on a text cut into parts: for tests of the cutting and of what is
// sent in parts.
#pragma once

#include "base/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ledora::test {

// The value a page rejoins from the parts' texts the way the bridge script
// does: the first part's members, then each later part's first member (an
// array) appended to the last member so far, and its other members added.
// Nullopt when a part is no JSON object or does not continue the value.
inline std::optional<Json> rejoined(const std::vector<std::string>& parts) {
    if (parts.empty()) return std::nullopt;
    auto value = read_json(parts[0]);
    if (!value || !value->is_object()) return std::nullopt;
    std::string last = value->empty() ? "" : std::prev(value->end()).key();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        auto part = read_json(parts[i]);
        if (!part || !part->is_object() || part->empty()) return std::nullopt;
        auto first = part->begin();
        if (first.key() != last || !(*value)[last].is_array() || !first->is_array()) return std::nullopt;
        for (auto& row : *first) (*value)[last].push_back(row);
        for (auto it = std::next(first); it != part->end(); ++it) (*value)[it.key()] = *it;
        last = std::prev(part->end()).key();
    }
    return value;
}

// The parts of `whole` planned for `limit` (the first for `first_limit`
// when given), each checked: one JSON text, within its limit unless it
// holds no place to cut, the whole text again when their openings and
// closings are taken off and they are joined with commas, and rejoined into
// the whole value.
inline std::vector<std::string> checked_parts(const JsonText& whole, std::size_t limit, std::size_t first_limit = 0) {
    std::vector<std::string> texts;
    std::string joined;
    for (const auto& part : plan_parts(whole, limit, first_limit ? first_limit : limit)) {
        JsonText text = part_text(whole, part);
        texts.emplace_back(text.view());
        EXPECT_TRUE(read_json(texts.back())) << texts.back();
        const std::string_view slice = whole.view().substr(part.begin, part.end - part.begin);
        if (texts.size() > 1) joined += whole.view()[part.begin - 1] == ',' ? "," : "";
        joined.append(slice);
        // The first part's own limit holds where the text is cut at all.
        const bool first_cut = texts.size() == 1 && first_limit && whole.size() > limit;
        if (texts.back().size() > (first_cut ? first_limit : limit)) {
            // Too long only where no seam lies inside it.
            for (const auto& seams : whole.seams())
                for (std::size_t at : seams.at) EXPECT_FALSE(at > part.begin && at < part.end) << limit;
        }
    }
    EXPECT_EQ(joined, whole.view()) << limit;
    auto value = rejoined(texts);
    EXPECT_TRUE(value && *value == *read_json(whole.view())) << limit;
    return texts;
}

}  // namespace ledora::test
