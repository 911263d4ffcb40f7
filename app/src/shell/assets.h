// The asset scheme: how a request finds its file, its content type and the
// content security policy sent with HTML.
#pragma once

#include "shell/asset_table.h"

#include <optional>
#include <string>
#include <string_view>

namespace ledora::shell {

struct ServedAsset {
    std::string path;          // the table path served, "/index.html"
    std::string content_type;  // "text/html", ...
    std::string body;          // decompressed bytes
    // The policy header's value for HTML answers; empty otherwise.
    std::string content_security_policy;
};

// The policy with the script digests added to script-src; `connect_src`
// names the bridge's own origins (for the page host, its own origin).
std::string content_security_policy(std::string_view connect_src);

// The connect-src sources of the window: its bridge makes no request.
inline constexpr std::string_view kWindowConnectSrc = "'none'";

// Looks the request path up: the key, then key + ".html", then
// key + "/index.html", then "index.html". An empty path means "index.html".
// Never fails while index.html is in the table.
std::optional<ServedAsset> serve_asset(std::string_view request_path, std::string_view connect_src);

// The content type by the file name's extension.
std::string content_type_for(std::string_view path);

// Decompresses one entry.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace ledora::shell
