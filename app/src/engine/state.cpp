#include "engine/state.h"

#include "catalog/search.h"
#include "core/credential.h"
#include "sales/queue.h"
#include "store/store.h"

#include <algorithm>
#include <atomic>

namespace ledora::engine {

namespace {

constexpr const char* kAuthorizedMessage = "All changes saved on this device.";
constexpr const char* kLockedMessage = "Sign in while connected to unlock this workspace.";

// The size of the latest snapshot: the next one is about as long, and a
// buffer reserved for it at once is never moved while it grows.
std::atomic<std::size_t> latest_size{0};

// The snapshot's text, written member by member in the order the steps read
// them into one buffer, and answered with its members in key order, as
// write_json lists an object's members.
class SnapshotText {
public:
    SnapshotText() {
        std::size_t expected = latest_size.load(std::memory_order_relaxed);
        buffer_.reserve(expected + expected / 8 + 4096);
    }

    // Starts the member `key` (a plain word); what is appended to the
    // returned text until the next member is its value. A member started
    // again replaces the first.
    std::string& member(std::string_view key) {
        end_member();
        open_ = key;
        start_ = buffer_.size();
        buffer_ += '"';
        buffer_.append(key);
        buffer_ += "\":";
        return buffer_;
    }

    void member(std::string_view key, const Json& value) { member(key) += write_json(value); }

    JsonText finish() {
        end_member();
        std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
        const std::size_t marks = buffer_.size();
        buffer_ += "{,}";
        std::vector<JsonText::Piece> pieces;
        pieces.push_back({marks, 1});
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (i > 0) pieces.push_back({marks + 1, 1});
            pieces.push_back(members_[i].text);
        }
        pieces.push_back({marks + 2, 1});
        JsonText text(std::move(buffer_), std::move(pieces));
        latest_size.store(text.size(), std::memory_order_relaxed);
        return text;
    }

private:
    struct Member {
        std::string_view key;
        JsonText::Piece text;
    };

    void end_member() {
        if (open_.empty()) return;
        JsonText::Piece text{start_, buffer_.size() - start_};
        auto same = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == open_; });
        if (same != members_.end()) {
            same->text = text;
        } else {
            members_.push_back({open_, text});
        }
        open_ = {};
    }

    std::string buffer_;
    std::vector<Member> members_;
    std::string_view open_;
    std::size_t start_ = 0;
};

void append_array(std::string& out, const std::vector<Json>& items) {
    JsonArrayText list(out);
    for (const auto& item : items) list.next() += write_json(item);
    list.close();
}

}  // namespace

Result<JsonText> build_state_snapshot(const std::filesystem::path& database_path, const Services& services) {
    // A private state: the snapshot shares no lock with the commands.
    AppState s;
    s.database_path = database_path;
    s.services = services;

    auto db = open_store(s);
    if (!db) return fail(db.error());

    Json identity = nullptr;
    if (auto credential = load_credential(s, *db)) identity = credential->identity;
    const bool authorized = check_offline_access(s, *db).has_value();

    SnapshotText snapshot;
    // The queue is read whether or not the device may work: a damaged row
    // fails the snapshot either way.
    if (auto rc = sales::append_queue_list(*db, snapshot.member("commands")); !rc) return fail(rc.error());
    if (!authorized) snapshot.member("commands") += "[]";

    snapshot.member("identity", identity);

    auto server = store::read_metadata(*db, "server");
    if (!server) return fail(server.error());
    if (server->is_string()) {
        snapshot.member("server", *server);
    } else if (auto credential = load_credential(s, *db)) {
        snapshot.member("server", credential->server);
    } else {
        snapshot.member("server", nullptr);
    }

    snapshot.member("authorized", authorized);
    auto connection = store::read_metadata(*db, "connection");
    if (!connection) return fail(connection.error());
    snapshot.member("connection", *connection);
    snapshot.member("products") += "[]";

    if (authorized) {
        auto customers = catalog::query_customers(*db, "");
        if (!customers) return fail("Customer search unavailable.");
        append_array(snapshot.member("customers"), *customers);
    } else {
        snapshot.member("customers") += "[]";
    }

    bool catalog_ready = false;
    auto products_ready = store::read_metadata(*db, "products_ready");
    if (!products_ready) return fail(products_ready.error());
    if (*products_ready == Json(true)) {
        auto customers_ready = store::read_metadata(*db, "customers_ready");
        if (!customers_ready) return fail(customers_ready.error());
        catalog_ready = *customers_ready == Json(true);
    }
    snapshot.member("catalog_ready", catalog_ready);
    auto count = store::count_search_products(*db);
    snapshot.member("catalog_count", count ? *count : 0);

    if (authorized) {
        auto categories = catalog::list_categories(*db);
        if (!categories) return fail(categories.error());
        snapshot.member("categories", Json(*categories));
        if (auto rc = store::append_payload_list(*db, store::PayloadTable::SaleDrafts, snapshot.member("drafts")); !rc)
            return fail(rc.error());
        if (auto rc = store::append_payload_list(*db, store::PayloadTable::Sales, snapshot.member("sales")); !rc)
            return fail(rc.error());
        auto record = store::read_metadata(*db, "register");
        if (!record) return fail(record.error());
        snapshot.member("register", *record);
    } else {
        for (const char* key : {"categories", "drafts", "sales"}) snapshot.member(key) += "[]";
        snapshot.member("register", nullptr);
    }

    auto policy = store::read_metadata(*db, "policy");
    if (!policy) return fail(policy.error());
    snapshot.member("policy", *policy);
    auto last_sync = store::read_metadata(*db, "last_sync");
    if (!last_sync) return fail(last_sync.error());
    snapshot.member("last_sync", *last_sync);
    snapshot.member("message", authorized ? kAuthorizedMessage : kLockedMessage);
    return snapshot.finish();
}

}  // namespace ledora::engine
