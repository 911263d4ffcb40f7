// The URL parser's own cases, independent of the shared test data: the
// forms a server address is typed in, and the corners of hosts, ports,
// paths and percent-encoding that decide its normalised text.
#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ledora::net {
namespace {

struct HrefCase {
    const char* input;
    const char* href;  // nullptr: the parse fails
};

class UrlHref : public testing::TestWithParam<HrefCase> {};

TEST_P(UrlHref, Serialises) {
    const HrefCase& c = GetParam();
    std::optional<Url> url = Url::parse(c.input);
    if (!c.href) {
        EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
        return;
    }
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlHref,
    testing::Values(
        // Scheme and host case, default ports, empty path.
        HrefCase{"HTTPS://Example.COM", "https://example.com/"},
        HrefCase{"https://example.com:443", "https://example.com/"},
        HrefCase{"https://example.com:0443/", "https://example.com/"},
        HrefCase{"http://example.com:443/", "http://example.com:443/"},
        HrefCase{"wss://example.com:443/", "wss://example.com/"},
        HrefCase{"ftp://example.com:21/", "ftp://example.com/"},
        HrefCase{"https://example.com:/", "https://example.com/"},
        HrefCase{"https://example.com:65535/", "https://example.com:65535/"},
        HrefCase{"https://example.com:65536/", nullptr},
        HrefCase{"https://example.com:8a/", nullptr},
        HrefCase{"https:example.com", "https://example.com/"},
        HrefCase{"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        HrefCase{" \t https://exa\nmple.com/\r ", "https://example.com/"},
        // IPv4 number forms and the "ends in a number" rule.
        HrefCase{"http://127.1/", "http://127.0.0.1/"},
        HrefCase{"http://0x7F000001/", "http://127.0.0.1/"},
        HrefCase{"http://017700000001/", "http://127.0.0.1/"},
        HrefCase{"http://0x7f.1/", "http://127.0.0.1/"},
        HrefCase{"http://127.0.0.1./", "http://127.0.0.1/"},
        HrefCase{"http://4294967295/", "http://255.255.255.255/"},
        HrefCase{"http://4294967296/", nullptr},
        HrefCase{"http://1.2.3.4.5/", nullptr},
        HrefCase{"http://1.256.3.4/", nullptr},
        HrefCase{"http://09.1/", nullptr},
        HrefCase{"http://0x/", "http://0.0.0.0/"},
        HrefCase{"http://1.2.3.0x/", "http://1.2.3.0/"},
        HrefCase{"http://foo.0x4/", nullptr},
        HrefCase{"http://foo.09/", nullptr},
        HrefCase{"http://foo.0x4g/", "http://foo.0x4g/"},
        HrefCase{"http://%31%32%37.1/", "http://127.0.0.1/"},
        // IPv6: compression of the first longest zero run, embedded IPv4.
        HrefCase{"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
        HrefCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        HrefCase{"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/"},
        HrefCase{"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
        HrefCase{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        HrefCase{"http://[ABCD::EF]:8080/", "http://[abcd::ef]:8080/"},
        HrefCase{"http://[::1.2.3]/", nullptr},
        HrefCase{"http://[::1.2.3.04]/", nullptr},
        HrefCase{"http://[1::2::3]/", nullptr},
        HrefCase{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        HrefCase{"http://[::1/", nullptr},
        // Forbidden host and domain code points.
        HrefCase{"http://exa mple/", nullptr},
        HrefCase{"http://exa%20mple/", nullptr},
        HrefCase{"http://a<b/", nullptr},
        HrefCase{"http://a%25b/", nullptr},
        HrefCase{"http://a%00b/", nullptr},
        HrefCase{"sc://a%20b/", "sc://a%20b/"},
        HrefCase{"sc://a b/", nullptr},
        // Domains through IDNA.
        HrefCase{"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
        HrefCase{"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},
        HrefCase{"https://xn--fa-hia.DE/", "https://xn--fa-hia.de/"},
        HrefCase{"https://\xEF\xBC\xA5xample\xE3\x80\x82" "com/", "https://example.com/"},
        HrefCase{"https://\xEF\xBF\xBD/", nullptr},
        // Userinfo, percent-encode sets.
        HrefCase{"https://us er:p@ss@h/", "https://us%20er:p%40ss@h/"},
        HrefCase{"https://:@h/", "https://h/"},
        HrefCase{"https://u:@h/", "https://u@h/"},
        HrefCase{"https://@h/", "https://h/"},
        HrefCase{"https://h/a b\"<>`{}^|?x", "https://h/a%20b%22%3C%3E%60%7B%7D%5E|?x"},
        HrefCase{"https://h/?a b'\"<>#f g`", "https://h/?a%20b%27%22%3C%3E#f%20g%60"},
        HrefCase{"sc://h/?a'b", "sc://h/?a'b"},
        HrefCase{"https://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "https://h/%C3%A9?%C3%A9#%C3%A9"},
        // Dot segments, including the %2e forms.
        HrefCase{"https://h/a/./b/../c", "https://h/a/c"},
        HrefCase{"https://h/a/%2e/b/%2E%2e/c", "https://h/a/c"},
        HrefCase{"https://h/a/b/..", "https://h/a/"},
        HrefCase{"https://h/../../x", "https://h/x"},
        HrefCase{"https://h/a/.%2e/", "https://h/"},
        HrefCase{"https://h/a//b//", "https://h/a//b//"},
        // Query and fragment present but empty.
        HrefCase{"https://h/?", "https://h/?"},
        HrefCase{"https://h/#", "https://h/#"},
        // Non-special schemes: opaque paths and hosts.
        HrefCase{"mailto:Ops@Example.COM", "mailto:Ops@Example.COM"},
        HrefCase{"sc://H%41ST/p", "sc://H%41ST/p"},
        HrefCase{"sc:/a/../b", "sc:/b"},
        HrefCase{"sc:", "sc:"},
        HrefCase{"sc:opaque  ?q", "sc:opaque %20?q"},
        HrefCase{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        // File URLs.
        HrefCase{"file:///C|/x", "file:///C:/x"},
        HrefCase{"file://localhost/etc", "file:///etc"},
        HrefCase{"file:c:\\a\\..\\..\\b", "file:///c:/b"},
        // Not absolute URLs.
        HrefCase{"", nullptr},
        HrefCase{"example.com", nullptr},
        HrefCase{"//example.com", nullptr},
        HrefCase{"1http://example.com", nullptr},
        HrefCase{"https://", nullptr},
        HrefCase{"https://u@/", nullptr},
        HrefCase{"https://:8080/", nullptr}));

TEST(UrlComponents, GettersOfOneUrl) {
    std::optional<Url> url = Url::parse("HTTPS://user:pa%20ss@Ledora.Example:8443/erp/./api/?q=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), "https://user:pa%20ss@ledora.example:8443/erp/api/?q=1#top");
    EXPECT_EQ(url->protocol(), "https:");
    EXPECT_EQ(url->username(), "user");
    EXPECT_EQ(url->password(), "pa%20ss");
    EXPECT_EQ(url->host(), "ledora.example:8443");
    EXPECT_EQ(url->hostname(), "ledora.example");
    EXPECT_EQ(url->port(), "8443");
    EXPECT_EQ(url->pathname(), "/erp/api/");
    EXPECT_EQ(url->search(), "?q=1");
    EXPECT_EQ(url->hash(), "#top");
    EXPECT_TRUE(url->has_credentials());
}

TEST(UrlComponents, EmptyQueryAndFragmentAreKeptApartFromNone) {
    std::optional<Url> empty = Url::parse("https://h/?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");
    EXPECT_TRUE(empty->query().has_value());
    EXPECT_TRUE(empty->fragment().has_value());

    std::optional<Url> none = Url::parse("https://h/");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->query().has_value());
    EXPECT_FALSE(none->fragment().has_value());
    EXPECT_FALSE(none->has_credentials());
    EXPECT_EQ(none->port(), "");
}

TEST(UrlHost, DomainToAsciiLeavesHyphensAndLengthsAlone) {
    struct Case {
        const char* domain;
        std::optional<std::string> ascii;
    };
    const Case cases[] = {
        {"-\xC3\xBC", "xn----eha"},
        {"\xC3\xBC-", "xn----dha"},
        {"ab--\xC3\xBC", "xn--ab---3ra"},
        {"a-\xC3\xBC-b", "xn--a--b-1ra"},
        {"-x.\xC3\x9F", "-x.xn--zca"},
        {"x..\xC3\x9F", "x..xn--zca"},
        {"xn--zca.\xC3\x9F", "xn--zca.xn--zca"},
        {"XN--ZCA.\xC3\x9F", "xn--zca.xn--zca"},
        // Labels past the 63 octets of DNS.
        {"x01234567890123456789012345678901234567890123456789012345678901\xC3\xBC",
         "xn--x01234567890123456789012345678901234567890123456789012345678901-tsg"},
        {"\xC3\x9Cx01234567890123456789012345678901234567890123456789012345678901-",
         "xn--x01234567890123456789012345678901234567890123456789012345678901--kug"},
        {"x01234567890123456789012345678901234567890123456789012345678901\xE2\x80\x8D", std::nullopt},
        {"x01234567890123456789012345678901234567890123456789012345678901\xD9\x8A", std::nullopt},
        // An ASCII-only name is only lower-cased.
        {"xn--a", "xn--a"},
        {"AB--C", "ab--c"},
        // In a name that is not all ASCII, a Punycode label must be sound.
        {"xn--a.\xC3\x9F", std::nullopt},
        {"xn--ab-.\xC3\x9F", std::nullopt},
        {"xn--tda\xC3\xBC", std::nullopt},
        {"\xC3\xA9.xn--zn7c", std::nullopt},  // decodes to U+FFFD
        {"\xC3\xA9.xn--1ug", std::nullopt},   // a joiner without its context
        {"\xC3\xA9.xn--a-yoc", std::nullopt},
        {"\xC3\xA9.xn--Mnchen-3ya", "xn--9ca.xn--mnchen-3ya"},
        // A label that decodes to right-to-left text puts the whole name under
        // the bidirectional rule: a label that starts with a digit is refused.
        {"\xC3\x9F.xn--4db", "xn--zca.xn--4db"},
        {"1\xC3\x9F.xn--4db", std::nullopt},
        {"xn--4db.1\xC3\x9F", std::nullopt},
        // Symbols that UTS #46 keeps, as they are or in Punycode.
        {"\xE2\x98\x83", "xn--n3h"},
        {"\xE2\x99\xA5.net", "xn--g6h.net"},
        {"\xC3\xA9.xn--n3h", "xn--9ca.xn--n3h"},
        // A '+' keeps its place among the hyphens.
        {"\xC3\xBC+", "xn--+-dha"},
        {"-\xC3\xBC+", "xn---+-xka"},
        {"+-\xC3\xBC\xEF\xBC\x8D", "xn--+---ioa"},
        // Joiners and bidirectional text are checked.
        {"\xE2\x80\x8D.example", std::nullopt},
        {"\xD9\x8A" "a", std::nullopt},
        // The capital sharp s and the palochka map as Unicode 15.1 has it.
        {"\xE1\xBA\x9E", "xn--zca"},
        {"\xD3\x80", "xn--s5a"},
        {"a\xC2\xAD" "b", "ab"},
        {"\xC2\xAD", std::nullopt},
        // Format characters that Unicode 15.1 ignores.
        {"look\xE1\xA0\x8Eout.net", "lookout.net"},
        {"a\xE1\x85\x9F" "b", "ab"},
        {"a\xF0\x9D\x85\xB5" "b", "ab"},
        // Bidirectional controls stay refused.
        {"a\xE2\x80\xAE" "b", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(domain_to_ascii(c.domain), c.ascii) << c.domain;
}

TEST(UrlHost, ParsesEachKind) {
    EXPECT_EQ(parse_host("EXAMPLE.com"), "example.com");
    EXPECT_EQ(parse_host("0300.0250.1.1"), "192.168.1.1");
    EXPECT_EQ(parse_host("[::]"), "[::]");
    EXPECT_EQ(parse_host("[0:0:0:0:0:ffff:7f00:1]"), "[::ffff:7f00:1]");
    EXPECT_EQ(parse_host("Ex%41mple", true), "Ex%41mple");
    EXPECT_EQ(parse_host("\xC3\xB1", true), "%C3%B1");
    EXPECT_EQ(parse_host("[::1]", true), "[::1]");
    EXPECT_EQ(parse_host("a|b", true), std::nullopt);
    EXPECT_EQ(parse_host("[1.2.3.4]"), std::nullopt);
}

TEST(UrlHost, Ipv6SerialisationCompressesTheFirstLongestRun) {
    EXPECT_EQ(serialize_ipv6({0, 0, 0, 0, 0, 0, 0, 0}), "::");
    EXPECT_EQ(serialize_ipv6({1, 0, 0, 0, 0, 0, 0, 0}), "1::");
    EXPECT_EQ(serialize_ipv6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0");
    EXPECT_EQ(serialize_ipv6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4");
    EXPECT_EQ(serialize_ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 0}), "2001:db8:0:0:1::");
    EXPECT_EQ(serialize_ipv6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

}  // namespace
}  // namespace ledora::net
