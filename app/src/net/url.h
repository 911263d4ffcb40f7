// Absolute URLs as the WHATWG URL Standard parses and serialises them: the
// basic URL parser without a base URL, host parsing (domains through IDNA,
// IPv4 in all its number forms, IPv6, opaque hosts), percent-encoding and
// the serialiser with the component getters of the URL object.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledora::net {

class Url {
public:
    // Parses UTF-8 text as an absolute URL (no base URL). Malformed UTF-8
    // reads as U+FFFD. Answers nullopt where the standard answers failure.
    static std::optional<Url> parse(std::string_view input);

    // The serialisation (href) and the getters of the URL object.
    std::string href() const;
    std::string protocol() const;   // scheme followed by ':'
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    std::string host() const;       // hostname, ':' and the port when there is one
    std::string hostname() const;   // the serialised host, or empty
    std::string port() const;       // decimal, or empty
    std::string pathname() const;
    std::string search() const;     // '?' and the query, empty for none or an empty query
    std::string hash() const;       // '#' and the fragment, empty for none or an empty fragment

    // The record itself, for rules that tell "none" from "empty".
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    bool has_host() const { return host_.has_value(); }
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    const std::optional<std::uint16_t>& port_number() const { return port_; }
    bool has_opaque_path() const { return opaque_path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

private:
    friend class UrlParser;

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;  // serialised host
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_;                 // the path when it is opaque
    std::vector<std::string> segments_;  // the path otherwise
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// UTF-8 text percent-encoded with the standard's path percent-encode set
// (controls, non-ASCII, blank, '"', '#', '<', '>', '?', '^', '`', '{', '}').
std::string percent_encode_path(std::string_view text);

// The host parser on its own: `text` is the host as it stands in a URL
// (percent-encoded, UTF-8). Special URLs parse domains and IP addresses
// (`opaque` false); other URLs take an opaque host or an IPv6 address.
// Answers the serialised host or nullopt for failure.
std::optional<std::string> parse_host(std::string_view text, bool opaque = false);

// The standard's "domain to ASCII" with beStrict false, including the
// forbidden domain code point checks; UTF-8 in, ASCII out.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// IPv6 address text (without brackets), parsed and serialised.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view text);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace ledora::net
