/*
 * Opens a SQLite connection, sets its busy timeout and then its durability, and turns each failure
 * into one of the caller's two sentences.
 */
#include "catalog/connection.h"

namespace ledora::catalog {

Result<store::Connection> open_catalog_connection(const std::filesystem::path& path, int busy_timeout_ms,
                                                  const char* unavailable, const char* busy) {
    const std::string& text = path.native();
    // c_str() ends at an embedded NUL, so SQLite would otherwise open a different, shorter path.
    if (text.find('\0') != std::string::npos) return fail(unavailable);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(text.c_str(), &raw, store::kOpenFlags, nullptr);
    store::Connection db(raw);
    if (rc != SQLITE_OK) return fail(unavailable);
    if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return fail(busy);
    if (!store::make_durable(db)) return fail(store::busy(db) ? busy : unavailable);
    return db;
}

}  // namespace ledora::catalog
