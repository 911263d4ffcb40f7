// Reading a command's named arguments under their fixed keys and types.
#pragma once

#include "base/bridge.h"
#include "base/json.h"
#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ledora::engine {

// The arguments of one call. Each reader answers the value, or the sentence
// naming the key, the command and the cause. No reader converts types.
class Args {
public:
    Args(const CommandCall& call) : call_(call) {}

    Result<std::string> text(const char* key) const;
    Result<std::optional<std::string>> optional_text(const char* key) const;
    Result<std::int64_t> integer(const char* key) const;
    Result<std::optional<std::int64_t>> optional_integer(const char* key) const;
    Result<bool> boolean(const char* key) const;
    // The value in the call itself, not a copy: a page can send a large one.
    Result<std::reference_wrapper<const Json>> json(const char* key) const;
    Result<std::optional<Json>> optional_json(const char* key) const;
    Result<std::shared_ptr<Channel>> channel(const char* key) const;

private:
    const Json* find(const char* key) const;
    std::string missing(const char* key) const;
    std::string wrong_type(const char* key, const Json& found, const char* expected) const;

    const CommandCall& call_;
};

// The name of a JSON value's type as the argument errors say it.
const char* json_type_name(const Json& value);

}  // namespace ledora::engine

// Reads one argument into `var`, or answers its error from the enclosing
// command body.
#define LEDORA_ARG(var, expr)                               \
    auto var##_result = (expr);                             \
    if (!var##_result) return fail(var##_result.error());   \
    auto var = std::move(*var##_result)
