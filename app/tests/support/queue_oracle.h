// The queue's listing as every value read into a tree, row by row: what the
// state snapshot's listing of the queue must equal, for the tests of both.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "store/sqlite.h"

#include <vector>

namespace ledora::test {

// Every row of offline_commands in row order as {command, status,
// server_result}; texts that do not parse are listed as null. "Queue
// unavailable." when a column is not text (or NULL for the third).
Result<std::vector<Json>> queue_as_values(store::Connection& db);

}  // namespace ledora::test
