// The writer's-form check the state snapshot trusts to copy a stored text as
// it stands: a text it accepts must read, and write back byte for byte; a
// text the writer made must be accepted; and appending a text gives what
// reading and writing it gives.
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

    std::string appended;
    bool taken = ledora::append_json_text(appended, text);
    if (taken != value.has_value()) std::abort();
    if (!value) {
        if (!appended.empty()) std::abort();
        return 0;
    }
    std::string written = ledora::write_json(*value);
    if (appended != written) std::abort();
    if (!ledora::is_written_json(written)) std::abort();
    return 0;
}
