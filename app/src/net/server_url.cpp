#include "net/server_url.h"

namespace ledora::net {

// Placeholder until the URL parser lands: refuses every address.
Result<std::string> validate_server_url(std::string_view) {
    return fail("Server addresses cannot be checked in this build.");
}

}  // namespace ledora::net
