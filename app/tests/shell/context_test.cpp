// The compiled-in configuration: version, window settings, policy, icons.
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "shell/context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace ledora::shell {
namespace {

// The pre-release is the text between the hyphen and the plus sign, the build what follows the
// plus, both without their signs. A part that is absent reads as an empty string, not as an error.
TEST(SemanticVersionText, ReadsTheProgramsVersionAndItsForms) {
    auto v = parse_semantic_version("3.4.0-rc.3");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->major, 3);
    EXPECT_EQ(v->minor, 4);
    EXPECT_EQ(v->patch, 0);
    EXPECT_EQ(v->pre_release, "rc.3");
    EXPECT_EQ(v->build, "");

    auto build = parse_semantic_version("10.20.30-alpha.1+build.5");
    ASSERT_TRUE(build);
    EXPECT_EQ(build->major, 10);
    EXPECT_EQ(build->pre_release, "alpha.1");
    EXPECT_EQ(build->build, "build.5");
    auto release = parse_semantic_version("1.0.0");
    ASSERT_TRUE(release);
    EXPECT_EQ(release->pre_release, "");
}

TEST(SemanticVersionText, RefusesWhatIsNoVersion) {
    // Among the rules broken here: exactly three numbers, no leading zeros (not in a numeric
    // pre-release part either), no empty part after a hyphen, dot or plus, no underscore, no sign
    // or space around the version. The last text has a first number too large for 32 bits.
    for (const char* text : {"", "3", "3.4", "3.4.0.1", "03.4.0", "3.04.0", "3.4.x", "3.4.0-", "3.4.0-rc..3",
                             "3.4.0-01", "3.4.0+", "3.4.0-rc_3", "-3.4.0", "3.4.0 ", "99999999999.0.0"}) {
        auto v = parse_semantic_version(text);
        ASSERT_FALSE(v) << text;
        EXPECT_NE(v.error().find("invalid version"), std::string::npos);
    }
}

TEST(ApplicationContextBuild, HoldsTheProgramAndItsWindow) {
    auto context = build_application_context(embedded_assets(), embedded_script_digests());
    ASSERT_TRUE(context) << context.error();
    EXPECT_EQ(context->product_name, "Ledora Desktop");
    EXPECT_EQ(context->version, "3.4.0-rc.3");
    EXPECT_EQ(context->semantic_version.minor, 4);
    EXPECT_EQ(context->package_name, "ledora-desktop");
    EXPECT_EQ(context->identifier, "com.ledora.desktop");
    EXPECT_EQ(context->identifier.size(), 18u);
    const WindowSettings& w = context->window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.content, "index.html");
    EXPECT_EQ(w.title, "Ledora Desktop");
    EXPECT_EQ(w.width, 1366);
    EXPECT_EQ(w.height, 768);
    EXPECT_EQ(w.min_width, 960);
    EXPECT_EQ(w.min_height, 640);
    EXPECT_TRUE(w.resizable);
    EXPECT_FALSE(w.zoom_shortcuts);
    EXPECT_EQ(context->content_security_policy, content_security_policy(kWindowConnectSrc));
    // The line above would still hold if kWindowConnectSrc changed, so the directive is also
    // pinned as text. The semicolons on both sides make sure it is a whole directive.
    EXPECT_NE(context->content_security_policy.find("; connect-src 'none'; "), std::string::npos);
    EXPECT_EQ(context->assets.size(), embedded_assets().size());
    EXPECT_EQ(context->bridge_script, window_bridge_script());
}

// Width and height from a PNG's header chunk.
std::pair<int, int> png_size(std::string_view png) {
    const std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    // The signature takes bytes 0 to 7, the chunk's length 8 to 11, its type 12 to 15, then come
    // width and height with four bytes each, hence at least 24. Anything else gives -1 by -1,
    // which matches no icon.
    if (png.size() < 24 || png.substr(0, 8) != signature || png.substr(12, 4) != "IHDR") return {-1, -1};
    // Big-endian: bytes 00 00 01 00 give 256. The casts matter where char is signed, as a byte
    // from 0x80 up would turn negative and spoil the higher bits.
    auto be32 = [&](size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
    };
    return {static_cast<int>(be32(16)), static_cast<int>(be32(20))};
}

// A file that cannot be opened reads as empty text, so the comparisons in the tests below fail on
// it.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ProgramIcons, SevenSizesEmbeddedFromTheIconsFolder) {
    const int sizes[] = {16, 24, 32, 48, 64, 128, 256};
    auto icons = icon_images();
    // Stops the test on a different count, because the loop uses the icon's index for `sizes` too.
    ASSERT_EQ(icons.size(), std::size(sizes));
    for (size_t i = 0; i < icons.size(); ++i) {
        EXPECT_EQ(icons[i].size, sizes[i]);
        EXPECT_EQ(png_size(icons[i].png), std::make_pair(sizes[i], sizes[i])) << sizes[i];
        auto name = std::to_string(sizes[i]) + "x" + std::to_string(sizes[i]) + ".png";
        EXPECT_EQ(read_file(test::source_dir() / "app" / "icons" / name), icons[i].png) << name;
    }
    // The @2x file has twice the pixels its name gives, so 128 becomes 256.
    auto hidpi = read_file(test::source_dir() / "app" / "icons" / "128x128@2x.png");
    EXPECT_EQ(png_size(hidpi), std::make_pair(256, 256));
}

TEST(ProgramIcons, TheMarkIsTheRoundedSquareWithTheInitial) {
    std::string svg = read_file(test::source_dir() / "app" / "icons" / "icon.svg");
    EXPECT_NE(svg.find(R"(viewBox="0 0 64 64")"), std::string::npos);
    EXPECT_NE(svg.find(R"(rx="16" fill="#087f70")"), std::string::npos);
    auto white = svg.find(R"(fill="#fff")");
    auto mint = svg.find(R"(fill="#a6f3d9")");
    ASSERT_NE(white, std::string::npos);
    ASSERT_NE(mint, std::string::npos);
    // SVG paints in document order, so the later mint stroke lies over the white one. Both
    // positions were checked first, since npos would compare as the largest number.
    EXPECT_LT(white, mint) << "the white stroke first, then the mint one";
    EXPECT_EQ(svg.find("<text"), std::string::npos);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
}

}  // namespace
}  // namespace ledora::shell
