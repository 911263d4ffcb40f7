/*
 * Decodes, encodes, trims, counts and lower-cases Unicode text. The walks over UTF-8 take their
 * steps from one decoder, which moves on by at least one byte even over malformed input, so the
 * loops end and agree on where code points lie. Lower-casing and the letter-or-digit test work on
 * code points already decoded and search tables from an included file; those binary searches need
 * the tables sorted by code point, and the ranges apart from each other.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace ledora {

bool is_unicode_white_space(char32_t c) {
    switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// `offset` must lie inside the text, since the lead byte is read unchecked. That byte fixes how
// many continuation bytes must follow and the range allowed for the first of them.
Utf8Step decode_utf8_at(std::string_view text, std::size_t offset) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(offset);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    char32_t cp = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall through to the malformed case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        // Narrowed bounds for the second byte keep out overlong forms (E0, F0), surrogates (ED)
        // and values above U+10FFFF (F4).
        if (lead == 0xE0) lower = 0xA0;
        if (lead == 0xED) upper = 0x9F;
        needed = 2;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        if (lead == 0xF0) lower = 0x90;
        if (lead == 0xF4) upper = 0x8F;
        needed = 3;
        cp = lead & 0x07;
    } else {
        return {kReplacementCharacter, 1, false};
    }

    std::size_t length = 1;
    for (std::size_t seen = 0; seen < needed; ++seen) {
        std::size_t i = offset + length;
        // The offending byte is not consumed, as it may start the next character: E2 82 41 gives
        // one U+FFFD of length 2, then 'A'.
        if (i >= text.size() || byte(i) < lower || byte(i) > upper) return {kReplacementCharacter, length, false};
        // Only the first continuation byte has a narrowed range.
        lower = 0x80;
        upper = 0xBF;
        // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = U+00E9.
        cp = (cp << 6) | (byte(i) & 0x3F);
        ++length;
    }
    return {cp, length, true};
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = decode_utf8_at(text, i);
        out.push_back(step.code_point);
        i += step.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = decode_utf8_at(text, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append_utf8(out, c);
    return out;
}

std::string_view trim_unicode_white_space(std::string_view text) {
    // One forward pass: `begin` keeps the first non-white position and `end` moves past each later
    // one, so white space between words stays. A text with none leaves `begin` at the size and
    // `end` at 0, which gives the empty view.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        Utf8Step step = decode_utf8_at(text, i);
        bool white = step.valid && is_unicode_white_space(step.code_point);
        if (!white) {
            if (begin == text.size()) begin = i;
            end = i + step.length;
        }
        i += step.length;
    }
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) i += decode_utf8_at(text, i).length;
    return count;
}

namespace {

struct SimpleMapping {
    char32_t from;
    char32_t to;
};

struct SpecialMapping {
    char32_t from;
    char32_t to[3];  // unused places hold 0
};

struct CodeRange {
    char32_t lo;
    char32_t hi;
};

#include "base/unicode_tables.inc"

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
    // upper_bound finds the first range starting after `c`, so only the one before it can hold
    // `c`; no range before it means that `c` lies below them all.
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t x, const CodeRange& r) { return x < r.lo; });
    return it != std::begin(table) && c <= std::prev(it)->hi;
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;

// Whether, skipping case-ignorable characters from `from` in the direction
// `step`, the first other character is cased.
bool cased_beyond(std::u32string_view text, std::ptrdiff_t from, std::ptrdiff_t step) {
    for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(text.size()); i += step) {
        char32_t c = text[static_cast<std::size_t>(i)];
        if (is_case_ignorable(c)) continue;
        return is_cased(c);
    }
    return false;
}

}  // namespace

std::u32string to_lower(std::u32string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c < 0x80) {
            out.push_back(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
            continue;
        }
        if (c == kCapitalSigma) {
            // Final_Sigma: after a cased letter, and not before one.
            auto at = static_cast<std::ptrdiff_t>(i);
            // For a sigma at the start `at - 1` is -1, which cased_beyond answers with false; a
            // lone sigma thus becomes U+03C3, not the final form.
            bool final = cased_beyond(text, at - 1, -1) && !cased_beyond(text, at + 1, 1);
            out.push_back(final ? kFinalSigma : kSmallSigma);
            continue;
        }
        // Searched before the simple table, so a character listed in both takes its special
        // mapping.
        auto special = std::lower_bound(std::begin(kLowerSpecial), std::end(kLowerSpecial), c,
                                        [](const SpecialMapping& m, char32_t x) { return m.from < x; });
        if (special != std::end(kLowerSpecial) && special->from == c) {
            for (char32_t to : special->to)
                if (to) out.push_back(to);
            continue;
        }
        auto simple = std::lower_bound(std::begin(kLowerSimple), std::end(kLowerSimple), c,
                                       [](const SimpleMapping& m, char32_t x) { return m.from < x; });
        out.push_back(simple != std::end(kLowerSimple) && simple->from == c ? simple->to : c);
    }
    return out;
}

bool is_alphanumeric(char32_t c) {
    // Setting bit 0x20 folds ASCII capitals onto small letters, so one range test covers both: 'A'
    // (0x41) becomes 'a' (0x61).
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    return in_ranges(kAlphabetic, c) || in_ranges(kNumber, c);
}

}  // namespace ledora
