// Version-4 UUIDs: made from random bytes, and the textual forms accepted
// from the page.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledora {

// The hyphenated lower-case text of a version-4 UUID built from 16 random
// bytes (version and variant bits are set here).
std::string format_uuid_v4(std::array<std::uint8_t, 16> random);

// Parses a UUID of any version in one of four forms: 32 hexadecimal digits;
// the hyphenated 8-4-4-4-12 form; that form in braces; that form after
// "urn:uuid:". Digits in either case. Answers the 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

inline bool is_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

// A number as text, unique within the process and unlikely to meet one an
// earlier run of the program gave out (revisions, references to kept answers).
std::string process_unique_number();

}  // namespace ledora
