// Small readings of JSON values shared by the sales commands.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ledora::sales {

// A JSON integer within the signed 64-bit range (see json_int64).
inline std::optional<std::int64_t> as_int64(const Json& v) { return json_int64(v); }

// The first `count` code points of well-formed UTF-8 text.
inline std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; i < text.size() && n < count; ++n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

}  // namespace ledora::sales
