/*
 * Parses an absolute URL into a Url and writes it back in normal form, using the WHATWG state
 * machine over code points. Url::parse decodes the text and runs a UrlParser, whose run() gathers
 * characters in one buffer, hands finished hosts to parse_host_cp and stores each part in url_ as
 * soon as it is complete. parse_host_cp tells the kinds of host apart: bracketed IPv6, opaque
 * text, IPv4 or a domain. A failure at any level is an empty optional, and no partial Url leaves
 * the parser. The accessors and href() join the stored parts without encoding them again.
 */
#include "net/url.h"

#include "base/unicode.h"

#include <unicode/uidna.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

namespace ledora::net {
namespace {

// Stands for the end of the input. It lies outside the Unicode range and so equals no real code
// point, but in_encode_set() would ask to encode it, so the states must test for it before they
// append.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
// The argument must be a hex digit; nothing is checked here. 'F' becomes 'f' - 'a' + 10 = 15.
int hex_value(char32_t c) {
    if (is_ascii_digit(c)) return static_cast<int>(c - '0');
    return static_cast<int>(ascii_lower(c) - 'a') + 10;
}

bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

// ---- percent-encoding ------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo, component };

bool in_encode_set(char32_t c, EncodeSet set) {
    // Controls, DEL and everything beyond ASCII are encoded in every set, so the lists below name
    // printable ASCII only.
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

// Existing "%XX" escapes pass through unchanged in every set but component, because only that one
// lists '%'.
void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        // The cast loses nothing: a code point that gets here is between 0x20 and 0x7E.
        out.push_back(static_cast<char>(c));
        return;
    }
    // Each UTF-8 byte is escaped by itself, so U+00E9 becomes "%C3%A9".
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
        // Both digits must lie inside the text. An incomplete or malformed escape is copied as it
        // stands: "%41%zz" becomes "A%zz".
        if (bytes[i] == '%' && i + 2 < bytes.size() &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 1])) &&
            is_ascii_hex_digit(static_cast<unsigned char>(bytes[i + 2]))) {
            out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                                            hex_value(static_cast<unsigned char>(bytes[i + 2]))));
            // Together with the loop's own step this passes the three characters of the escape.
            i += 2;
        } else {
            out.push_back(bytes[i]);
        }
    }
    return out;
}

// ---- schemes ---------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
    // These schemes accept '\' as '/', and all but file must have a host.
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    // For file and unknown schemes the empty optional equals no port number, so a port that was
    // given is kept.
    return std::nullopt;
}

// ---- hosts -----------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
    // The length is spelled out because the list starts with a zero, at which a plain literal
    // would end.
    return contains(std::u32string_view(U"\0\t\n\r #/:<>?@[\\]^|", 17), c);
}

