#include "store/schema.h"

#include "store/store.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace ledora::store {

const char* const kCreationScript =
    "CREATE TABLE metadata(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE products(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE customers(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE taxes(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE sale_drafts(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE sales(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE sale_lines(id INTEGER PRIMARY KEY,sale_uuid TEXT NOT NULL,payload TEXT NOT NULL);"
    "CREATE TABLE offline_commands(id TEXT PRIMARY KEY,payload TEXT NOT NULL,status TEXT NOT NULL CHECK(status IN "
    "('PENDING','SYNCING','SYNCED','CONFLICT','FAILED_REVIEW')),retry_count INTEGER NOT NULL DEFAULT 0,created_at TEXT "
    "NOT NULL,last_attempt_at TEXT,last_error TEXT,server_result TEXT);"
    "PRAGMA user_version=1;";

const char* const kMigrationScript =
    "ALTER TABLE offline_commands RENAME TO legacy_offline_commands;"
    "CREATE TABLE offline_commands(id TEXT PRIMARY KEY,payload TEXT NOT NULL,status TEXT NOT NULL CHECK(status IN "
    "('PENDING','SYNCING','SYNCED','CONFLICT','FAILED_REVIEW')),retry_count INTEGER NOT NULL DEFAULT 0,created_at TEXT "
    "NOT NULL,last_attempt_at TEXT,last_error TEXT,server_result TEXT);"
    "INSERT INTO offline_commands SELECT id,payload,CASE status WHEN 'WAITING' THEN 'PENDING' WHEN 'NEEDS_ATTENTION' "
    "THEN 'CONFLICT' WHEN 'SYNCING' THEN 'PENDING' ELSE status END,retry_count,created_at,last_attempt_at,last_error,"
    "server_result FROM legacy_offline_commands;"
    "DROP TABLE legacy_offline_commands;"
    "UPDATE sales SET payload=json_set(payload,'$.status',CASE json_extract(payload,'$.status') WHEN 'WAITING' THEN "
    "'PENDING' WHEN 'NEEDS_ATTENTION' THEN 'CONFLICT' ELSE json_extract(payload,'$.status') END);"
    "PRAGMA user_version=3;";

const char* const kBatchA =
    "CREATE INDEX IF NOT EXISTS commands_by_status ON offline_commands(status);"
    "CREATE INDEX IF NOT EXISTS lines_by_sale ON sale_lines(sale_uuid);"
    "UPDATE offline_commands SET status='PENDING' WHERE status='SYNCING';";

const char* const kBatchB =
    "CREATE TABLE IF NOT EXISTS suppliers(id INTEGER PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS suppliers_name ON suppliers(lower(json_extract(payload,'$.name')));"
    "CREATE TABLE IF NOT EXISTS workspace_cache(id TEXT PRIMARY KEY,payload TEXT NOT NULL,updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS workspace_drafts(id TEXT PRIMARY KEY,payload TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS workspace_operations(id TEXT PRIMARY KEY,kind TEXT NOT NULL,payload TEXT NOT NULL,"
    "status TEXT NOT NULL,result TEXT,created_at TEXT NOT NULL);"
    "UPDATE workspace_operations SET status='PENDING' WHERE status='SYNCING';";

