// Which proxy a server request goes through, from the standard environment
// variables and nothing else (no system proxy settings are read).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ledora::net {

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

struct ProxyChoice {
    std::string proxy;     // empty: connect directly
    std::string no_proxy;  // hosts that bypass the proxy, in the NO_PROXY syntax
};

// For a request to an address of the given scheme ("http" or "https"):
//   http:  HTTP_PROXY, then http_proxy, then ALL_PROXY, then all_proxy;
//          HTTP_PROXY is ignored when REQUEST_METHOD is set (a CGI
//          environment, where it may come from a request's Proxy header);
//   https: HTTPS_PROXY, then https_proxy, then ALL_PROXY, then all_proxy;
//   NO_PROXY, then no_proxy.
// Upper case wins over lower case; a variable set to the empty text counts as
// not set.
ProxyChoice choose_proxy(std::string_view scheme, const EnvLookup& env = process_env);

}  // namespace ledora::net
