#include "engine/state.h"

#include "catalog/search.h"
#include "core/credential.h"
#include "engine/snapshot.h"
#include "store/store.h"

#include <optional>

namespace ledora::engine {

namespace {

constexpr const char* kAuthorizedMessage = "All changes saved on this device.";
constexpr const char* kLockedMessage = "Sign in while connected to unlock this workspace.";

// The snapshot's steps in the order their failures are answered: the first
// to fail, in this order, is the snapshot's failure. The short reads are made
// first and kept; the long listings are written where their members stand.
enum Step { Queue, Server, Connection, Customers, Ready, Categories, Drafts, Sales, Register, Policy, LastSync, None };

class FirstFailure {
public:
    // Keeps the failure of a step earlier than any kept so far.
    void note(Step step, std::string message) {
        if (step >= step_) return;
        step_ = step;
        message_ = std::move(message);
    }
    // Whether a step before `step` failed: then `step` and later ones need
    // not run.
    bool before(Step step) const { return step_ < step; }
    bool any() const { return step_ != None; }
    std::string message() && { return std::move(message_); }

private:
    Step step_ = None;
    std::string message_;
};

// A short read, failing as `step`.
template <class T>
std::optional<T> kept(Result<T> result, Step step, FirstFailure& failure) {
    if (!result) {
        failure.note(step, std::move(result.error()));
        return std::nullopt;
    }
    return std::move(*result);
}

}  // namespace

Result<JsonText> build_state_snapshot(const std::filesystem::path& database_path, const Services& services,
                                      std::string_view since) {
    // A private state: the snapshot shares no lock with the commands.
    AppState s(database_path, services);

    auto db = open_store(s);
    if (!db) return fail(db.error());
    // One read transaction: every member comes from the same moment, and the
    // reads take the database's read lock once.
    auto reading = store::Transaction::begin(*db, store::Transaction::Mode::Deferred);
    if (!reading) return fail(reading.error());

    auto access = check_offline_access(s, *db);
    const bool authorized = access.has_value();
    std::optional<Credential> credential;
    if (access) {
        credential = std::move(*access);
    } else if (auto loaded = load_credential(s, *db)) {
        credential = std::move(*loaded);
    }

    FirstFailure failure;
    store::Reused reader = store::metadata_reader();
    auto metadata = [&](const char* key, Step step) {
        return kept(store::read_metadata(*db, reader, key), step, failure);
    };
    auto server = metadata("server", Server);
    auto connection = metadata("connection", Connection);
    std::optional<std::vector<Json>> customers;
    if (authorized && !failure.any()) {
        auto found = catalog::query_customers(*db, "");
        if (found) customers = std::move(*found);
        else failure.note(Customers, "Customer search unavailable.");
    }
    bool catalog_ready = false;
    if (auto products_ready = metadata("products_ready", Ready); products_ready && *products_ready == Json(true)) {
        auto customers_ready = metadata("customers_ready", Ready);
        catalog_ready = customers_ready && *customers_ready == Json(true);
    }
    auto count = store::count_search_products(*db);
    std::optional<std::vector<std::string>> categories;
    std::optional<Json> record;
    if (authorized && !failure.any()) {
        categories = kept(catalog::list_categories(*db), Categories, failure);
        record = metadata("register", Register);
    }
    auto policy = metadata("policy", Policy);
    auto last_sync = metadata("last_sync", LastSync);

    SnapshotRequest request;
    request.since = std::string(since);
    Json& m = request.members;
    m["authorized"] = authorized;
    m["catalog_count"] = count ? *count : 0;
    m["catalog_ready"] = catalog_ready;
    m["categories"] = categories ? Json(*categories) : Json::array();
    m["connection"] = connection ? *connection : Json(nullptr);
    m["customers"] = customers ? Json(std::move(*customers)) : Json::array();
    m["identity"] = credential ? credential->identity : Json(nullptr);
    m["last_sync"] = last_sync ? *last_sync : Json(nullptr);
    m["message"] = authorized ? kAuthorizedMessage : kLockedMessage;
    m["policy"] = policy ? *policy : Json(nullptr);
    m["products"] = Json::array();
    m["register"] = record ? *record : Json(nullptr);
    if (server && server->is_string()) {
        m["server"] = *server;
    } else {
        m["server"] = credential ? Json(credential->server) : Json(nullptr);
    }
    // The queue is read whether or not the device may work: a damaged row
    // fails the snapshot either way. A later listing is read only when no
    // step before it failed.
    auto listed = [&](Step step) { return authorized && !failure.before(step) ? Listed::Rows : Listed::Empty; };
    request.listed = {authorized ? Listed::Rows : Listed::Checked, listed(Drafts), listed(Sales)};

    auto note = [&](SnapshotFailure failed) {
        constexpr Step kSteps[] = {Queue, Drafts, Sales};
        failure.note(kSteps[static_cast<std::size_t>(failed.listing)], std::move(failed.message));
    };
    // A snapshot that fails anyway reads its listings only for a failure
    // that comes before the one it has.
    if (failure.any()) {
        if (auto failed = check_listings(database_path, *db, request.listed, since)) note(std::move(*failed));
        return fail(std::move(failure).message());
    }
    auto written = write_snapshot(database_path, *db, request);
    if (auto* failed = std::get_if<SnapshotFailure>(&written)) {
        note(std::move(*failed));
        return fail(std::move(failure).message());
    }
    return std::move(std::get<JsonText>(written));
}

}  // namespace ledora::engine
