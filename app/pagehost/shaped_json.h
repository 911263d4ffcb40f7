#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ledora::pagehost {

// A long answer's text with the keys of its objects written once. The rows
// of a listing repeat the same keys in every row: in a counter's whole
// answer the keys with their quotes and colons are about half its bytes,
// which a browser reads at a rate of its own.
//
// The text is {"shaped": V, "shapes": [[key, ...], ...]}, where V is the
// value with each object written as the array of its values followed by
// the index of its keys' list in "shapes", and each array as its items
// followed by -1. Strings and numbers stand as they stood, so the value
// rebuilt from it is what JSON.parse of the plain text gives, member for
// member and in the same order.
//
// Nothing when `json` is not one JSON value or nests deeper than a page's
// answers ever do: it is then sent as it is.
std::optional<std::string> shaped_json(std::string_view json);

// The media type a client names in its Accept header to have long answers
// shaped, and the type they then come as.
inline constexpr std::string_view kShapedJsonType = "application/vnd.ledora.shaped+json";

// Answers shorter than this gain nothing from it and stay as they are.
inline constexpr std::size_t kShapedFrom = 64u << 10;

}  // namespace ledora::pagehost
