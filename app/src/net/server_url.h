// The server address rule.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace ledora::net {

// Trims Unicode white space, parses the text as an absolute URL by the WHATWG
// URL Standard and applies the server address checks; answers the
// normalised address (the serialised URL without any trailing "/") or the
// operator's sentence.
Result<std::string> validate_server_url(std::string_view input);

}  // namespace ledora::net