const char* const kBatchC =
    "CREATE TABLE IF NOT EXISTS product_search(id INTEGER PRIMARY KEY,sku TEXT NOT NULL,barcode TEXT NOT NULL,name TEXT "
    "NOT NULL,category TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS product_search_sku ON product_search(sku);"
    "CREATE INDEX IF NOT EXISTS product_search_barcode ON product_search(barcode);"
    "CREATE INDEX IF NOT EXISTS product_search_name ON product_search(name);"
    "CREATE INDEX IF NOT EXISTS product_search_category ON product_search(category,name);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS product_fts USING fts5(name,content='product_search',content_rowid='id',"
    "tokenize='unicode61 remove_diacritics 2',prefix='2 3 4');"
    "CREATE TRIGGER IF NOT EXISTS search_insert AFTER INSERT ON product_search BEGIN "
    "INSERT INTO product_fts(rowid,name) VALUES(new.id,new.name); END;"
    "CREATE TRIGGER IF NOT EXISTS search_delete AFTER DELETE ON product_search BEGIN "
    "INSERT INTO product_fts(product_fts,rowid,name) VALUES('delete',old.id,old.name); END;"
    "CREATE TRIGGER IF NOT EXISTS search_update AFTER UPDATE OF name ON product_search WHEN old.name<>new.name BEGIN "
    "INSERT INTO product_fts(product_fts,rowid,name) VALUES('delete',old.id,old.name); "
    "INSERT INTO product_fts(rowid,name) VALUES(new.id,new.name); END;"
    "CREATE TRIGGER IF NOT EXISTS catalog_insert AFTER INSERT ON products BEGIN "
    "INSERT INTO product_search(id,sku,barcode,name,category) VALUES(CAST(new.id AS INTEGER),"
    "lower(coalesce(json_extract(new.payload,'$.sku'),'')),lower(coalesce(json_extract(new.payload,'$.barcode'),"
    "json_extract(new.payload,'$.sku'),'')),lower(coalesce(json_extract(new.payload,'$.name'),'')),"
    "coalesce(json_extract(new.payload,'$.category_name'),'')) ON CONFLICT(id) DO UPDATE SET sku=excluded.sku,"
    "barcode=excluded.barcode,name=excluded.name,category=excluded.category; END;"
    "CREATE TRIGGER IF NOT EXISTS catalog_update AFTER UPDATE OF payload ON products BEGIN "
    "INSERT INTO product_search(id,sku,barcode,name,category) VALUES(CAST(new.id AS INTEGER),"
    "lower(coalesce(json_extract(new.payload,'$.sku'),'')),lower(coalesce(json_extract(new.payload,'$.barcode'),"
    "json_extract(new.payload,'$.sku'),'')),lower(coalesce(json_extract(new.payload,'$.name'),'')),"
    "coalesce(json_extract(new.payload,'$.category_name'),'')) ON CONFLICT(id) DO UPDATE SET sku=excluded.sku,"
    "barcode=excluded.barcode,name=excluded.name,category=excluded.category; END;"
    "CREATE TRIGGER IF NOT EXISTS catalog_delete AFTER DELETE ON products BEGIN "
    "DELETE FROM product_search WHERE id=CAST(old.id AS INTEGER); END;"
    "CREATE TABLE IF NOT EXISTS customer_search(id INTEGER PRIMARY KEY,name TEXT NOT NULL,mobile TEXT NOT NULL,code "
    "TEXT NOT NULL,is_default INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS customer_search_default ON customer_search(is_default DESC,name);"
    "CREATE INDEX IF NOT EXISTS customer_search_name ON customer_search(name);"
    "CREATE INDEX IF NOT EXISTS customer_search_mobile ON customer_search(mobile);"
    "CREATE INDEX IF NOT EXISTS customer_search_code ON customer_search(code);"
    "CREATE TRIGGER IF NOT EXISTS customer_insert AFTER INSERT ON customers BEGIN "
    "INSERT INTO customer_search VALUES(CAST(new.id AS INTEGER),lower(coalesce(json_extract(new.payload,'$.name'),'')),"
    "coalesce(json_extract(new.payload,'$.mobile'),''),lower(coalesce(json_extract(new.payload,'$.contact_id'),'')),"
    "coalesce(json_extract(new.payload,'$.is_default'),0)) ON CONFLICT(id) DO UPDATE SET name=excluded.name,"
    "mobile=excluded.mobile,code=excluded.code,is_default=excluded.is_default; END;"
    "CREATE TRIGGER IF NOT EXISTS customer_update AFTER UPDATE OF payload ON customers BEGIN "
    "INSERT INTO customer_search VALUES(CAST(new.id AS INTEGER),lower(coalesce(json_extract(new.payload,'$.name'),'')),"
    "coalesce(json_extract(new.payload,'$.mobile'),''),lower(coalesce(json_extract(new.payload,'$.contact_id'),'')),"
    "coalesce(json_extract(new.payload,'$.is_default'),0)) ON CONFLICT(id) DO UPDATE SET name=excluded.name,"
    "mobile=excluded.mobile,code=excluded.code,is_default=excluded.is_default; END;"
    "CREATE TRIGGER IF NOT EXISTS customer_delete AFTER DELETE ON customers BEGIN "
    "DELETE FROM customer_search WHERE id=CAST(old.id AS INTEGER); END;";

