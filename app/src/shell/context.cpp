/*
 * Parses version text strictly and fills the one ApplicationContext from compiled-in constants,
 * the icon table and the two spans given by the caller. The version constant goes through
 * parse_semantic_version(), and a failure there ends the build with that error before the
 * remaining fields are set. The parser peels the text from the right, build part first, then
 * pre-release, so that only the three numbers are left to read.
 */
#include "shell/context.h"

#include "base/app_info.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"

#include <charconv>

namespace ledora::shell {

namespace {

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// One dot-separated list of non-empty identifiers; numeric ones without
// leading zeros when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    // Empty here means a separator with nothing after it, as in "1.0.0+".
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        // A trailing dot leaves `start` at the end of the text, so the next part is empty and
        // refused: "rc." fails on its second round.
        size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        bool numeric = true;
        for (char c : part) {
            if (!is_identifier_char(c)) return false;
            if (c < '0' || c > '9') numeric = false;
        }
        // "rc.01" is refused, while "rc.0" and "rc.01a" pass.
        if (numeric_rule && numeric && part.size() > 1 && part[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The digit check comes first because from_chars would accept a minus sign; from_chars then
// refuses a number too large for int.
bool read_number(std::string_view part, int& out) {
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
    return ec == std::errc() && end == part.data() + part.size();
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
    const std::string bad = "invalid version text \"" + std::string(text) + "\"";
    SemanticVersion v;
    std::string_view rest = text;
    // The build part is cut off before the search for '-', since it may hold hyphens itself:
    // "1.0.0+a-b" has build "a-b" and no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return fail(bad);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(rest.substr(dash + 1));
        if (!valid_identifiers(v.pre_release, true)) return fail(bad);
        rest = rest.substr(0, dash);
    }
    size_t d1 = rest.find('.');
    size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) return fail(bad);
    if (!read_number(rest.substr(0, d1), v.major) || !read_number(rest.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !read_number(rest.substr(d2 + 1), v.patch))
        return fail(bad);
    return v;
}

Result<ApplicationContext> build_application_context(std::span<const EmbeddedAsset> assets,
                                                     std::span<const std::string_view> script_digests) {
    ApplicationContext context;
    context.product_name = kProductName;
    context.version = kVersion;
    auto version = parse_semantic_version(context.version);
    if (!version) return fail(version.error());
    context.semantic_version = std::move(*version);
    context.package_name = kPackageName;
    context.identifier = kAppIdentifier;
    context.window.title = kProductName;
    // Both spans are stored as views, so the tables behind them must outlive the context.
    context.assets = assets;
    context.script_digests = script_digests;
    context.content_security_policy = content_security_policy(script_digests, kWindowConnectSrc);
    context.icons = icon_images();
    context.bridge_script = window_bridge_script();
    return context;
}

}  // namespace ledora::shell
