// Small Unicode helpers on UTF-8 text: decoding and encoding code points,
// the White_Space property, trimming and counting; full lower-casing and the
// letter-or-digit test on the Unicode Character Database's data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ledora {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// One step of UTF-8 decoding: the code point that starts at `offset` and the
// number of bytes it took. A malformed sequence decodes as U+FFFD and takes
// the bytes of its maximal ill-formed prefix (at least one), as the Encoding
// Standard's decoder does.
struct Utf8Step {
    char32_t code_point;
    std::size_t length;
    bool valid;
};
Utf8Step decode_utf8_at(std::string_view text, std::size_t offset);

// The whole text as code points, malformed sequences as U+FFFD.
std::u32string decode_utf8(std::string_view text);

// True when the text is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a scalar value; a surrogate or a value above
// U+10FFFF is written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view code_points);

// The text without White_Space code points at either end. Malformed bytes
// are not white space and stop the trimming.
std::string_view trim_unicode_white_space(std::string_view text);

// The number of code points, a malformed sequence counting as one.
std::size_t count_code_points(std::string_view text);

// Full lower-case mapping: each character's lower-case mapping, with the
// unconditional multi-character ones (U+0130 -> "i\u0307") and the capital
// sigma written final (U+03C2) at the end of a word; no language rules.
std::u32string to_lower(std::u32string_view text);

// Alphabetic, or of a Number category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// ASCII-only character tests, whatever the process locale says.
constexpr bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace ledora
