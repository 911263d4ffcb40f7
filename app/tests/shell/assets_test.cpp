// The asset scheme's lookup, content types and the policy sent with HTML.
#include "shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_dir.h"

namespace ledora::shell {
namespace {

// Gives the base64 form of the SHA-256 of the bytes. The digest is 32 bytes, which encode to 44
// characters ending in one "=". The 64-byte output array holds those and the NUL that
// EVP_EncodeBlock adds; the count it returns leaves the NUL out, so the string is cut before it.
std::string base64_sha256(const std::string& bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    std::array<unsigned char, 64> out{};
    int n = EVP_EncodeBlock(out.data(), digest.data(), static_cast<int>(len));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

// Opened as binary so that the bytes compare unchanged. A file that cannot be opened reads as an
// empty string, so a missing source shows up as a body mismatch in the caller and not as an error
// here.
std::string read_source(const std::string& name) {
    std::ifstream in(test::source_dir() / "src" / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The policy from the end of the script sources on. It begins with "; " so that it can be appended
// straight after the last source, and it has connect-src 'none' written in, so it fits only
// policies built with that value.
const std::string kWindowPolicyTail =
    "; style-src 'self'; img-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'none'; "
    "frame-src 'none'";

TEST(AssetLookup, FindsEachPathWithItsFallbacks) {
    struct Case {
        const char* request;
        const char* served;
    };
    // An exact path serves itself, a missing leading slash is made up for, and the rest lands on
    // the index page, a doubled slash and a different letter case included.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index", "/index.html"},
        {"/index.html", "/index.html"},
        {"index.html", "/index.html"},
        {"/style.css", "/style.css"},
        {"/app.js", "/app.js"},
        {"/ledora-mark.svg", "/ledora-mark.svg"},
        {"/missing.js", "/index.html"},
        {"/deep/path/page", "/index.html"},
        {"//style.css", "/index.html"},
        {"/STYLE.CSS", "/index.html"},
    };
    for (const auto& c : cases) {
        auto asset = serve_asset(c.request, kWindowConnectSrc);
        // ASSERT, not EXPECT: the lines below dereference the result, so the test has to stop when
        // there is none.
        ASSERT_TRUE(asset) << c.request;
        EXPECT_EQ(asset->path, c.served) << c.request;
    }
}

TEST(AssetLookup, EveryFileComesWithItsContentTypeAndBytes) {
    struct Case {
        const char* name;
        const char* type;
    };
    // The names have no leading slash because they serve twice: as the file's name under src/ and,
    // with "/" put before them, as the request.
    const Case cases[] = {
        {"index.html", "text/html"},       {"style.css", "text/css"},
        {"hardware.js", "text/javascript"}, {"app.js", "text/javascript"},
        {"workspace.js", "text/javascript"}, {"assistant.js", "text/javascript"},
        {"ledora-mark.svg", "image/svg+xml"},
    };
    // Keeps the table complete: a file embedded without a row here makes the counts differ.
    ASSERT_EQ(embedded_assets().size(), std::size(cases));
    for (const auto& c : cases) {
        auto asset = serve_asset(std::string("/") + c.name, kWindowConnectSrc);
        ASSERT_TRUE(asset) << c.name;
        EXPECT_EQ(asset->path, std::string("/") + c.name);
        EXPECT_EQ(asset->content_type, c.type) << c.name;
        EXPECT_EQ(asset->body, read_source(c.name)) << c.name << " is served as it is in src/";
    }
}

TEST(AssetLookup, OnlyHtmlCarriesThePolicy) {
    for (const auto& entry : embedded_assets()) {
        auto asset = serve_asset(entry.path, kWindowConnectSrc);
        ASSERT_TRUE(asset);
        // The expectation goes by path, which holds while index.html is the one HTML page; a
        // second page would need this line changed.
        bool html = entry.path == "/index.html";
        EXPECT_EQ(!asset->content_security_policy.empty(), html) << entry.path;
    }
    auto fallback = serve_asset("/nothing-here", kWindowConnectSrc);
    ASSERT_TRUE(fallback);
    EXPECT_FALSE(fallback->content_security_policy.empty()) << "the fallback page is HTML too";
}

// Rebuilds the policy from the served bodies, so a script that changes without its digest, or
// digests listed in another order, fails here.
TEST(AssetPolicy, ScriptHashesAreThoseOfTheServedScriptsInOrder) {
    const char* order[] = {"assistant.js", "app.js", "workspace.js", "hardware.js"};
    std::string expected = "default-src 'self'; script-src 'self'";
    // Checked before the loop, which indexes the digests up to 3.
    ASSERT_EQ(embedded_script_digests().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        auto script = serve_asset(std::string("/") + order[i], kWindowConnectSrc);
        ASSERT_TRUE(script);
        std::string source = "'sha256-" + base64_sha256(script->body) + "'";
        EXPECT_EQ(embedded_script_digests()[i], source) << order[i];
        // The opening quote and "sha256-" take 8 characters, the base64 digest 44 and the closing
        // quote 1.
        EXPECT_EQ(source.size(), 53u);
        expected += " " + source;
    }
    expected += kWindowPolicyTail;
    auto page = serve_asset("/", kWindowConnectSrc);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_security_policy, expected);
    // The form that takes connect sources alone uses the embedded digests and must match what the
    // page is sent with.
    EXPECT_EQ(content_security_policy(kWindowConnectSrc), expected);
}

TEST(AssetPolicy, EightDirectivesWithTheGivenConnectSources) {
    // Made-up digests show that the sources go in as given, in order, with one space before each.
    std::string_view digests[] = {"'sha256-a'", "'sha256-b'"};
    EXPECT_EQ(content_security_policy(digests, "'self' http://127.0.0.1:8123"),
              "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'self' http://127.0.0.1:8123; object-src 'none'; base-uri 'none'; frame-src 'none'");
    // With no digests the script directive ends at 'self', with no space left before the
    // semicolon.
    EXPECT_EQ(content_security_policy({}, "'none'"), "default-src 'self'; script-src 'self'" + kWindowPolicyTail);
}

TEST(ContentType, FollowsTheExtension) {
    EXPECT_EQ(content_type_for("/a.html"), "text/html");
    EXPECT_EQ(content_type_for("/a.css"), "text/css");
    EXPECT_EQ(content_type_for("/a.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
    // An extension outside the four above falls back to plain bytes, and so does "/html" below,
    // which has no dot and therefore no extension.
    EXPECT_EQ(content_type_for("/a.json"), "application/octet-stream");
    EXPECT_EQ(content_type_for("/html"), "application/octet-stream");
}

// A table of our own, to reach the fallbacks the embedded page has no use for.
class OwnTable : public ::testing::Test {
protected:
    static std::vector<unsigned char> compress(const std::string& text) {
        // The encoder takes the capacity in through size and hands the written length back through
        // it, so the vector is cut to that length afterwards. A failed call is reported with
        // EXPECT because ASSERT cannot be used in a function that returns a value.
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
        size_t size = out.size();
        EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                          text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                                          out.data()));
        out.resize(size);
        return out;
    }
    // The bytes stay in the fixture's vectors, which live as long as the test. The size is that of
    // the text before compression: "<p>index</p>" is 12 characters and "<p>help</p>" 11.
    EmbeddedAsset entry(std::string_view path, const std::vector<unsigned char>& bytes, size_t size) {
        return {path, {bytes.data(), bytes.size()}, size};
    }
    std::vector<unsigned char> index_ = compress("<p>index</p>");
    std::vector<unsigned char> about_ = compress("<p>about</p>");
    std::vector<unsigned char> help_ = compress("<p>help</p>");
};

TEST_F(OwnTable, TriesKeyThenHtmlThenFolderIndexThenTheRootIndex) {
    EmbeddedAsset table[] = {
        entry("/index.html", index_, 12),
        entry("/about.html", about_, 12),
        entry("/help/index.html", help_, 11),
    };
    struct Case {
        const char* request;
        const char* served;
        const char* body;
    };
    // "/about" is no key but matches once ".html" is added. "/help" misses both ways and matches
    // as a folder. "/help/" keeps its slash, matches none of the three and gets the root index.
    const Case cases[] = {
        {"/about", "/about.html", "<p>about</p>"},
        {"/help", "/help/index.html", "<p>help</p>"},
        {"/help/", "/index.html", "<p>index</p>"},
        {"/other", "/index.html", "<p>index</p>"},
    };
    for (const auto& c : cases) {
        auto asset = serve_asset(table, c.request, "the policy");
        ASSERT_TRUE(asset) << c.request;
        EXPECT_EQ(asset->path, c.served) << c.request;
        EXPECT_EQ(asset->body, c.body) << c.request;
        EXPECT_EQ(asset->content_security_policy, "the policy");
    }
}

TEST_F(OwnTable, NoIndexOrADamagedStreamServesNothing) {
    // The request misses, and there is no root index to fall back on either.
    EmbeddedAsset without_index[] = {entry("/about.html", about_, 12)};
    EXPECT_FALSE(serve_asset(without_index, "/missing", "p"));

    // Half of a valid stream: the entry is found, but its text cannot be completed.
    std::vector<unsigned char> damaged(index_.begin(), index_.begin() + index_.size() / 2);
    EmbeddedAsset truncated[] = {entry("/index.html", damaged, 12)};
    EXPECT_FALSE(serve_asset(truncated, "/", "p"));
    // The stream is whole here and decodes to 12 bytes; the table claims 11.
    EmbeddedAsset wrong_size[] = {entry("/index.html", index_, 11)};
    EXPECT_FALSE(serve_asset(wrong_size, "/", "p")) << "a size that differs from the stream's is refused";
}

}  // namespace
}  // namespace ledora::shell
