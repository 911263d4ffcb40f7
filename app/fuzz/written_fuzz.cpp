// The writer's-form check the state snapshot trusts to copy a stored text as
// it stands (any other it reads and writes again): a text it accepts must
// read, and write back byte for byte; a text the writer made must be
// accepted.
#include "base/json.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    auto value = ledora::read_json(text);
    if (ledora::is_written_json(text) && (!value || ledora::write_json(*value) != text)) std::abort();
    if (!value) return 0;
    std::string written = ledora::write_json(*value);
    if (!ledora::is_written_json(written)) std::abort();
    return 0;
}
