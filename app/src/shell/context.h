// The compiled-in application configuration: the program's identity, its
// one window, the page's policy and assets, the icons and the bridge script.
// Built once at start-up; nothing in it changes afterwards.
#pragma once

#include "base/result.h"
#include "shell/asset_table.h"
#include "shell/icons.h"

#include <span>
#include <string>
#include <string_view>

namespace ledora::shell {

struct SemanticVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string pre_release;  // "rc.3"; empty for a release
    std::string build;        // after "+"; empty when absent
};

// Reads MAJOR.MINOR.PATCH[-PRE][+BUILD] (numbers without leading zeros).
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct WindowSettings {
    std::string label = "main";
    std::string content = "index.html";  // a path of the asset table
    std::string title;
    int width = 1366;  // initial inner size, logical pixels
    int height = 768;
    int min_width = 960;  // no maximum
    int min_height = 640;
    bool resizable = true;
    bool zoom_shortcuts = false;
};

struct ApplicationContext {
    std::string product_name;
    std::string version;
    SemanticVersion semantic_version;
    std::string package_name;
    std::string identifier;  // names the app data folder
    WindowSettings window;
    // The window's policy (connect-src 'none': the bridge makes no request).
    std::string content_security_policy;
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> script_digests;
    std::span<const IconImage> icons;
    std::string_view bridge_script;  // run in the page before its own scripts
};

// Builds the context around the asset table and the script digests.
// Fails only when a constant does not parse.
Result<ApplicationContext> build_application_context(std::span<const EmbeddedAsset> assets,
                                                     std::span<const std::string_view> script_digests);

}  // namespace ledora::shell
