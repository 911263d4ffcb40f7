#include "net/http_client.h"

namespace ledora::net {

// Placeholder until the libcurl client lands: nothing can be sent.
Result<std::unique_ptr<ServerClient>> ServerClient::build(std::chrono::milliseconds) {
    return fail("Connection could not start.");
}

}  // namespace ledora::net
