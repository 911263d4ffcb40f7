#include "engine/state.h"

#include "catalog/search.h"
#include "core/credential.h"
#include "sales/queue.h"
#include "store/store.h"

namespace ledora::engine {

namespace {

constexpr const char* kAuthorizedMessage = "All changes saved on this device.";
constexpr const char* kLockedMessage = "Sign in while connected to unlock this workspace.";

Json as_array(std::vector<Json> items) {
    Json out = Json::array();
    for (auto& item : items) out.push_back(std::move(item));
    return out;
}

}  // namespace

Result<Json> build_state_snapshot(const std::filesystem::path& database_path, const Services& services) {
    // A private state: the snapshot shares no lock with the commands.
    AppState s;
    s.database_path = database_path;
    s.services = services;

    auto db = open_store(s);
    if (!db) return fail(db.error());

    Json identity = nullptr;
    if (auto credential = load_credential(s, *db)) identity = credential->identity;
    const bool authorized = check_offline_access(s, *db).has_value();

    // The queue is read whether or not the device may work: a damaged row
    // fails the snapshot either way.
    auto commands = sales::list_queue(*db);
    if (!commands) return fail(commands.error());

    Json snapshot = Json::object();
    snapshot["identity"] = std::move(identity);

    auto server = store::read_metadata(*db, "server");
    if (!server) return fail(server.error());
    if (server->is_string()) {
        snapshot["server"] = std::move(*server);
    } else if (auto credential = load_credential(s, *db)) {
        snapshot["server"] = credential->server;
    } else {
        snapshot["server"] = nullptr;
    }

    snapshot["authorized"] = authorized;
    auto connection = store::read_metadata(*db, "connection");
    if (!connection) return fail(connection.error());
    snapshot["connection"] = std::move(*connection);
    snapshot["products"] = Json::array();

    if (authorized) {
        auto customers = catalog::query_customers(*db, "");
        if (!customers) return fail("Customer search unavailable.");
        snapshot["customers"] = as_array(std::move(*customers));
    } else {
        snapshot["customers"] = Json::array();
    }

    bool catalog_ready = false;
    auto products_ready = store::read_metadata(*db, "products_ready");
    if (!products_ready) return fail(products_ready.error());
    if (*products_ready == Json(true)) {
        auto customers_ready = store::read_metadata(*db, "customers_ready");
        if (!customers_ready) return fail(customers_ready.error());
        catalog_ready = *customers_ready == Json(true);
    }
    snapshot["catalog_ready"] = catalog_ready;
    auto count = store::count_search_products(*db);
    snapshot["catalog_count"] = count ? *count : 0;

    snapshot["categories"] = Json::array();
    snapshot["drafts"] = Json::array();
    snapshot["sales"] = Json::array();
    snapshot["commands"] = Json::array();
    snapshot["register"] = nullptr;
    if (authorized) {
        auto categories = catalog::list_categories(*db);
        if (!categories) return fail(categories.error());
        for (auto& c : *categories) snapshot["categories"].push_back(std::move(c));
        auto drafts = store::list_payloads(*db, store::PayloadTable::SaleDrafts);
        if (!drafts) return fail(drafts.error());
        snapshot["drafts"] = as_array(std::move(*drafts));
        auto sales = store::list_payloads(*db, store::PayloadTable::Sales);
        if (!sales) return fail(sales.error());
        snapshot["sales"] = as_array(std::move(*sales));
        snapshot["commands"] = as_array(std::move(*commands));
        auto record = store::read_metadata(*db, "register");
        if (!record) return fail(record.error());
        snapshot["register"] = std::move(*record);
    }

    auto policy = store::read_metadata(*db, "policy");
    if (!policy) return fail(policy.error());
    snapshot["policy"] = std::move(*policy);
    auto last_sync = store::read_metadata(*db, "last_sync");
    if (!last_sync) return fail(last_sync.error());
    snapshot["last_sync"] = std::move(*last_sync);
    snapshot["message"] = authorized ? kAuthorizedMessage : kLockedMessage;
    return snapshot;
}

}  // namespace ledora::engine
