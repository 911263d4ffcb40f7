/*
 * Chooses a proxy and a bypass list by trying variable names in order through an EnvLookup.
 */
#include "net/proxy.h"

#include <cstdlib>
#include <initializer_list>

namespace ledora::net {

namespace {

std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto value = env(name);
        if (value && !value->empty()) return *value;
    }
    // No name had a value; as a proxy this means a direct connection.
    return {};
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied, because later environment changes may invalidate getenv's pointer.
    return std::string(value);
}

ProxyChoice choose_proxy(std::string_view scheme, const EnvLookup& env) {
    ProxyChoice choice;
    // Compared exactly, so callers must pass lower case.
    if (scheme == "https") {
        choice.proxy = first_set(env, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
    } else if (env("REQUEST_METHOD").has_value()) {
        choice.proxy = first_set(env, {"http_proxy", "ALL_PROXY", "all_proxy"});
    } else {
        choice.proxy = first_set(env, {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
    }
    choice.no_proxy = first_set(env, {"NO_PROXY", "no_proxy"});
    return choice;
}

}  // namespace ledora::net
