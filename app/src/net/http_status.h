// The text of an HTTP status as the operator's messages show it.
#pragma once

#include <string>

namespace ledora::net {

// The code, one blank and its reason phrase ("404 Not Found"), or the code,
// one blank and "<unknown status code>" for a code without one.
std::string http_status_text(int code);

}  // namespace ledora::net
