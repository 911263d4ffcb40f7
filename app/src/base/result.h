// Result<T>: a value, or the one sentence meant for the operator.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ledora {

template <class T>
using Result = std::expected<T, std::string>;

// The failure of a Result, spelled as the operator will read it.
inline std::unexpected<std::string> fail(std::string sentence) {
    return std::unexpected<std::string>(std::move(sentence));
}

// Void results.
using Status = Result<void>;

}  // namespace ledora
