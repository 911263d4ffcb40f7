/*
 * Builds the state snapshot the plain way, reading each value into a JSON tree, so that the
 * engine's answer can be compared with it. Identity, authorization and the queue are read first,
 * then the server and the catalog's state, and the listings are filled in only when offline access
 * is granted. Error texts and the order of the reads count too, because the tests also compare
 * failures.
 */
#include "engine/snapshot_oracle.h"

#include "catalog/search.h"
#include "core/credential.h"
#include "store/store.h"
#include "support/queue_oracle.h"

namespace ledora::test {

Result<Json> snapshot_as_values(AppState& app) {
    // A state of its own on the same file and services, so that nothing the engine keeps in `app`
    // can colour the expected value.
    AppState s(app.database_path, app.services);
    auto db = open_store(s);
    if (!db) return fail(db.error());
    Json identity = nullptr;
    if (auto credential = load_credential(s, *db)) identity = credential->identity;
    const bool authorized = check_offline_access(s, *db).has_value();
    // Read even when access is refused: a queue that cannot be read fails the snapshot although
    // its rows would not be listed.
    auto commands = queue_as_values(*db);
    if (!commands) return fail(commands.error());
    Json snap{{"identity", identity}, {"authorized", authorized}, {"products", Json::array()}};
    auto server = store::read_metadata(*db, "server");
    if (!server) return fail(server.error());
    auto credential = load_credential(s, *db);
    // The stored server wins, then the credential's, then null.
    snap["server"] = server->is_string() ? *server : credential ? Json(credential->server) : Json(nullptr);
    for (const char* key : {"connection", "products_ready", "customers_ready"}) {
        auto value = store::read_metadata(*db, key);
        if (!value) return fail(value.error());
        snap[key] = *value;
    }
    // Both marks must be exactly true; a missing one reads as null and counts as not ready. The
    // two keys served only this and are taken out again.
    snap["catalog_ready"] = snap["products_ready"] == Json(true) && snap["customers_ready"] == Json(true);
    snap.erase("products_ready");
    snap.erase("customers_ready");
    auto count = store::count_search_products(*db);
    // A failed count is answered as 0 and does not fail the snapshot, unlike the reads around it.
    snap["catalog_count"] = count ? *count : 0;
    // What a locked device shows: the keys are present, but empty.
    snap["customers"] = snap["categories"] = snap["drafts"] = snap["sales"] = snap["commands"] = Json::array();
    snap["register"] = nullptr;
    if (authorized) {
        auto customers = catalog::query_customers(*db, "");
        if (!customers) return fail("Customer search unavailable.");
        auto categories = catalog::list_categories(*db);
        if (!categories) return fail(categories.error());
        auto drafts = store::list_payloads(*db, store::PayloadTable::SaleDrafts);
        if (!drafts) return fail(drafts.error());
        auto sales = store::list_payloads(*db, store::PayloadTable::Sales);
        if (!sales) return fail(sales.error());
        auto record = store::read_metadata(*db, "register");
        if (!record) return fail(record.error());
        snap["customers"] = *customers;
        snap["categories"] = *categories;
        snap["drafts"] = *drafts;
        snap["sales"] = *sales;
        snap["commands"] = *commands;
        snap["register"] = *record;
    }
    for (const char* key : {"policy", "last_sync"}) {
        auto value = store::read_metadata(*db, key);
        if (!value) return fail(value.error());
        snap[key] = *value;
    }
    snap["message"] = authorized ? "All changes saved on this device." : "Sign in while connected to unlock this workspace.";
    return snap;
}

}  // namespace ledora::test
