// The engine's JSON reader: what it accepts is one document, valid UTF-8
// without a NUL byte, that writes back as valid UTF-8 and reads again as the
// same value; text after it is refused.
#include "base/json.h"
#include "base/unicode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using ledora::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    auto value = ledora::read_json(text);
    if (!value) return 0;
    if (!ledora::is_valid_utf8(text) || text.find('\0') != std::string_view::npos) std::abort();

    std::string written = ledora::write_json(*value);
    if (!ledora::is_valid_utf8(written)) std::abort();
    auto again = ledora::read_json(written);
    if (!again || *again != *value || ledora::write_json(*again) != written) std::abort();

    // Exactly one document: another value after it is trailing text.
    std::string longer(text);
    longer += " 0";
    if (ledora::read_json(longer)) std::abort();
    return 0;
}
