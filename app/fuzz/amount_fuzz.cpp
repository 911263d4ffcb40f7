// Amounts read from JSON text: an accepted amount lies within 0 and
// 1,000,000,000 with at most four fractional digits, writes as four
// fractional digits and reads back as the same value; a plain numeral of
// digits agrees with a straightforward reading of its digits.
#include "base/amount.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using ledora::Amount;
using ledora::Json;

namespace {

// For "digits" or "digits.digits" with at most four fractional digits: the
// four-decimal text of its value, or "" when above 1,000,000,000. Nullopt
// for any other text.
std::optional<std::string> plain_reading(std::string_view text) {
    std::size_t dot = text.find('.');
    std::string_view integer = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    auto digits = [](std::string_view s) {
        for (char c : s)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (integer.empty() || !digits(integer) || !digits(fraction) || fraction.size() > 4) return std::nullopt;
    if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
    while (integer.size() > 1 && integer.front() == '0') integer.remove_prefix(1);
    std::string four(fraction);
    four.resize(4, '0');
    if (integer.size() > 10 || (integer.size() == 10 && (integer > "1000000000" || (integer == "1000000000" && four != "0000"))))
        return std::string();
    return std::string(integer) + "." + four;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    auto amount = ledora::parse_amount(Json(text));

    if (auto plain = plain_reading(text)) {
        if (plain->empty() != !amount) std::abort();
        if (amount && ledora::format_amount(*amount) != *plain) std::abort();
    }
    if (!amount) return 0;

    static const Amount kUpper = Amount::from_int(1'000'000'000);
    if (amount->negative() || *amount > kUpper || amount->scale() > 4) std::abort();
    std::string written = ledora::format_amount(*amount);
    auto again = ledora::parse_amount(Json(written));
    if (!again || *again != *amount || ledora::format_amount(*again) != written) std::abort();
    return 0;
}
