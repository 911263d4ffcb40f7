// The status snapshot: the page's whole view of the device in one object.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <filesystem>

namespace ledora::engine {

// Reads the store, the credential and the offline access check afresh and
// answers the StateSnapshot (sixteen members) as its JSON text, or the first
// failure. Works on a private state of its own: it neither waits for nor
// holds `store_lock`. The stored payloads are copied into the text as they
// stand where they are in the writer's form already.
Result<JsonText> build_state_snapshot(const std::filesystem::path& database_path, const Services& services);

}  // namespace ledora::engine
