#include "shell/ascii_json.h"

#include <algorithm>
#include <cstdint>

namespace ledora::shell {

namespace {

void append_escape(std::string& out, std::uint32_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The code point of the UTF-8 character at text[at], and its length in
// bytes; length 0 for a byte that starts no well-formed character.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    std::uint32_t point = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return {0, 0};
    }
    if (at + length > text.size()) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return {0, 0};
        point = (point << 6) | (next & 0x3F);
    }
    return {point, length};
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
        auto [point, length] = decode(text, at);
        if (length == 0) {
            append_escape(out, 0xFFFD);
            at += 1;
        } else if (point >= 0x10000) {
            point -= 0x10000;
            append_escape(out, 0xD800 + (point >> 10));
            append_escape(out, 0xDC00 + (point & 0x3FF));
            at += length;
        } else {
            append_escape(out, point);
            at += length;
        }
    }
    return out;
}

}  // namespace ledora::shell
