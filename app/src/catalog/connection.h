// The catalog's own connections: the store's open mode with a busy timeout
// and failure sentences of their own.
#pragma once

#include "base/result.h"
#include "store/sqlite.h"

#include <filesystem>

namespace ledora::catalog {

// Busy timeouts of the catalog's connections.
inline constexpr int kProductSearchBusyMs = 3'000;
inline constexpr int kCustomerSearchBusyMs = 5'000;
inline constexpr int kBatchBusyMs = 3'000;

// Opens the database file as the store does (WAL, synchronous FULL);
// `unavailable` when it cannot be opened, `busy` when the busy timeout
// cannot be set or another connection keeps the file locked.
Result<store::Connection> open_catalog_connection(const std::filesystem::path& path, int busy_timeout_ms,
                                                  const char* unavailable, const char* busy);

}  // namespace ledora::catalog
