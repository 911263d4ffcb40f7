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
#include <sstream>
#include <string>

namespace ledora::net {
namespace {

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
        if (why.empty()) {
            ++passed;
        } else {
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
        if (why.empty()) {
            ++passed;
        } else {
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
