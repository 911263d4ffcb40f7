#include "base/uuid.h"
#include "platform/platform.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace ledora::platform {

void random_bytes(std::span<std::uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without a secure generator no identity or secret can be made.
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
}

std::string new_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    return format_uuid_v4(bytes);
}

}  // namespace ledora::platform
