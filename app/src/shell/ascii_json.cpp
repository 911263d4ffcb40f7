/*
 * Rewrites JSON text so that it holds ASCII bytes alone, leaving its value unchanged. One scan
 * looks for the first non-ASCII byte; without one the caller keeps its own text, otherwise a copy
 * is built, with ASCII runs taken whole and other characters written as escapes.
 */
#include "shell/ascii_json.h"

#include "base/unicode.h"

#include <algorithm>
#include <cstdint>

namespace ledora::shell {

namespace {

// Writes exactly four hex digits, so `unit` must be at most 0xFFFF; higher bits would be dropped.
void append_escape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

}  // namespace

std::optional<std::string> ascii_json(std::string_view text) {
    auto first = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (first == text.end()) return std::nullopt;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t at = static_cast<std::size_t>(first - text.begin());
    out.append(text.substr(0, at));
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            std::size_t run = at;
            while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
            out.append(text.substr(at, run - at));
            at = run;
            continue;
        }
        const Utf8Step step = decode_utf8_at(text, at);
        std::uint32_t point = step.code_point;
        if (!step.valid) {
            // One replacement for each byte that starts no well-formed character.
            append_escape(out, 0xFFFD);
            at += 1;
        } else if (point >= 0x10000) {
            // U+1F600 leaves 0xF600 here: its upper ten bits give the unit 0xD83D, its lower ten
            // 0xDE00.
            point -= 0x10000;
            append_escape(out, 0xD800 + (point >> 10));
            append_escape(out, 0xDC00 + (point & 0x3FF));
            at += step.length;
        } else {
            append_escape(out, point);
            at += step.length;
        }
    }
    return out;
}

}  // namespace ledora::shell
