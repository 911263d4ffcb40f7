/*
 * Checks a typed server address step by step; the first rule broken picks the sentence returned.
 */
#include "net/server_url.h"

#include "base/unicode.h"
#include "net/url.h"

#include <optional>

namespace ledora::net {

Result<std::string> validate_server_url(std::string_view input) {
    std::optional<Url> url = Url::parse(trim_unicode_white_space(input));
    if (!url) return fail("Enter a valid Ledora server URL.");

    if (url->has_credentials() || url->query() || url->fragment())
        return fail("Enter the server URL without credentials or query parameters.");

    // The parser has normalised the host, so "LOCALHOST" and "127.1" match too.
    const bool loopback =
        url->hostname() == "localhost" || url->hostname() == "127.0.0.1" || url->hostname() == "[::1]";
    if (url->scheme() != "https" && !(url->scheme() == "http" && loopback))
        return fail("Use HTTPS. HTTP is supported only for local loopback deployments.");

    std::string address = url->href();
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
}

}  // namespace ledora::net
