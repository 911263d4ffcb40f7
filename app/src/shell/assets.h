// The asset scheme: how a request finds its file, its content type and the
// content security policy sent with HTML.
#pragma once

#include "shell/asset_table.h"

#include <optional>
#include <span>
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

// The policy: eight directives, the script digests (hash sources, in the
// order given) added to script-src; `connect_src` names the bridge's own
// origins (for the page host, its own origin).
std::string content_security_policy(std::span<const std::string_view> script_digests, std::string_view connect_src);
// The same with the digests of the embedded page.
std::string content_security_policy(std::string_view connect_src);

// The connect-src sources of the window: its bridge makes no request.
inline constexpr std::string_view kWindowConnectSrc = "'none'";

// Looks the request path up in `table`: the key, then key + ".html", then
// key + "/index.html", then "index.html". An empty path means "index.html".
// HTML answers carry `policy`. Never fails while index.html is in the table
// and its stream is sound.
std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path,
                                       std::string_view policy);
// The same over the embedded page, with the policy for `connect_src`.
std::optional<ServedAsset> serve_asset(std::string_view request_path, std::string_view connect_src);

// The content type by the file name's extension.
std::string content_type_for(std::string_view path);

// Decompresses one entry; nullopt when its stream is damaged or its size
// differs from the recorded one.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

}  // namespace ledora::shell
