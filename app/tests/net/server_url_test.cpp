/*
 * Runs validate_server_url over a table of inputs and checks the full outcome of each: either the
 * exact normalised address or the exact refusal text. Each table row becomes its own parameterised
 * test, so one failing input does not stop the others. The rows also fix the order of the checks,
 * since some inputs break more than one rule and expect a particular message.
 */
#include "net/server_url.h"

#include <gtest/gtest.h>

#include <string>

namespace ledora::net {
namespace {

constexpr const char* kInvalid = "Enter a valid Ledora server URL.";
constexpr const char* kCredentials = "Enter the server URL without credentials or query parameters.";
constexpr const char* kHttps = "Use HTTPS. HTTP is supported only for local loopback deployments.";

// address selects the branch in the test; message is read only when address is null, so a row that
// sets both never has its message checked.
struct Case {
    const char* input;
    const char* address;  // the normalised address, or nullptr
    const char* message;  // the refusal, or nullptr
};

class ServerUrl : public testing::TestWithParam<Case> {};

TEST_P(ServerUrl, NormalisesOrRefuses) {
    const Case& c = GetParam();
    Result<std::string> got = validate_server_url(c.input);
    if (c.address) {
        // ASSERT rather than EXPECT, because it leaves the test before *got is read from a failed
        // result.
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.address);
    } else {
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error(), c.message);
    }
}

// Tests are named by row index, so inserting a row renumbers those after it. In the dot-segment
// row, b/.. cancels out, %2e%2E acts as an encoded .. and removes c, and the last slash goes,
// leaving /a/d. The "B\xC3\xBC" "cher" literal is split because c is a hex digit and would
// otherwise extend the \xBC escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerUrl,
    testing::Values(
        // Ordinary addresses.
        Case{"https://ledora.example", "https://ledora.example", nullptr},
        Case{"https://ledora.example/", "https://ledora.example", nullptr},
        Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
        Case{"http://localhost:8080/", "http://localhost:8080", nullptr},
        Case{"http://[::1]:9000", "http://[::1]:9000", nullptr},
        Case{"https://ledora.example:8443/erp", "https://ledora.example:8443/erp", nullptr},
        // Surrounding white space (ASCII and other Unicode White_Space) goes;
        // scheme and host go to lower case, the default port and the trailing
        // slash are removed.
        Case{"  HTTPS://LEDORA.Example:443/  ", "https://ledora.example", nullptr},
        Case{"\t\n\xE3\x80\x80https://ledora.example\xC2\xA0\xE2\x80\xA9", "https://ledora.example", nullptr},
        Case{"HTTP://LOCALHOST:8080", "http://localhost:8080", nullptr},
        Case{"http://127.1:3000/", "http://127.0.0.1:3000", nullptr},
        Case{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]", nullptr},
        Case{"http://0x7f.0.0.1", "http://127.0.0.1", nullptr},
        Case{"http://localhost:80", "http://localhost", nullptr},
        Case{"https://ledora.example/erp//", "https://ledora.example/erp", nullptr},
        Case{"https://ledora.example/a/./b/../c/%2e%2E/d/", "https://ledora.example/a/d", nullptr},
        Case{"https://ledora.example/caf\xC3\xA9 x", "https://ledora.example/caf%C3%A9%20x", nullptr},
        Case{"https://B\xC3\xBC" "cher.example", "https://xn--bcher-kva.example", nullptr},
        Case{"https://1.2.3.4", "https://1.2.3.4", nullptr},
        Case{"https://ledora.example:443//", "https://ledora.example", nullptr},
        // Not a URL.
        Case{"", nullptr, kInvalid},
        Case{"   ", nullptr, kInvalid},
        Case{"ledora.example", nullptr, kInvalid},
        Case{"https://", nullptr, kInvalid},
        Case{"https://ledora.example:99999", nullptr, kInvalid},
        Case{"https://ledora example", nullptr, kInvalid},
        Case{"http://[::1", nullptr, kInvalid},
        Case{"https://256.0.0.1", nullptr, kInvalid},
        Case{"https://user@", nullptr, kInvalid},
        // Credentials, query or fragment, before the scheme rule.
        Case{"https://ledora.example/?", nullptr, kCredentials},
        Case{"https://ledora.example/#", nullptr, kCredentials},
        Case{"https://ledora.example/?a=1", nullptr, kCredentials},
        Case{"https://admin@ledora.example", nullptr, kCredentials},
        Case{"https://:secret@ledora.example", nullptr, kCredentials},
        Case{"http://user@ledora.example", nullptr, kCredentials},
        Case{"ftp://ledora.example/?", nullptr, kCredentials},
        Case{"http://evil.example#", nullptr, kCredentials},
        // An empty password (a bare colon) counts as none.
        Case{"https://:@ledora.example", "https://ledora.example", nullptr},
        // Scheme rule.
        Case{"ftp://ledora.example", nullptr, kHttps},
        Case{"http://ledora.example", nullptr, kHttps},
        Case{"http://127.0.0.2", nullptr, kHttps},
        Case{"http://localhost.", nullptr, kHttps},
        Case{"http://localhost.localdomain", nullptr, kHttps},
        Case{"http://[::2]", nullptr, kHttps},
        Case{"ws://localhost", nullptr, kHttps},
        Case{"file:///etc/passwd", nullptr, kHttps},
        Case{"mailto:ops@ledora.example", nullptr, kHttps}));

}  // namespace
}  // namespace ledora::net
