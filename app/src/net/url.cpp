#include "net/url.h"

#include "base/unicode.h"

#include <idn2.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace ledora::net {
namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// ---- percent-encoding ------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return contains(U" \"<>`", c);
    case EncodeSet::query: return contains(U" \"#<>", c);
    case EncodeSet::special_query: return contains(U" \"#<>'", c);
    case EncodeSet::path: return contains(U" \"#<>?^`{}", c);
    case EncodeSet::userinfo: return contains(U" \"#<>?^`{}/:;=@[\\]|", c);
    case EncodeSet::component: return contains(U" \"#<>?^`{}/:;=@[\\]|$%&+,", c);
    }
    return true;
}

void percent_encode_byte(std::string& out, unsigned char b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    for (char b : bytes) percent_encode_byte(out, static_cast<unsigned char>(b));
}

// Percent-decoding of a host: the UTF-8 bytes of the code points with each
// "%XX" replaced by its byte.
std::string percent_decode(std::u32string_view input) {
    std::string bytes = encode_utf8(input);
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '%' && i + 2 < bytes.size() &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(bytes[i + 2]))));
            i += 2;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

// ---- schemes ---------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// ---- hosts -----------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
    return contains(std::u32string_view(U"\0\t\n\r #/:<>?@[\\]^|", 17), c);
}

bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::u32string_view> split_on_dots(std::u32string_view text) {
    std::vector<std::u32string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find(U'.', start);
        if (dot == std::u32string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// The IPv4 number parser: nullopt for failure. Values past 2^32 saturate
// (they are refused later either way).
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
    if (input.empty()) return std::nullopt;
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    if (input.empty()) return 0;
    constexpr std::uint64_t cap = std::uint64_t{1} << 40;
    std::uint64_t value = 0;
    for (char32_t c : input) {
        unsigned digit;
        if (radix == 16) {
            if (!is_ascii_hex_digit(c)) return std::nullopt;
            digit = static_cast<unsigned>(hex_value(c));
        } else {
            if (!is_ascii_digit(c) || c - '0' >= radix) return std::nullopt;
            digit = static_cast<unsigned>(c - '0');
        }
        value = value * radix + digit;
        if (value > cap) value = cap;
    }
    return value;
}

bool ends_in_a_number(std::u32string_view input) {
    std::vector<std::u32string_view> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::u32string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char32_t c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::u32string_view input) {
    std::vector<std::u32string_view> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::u32string_view part : parts) {
        std::optional<std::uint64_t> n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i > 0) out.push_back('.');
    }
    return out;
}

