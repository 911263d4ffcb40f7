// Busy timeouts of the catalog's own connections (opened with
// store::open_store_at and the catalog's own failure sentences).
#pragma once

namespace ledora::catalog {

inline constexpr int kProductSearchBusyMs = 3'000;
inline constexpr int kCustomerSearchBusyMs = 5'000;
inline constexpr int kBatchBusyMs = 3'000;

}  // namespace ledora::catalog
