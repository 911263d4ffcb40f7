// JSON text in ASCII alone, for the window's replies. No GTK or WebKit here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ledora::shell {

// The same JSON text with every character outside ASCII written as its
// \u escape (a pair of them past U+FFFF; a byte that starts no UTF-8
// character as U+FFFD). Outside ASCII a JSON text can hold characters only
// inside its strings, so the value stays the same. Nullopt when the text is
// ASCII already: nothing needs copying.
std::optional<std::string> ascii_json(std::string_view text);

}  // namespace ledora::shell
