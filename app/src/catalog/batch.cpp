#include "catalog/batch.h"

#include "catalog/connection.h"
#include "net/server_paths.h"
#include "store/store.h"

#include <future>
#include <memory>
#include <optional>
#include <string_view>

namespace ledora::catalog {

namespace {

// The item tables by group name; the name is the table's name, so only
// these three texts ever reach a statement.
std::optional<std::string_view> item_table(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("group");
    if (it == answer.end() || !it->is_string()) return std::nullopt;
    const auto& group = it->get_ref<const std::string&>();
    for (std::string_view name : {"products", "customers", "suppliers"})
        if (group == name) return name;
    return std::nullopt;
}

// Binds texts in order and runs the statement to its end.
Status run_with(store::Reused& statement, store::Connection& db, std::initializer_list<std::string_view> params) {
    auto stmt = statement.get(db);
    if (!stmt) return fail(stmt.error());
    int index = 1;
    for (auto p : params)
        if (auto rc = (*stmt)->bind_text(index++, p); !rc) return rc;
    return (*stmt)->run();
}

// The hash stored for an item: nullopt when none is; fails for a hash that
// cannot be read as text.
Result<std::optional<std::string>> stored_hash(store::Reused& lookup, store::Connection& db, std::string_view group,
                                               std::string_view id) {
    auto stmt = lookup.get(db);
    if (!stmt) return fail(stmt.error());
    if (!(*stmt)->bind_text(1, group) || !(*stmt)->bind_text(2, id)) return fail("bind");
    auto row = (*stmt)->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<std::string>();
    auto hash = (*stmt)->column_text(0);
    if (!hash) return fail(hash.error());
    return std::optional<std::string>(std::move(*hash));
}

Status apply_in_transaction(store::Connection& db, std::string_view group, const Json& answer) {
    const std::string table(group);
    store::Reused lookup("SELECT hash FROM catalog_versions WHERE group_name=? AND item_id=?");
    store::Reused write_item("INSERT INTO " + table + "(id,payload) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET payload=excluded.payload");
    store::Reused write_hash("INSERT INTO catalog_versions VALUES(?,?,?) ON CONFLICT(group_name,item_id) DO UPDATE SET hash=excluded.hash");
    store::Reused remove_item("DELETE FROM " + table + " WHERE id=?");
    store::Reused remove_hash("DELETE FROM catalog_versions WHERE group_name=? AND item_id=?");

    auto changed = answer.find("changed");
    if (changed != answer.end() && changed->is_object()) {
        auto versions = answer.find("versions");
        bool have_versions = versions != answer.end() && versions->is_object();
        for (const auto& [id, item] : changed->items()) {
            if (!have_versions) return fail("Catalog version missing.");
            auto hash = versions->find(id);
            if (hash == versions->end() || !hash->is_string()) return fail("Catalog version missing.");
            const auto& new_hash = hash->get_ref<const std::string&>();
            auto old_hash = stored_hash(lookup, db, group, id);
            if (!old_hash) return fail("Catalog version unavailable.");
            if (*old_hash && **old_hash == new_hash) continue;
            if (!run_with(write_item, db, {id, write_json(item)})) return fail("Catalog update could not be saved.");
            if (!run_with(write_hash, db, {group, id, new_hash})) return fail("Catalog version could not be saved.");
        }
    }

    auto deleted = answer.find("deleted");
    if (deleted != answer.end() && deleted->is_array()) {
        for (const auto& element : *deleted) {
            if (!element.is_string()) return fail("Catalog removal invalid.");
            const auto& id = element.get_ref<const std::string&>();
            if (!run_with(remove_item, db, {id})) return fail("Catalog removal failed.");
            if (!run_with(remove_hash, db, {group, id})) return fail("Catalog version removal failed.");
        }
    }

    if (auto rc = store::write_metadata(db, "policy", json_member(answer, "policy")); !rc) return rc;
    return store::write_metadata(db, "last_sync", json_member(answer, "server_time"));
}

// Runs `job` on the blocking pool and waits for it; nullopt when it ended
// without a result.
template <class T, class Job>
std::optional<T> on_blocking_pool(ThreadPool& pool, Job job) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto run = [promise, job = std::move(job)]() mutable {
        try {
            promise->set_value(job());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    pool.post(std::move(run));
    try {
        return future.get();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Status apply_catalog_batch(const std::filesystem::path& database_path, const Json& answer) {
    auto db = store::open_store_at(database_path, kBatchBusyMs, "Catalog unavailable.", "Catalog busy.");
    if (!db) return fail(db.error());
    // Statement journals in memory: every item's upsert fires the search
    // triggers and journals the pages it touches; past a small size SQLite
    // would move that journal to a temporary file and pay a system call for
    // every page of every item. Only speed depends on this.
    (void)db->exec("PRAGMA temp_store=MEMORY");
    // The batch reads hashes before it writes. A deferred transaction would
    // read from a snapshot that another connection's commit can make stale,
    // and its first write would then fail at once instead of waiting; so the
    // write lock is taken at the start, waiting up to the busy timeout.
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    if (!tx) return fail("Catalog busy.");
    auto group = item_table(answer);
    if (!group) return fail("Catalog group invalid.");
    if (auto rc = apply_in_transaction(*db, *group, answer); !rc) return rc;
    if (!tx->commit()) return fail("Catalog batch commit failed.");
    return {};
}

Result<Json> request_catalog_batch(Json body, net::ServerClient& client, const Credential& credential,
                                   const AppState& s) {
    net::Response response = client.send(authorized_request(credential, "POST", net::kCatalogBatchPath, std::move(body)));
    if (response.transport()) return fail("Catalog connection interrupted. Cached products remain available.");
    if (!response.success()) return fail("Catalog update unavailable. Cached products remain available.");
    if (!response.json) return fail("Catalog batch was incomplete.");

    Json answer = std::move(*response.json);
    auto applied = on_blocking_pool<Status>(
        s.services.blocking, [path = s.database_path, copy = answer] { return apply_catalog_batch(path, copy); });
    if (!applied) return fail("Catalog update interrupted.");
    if (!*applied) return fail(applied->error());
    return answer;
}

}  // namespace ledora::catalog