std::optional<std::string> parse_opaque_host(std::u32string_view input) {
    std::string out;
    for (char32_t c : input) {
        if (is_forbidden_host_code_point(c)) return std::nullopt;
        append_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
}

// ---- IDNA ------------------------------------------------------------------
//
// The standard's "domain to ASCII" is UTS #46 ToASCII with non-transitional
// processing, CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off and
// CheckBidi and CheckJoiners on. An all-ASCII domain only goes to lower case.
// Otherwise each label is processed on its own:
//   - an ASCII label goes to lower case; one that starts with "xn--" must
//     decode as Punycode to a label that UTS #46 keeps as it is;
//   - any other label is mapped, normalised (NFC), checked and encoded by
//     libidn2 (non-transitional, NFC on input).
// Where libidn2 is stricter than these options the steps are done here:
// hyphens at the start, the end or in places 3 and 4 are checked by libidn2
// and not by UTS #46 with CheckHyphens off, so a label refused for them alone
// is processed again with its hyphens standing in as '+' (a character with
// the same bidirectional class that never composes, joins or maps), and the
// hyphens are put back. Splitting into labels here also keeps libidn2's DNS
// length limit on the whole name out of the way, and a label whose encoded
// form is longer than 63 octets is processed in pieces (process_long_label).
// What still differs: libidn2 applies IDNA2008's repertoire, so symbols that
// UTS #46 keeps (U+2665, U+2603, U+2020) are refused; a long label that does
// not cut into short enough pieces (a long run without two ASCII letters or
// digits side by side, or right-to-left text with a piece that begins with a
// digit) is refused; and
// libidn2's mapping table predates Unicode 15.1, whose changed mappings are
// applied beforehand here (see map_newer_unicode) except those of a few
// invisible format characters.

namespace punycode {

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    if (k <= bias) return kTMin;
    if (k >= bias + kTMax) return kTMax;
    return k - bias;
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> decode_digit(char32_t c) {
    if (c >= '0' && c <= '9') return c - '0' + 26;
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return std::nullopt;
}

std::optional<std::string> encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out.push_back(static_cast<char>(c));
    const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
    if (basic > 0) out.push_back('-');
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
    while (handled < input.size()) {
        std::uint32_t m = kMaxInt;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        if ((m - n) > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out.push_back(encode_digit(t + (q - t) % (kBase - t)));
                q = (q - t) / (kBase - t);
            }
            out.push_back(encode_digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> decode(std::u32string_view input) {
    std::u32string out;
    std::size_t start = 0;
    if (std::size_t b = input.rfind(U'-'); b != std::u32string_view::npos) {
        for (std::size_t j = 0; j < b; ++j) {
            if (input[j] >= 0x80) return std::nullopt;
            out.push_back(input[j]);
        }
        start = b + 1;
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    for (std::size_t in = start; in < input.size();) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            std::optional<std::uint32_t> digit = decode_digit(input[in++]);
            if (!digit || *digit > (kMaxInt - i) / w) return std::nullopt;
            i += *digit * w;
            std::uint32_t t = threshold(k, bias);
            if (*digit < t) break;
            if (w > kMaxInt / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const std::uint32_t points = static_cast<std::uint32_t>(out.size()) + 1;
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > kMaxInt - n) return std::nullopt;
        n += i / points;
        i %= points;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace punycode

bool is_ascii(std::u32string_view s) {
    for (char32_t c : s)
        if (c >= 0x80) return false;
    return true;
}

std::u32string ascii_lower(std::u32string_view s) {
    std::u32string out(s);
    for (char32_t& c : out) c = ascii_lower(c);
    return out;
}

// Mappings that UTS #46 changed with Unicode 15.1 and libidn2's table does
// not have yet: the capital sharp s, the Cyrillic palochka, the Georgian
// Asomtavruli capitals, the reversed Roman numeral and five compatibility
// ideographs now map to their small or unified forms.
char32_t map_newer_unicode(char32_t c) {
    switch (c) {
    case 0x1E9E: return 0x00DF;
    case 0x04C0: return 0x04CF;
    case 0x2183: return 0x2184;
    case 0x10C7: return 0x2D27;
    case 0x10CD: return 0x2D2D;
    case 0x2F868: return 0x36FC;
    case 0x2F874: return 0x5F53;
    case 0x2F91F: return 0x243AB;
    case 0x2F95F: return 0x7AEE;
    case 0x2F9BF: return 0x45D7;
    default:
        if (c >= 0x10A0 && c <= 0x10C5) return c - 0x10A0 + 0x2D00;
        return c;
    }
}

// libidn2's lookup of one label; its error code on failure. The A-label
// round trip is IDNA2008's own check (it refuses the '+' that UTS #46 keeps
// without the STD3 rules), so it is left out.
std::pair<int, std::string> idn2_label(std::u32string_view label) {
    std::string text = encode_utf8(label);
    uint8_t* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), &out,
                            IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP);
    std::string result = (rc == IDN2_OK && out) ? std::string(reinterpret_cast<const char*>(out)) : std::string();
    idn2_free(out);
    return {rc, std::move(result)};
}

// The ASCII form of a processed label given as code points.
std::optional<std::string> label_to_ascii(std::u32string_view label) {
    if (is_ascii(label)) return encode_utf8(label);
    std::optional<std::string> encoded = punycode::encode(label);
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
}

// The processed code points of an ASCII result of libidn2.
std::optional<std::u32string> ascii_to_label(std::string_view ascii) {
    std::u32string label(ascii.begin(), ascii.end());
    if (label.size() >= 4 && label.starts_with(U"xn--")) return punycode::decode(std::u32string_view(label).substr(4));
    return label;
}

// One label through libidn2: its processed code points, or libidn2's error.
struct ProcessedLabel {
    int rc;
    std::u32string label;
};

ProcessedLabel process_label(std::u32string_view label) {
    auto [rc, ascii] = idn2_label(label);
    if (rc == IDN2_OK) {
        std::optional<std::u32string> processed = ascii_to_label(ascii);
        if (!processed) return {IDN2_PUNYCODE_BAD_INPUT, {}};
        return {IDN2_OK, std::move(*processed)};
    }
    if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND) return {rc, {}};

    // Hyphens (and the characters that map to one) stand in as '+'. The
    // '+' and '-' of the label keep their order through the mapping, so the
    // n-th '+' of the result is put back as the n-th of them.
    static constexpr std::u32string_view hyphens = U"-\u207B\u208B\uFE63\uFF0D";
    static constexpr std::u32string_view pluses = U"+\u207A\u208A\uFB29\uFE62\uFF0B";
    std::u32string stand_in(label);
    std::u32string signs;
    for (char32_t& c : stand_in) {
        if (contains(pluses, c)) signs.push_back('+');
        if (contains(hyphens, c)) {
            signs.push_back('-');
            c = '+';
        }
    }
    auto [rc2, ascii2] = idn2_label(stand_in);
    if (rc2 != IDN2_OK) return {rc2, {}};
    std::optional<std::u32string> processed = ascii_to_label(ascii2);
    if (!processed) return {IDN2_PUNYCODE_BAD_INPUT, {}};
    std::size_t next_sign = 0;
    for (char32_t& c : *processed) {
        if (c != '+') continue;
        if (next_sign == signs.size()) return {IDN2_DISALLOWED, {}};
        c = signs[next_sign++];
    }
    if (next_sign != signs.size()) return {IDN2_DISALLOWED, {}};
    return {IDN2_OK, std::move(*processed)};
}

bool is_length_error(int rc) { return rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT; }

// A label whose encoded form passes libidn2's 63-octet limit. It is mapped
// in pieces cut between two ASCII letters or digits (no composition,
// reordering or joining context reaches across such a cut), and the whole is
// checked once more in a shortened form: every run of three or more ASCII
// letters, or of ASCII digits, cut down to its first and last, which keeps
// what the bidirectional, joining and normalisation checks look at.
std::optional<std::u32string> process_long_label(std::u32string_view label) {
    std::u32string mapped;
    std::size_t start = 0;
    for (std::size_t i = 1; i <= label.size(); ++i) {
        if (i < label.size() && !(is_ascii_alphanumeric(label[i - 1]) && is_ascii_alphanumeric(label[i])))
            continue;
        std::u32string_view piece = label.substr(start, i - start);
        start = i;
        if (is_ascii(piece)) {
            mapped += ascii_lower(piece);
            continue;
        }
        ProcessedLabel processed = process_label(piece);
        if (processed.rc != IDN2_OK) return std::nullopt;
        mapped += processed.label;
    }
    if (is_ascii(mapped)) return mapped;

    std::u32string shortened;
    for (std::size_t i = 0; i < mapped.size();) {
        std::size_t j = i + 1;
        if (is_ascii_alphanumeric(mapped[i]))
            while (j < mapped.size() && is_ascii_alphanumeric(mapped[j]) &&
                   is_ascii_digit(mapped[j]) == is_ascii_digit(mapped[i]))
                ++j;
        if (j - i >= 3) {
            shortened.push_back(mapped[i]);
            shortened.push_back(mapped[j - 1]);
        } else {
            shortened.append(mapped, i, j - i);
        }
        i = j;
    }
    ProcessedLabel check = process_label(shortened);
    if (check.rc != IDN2_OK || check.label != shortened) return std::nullopt;
    return mapped;
}

// Maps, checks and encodes one label that holds non-ASCII code points.
std::optional<std::string> unicode_label_to_ascii(std::u32string_view label) {
    ProcessedLabel processed = process_label(label);
    if (processed.rc == IDN2_OK) return label_to_ascii(processed.label);
    if (!is_length_error(processed.rc)) return std::nullopt;
    std::optional<std::u32string> long_label = process_long_label(label);
    if (!long_label) return std::nullopt;
    return label_to_ascii(*long_label);
}

// An ASCII label starting with "xn--" inside a domain that is not all
// ASCII: its Punycode must decode to a label of non-ASCII code points that
// processing leaves unchanged.
bool is_valid_ace_label(std::u32string_view label) {
    std::optional<std::u32string> decoded = punycode::decode(label.substr(4));
    if (!decoded || decoded->empty() || is_ascii(*decoded)) return false;
    std::optional<std::string> again = unicode_label_to_ascii(*decoded);
    return again && *again == encode_utf8(label);
}

std::optional<std::string> unicode_to_ascii(std::u32string_view domain) {
    std::u32string mapped(domain);
    for (char32_t& c : mapped) {
        c = map_newer_unicode(c);
        // The full stops that map to '.' separate labels.
        if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) c = '.';
    }
    std::string out;
    bool first = true;
    for (std::u32string_view label : split_on_dots(mapped)) {
        if (!first) out.push_back('.');
        first = false;
        if (is_ascii(label)) {
            std::u32string lower = ascii_lower(label);
            if (lower.starts_with(U"xn--") && !is_valid_ace_label(lower)) return std::nullopt;
            out += encode_utf8(lower);
        } else {
            std::optional<std::string> ascii = unicode_label_to_ascii(label);
            if (!ascii) return std::nullopt;
            out += *ascii;
        }
    }
    return out;
}

std::optional<std::string> domain_to_ascii_cp(std::u32string_view domain) {
    std::optional<std::string> result =
        is_ascii(domain) ? std::optional<std::string>(encode_utf8(ascii_lower(domain))) : unicode_to_ascii(domain);
    if (!result || result->empty()) return std::nullopt;
    for (char c : *result)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    return result;
}

std::optional<std::string> parse_host_cp(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        std::optional<std::array<std::uint16_t, 8>> address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (opaque) return parse_opaque_host(input);
    std::u32string domain = decode_utf8(percent_decode(input));
    std::optional<std::string> ascii = domain_to_ascii_cp(domain);
    if (!ascii) return std::nullopt;
    std::u32string ascii_cp(ascii->begin(), ascii->end());
    if (ends_in_a_number(ascii_cp)) {
        std::optional<std::uint32_t> ipv4 = parse_ipv4(ascii_cp);
        if (!ipv4) return std::nullopt;
        return serialize_ipv4(*ipv4);
    }
    return ascii;
}

// ---- paths -----------------------------------------------------------------

bool is_windows_drive_letter(std::u32string_view s) {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// ---- the basic URL parser --------------------------------------------------

class UrlParser {
public:
    explicit UrlParser(std::u32string input) : input_(std::move(input)) {}

    std::optional<Url> run();

private:
    enum class State {
        scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
        authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
    };

    char32_t at(std::ptrdiff_t i) const {
        return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? input_[static_cast<std::size_t>(i)]
                                                                        : kEof;
    }
    char32_t c() const { return at(pointer_); }
    // The code point after the current one (the start of "remaining").
    char32_t next() const { return at(pointer_ + 1); }
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path();

    std::u32string input_;
    std::ptrdiff_t pointer_ = 0;
    Url url_;
};

void UrlParser::shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
}

std::optional<Url> UrlParser::run() {
    // Leading and trailing C0 control or space, then every tab and newline.
    std::size_t begin = 0, end = input_.size();
    while (begin < end && input_[begin] <= 0x20) ++begin;
    while (end > begin && input_[end - 1] <= 0x20) --end;
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input_[i] != '\t' && input_[i] != '\n' && input_[i] != '\r') cleaned.push_back(input_[i]);
    input_ = std::move(cleaned);

    State state = State::scheme_start;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    for (pointer_ = 0;; ++pointer_) {
        const char32_t ch = c();
        switch (state) {
        case State::scheme_start:
            if (is_ascii_alpha(ch)) {
                buffer.push_back(ascii_lower(ch));
                state = State::scheme;
            } else {
                return std::nullopt;  // no scheme, and there is no base URL
            }
            break;

        case State::scheme:
            if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
                buffer.push_back(ascii_lower(ch));
            } else if (ch == ':') {
                url_.scheme_ = encode_utf8(buffer);
                buffer.clear();
                if (url_.scheme_ == "file") {
                    state = State::file;
                } else if (special()) {
                    state = State::special_authority_slashes;
                } else if (next() == '/') {
                    state = State::path_or_authority;
                    ++pointer_;
                } else {
                    url_.opaque_path_ = true;
                    state = State::opaque_path;
                }
            } else {
                return std::nullopt;
            }
            break;

        case State::special_authority_slashes:
            if (ch == '/' && next() == '/') {
                state = State::special_authority_ignore_slashes;
                ++pointer_;
            } else {
                state = State::special_authority_ignore_slashes;
                --pointer_;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (ch != '/' && ch != '\\') {
                state = State::authority;
                --pointer_;
            }
            break;

        case State::path_or_authority:
            if (ch == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --pointer_;
            }
            break;

        case State::authority:
            if (ch == '@') {
                if (at_sign_seen) buffer.insert(0, U"%40");
                at_sign_seen = true;
                for (char32_t cp : buffer) {
                    if (cp == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url_.password_ : url_.username_, cp, EncodeSet::userinfo);
                }
                buffer.clear();
            } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
                if (at_sign_seen && buffer.empty()) return std::nullopt;
                pointer_ -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::host;
            } else {
                buffer.push_back(ch);
            }
            break;

        case State::host:
            if (ch == ':' && !inside_brackets) {
                if (buffer.empty()) return std::nullopt;
                std::optional<std::string> host = parse_host_cp(buffer, !special());
                if (!host) return std::nullopt;
                url_.host_ = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
                --pointer_;
                if (special() && buffer.empty()) return std::nullopt;
                std::optional<std::string> host = parse_host_cp(buffer, !special());
                if (!host) return std::nullopt;
                url_.host_ = std::move(*host);
                buffer.clear();
                state = State::path_start;
            } else {
                if (ch == '[') inside_brackets = true;
                if (ch == ']') inside_brackets = false;
                buffer.push_back(ch);
            }
            break;

        case State::port:
            if (is_ascii_digit(ch)) {
                buffer.push_back(ch);
            } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char32_t d : buffer) {
                        port = port * 10 + (d - '0');
                        if (port > 65535) return std::nullopt;
                    }
                    if (default_port(url_.scheme_) == port)
                        url_.port_.reset();
                    else
                        url_.port_ = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::path_start;
                --pointer_;
            } else {
                return std::nullopt;
            }
            break;

        case State::file:
            url_.scheme_ = "file";
            url_.host_ = std::string();
            if (ch == '/' || ch == '\\') {
                state = State::file_slash;
            } else {
                state = State::path;
                --pointer_;
            }
            break;

        case State::file_slash:
            if (ch == '/' || ch == '\\') {
                state = State::file_host;
            } else {
                state = State::path;
                --pointer_;
            }
            break;

        case State::file_host:
            if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                --pointer_;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter quirk: the buffer stays and becomes the
                    // first path segment.
                    state = State::path;
                } else if (buffer.empty()) {
                    url_.host_ = std::string();
                    state = State::path_start;
                } else {
                    std::optional<std::string> host = parse_host_cp(buffer, false);
                    if (!host) return std::nullopt;
                    if (*host == "localhost") host->clear();
                    url_.host_ = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                }
            } else {
                buffer.push_back(ch);
            }
            break;

        case State::path_start:
            if (special()) {
                state = State::path;
                if (ch != '/' && ch != '\\') --pointer_;
            } else if (ch == '?') {
                url_.query_ = std::string();
                state = State::query;
            } else if (ch == '#') {
                url_.fragment_ = std::string();
                state = State::fragment;
            } else if (ch != kEof) {
                state = State::path;
                if (ch != '/') --pointer_;
            }
            break;

        case State::path: {
            const bool slash = ch == '/' || (special() && ch == '\\');
            if (ch == kEof || slash || ch == '?' || ch == '#') {
                std::string segment;
                for (char32_t cp : buffer) {
                    // The buffer holds code points already percent-encoded.
                    append_utf8(segment, cp);
                }
                if (is_double_dot_segment(segment)) {
                    shorten_path();
                    if (!slash) url_.segments_.emplace_back();
                } else if (is_single_dot_segment(segment) && !slash) {
                    url_.segments_.emplace_back();
                } else if (!is_single_dot_segment(segment)) {
                    if (url_.scheme_ == "file" && url_.segments_.empty() && is_windows_drive_letter(segment))
                        segment[1] = ':';
                    url_.segments_.push_back(std::move(segment));
                }
                buffer.clear();
                if (ch == '?') {
                    url_.query_ = std::string();
                    state = State::query;
                } else if (ch == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                }
            } else {
                std::string encoded;
                append_encoded(encoded, ch, EncodeSet::path);
                buffer.append(encoded.begin(), encoded.end());
            }
            break;
        }

        case State::opaque_path:
            if (ch == '?') {
                url_.query_ = std::string();
                state = State::query;
            } else if (ch == '#') {
                url_.fragment_ = std::string();
                state = State::fragment;
            } else if (ch == ' ') {
                if (next() == '?' || next() == '#')
                    url_.opaque_ += "%20";
                else
                    url_.opaque_ += ' ';
            } else if (ch != kEof) {
                append_encoded(url_.opaque_, ch, EncodeSet::c0_control);
            }
            break;

        case State::query:
            if (ch == '#') {
                url_.fragment_ = std::string();
                state = State::fragment;
            } else if (ch != kEof) {
                append_encoded(*url_.query_, ch, special() ? EncodeSet::special_query : EncodeSet::query);
            }
            break;

        case State::fragment:
            if (ch != kEof) append_encoded(*url_.fragment_, ch, EncodeSet::fragment);
            break;
        }

        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::move(url_);
}

