// The engine's one JSON value type and its one reader and writer.
//
// Objects keep their members in ascending byte order of their keys (the
// default std::map of nlohmann::json), so every text the engine writes is
// compact with sorted keys. Strings escape only the quotation mark, the
// reverse solidus and the control characters below U+0020.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ledora {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kJsonMaxDepth = 128;

// Reads exactly one JSON document, with white space allowed around it and
// nothing else. Refuses invalid UTF-8, trailing text and nesting deeper than
// kJsonMaxDepth. Answers nullopt for anything that is not such a document.
std::optional<Json> read_json(std::string_view text);

// Compact text with sorted keys. Invalid UTF-8 in strings (which the reader
// never lets in) is replaced rather than thrown.
std::string write_json(const Json& value);

// Lenient readers for values that come from outside: a flag counts only when
// it is the literal true; a text counts only when it is a string.
bool json_is_true(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
// The member, or null when the object lacks it (or is not an object).
Json json_member(const Json& object, std::string_view key);
// A JSON integer within the signed 64-bit range; never a number written with
// a fraction or an exponent (12.0 is not one).
std::optional<std::int64_t> json_int64(const Json& value);

// Equality of two values by type and value, stricter than Json's ==: an
// integer (10, -0) never equals a number written with a fraction or an
// exponent (10.0, 1e1), while integers compare by value across the signed
// and unsigned kinds and such numbers by their double value. Objects by key
// set and members, arrays element by element in order.
bool json_equal_strict(const Json& a, const Json& b);

}  // namespace ledora
