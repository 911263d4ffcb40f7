/*
 * Writes version-4 UUID text from given bytes, reads four textual forms back into 16 bytes, and
 * hands out process-wide numbers as text. Writer and reader place hyphens ahead of the same byte
 * indexes.
 */
#include "base/uuid.h"

#include <atomic>
#include <random>

namespace ledora {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string format_uuid_v4(std::array<std::uint8_t, 16> b) {
    // The high nibble becomes 4, the version, so 0xab here is written as 4b; the top two bits of
    // byte 8 become binary 10, the variant.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0f]);
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) {
    std::string_view body = text;
    bool hyphenated;
    if (text.size() == 32) {
        hyphenated = false;
    } else if (text.size() == 36) {
        hyphenated = true;
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, 36);
        hyphenated = true;
    } else if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        body = text.substr(9);
        hyphenated = true;
    } else {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> out{};
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
            if (body[pos] != '-') return std::nullopt;
            ++pos;
        }
        // The size checks above leave exactly the length this loop reads, 32 digits plus 4 hyphens
        // when hyphenated, so indexing needs no check.
        int hi = hex_value(body[pos]);
        int lo = hex_value(body[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        pos += 2;
    }
    return out;
}

std::string process_unique_number() {
    static std::atomic<std::uint64_t> next{[] {
        std::random_device device;
        // The random draw is shifted up 20 bits, so runs with different draws start at least
        // 1048576 numbers apart.
        return (static_cast<std::uint64_t>(device()) << 20) | 1u;
    }()};
    return std::to_string(next.fetch_add(1));
}

}  // namespace ledora
