// The page's files, compressed into the program at build time.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ledora::shell {

struct EmbeddedAsset {
    std::string_view path;                  // "/index.html"
    std::span<const unsigned char> brotli;  // one complete brotli stream
    std::size_t size;                       // bytes once decompressed
};

// The seven files of the page (generated).
std::span<const EmbeddedAsset> embedded_assets();

// SHA-256 hash sources of the four scripts as served, in the policy's order:
// assistant.js, app.js, workspace.js, hardware.js (generated).
std::span<const std::string_view> embedded_script_digests();

}  // namespace ledora::shell
