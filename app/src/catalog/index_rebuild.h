#pragma once

#include "base/result.h"
#include "store/sqlite.h"

namespace ledora::catalog {

// Passes every stored product and customer through the search triggers once,
// 500 rows a transaction, then marks metadata `search_v2_ready`. Does
// nothing once the marker exists. SQLite's error text on failure.
Status rebuild_search_index(store::Connection& db);

// Writes the marker outside any transaction.
Status mark_search_index_ready(store::Connection& db);

}  // namespace ledora::catalog