const char* const kBatchD =
    "CREATE TABLE IF NOT EXISTS catalog_versions(group_name TEXT NOT NULL,item_id TEXT NOT NULL,hash TEXT NOT "
    "NULL,PRIMARY KEY(group_name,item_id));";

// Every change to a row of the three tables the state snapshot lists, in
// the order made, so that a snapshot can read again only the rows changed
// since one it answered before. Triggers log the changes inside the writing
// transaction, whichever connection, process or hand-written statement makes
// them; the sequence never goes back (AUTOINCREMENT). The log keeps about
// its last kListingLogKept entries: a snapshot older than that is answered
// whole.
//
// A snapshot works from a later one only where the log provably goes on from
// the one it saw, which a sequence alone does not show: a copy of the file
// put back (its log behind, then growing past where it was) or a log dropped
// and made again count the same numbers anew. So each entry carries a random
// mark, which the snapshot finds again at its revision's last entry, and the
// log opens with an entry of its own, so that every revision has one. The
// origin tells one log from another at the same place: it is made anew with
// each log, and its row's id is its token, which only a row written there by
// this batch keeps: a file made again from a dump, or a VACUUM, numbers that
// row (and may number the listed rows) afresh, and its log then follows
// nothing until the next start makes it a new origin.
const char* const kBatchE =
    "CREATE TABLE IF NOT EXISTS listing_log_origin(token INTEGER NOT NULL);"
    "DELETE FROM listing_log_origin WHERE rowid<>token OR NOT EXISTS(SELECT 1 FROM sqlite_master WHERE "
    "type='table' AND name='listing_changes');"
    "INSERT INTO listing_log_origin(rowid,token) SELECT random(),0 WHERE NOT EXISTS(SELECT 1 FROM listing_log_origin);"
    "UPDATE listing_log_origin SET token=rowid WHERE token=0;"
    "CREATE TABLE IF NOT EXISTS listing_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT,listing INTEGER NOT NULL,"
    "row INTEGER NOT NULL,mark INTEGER NOT NULL DEFAULT (random()));"
    "INSERT INTO listing_changes(listing,row) SELECT 0,0 WHERE NOT EXISTS(SELECT 1 FROM listing_changes);";

