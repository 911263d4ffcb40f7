/*
 * Turns raw values into the text the simulator sends, and checks or parses the text it receives.
 * The answer helpers build on each other: answer_error() wraps its message for answer_json(),
 * which serializes through dump(). Parsers report bad input through their result, an empty
 * optional or a discarded JSON value, and leave the reply to the caller. Amounts travel as whole
 * ten-thousandths, so no floating point is involved. The functions share no mutable state of their
 * own.
 */
#include "impl.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <random>

namespace sim::detail {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes the high half of a byte first, so 0x3f becomes "3f".
std::string hex(const unsigned char* data, std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
    }
    return out;
}
}  // namespace

// The digest is 32 bytes long, which gives 64 lowercase hex digits.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    return hex(digest, len);
}

// The result has twice as many characters as bytes asked for. If OpenSSL's generator fails, the
// system's random device fills the buffer instead.
std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
        std::random_device rd;
        for (auto& b : buf) b = static_cast<unsigned char>(rd());
    }
    return hex(buf.data(), bytes);
}

// Writes UTC with a numeric offset of +00:00 in place of "Z"; fractions of a second are not shown.
std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

std::string rfc3339_ms(std::chrono::sys_time<std::chrono::milliseconds> t) {
    std::string whole = rfc3339(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
    auto ms = t.time_since_epoch().count() % 1000;
    if (ms < 0) ms += 1000;
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
    // Position 19 is the end of the seconds, so the fraction lands before the offset; 7 ms is
    // inserted as ".007".
    return whole.insert(19, frac);
}

// Escapes both kinds of quote too, so the result also fits inside a quoted attribute. One pass
// over the input keeps the '&' of a replacement from being escaped again.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

Json parse_json(std::string_view body) {
    // The whole body by its length: the parser alone would stop at a NUL.
    if (body.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
    // With exceptions turned off, bad input gives a discarded value, which callers must test for
    // before use.
    return Json::parse(body.begin(), body.end(), nullptr, false);
}

// Compact output. Invalid UTF-8 is replaced with U+FFFD, where the default handler would throw.
std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void answer_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void answer_error(httplib::Response& res, int status, std::string_view message) {
    answer_json(res, status, Json{{"error", std::string(message)}});
}

// The title is escaped here but body_html is inserted as it stands, so callers must escape the
// text they put in it.
void answer_html(httplib::Response& res, int status, std::string_view title, std::string_view body_html) {
    std::string page = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>";
    page += html_escape(title);
    page += "</title><style>body{font-family:sans-serif;max-width:36rem;margin:3rem auto;padding:0 1rem}"
            "button{font-size:1.1rem;padding:.5rem 1.5rem}</style></head><body>\n";
    page += body_html;
    page += "\n</body></html>\n";
    res.status = status;
    res.set_content(page, "text/html; charset=utf-8");
}

// Reads a decimal string into ten-thousandths: "12.5" gives 125000. JSON numbers, signs and ".5"
// are refused, while "12." counts as 12.
std::optional<std::int64_t> parse_amount(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t point = text.find('.');
    std::string_view whole = std::string_view(text).substr(0, point);
    std::string_view frac = point == std::string::npos ? std::string_view() : std::string_view(text).substr(point + 1);
    auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Ten whole digits at most keep the arithmetic below far inside 64 bits.
    if (whole.empty() || whole.size() > 10 || !digits(whole) || frac.size() > 4 || !digits(frac)) return std::nullopt;
    std::int64_t units = 0;
    for (char c : whole) units = units * 10 + (c - '0');
    std::int64_t parts = 0;
    // Pads the fraction on the right to four digits, so ".5" counts as 5000 and ".05" as 500.
    for (std::size_t i = 0; i < 4; ++i) parts = parts * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    std::int64_t total = units * 10000 + parts;
    // One billion itself is accepted; one ten-thousandth more is not.
    if (total > 1'000'000'000LL * 10000) return std::nullopt;
    return total;
}

// Writes four decimals: 125000 becomes "12.5000" and -5 becomes "-0.0005".
std::string format_amount(std::int64_t ten_thousandths) {
    bool negative = ten_thousandths < 0;
    // Negating as unsigned also covers the smallest 64-bit value, whose magnitude has no signed
    // form.
    std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ten_thousandths)
                                       : static_cast<std::uint64_t>(ten_thousandths);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%llu.%04llu", negative ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 10000), static_cast<unsigned long long>(magnitude % 10000));
    return buf;
}

// Checks the 8-4-4-4-12 layout with hex digits of either case; version and variant digits are not
// looked at.
bool is_uuid(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// Also accepts the form in braces (36 + 2 characters), the one with a lowercase "urn:uuid:" prefix
// (9 + 36) and 32 bare hex digits.
bool is_uuid_text(const Json& value) {
    if (!value.is_string()) return false;
    std::string_view text = value.get_ref<const std::string&>();
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_uuid(Json(text.substr(1, 36)));
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") return is_uuid(Json(text.substr(9)));
    if (text.size() == 32) {
        for (char c : text)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        return true;
    }
    return is_uuid(value);
}

bool path_matches(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        return path.substr(0, pattern.size()) == pattern;
    }
    return pattern == path;
}

std::optional<std::string> bearer(const httplib::Request& req) {
    if (!req.has_header("Authorization")) return std::nullopt;
    std::string value = req.get_header_value("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    // The scheme is matched with exact case, and a header with nothing after the prefix counts as
    // having no token.
    if (value.size() <= kPrefix.size() || std::string_view(value).substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    return value.substr(kPrefix.size());
}

}  // namespace sim::detail