bool is_forbidden_domain_code_point(char32_t c) {
    // Domains are checked after percent-decoding, so a '%' that is still there belongs to no valid
    // escape or was itself escaped.
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, so callers may use back() without a check; "1.2." gives "1", "2" and
// "". The parts are views and must not outlive the text.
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
    // The prefix picks the base: "0x1F" is 31, "017" is 15, and "08" fails because 8 is no octal
    // digit. A lone "0" stays decimal.
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    // Only "0x" or "0X" can be empty by now, and it counts as zero.
    if (input.empty()) return 0;
    // 2^40 times 16 plus a digit fits in 64 bits, so the product below cannot overflow, and a
    // capped value stays above every limit parse_ipv4() applies.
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
    // One trailing dot is ignored, so "1.2.3.4." also ends in a number.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::u32string_view last = parts.back();
    if (!last.empty()) {
        // All digits are enough, even when they are no valid number: "a.09" counts, and its
        // failure in parse_ipv4() then refuses the host instead of letting it pass as a domain.
        bool digits = true;
        for (char32_t c : last) digits = digits && is_ascii_digit(c);
        if (digits) return true;
    }
    // Catches the hexadecimal forms, such as "0x7f".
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
    // Every number but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // The last number fills all the bytes that are left: 2^32 is the limit for one part, 2^24 for
    // two, 2^16 for three and 2^8 for four. There are one to four numbers here, so the shift stays
    // between 8 and 32.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    // "192.168.257" gives 257 + (192 << 24) + (168 << 16), which is 192.168.1.1.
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

// For schemes that are not special: no percent-decoding, no change of case and no IPv4 reading. An
// empty host is allowed and stays empty.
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
// Any other goes through ICU's UTS #46 implementation as a whole (the
// bidirectional rule looks at every label of a name that has right-to-left
// text, "xn--" labels included), with the errors of the checks that are off
// set aside. ICU's mapping table may predate Unicode 15.1, whose changed
// mappings are applied beforehand (see newer_unicode_mapping).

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

// What UTS #46 changed with Unicode 15.1 for code points that older tables
// refuse or map otherwise: the capital sharp s, the Cyrillic palochka, the
// Georgian Asomtavruli capitals, the reversed Roman numeral and five
// compatibility ideographs now map to their small or unified forms, and the
// default ignorable format characters below are now ignored. Nothing (an
// empty text) for an ignored one.
std::u32string newer_unicode_mapping(char32_t c) {
    switch (c) {
    case 0x1E9E: return U"\u00DF";
    case 0x04C0: return U"\u04CF";
    case 0x2183: return U"\u2184";
    case 0x10C7: return U"\u2D27";
    case 0x10CD: return U"\u2D2D";
    case 0x2F868: return U"\u36FC";
    case 0x2F874: return U"\u5F53";
    case 0x2F91F: return U"\U000243AB";
    case 0x2F95F: return U"\u7AEE";
    case 0x2F9BF: return U"\u45D7";
    case 0x115F: case 0x1160:       // HANGUL CHOSEONG and JUNGSEONG FILLER
    case 0x17B4: case 0x17B5:       // KHMER VOWEL INHERENT AQ and AA
    case 0x180E:                    // MONGOLIAN VOWEL SEPARATOR
    case 0x3164: case 0xFFA0:       // HANGUL FILLER and HALFWIDTH HANGUL FILLER
        return U"";
    default:
        // Moves the capitals by a fixed distance: 0x10A0 goes to 0x2D00 and 0x10C5 to 0x2D25.
        if (c >= 0x10A0 && c <= 0x10C5) return std::u32string(1, c - 0x10A0 + 0x2D00);
        if (c >= 0x206A && c <= 0x206F) return U"";    // the deprecated format characters
        if (c >= 0x1D173 && c <= 0x1D17A) return U"";  // the musical symbol format characters
        return std::u32string(1, c);
    }
}

// UTS #46 ToASCII by ICU with the standard's options.
std::optional<std::string> unicode_to_ascii(std::u32string_view domain) {
    std::u32string mapped;
    // Runs before ICU, so that a code point its table would refuse is already replaced or gone.
    for (char32_t c : domain) mapped += newer_unicode_mapping(c);
    const std::string text = encode_utf8(mapped);

    UErrorCode status = U_ZERO_ERROR;
    // Opened by the first call, shared by all later ones and kept until the process ends. Only the
    // first call can see a failure in status; the later ones recognise it by the null pointer.
    static UIDNA* const idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                               &status);
    if (!idna || U_FAILURE(status)) return std::nullopt;
    // The checks that are off: DNS lengths (empty labels among them) and
    // hyphens.
    constexpr std::uint32_t kChecksOff = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // ICU counts in 32-bit signed integers. This bound keeps both the text and the buffer of four
    // times its size plus 64 within their range.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 8)) return std::nullopt;
    std::string out(text.size() * 4 + 64, '\0');
    // The second round happens only if the first buffer was too small.
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        // ICU functions return at once when they are handed a failure code, so the overflow of the
        // first round has to be cleared.
        status = U_ZERO_ERROR;
        std::int32_t length = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<std::int32_t>(text.size()),
                                                     out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            // On overflow ICU reports the length it needs, and the second round gets exactly that.
            // A missing terminator is only a warning to ICU, not a failure.
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // Problems with the name itself are reported in info.errors while status still reads as
        // success, so both must be looked at.
        if (U_FAILURE(status) || (info.errors & ~kChecksOff) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> domain_to_ascii_cp(std::u32string_view domain) {
    std::optional<std::string> result =
        is_ascii(domain) ? std::optional<std::string>(encode_utf8(ascii_lower(domain))) : unicode_to_ascii(domain);
    // A name can become empty through mapping, for instance when it consists only of ignored
    // characters.
    if (!result || result->empty()) return std::nullopt;
    // Checked on the result, as decoding and mapping can bring forbidden characters in: "a%2Fb"
    // arrives here as "a/b" and is refused.
    for (char c : *result)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    return result;
}

// The order of the tests matters. Brackets come first, since an IPv6 address is read the same way
// for every scheme; opaque hosts leave before percent-decoding, which would change them.
std::optional<std::string> parse_host_cp(std::u32string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        std::optional<std::array<std::uint16_t, 8>> address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        // The brackets are part of the stored host, so hostname() answers "[::1]" and not "::1".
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

// The size test inside the first call guards s[1]. "C|" is a drive letter but not a normalised
// one.
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The path state leaves '%' alone, so an escaped dot arrives as it was typed and has to be
// recognised here, in either case.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

}  // namespace

// ---- the basic URL parser --------------------------------------------------

class UrlParser {
public:
    // One parser serves one run: run() replaces input_ with its cleaned form and moves url_ out at
    // the end.
    explicit UrlParser(std::u32string input) : input_(std::move(input)) {}

    std::optional<Url> run();

private:
    enum class State {
        scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
        authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
    };

    char32_t at(std::ptrdiff_t i) const {
        // Both ends are guarded, so next() may look past the last code point and gets kEof.
        return (i >= 0 && static_cast<std::size_t>(i) < input_.size()) ? input_[static_cast<std::size_t>(i)]
                                                                        : kEof;
    }
    char32_t c() const { return at(pointer_); }
    // The code point after the current one (the start of "remaining").
    char32_t next() const { return at(pointer_ + 1); }
    // Meaningful only after the scheme state has stored the scheme; until then it is false.
    bool special() const { return is_special_scheme(url_.scheme_); }
    void shorten_path();

    std::u32string input_;
    std::ptrdiff_t pointer_ = 0;
    Url url_;
};

void UrlParser::shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    // Going up from the root does nothing, so surplus ".." segments are dropped.
    if (!path.empty()) path.pop_back();
}

std::optional<Url> UrlParser::run() {
    // Leading and trailing C0 control or space, then every tab and newline.
    std::size_t begin = 0, end = input_.size();
    while (begin < end && input_[begin] <= 0x20) ++begin;
    while (end > begin && input_[end - 1] <= 0x20) --end;
    // Tabs and line breaks vanish inside the text too, so an address broken over two lines still
    // parses.
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input_[i] != '\t' && input_[i] != '\n' && input_[i] != '\r') cleaned.push_back(input_[i]);
    input_ = std::move(cleaned);

    State state = State::scheme_start;
    std::u32string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;

    // Each state handles one code point. A state that only recognises where the next part starts
    // steps pointer_ back, so that this increment brings the same code point to the new state. The
    // end of the input is visited as kEof, which lets the current state flush its buffer.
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
                    // The step forward consumes the slash that next() saw; the new state looks at
                    // what follows it.
                    state = State::path_or_authority;
                    ++pointer_;
                } else {
                    // No slash after the scheme, as in "mailto:a". "localhost:8080" also lands
                    // here, with the scheme "localhost" and the path "8080".
                    url_.opaque_path_ = true;
                    state = State::opaque_path;
                }
            } else {
                // Reached at the end of the input as well, so text without a colon is no URL.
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
                // The end of the input also leads here; the host state then refuses the empty
                // host.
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
                // An earlier '@' turns out to belong to the credentials and is put back in escaped
                // form: "a@b@host" gives the user name "a%40b".
                if (at_sign_seen) buffer.insert(0, U"%40");
                at_sign_seen = true;
                for (char32_t cp : buffer) {
                    // Only the first colon separates the name from the password; later ones are
                    // encoded as "%3A".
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
            // Inside brackets a colon belongs to the IPv6 address and starts no port.
            if (ch == ':' && !inside_brackets) {
                if (buffer.empty()) return std::nullopt;
                std::optional<std::string> host = parse_host_cp(buffer, !special());
                if (!host) return std::nullopt;
                url_.host_ = std::move(*host);
                buffer.clear();
                state = State::port;
            } else if (ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')) {
                // Lets path_start see the delimiter again.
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
                        // Tested after each digit, so that a long run of digits cannot overflow
                        // port.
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
            // A segment ends at a slash, '?', '#' or the end of the input; until then its encoded
            // characters collect in the buffer.
            const bool slash = ch == '/' || (special() && ch == '\\');
            if (ch == kEof || slash || ch == '?' || ch == '#') {
                std::string segment;
                for (char32_t cp : buffer) {
                    // The buffer holds code points already percent-encoded.
                    append_utf8(segment, cp);
                }
                if (is_double_dot_segment(segment)) {
                    shorten_path();
                    // Without a slash after it, ".." leaves an empty last segment, so that the
                    // path still ends in "/": "/a/b/.." becomes "/a/".
                    if (!slash) url_.segments_.emplace_back();
                } else if (is_single_dot_segment(segment) && !slash) {
                    // Likewise "/a/." becomes "/a/", while a "." followed by a slash adds nothing.
                    url_.segments_.emplace_back();
                } else if (!is_single_dot_segment(segment)) {
                    // Only the first segment of a file path can be a drive letter; "C|" is stored
                    // as "C:", the form shorten_path() looks for.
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
                // The encoded text is pure ASCII, so each char widens to exactly one code point.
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
                // Only the blank directly before '?' or '#' is escaped: two blanks in front of '?'
                // come out as one blank and "%20".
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
                // Special schemes also escape the apostrophe.
                append_encoded(*url_.query_, ch, special() ? EncodeSet::special_query : EncodeSet::query);
            }
            break;

        case State::fragment:
            if (ch != kEof) append_encoded(*url_.fragment_, ch, EncodeSet::fragment);
            break;
        }

        // Tested after the state has run. If it stepped back from the end, pointer_ is below the
        // size again and the loop goes on, so the new state also gets to see kEof.
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::move(url_);
}

// ---- Url -------------------------------------------------------------------

std::optional<Url> Url::parse(std::string_view input) { return UrlParser(decode_utf8(input)).run(); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::pathname() const {
    // An opaque path has no segments; its text is returned as stored.
    if (opaque_path_) return opaque_;
    std::string out;
    for (const std::string& segment : segments_) {
        // Every segment brings its own slash, so an empty last segment yields the trailing "/" and
        // a list without segments yields an empty path.
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    // A host that is set but empty still gets its "//"; only an unset one does without.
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

// An unset host and an empty one look the same here.
std::string Url::hostname() const { return host_.value_or(std::string()); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

// A lone "?" gives an empty answer here, although href() keeps it.
std::string Url::search() const { return (query_ && !query_->empty()) ? "?" + *query_ : std::string(); }

// The same holds for a lone "#".
std::string Url::hash() const { return (fragment_ && !fragment_->empty()) ? "#" + *fragment_ : std::string(); }

std::string percent_encode_path(std::string_view text) {
    std::string out;
    // '/' and '%' are not in the path set, so the text may span several segments and hold
    // ready-made escapes, while '?' and '#' are encoded and cannot end the path.
    for (char32_t c : decode_utf8(text)) append_encoded(out, c, EncodeSet::path);
    return out;
}

// ---- hosts, public ---------------------------------------------------------

std::optional<std::string> parse_host(std::string_view text, bool opaque) {
    return parse_host_cp(decode_utf8(text), opaque);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) { return domain_to_ascii_cp(decode_utf8(domain)); }

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
    // Starts as zeros, so pieces that "::" skips need no writing. compress remembers the index
    // just after the "::".
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') return std::nullopt;
        pointer += 2;
        // "::" takes up one piece by itself, which is why it cannot stand beside eight written
        // ones.
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != kEof) {
        if (piece_index == 8) return std::nullopt;
        // The colon after a piece is consumed below, so a colon at this point is the second half
        // of "::". It may occur only once.
        if (at(pointer) == ':') {
            if (compress) return std::nullopt;
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0, length = 0;
        // Stops after four digits; a fifth matches none of the cases below and fails.
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read open an embedded IPv4 address, so they are read again, now as
            // decimal.
            pointer -= length;
            // The IPv4 part fills two pieces, so at least two must be free.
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
                // Two numbers share a piece: "1.2" gives 1 * 0x100 + 2 = 0x0102.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                // Moves on after the second and the fourth number, when a piece is full.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(pointer) == ':') {
            ++pointer;
            // A single colon must be followed by something; "1:" fails, while "1::" has a second
            // colon here.
            if (at(pointer) == kEof) return std::nullopt;
        } else if (at(pointer) != kEof) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // Moves the pieces written after "::" to the end. For "1::2" compress is 2 and piece_index
        // 3, so one swap exchanges address[2] with address[7] and leaves zeros between. It works
        // from the last piece backwards, so that none is overwritten before it has moved.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without "::" all eight pieces must have been written.
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
    // the first of two runs of equal length.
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
        // Skips the rest of the compressed run.
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before the run has already written one colon, so one more completes "::";
            // only a run at the very start needs both.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = address[i];
        // Runs at least once, so that a zero piece is written as "0"; other pieces get no leading
        // zeros.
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