// The triggers that feed the log, each with its whole statement as SQLite
// keeps it in sqlite_master (the text from its name on, after "CREATE
// TRIGGER "), so that what stands in the file can be told from it exactly.
const std::array<ListingLogTrigger, kListingLogTriggerCount> kListingLogTriggers = {{
    {"listing_log_prune",
     "CREATE TRIGGER listing_log_prune AFTER INSERT ON listing_changes WHEN new.seq%1024=0 BEGIN "
     "DELETE FROM listing_changes WHERE seq<=new.seq-16384; END"},
    {"listing_log_commands_insert",
     "CREATE TRIGGER listing_log_commands_insert AFTER INSERT ON offline_commands BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(1,new.rowid); END"},
    {"listing_log_commands_update",
     "CREATE TRIGGER listing_log_commands_update AFTER UPDATE ON offline_commands BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(1,new.rowid); INSERT INTO listing_changes(listing,row) "
     "SELECT 1,old.rowid WHERE old.rowid<>new.rowid; END"},
    {"listing_log_commands_delete",
     "CREATE TRIGGER listing_log_commands_delete AFTER DELETE ON offline_commands BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(1,old.rowid); END"},
    {"listing_log_drafts_insert",
     "CREATE TRIGGER listing_log_drafts_insert AFTER INSERT ON sale_drafts BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(2,new.rowid); END"},
    {"listing_log_drafts_update",
     "CREATE TRIGGER listing_log_drafts_update AFTER UPDATE ON sale_drafts BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(2,new.rowid); INSERT INTO listing_changes(listing,row) "
     "SELECT 2,old.rowid WHERE old.rowid<>new.rowid; END"},
    {"listing_log_drafts_delete",
     "CREATE TRIGGER listing_log_drafts_delete AFTER DELETE ON sale_drafts BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(2,old.rowid); END"},
    {"listing_log_sales_insert",
     "CREATE TRIGGER listing_log_sales_insert AFTER INSERT ON sales BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(3,new.rowid); END"},
    {"listing_log_sales_update",
     "CREATE TRIGGER listing_log_sales_update AFTER UPDATE ON sales BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(3,new.rowid); INSERT INTO listing_changes(listing,row) "
     "SELECT 3,old.rowid WHERE old.rowid<>new.rowid; END"},
    {"listing_log_sales_delete",
     "CREATE TRIGGER listing_log_sales_delete AFTER DELETE ON sales BEGIN INSERT INTO "
     "listing_changes(listing,row) VALUES(3,old.rowid); END"},
    // A row that INSERT OR REPLACE or UPDATE OR REPLACE deletes to make room
    // fires no delete trigger (recursive triggers are off): the row in the
    // way is logged before the statement writes. (Where nothing is in the
    // way, or the statement is then refused, nothing or a row unchanged is
    // logged.)
    {"listing_log_commands_replaced",
     "CREATE TRIGGER listing_log_commands_replaced BEFORE INSERT ON offline_commands BEGIN INSERT INTO "
     "listing_changes(listing,row) SELECT 1,rowid FROM offline_commands WHERE id=new.id OR "
     "rowid=new.rowid; END"},
    {"listing_log_commands_displaced",
     "CREATE TRIGGER listing_log_commands_displaced BEFORE UPDATE ON offline_commands WHEN new.id IS "
     "NOT old.id OR new.rowid<>old.rowid BEGIN INSERT INTO listing_changes(listing,row) SELECT 1,rowid "
     "FROM offline_commands WHERE (id=new.id OR rowid=new.rowid) AND rowid<>old.rowid; END"},
    {"listing_log_drafts_replaced",
     "CREATE TRIGGER listing_log_drafts_replaced BEFORE INSERT ON sale_drafts BEGIN INSERT INTO "
     "listing_changes(listing,row) SELECT 2,rowid FROM sale_drafts WHERE id=new.id OR rowid=new.rowid; "
     "END"},
    {"listing_log_drafts_displaced",
     "CREATE TRIGGER listing_log_drafts_displaced BEFORE UPDATE ON sale_drafts WHEN new.id IS NOT "
     "old.id OR new.rowid<>old.rowid BEGIN INSERT INTO listing_changes(listing,row) SELECT 2,rowid "
     "FROM sale_drafts WHERE (id=new.id OR rowid=new.rowid) AND rowid<>old.rowid; END"},
    {"listing_log_sales_replaced",
     "CREATE TRIGGER listing_log_sales_replaced BEFORE INSERT ON sales BEGIN INSERT INTO "
     "listing_changes(listing,row) SELECT 3,rowid FROM sales WHERE id=new.id OR rowid=new.rowid; END"},
    {"listing_log_sales_displaced",
     "CREATE TRIGGER listing_log_sales_displaced BEFORE UPDATE ON sales WHEN new.id IS NOT old.id OR "
     "new.rowid<>old.rowid BEGIN INSERT INTO listing_changes(listing,row) SELECT 3,rowid FROM sales "
     "WHERE (id=new.id OR rowid=new.rowid) AND rowid<>old.rowid; END"},
}};

namespace {

// Whether `text` names the log's table, in whatever case.
bool names_the_log(std::string_view text) {
    constexpr std::string_view table = "listing_changes";
    auto found = std::search(text.begin(), text.end(), table.begin(), table.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    return found != text.end();
}

}  // namespace

// One scan of the file's triggers, each text compared here: a statement
// listing the engine's texts would cost SQLite more to prepare, on each
// snapshot, than the snapshot's other reads of the log together.
Result<bool> listing_log_triggers_sound(Connection& db) {
    auto stmt = Statement::prepare(db, "SELECT sql FROM sqlite_master WHERE type='trigger'");
    if (!stmt) return fail(stmt.error());
    std::size_t ours = 0;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        auto sql = stmt->column_optional_text_view(0);
        if (!sql) return fail(sql.error());
        if (!*sql) continue;
        const std::string_view text = **sql;
        // Each text holds its trigger's name, and no two triggers have one
        // name: a text matches at most one trigger, once.
        if (std::any_of(kListingLogTriggers.begin(), kListingLogTriggers.end(),
                        [&](const ListingLogTrigger& trigger) { return text == trigger.sql; }))
            ++ours;
        else if (names_the_log(text))
            return false;
    }
    return ours == kListingLogTriggerCount;
}

