// The status snapshot: the page's whole view of the device in one object.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <filesystem>
#include <string_view>

namespace ledora::engine {

// Reads the store, the credential and the offline access check afresh and
// answers the StateSnapshot (sixteen members) as its JSON text, or the first
// failure. Works on a private state of its own: it neither waits for nor
// holds `store_lock`. `since` is the revision of the snapshot the page holds
// ("" for none): see write_snapshot for what the answer holds then.
Result<JsonText> build_state_snapshot(const std::filesystem::path& database_path, const Services& services,
                                      std::string_view since = {});

}  // namespace ledora::engine
