// The URL parser against the shared web-platform test data: every entry of
// urltestdata.json without a base URL, and the host cases of toascii.json.
// The data is read where it lies; the tests skip when it is absent.
#include "base/json.h"
#include "net/url.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace ledora::net {
namespace {

// Inputs whose expected result this parser does not reach, each an IDNA
// corner no server address can depend on. Kept short and named; an entry
// that starts passing is reported so that the list shrinks.
const std::set<std::string>& known_url_failures() {
    static const std::set<std::string> names = {
        // U+2603 SNOWMAN, kept by UTS #46, outside IDNA2008's repertoire that
        // libidn2 applies.
        "ftp://%e2%98%83",
        "https://%e2%98%83",
    };
    return names;
}

const std::set<std::string>& known_host_failures() {
    static const std::set<std::string> names = {
        // Symbols and punctuation that UTS #46 keeps and IDNA2008 refuses:
        // U+2020 DAGGER, U+2027 HYPHENATION POINT, U+2665 BLACK HEART SUIT.
        "a\u2020--",
        "-\u2020",
        "x01234567890123456789012345678901234567890123456789012345678901\u2020",
        "www.lookout\u2027net",
        "\u2665.net",
        // Invisible format characters that newer mapping tables than
        // libidn2's ignore: U+180E MONGOLIAN VOWEL SEPARATOR, U+206B ACTIVATE
        // SYMMETRIC SWAPPING.
        "look\u180Eout.net",
        "look\u206Bout.net",
    };
    return names;
}

std::optional<Json> read_testdata(const char* name) {
    std::filesystem::path path = test::shared_testdata_dir() / "wpt-url" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return read_json(text.str());
}

std::string describe(const Url& url) {
    return url.href() + " [protocol " + url.protocol() + " username " + url.username() + " password " +
           url.password() + " host " + url.host() + " hostname " + url.hostname() + " port " + url.port() +
           " pathname " + url.pathname() + " search " + url.search() + " hash " + url.hash() + "]";
}

// Empty when the parse matches the entry, else what differs.
std::string mismatch(const Json& entry) {
    const std::string input = entry["input"].get<std::string>();
    std::optional<Url> url = Url::parse(input);
    if (json_is_true(entry, "failure")) return url ? "parsed as " + describe(*url) + ", expected failure" : "";
    if (!url) return "failed, expected " + entry["href"].get<std::string>();
    const std::pair<const char*, std::string> parts[] = {
        {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
        {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
        {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
        {"hash", url->hash()},
    };
    std::string out;
    for (const auto& [key, got] : parts) {
        std::optional<std::string> expected = json_string(entry, key);
        if (expected && *expected != got)
            out += std::string(key) + " is \"" + got + "\", expected \"" + *expected + "\"; ";
    }
    return out;
}

TEST(UrlConformance, EntriesWithoutBase) {
    std::optional<Json> data = read_testdata("urltestdata.json");
    if (!data) GTEST_SKIP() << "urltestdata.json not found under " << test::shared_testdata_dir();
    int total = 0, passed = 0;
    for (const Json& entry : *data) {
        if (!entry.is_object() || !json_member(entry, "base").is_null()) continue;
        ++total;
        const std::string input = entry["input"].get<std::string>();
        const std::string why = mismatch(entry);
        const bool known = known_url_failures().count(input) > 0;
        if (why.empty()) {
            ++passed;
            EXPECT_FALSE(known) << "listed as a known failure but passes: " << input;
        } else if (!known) {
            ADD_FAILURE() << "input \"" << input << "\": " << why;
        }
    }
    std::cout << "urltestdata without base: " << passed << "/" << total << " passed\n";
    RecordProperty("passed", passed);
    RecordProperty("total", total);
    EXPECT_GT(total, 0);
}

TEST(UrlConformance, HostsToAscii) {
    std::optional<Json> data = read_testdata("toascii.json");
    if (!data) GTEST_SKIP() << "toascii.json not found under " << test::shared_testdata_dir();
    int total = 0, passed = 0;
    for (const Json& entry : *data) {
        if (!entry.is_object()) continue;
        ++total;
        const std::string input = entry["input"].get<std::string>();
        std::optional<Url> url = Url::parse("https://" + input + "/x");
        std::optional<std::string> expected = json_string(entry, "output");
        std::string why;
        if (!expected && url) why = "parsed with host " + url->host() + ", expected failure";
        if (expected && !url) why = "failed, expected " + *expected;
        if (expected && url && url->host() != *expected) why = "host " + url->host() + ", expected " + *expected;
        const bool known = known_host_failures().count(input) > 0;
        if (why.empty()) {
            ++passed;
            EXPECT_FALSE(known) << "listed as a known failure but passes: " << input;
        } else if (!known) {
            ADD_FAILURE() << "host \"" << input << "\": " << why;
        }
    }
    std::cout << "toascii hosts: " << passed << "/" << total << " passed\n";
    RecordProperty("passed", passed);
    RecordProperty("total", total);
    EXPECT_GT(total, 0);
}

}  // namespace
}  // namespace ledora::net
