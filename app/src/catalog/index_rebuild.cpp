#include "catalog/index_rebuild.h"

#include <string>
#include <vector>

namespace ledora::catalog {

namespace {

// One table's pass: batches of 500 rowids after the last one seen, each
// batch touched in its own transaction. The transaction begins IMMEDIATE:
// it reads and then writes, and a deferred one would fail at once if another
// process committed in between.
Status touch_all(store::Connection& db, const char* batch_sql, const char* touch_sql) {
    auto batch = store::Statement::prepare(db, batch_sql);
    if (!batch) return fail(batch.error());
    auto touch = store::Statement::prepare(db, touch_sql);
    if (!touch) return fail(touch.error());
    std::int64_t last = 0;
    std::vector<std::int64_t> rowids;
    rowids.reserve(500);
    for (;;) {
        auto tx = store::Transaction::begin(db, store::Transaction::Mode::Immediate);
        if (!tx) return fail(tx.error());
        rowids.clear();
        (void)batch->reset();
        if (auto rc = batch->bind_int(1, last); !rc) return rc;
        for (;;) {
            auto row = batch->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto id = batch->column_int(0);
            if (!id) return fail(id.error());
            rowids.push_back(*id);
        }
        if (rowids.empty()) return tx->commit();
        last = rowids.back();
        for (auto id : rowids) {
            (void)touch->reset();
            if (auto rc = touch->bind_int(1, id); !rc) return rc;
            if (auto rc = touch->run(); !rc) return rc;
        }
        if (auto rc = tx->commit(); !rc) return rc;
    }
}

// Settings for the length of the rebuild, restored afterwards: statement
// journals in memory (each touch fires the search triggers, and a journal
// that moved to a temporary file would cost a system call for every page of
// every row) and a page cache of 64 MiB, so that the indexes' pages are not
// read again for every batch. Only speed depends on them.
class RebuildSettings {
public:
    explicit RebuildSettings(store::Connection& db) : db_(db) {
        temp_store_ = read("PRAGMA temp_store", temp_store_);
        cache_size_ = read("PRAGMA cache_size", cache_size_);
        (void)db.exec("PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536;");
    }
    ~RebuildSettings() {
        std::string restore = "PRAGMA temp_store=" + std::to_string(temp_store_) +
                              "; PRAGMA cache_size=" + std::to_string(cache_size_) + ";";
        (void)db_.exec(restore.c_str());
    }

private:
    std::int64_t read(const char* pragma, std::int64_t fallback) {
        auto stmt = store::Statement::prepare(db_, pragma);
        if (!stmt || !stmt->step().value_or(false)) return fallback;
        return stmt->column_int(0).value_or(fallback);
    }

    store::Connection& db_;
    std::int64_t temp_store_ = 0;
    std::int64_t cache_size_ = -2000;
};

}  // namespace

Status mark_search_index_ready(store::Connection& db) {
    return db.exec("INSERT OR REPLACE INTO metadata VALUES('search_v2_ready','true')");
}

Status rebuild_search_index(store::Connection& db) {
    auto marker = store::Statement::prepare(db, "SELECT EXISTS(SELECT 1 FROM metadata WHERE key='search_v2_ready')");
    if (!marker) return fail(marker.error());
    auto row = marker->step();
    if (!row) return fail(row.error());
    if (*row && marker->column_int(0).value_or(0) != 0) return {};
    marker = store::Statement();  // finalised before the passes
    RebuildSettings settings(db);
    if (auto rc = touch_all(db, "SELECT rowid FROM products WHERE rowid>? ORDER BY rowid LIMIT 500",
                            "UPDATE products SET payload=payload WHERE rowid=?");
        !rc)
        return rc;
    if (auto rc = touch_all(db, "SELECT rowid FROM customers WHERE rowid>? ORDER BY rowid LIMIT 500",
                            "UPDATE customers SET payload=payload WHERE rowid=?");
        !rc)
        return rc;
    return mark_search_index_ready(db);
}

}  // namespace ledora::catalog
