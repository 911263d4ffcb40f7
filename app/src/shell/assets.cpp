/*
 * Turns a request path into a file of the page: the path is looked up in the table of compressed
 * files, the match is decompressed for this request, and its type follows from its extension.
 * Nothing is cached, and a request fails only when no lookup matches or the chosen stream does not
 * decode.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace ledora::shell {

namespace {

// `key` comes without a leading slash while table paths have one: "index.html" finds
// "/index.html". The size test runs first, so `front()` is not called on an empty path.
const EmbeddedAsset* find(std::span<const EmbeddedAsset> table, std::string_view key) {
    for (const auto& a : table)
        if (a.path.size() == key.size() + 1 && a.path.front() == '/' && a.path.substr(1) == key) return &a;
    return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Each digest goes in as it stands, so it must bring its own quotes.
std::string content_security_policy(std::span<const std::string_view> script_digests, std::string_view connect_src) {
    std::string script_src = "script-src 'self'";
    for (auto digest : script_digests) {
        script_src += ' ';
        script_src += digest;
    }
    return "default-src 'self'; " + script_src + "; style-src 'self'; img-src 'self' data:; connect-src " +
           std::string(connect_src) + "; object-src 'none'; base-uri 'none'; frame-src 'none'";
}

std::string content_security_policy(std::string_view connect_src) {
    return content_security_policy(embedded_script_digests(), connect_src);
}

std::string content_type_for(std::string_view path) {
    if (ends_with(path, ".html")) return "text/html";
    if (ends_with(path, ".css")) return "text/css";
    if (ends_with(path, ".js")) return "text/javascript";
    if (ends_with(path, ".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written; a stream that ends
    // short of the recorded size is caught by comparing the two.
    size_t decoded = out.size();
    if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.size)
        return std::nullopt;
    return out;
}

std::optional<ServedAsset> serve_asset(std::span<const EmbeddedAsset> table, std::string_view request_path,
                                       std::string_view policy) {
    std::string_view key = request_path;
    if (!key.empty() && key.front() == '/') key.remove_prefix(1);
    if (key.empty()) key = "index.html";
    std::string k(key);
    const EmbeddedAsset* asset = find(table, k);
    if (!asset) asset = find(table, k + ".html");
    if (!asset) asset = find(table, k + "/index.html");
    if (!asset) asset = find(table, "index.html");
    if (!asset) return std::nullopt;
    auto body = decompress(*asset);
    if (!body) return std::nullopt;
    ServedAsset served;
    served.path = std::string(asset->path);
    served.content_type = content_type_for(asset->path);
    served.body = std::move(*body);
    if (ends_with(asset->path, ".html")) served.content_security_policy = std::string(policy);
    return served;
}

std::optional<ServedAsset> serve_asset(std::string_view request_path, std::string_view connect_src) {
    // The policy is a temporary that lives until this call returns, long enough because the other
    // overload copies it into the answer.
    return serve_asset(embedded_assets(), request_path, content_security_policy(connect_src));
}

}  // namespace ledora::shell
