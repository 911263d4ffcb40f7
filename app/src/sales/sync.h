// The synchronisation pass: the device check with the server, the uploads
// of the queue one at a time in queue order, each outcome applied to the
// local records, then the catalog pass.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

namespace ledora::sales {

inline constexpr const char* kDeviceRefused = "This device is no longer authorized. Contact an administrator.";

// One pass unless one is already running ({"status": "SYNCING"} at once).
// Answers {"status": "OFFLINE"} or {"status": "ONLINE"}, or a failure.
Result<Json> sync(AppState& s);

// The pass itself; only sync() calls it, while it holds `sync_running`.
Result<Json> run_sync_pass(AppState& s);

}  // namespace ledora::sales