// ---- Url -------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view input) { return UrlParser(decode_utf8(input)).run(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::pathname() const {
    if (opaque_path_) return opaque_;
    std::string out;
    for (const std::string& segment : segments_) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            if (!password_.empty()) out += ":" + password_;
            out.push_back('@');
        }
        out += *host_;
        if (port_) out += ":" + std::to_string(*port_);
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
    return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
    if (!host_) return std::string();
    if (!port_) return *host_;
    return *host_ + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }

std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

// ---- hosts, public ---------------------------------------------------------

std::optional<std::string> parse_host(std::string_view text, bool opaque) {
    return parse_host_cp(decode_utf8(text), opaque);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) { return domain_to_ascii_cp(decode_utf8(domain)); }

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != kEof) {
        if (piece_index == 8) return std::nullopt;
        if (at(pointer) == ':') {
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            pointer -= length;
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(pointer) != kEof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4)
                        ++pointer;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(pointer))) return std::nullopt;
                while (is_ascii_digit(at(pointer))) {
                    unsigned number = at(pointer) - '0';
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return std::nullopt;
                    ++pointer;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == kEof) return std::nullopt;
        } else if (at(pointer) != kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = address[i];
        do {
            hex.insert(hex.begin(), digits[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += hex;
        if (i != 7) out.push_back(':');
    }
    return out;
}

}  // namespace ledora::net
