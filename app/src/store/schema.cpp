#include "store/schema.h"

#include "store/store.h"

namespace ledora::store {

const char* const kCreationScript =
    "BEGIN IMMEDIATE;"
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
    "PRAGMA user_version=1; COMMIT;";

const char* const kMigrationScript =
    "BEGIN IMMEDIATE;"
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
    "PRAGMA user_version=3; COMMIT;";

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
// them; the sequence never goes back (AUTOINCREMENT) and the origin tells one
// log from the log of another file at the same place. The log keeps about
// its last kListingLogKept entries: a snapshot older than that is answered
// whole.
const char* const kBatchE =
    "CREATE TABLE IF NOT EXISTS listing_log_origin(id INTEGER PRIMARY KEY CHECK(id=1),token INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO listing_log_origin VALUES(1,random());"
    "CREATE TABLE IF NOT EXISTS listing_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT,listing INTEGER NOT NULL,"
    "row INTEGER NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS listing_log_prune AFTER INSERT ON listing_changes WHEN new.seq%1024=0 BEGIN "
    "DELETE FROM listing_changes WHERE seq<=new.seq-16384; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_commands_insert AFTER INSERT ON offline_commands BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(1,new.rowid); END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_commands_update AFTER UPDATE ON offline_commands BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(1,new.rowid); "
    "INSERT INTO listing_changes(listing,row) SELECT 1,old.rowid WHERE old.rowid<>new.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_commands_delete AFTER DELETE ON offline_commands BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(1,old.rowid); END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_drafts_insert AFTER INSERT ON sale_drafts BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(2,new.rowid); END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_drafts_update AFTER UPDATE ON sale_drafts BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(2,new.rowid); "
    "INSERT INTO listing_changes(listing,row) SELECT 2,old.rowid WHERE old.rowid<>new.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_drafts_delete AFTER DELETE ON sale_drafts BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(2,old.rowid); END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_sales_insert AFTER INSERT ON sales BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(3,new.rowid); END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_sales_update AFTER UPDATE ON sales BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(3,new.rowid); "
    "INSERT INTO listing_changes(listing,row) SELECT 3,old.rowid WHERE old.rowid<>new.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_sales_delete AFTER DELETE ON sales BEGIN "
    "INSERT INTO listing_changes(listing,row) VALUES(3,old.rowid); END;"
    // A row that INSERT OR REPLACE or UPDATE OR REPLACE deletes to make room
    // fires no delete trigger (recursive triggers are off): the row in the
    // way is logged before the statement writes. (Where nothing is in the
    // way, or the statement is then refused, nothing or a row unchanged is
    // logged.)
    "CREATE TRIGGER IF NOT EXISTS listing_log_commands_replaced BEFORE INSERT ON offline_commands BEGIN "
    "INSERT INTO listing_changes(listing,row) SELECT 1,rowid FROM offline_commands WHERE id=new.id OR rowid=new.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_commands_displaced BEFORE UPDATE ON offline_commands WHEN new.id IS NOT old.id "
    "OR new.rowid<>old.rowid BEGIN INSERT INTO listing_changes(listing,row) SELECT 1,rowid FROM offline_commands "
    "WHERE (id=new.id OR rowid=new.rowid) AND rowid<>old.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_drafts_replaced BEFORE INSERT ON sale_drafts BEGIN "
    "INSERT INTO listing_changes(listing,row) SELECT 2,rowid FROM sale_drafts WHERE id=new.id OR rowid=new.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_drafts_displaced BEFORE UPDATE ON sale_drafts WHEN new.id IS NOT old.id "
    "OR new.rowid<>old.rowid BEGIN INSERT INTO listing_changes(listing,row) SELECT 2,rowid FROM sale_drafts "
    "WHERE (id=new.id OR rowid=new.rowid) AND rowid<>old.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_sales_replaced BEFORE INSERT ON sales BEGIN "
    "INSERT INTO listing_changes(listing,row) SELECT 3,rowid FROM sales WHERE id=new.id OR rowid=new.rowid; END;"
    "CREATE TRIGGER IF NOT EXISTS listing_log_sales_displaced BEFORE UPDATE ON sales WHEN new.id IS NOT old.id "
    "OR new.rowid<>old.rowid BEGIN INSERT INTO listing_changes(listing,row) SELECT 3,rowid FROM sales "
    "WHERE (id=new.id OR rowid=new.rowid) AND rowid<>old.rowid; END;";

Status set_schema_version(Connection& db) {
    return db.exec("PRAGMA user_version=3");
}

Status apply_schema(Connection& db) {
    auto version = query_user_version(db);
    if (!version) return fail(version.error());
    // A file from a newer program is left exactly as it is.
    if (*version > kSchemaVersion) return fail("Query is not read-only");
    if (auto rc = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"); !rc) return rc;
    if (*version == 0) {
        if (auto rc = db.exec(kCreationScript); !rc) return rc;
    } else if (*version == 1 || *version == 2) {
        if (auto rc = db.exec(kMigrationScript); !rc) return rc;
    }
    for (const char* batch : {kBatchA, kBatchB, kBatchC, kBatchD, kBatchE})
        if (auto rc = db.exec(batch); !rc) return rc;
    return set_schema_version(db);
}

}  // namespace ledora::store
