#include "base/json.h"

#include <limits>

namespace ledora {

namespace {

// Deepest nesting in the text, counted outside strings. The parser validates
// the rest; this only keeps a hostile document from recursing without bound.
bool nesting_within_limit(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > kJsonMaxDepth) return false;
                break;
            case ']':
            case '}': --depth; break;
            default: break;
        }
    }
    return true;
}

}  // namespace

std::optional<Json> read_json(std::string_view text) {
    // The parser takes a NUL byte for the end of the input and would accept
    // `{}` followed by a NUL and anything at all. No JSON text holds a raw
    // NUL (inside a string it must be escaped), so one anywhere refuses the
    // whole text.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // The parser passes over a byte-order mark at the very start as if it
    // were white space; only space, tab, line feed and carriage return may
    // surround a document. (Anywhere else the parser refuses the mark.)
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!nesting_within_limit(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                             /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string write_json(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

bool json_is_true(const Json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> json_string(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Json json_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

std::optional<std::int64_t> json_int64(const Json& value) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool json_equal_strict(const Json& a, const Json& b) {
    const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();  // signed or unsigned
    if (a_int || b_int) {
        if (!a_int || !b_int) return false;
        if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
        // One signed, one unsigned: only a non-negative signed value can match.
        const Json& s = a.is_number_unsigned() ? b : a;
        const Json& u = a.is_number_unsigned() ? a : b;
        const auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case Json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_equal_strict(a[i], b[i])) return false;
            return true;
        }
        case Json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_equal_strict(*it, *other)) return false;
            }
            return true;
        }
        default: return a == b;  // null, boolean, string, float
    }
}

}  // namespace ledora
