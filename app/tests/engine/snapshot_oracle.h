// The state snapshot as every value read into a tree: what the engine's
// answer must equal, for the tests of the snapshot.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

namespace ledora::test {

Result<Json> snapshot_as_values(AppState& app);

}  // namespace ledora::test