Status make_listing_log_triggers(Connection& db) {
    auto same = Statement::prepare(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='trigger' AND sql=?)");
    if (!same) return fail(same.error());
    for (const auto& trigger : kListingLogTriggers) {
        if (auto rc = same->reset(); !rc) return rc;
        if (auto rc = same->bind_text(1, trigger.sql); !rc) return rc;
        auto row = same->step();
        if (!row) return fail(row.error());
        auto found = same->column_int(0);
        if (!found) return fail(found.error());
        if (*found) continue;
        // Names are the same whatever their case: this drops one in
        // capitals as well.
        const std::string remake = std::string("DROP TRIGGER IF EXISTS ") + trigger.name + ";" + trigger.sql + ";";
        if (auto rc = db.exec(remake.c_str()); !rc) return rc;
    }
    return {};
}

namespace {

// A change log from before its entries carried marks cannot show where it
// goes on from: it goes, with its origin, and kBatchE makes both anew. So
// does an origin of that time's form (one row keyed 1), whatever the log
// beside it: a file an earlier program left with the log dropped and the
// origin not yet would otherwise be taken up by no start.
Status drop_unmarked_listing_log(Connection& db) {
    std::int64_t unmarked = 0;
    {
        auto stmt = Statement::prepare(db,
                                       "SELECT (EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                       "name='listing_changes') AND NOT EXISTS(SELECT 1 FROM "
                                       "pragma_table_info('listing_changes') WHERE name='mark')) OR "
                                       "EXISTS(SELECT 1 FROM pragma_table_info('listing_log_origin') WHERE name='id')");
        if (!stmt) return fail(stmt.error());
        auto row = stmt->step();
        if (!row) return fail(row.error());
        auto found = stmt->column_int(0);
        if (!found) return fail(found.error());
        unmarked = *found;
    }
    if (unmarked == 0) return {};
    return db.exec("DROP TABLE IF EXISTS listing_changes; DROP TABLE IF EXISTS listing_log_origin;");
}

}  // namespace

Status set_schema_version(Connection& db) {
    return db.exec("PRAGMA user_version=3");
}

Status apply_schema(Connection& db) {
    auto version = query_user_version(db);
    if (!version) return fail(version.error());
    // A file from a newer program is left exactly as it is.
    if (*version > kSchemaVersion) return fail("Query is not read-only");
    // The journal mode is the file's own and cannot change inside a
    // transaction: it is set first, and setting it again changes nothing.
    if (auto rc = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !rc) return rc;
    // Everything else is one transaction, the version written last in it:
    // a start cut short anywhere (a disk failing, the power gone) leaves
    // the file as the old program had it or as this one makes it, never a
    // form between the two that no later start would take up.
    auto upgrade = Transaction::begin(db, Transaction::Mode::Immediate);
    if (!upgrade) return fail(upgrade.error());
    // Read again under the write lock: another start may have taken the
    // file up meanwhile.
    version = query_user_version(db);
    if (!version) return fail(version.error());
    if (*version > kSchemaVersion) return fail("Query is not read-only");
    if (*version == 0) {
        if (auto rc = db.exec(kCreationScript); !rc) return rc;
    } else if (*version == 1 || *version == 2) {
        if (auto rc = db.exec(kMigrationScript); !rc) return rc;
    }
    // The change log first: the listed tables' triggers write to it, so a
    // batch that writes to them needs it (and its writes are logged).
    if (auto rc = drop_unmarked_listing_log(db); !rc) return rc;
    if (auto rc = db.exec(kBatchE); !rc) return rc;
    if (auto rc = make_listing_log_triggers(db); !rc) return rc;
    for (const char* batch : {kBatchA, kBatchB, kBatchC, kBatchD})
        if (auto rc = db.exec(batch); !rc) return rc;
    if (auto rc = set_schema_version(db); !rc) return rc;
    return upgrade->commit();
}

}  // namespace ledora::store
