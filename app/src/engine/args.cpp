/*
 * Looks up a command's arguments by key and hands each back in the type asked for, or as an error
 * sentence. The readers share one path: find locates the value, a type test follows where one is
 * needed, and missing or wrong_type words the refusal. Plain readers refuse an absent key, while
 * the optional ones take an absent key and an explicit null alike as an empty optional. Args only
 * refers to the call, which must outlive it.
 */
#include "engine/args.h"

#include <limits>

namespace ledora::engine {

const char* json_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        // Also the answer for a value written 1.0, which the parser stores as a float.
        case Json::value_t::number_float: return "a number with a fraction";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "an integer";
        default: return "an unknown value";
    }
}

const Json* Args::find(const char* key) const {
    // Arguments that are not an object count as having no keys, so a required key is then reported
    // missing.
    if (!call_.args.is_object()) return nullptr;
    auto it = call_.args.find(key);
    return it == call_.args.end() ? nullptr : &*it;
}

std::string Args::missing(const char* key) const {
    return "invalid args `" + std::string(key) + "` for command `" + call_.name + "`: command " + call_.name +
           " missing required key " + key;
}

std::string Args::wrong_type(const char* key, const Json& found, const char* expected) const {
    // For example, cash sent to pay as the number 5 gives: invalid args `cash` for command `pay`:
    // invalid type: an integer, expected a string.
    return "invalid args `" + std::string(key) + "` for command `" + call_.name + "`: invalid type: " +
           json_type_name(found) + ", expected " + expected;
}

Result<std::string> Args::text(const char* key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    if (!v->is_string()) return fail(wrong_type(key, *v, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(wrong_type(key, *v, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::int64_t> Args::integer(const char* key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    auto n = json_int64(*v);
    if (!n) return fail(wrong_type(key, *v, "a signed 64-bit integer"));
    return *n;
}

Result<std::optional<std::int64_t>> Args::optional_integer(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::int64_t>();
    auto n = json_int64(*v);
    if (!n) return fail(wrong_type(key, *v, "a signed 64-bit integer or null"));
    return std::optional<std::int64_t>(*n);
}

Result<bool> Args::boolean(const char* key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    if (!v->is_boolean()) return fail(wrong_type(key, *v, "a boolean"));
    return v->get<bool>();
}

Result<std::reference_wrapper<const Json>> Args::json(const char* key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    // A null under the key passes, unlike in optional_json, which makes it an empty optional and
    // copies other values.
    return std::cref(*v);
}

Result<std::optional<Json>> Args::optional_json(const char* key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<Json>();
    return std::optional<Json>(*v);
}

Result<std::shared_ptr<Channel>> Args::channel(const char* key) const {
    const Json* v = find(key);
    if (!v) return fail(missing(key));
    const Json* id = nullptr;
    if (v->is_object()) {
        auto it = v->find("__channel");
        if (it != v->end()) id = &*it;
    }
    std::optional<std::int64_t> n = id ? json_int64(*id) : std::nullopt;
    if (!n) return fail(wrong_type(key, *v, "a channel"));
    // A number can be well formed and still have no handle, or the call may carry no lookup at
    // all; both are refused below. A returned handle is therefore never null, and the ask_ledora
    // row dereferences it without a test.
    std::shared_ptr<Channel> handle = call_.channel ? call_.channel(*n) : nullptr;
    if (!handle) return fail(wrong_type(key, *v, "a channel of this page"));
    return handle;
}

}  // namespace ledora::engine
