#include "engine/state.h"

#include "catalog/search.h"
#include "core/credential.h"
#include "sales/queue.h"
#include "store/store.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

namespace ledora::engine {

namespace {

constexpr const char* kAuthorizedMessage = "All changes saved on this device.";
constexpr const char* kLockedMessage = "Sign in while connected to unlock this workspace.";

// The size of the latest snapshot: the next one is about as long, and a
// buffer reserved for it at once is never moved while it grows.
std::atomic<std::size_t> latest_size{0};

// The snapshot's text, written in its final order (its members by key, as
// write_json lists an object's members) into one buffer, behind room kept
// for the reply's opening.
class SnapshotText {
public:
    SnapshotText() {
        std::size_t expected = latest_size.load(std::memory_order_relaxed);
        buffer_ = lend_text_buffer(kJsonTextRoom + expected + expected / 8 + 4096);
        buffer_.append(kJsonTextRoom, ' ');
        buffer_ += '{';
    }

    // Starts the member `key` (a plain word, each after the one before in
    // key order); what is appended to the returned text is its value.
    std::string& member(std::string_view key) {
        if (buffer_.size() > kJsonTextRoom + 1) buffer_ += ',';
        buffer_ += '"';
        buffer_.append(key);
        buffer_ += "\":";
        return buffer_;
    }

    void member(std::string_view key, const Json& value) { member(key) += write_json(value); }

    // The text from `mark` on, taken back (a listing read only for its
    // failures).
    std::size_t mark() const { return buffer_.size(); }
    void cut(std::size_t mark) { buffer_.resize(mark); }

    JsonText finish() {
        buffer_ += '}';
        JsonText text(std::move(buffer_), kJsonTextRoom);
        latest_size.store(text.size(), std::memory_order_relaxed);
        return text;
    }

private:
    std::string buffer_;
};

// What the long listings found in the writer's form at the latest snapshot
// of a database, so that the next one checks only the rows that changed.
struct ListingMemos {
    WrittenFormMemo queue, drafts, sales;
};

// The memos of the latest snapshots of a few databases. A snapshot takes its
// database's memos for as long as it runs (one running beside it starts
// without them) and puts them back when done.
class MemoShelf {
public:
    ListingMemos take(const std::filesystem::path& database) {
        std::lock_guard guard(lock_);
        auto found = shelf_.extract(database);
        return found ? std::move(found.mapped()) : ListingMemos{};
    }
    void put_back(const std::filesystem::path& database, ListingMemos memos) {
        std::lock_guard guard(lock_);
        constexpr std::size_t kDatabases = 4;
        if (shelf_.size() >= kDatabases && !shelf_.contains(database)) shelf_.clear();
        shelf_.insert_or_assign(database, std::move(memos));
    }

private:
    std::mutex lock_;
    std::map<std::filesystem::path, ListingMemos> shelf_;
};

MemoShelf memo_shelf;

void append_array(std::string& out, const std::vector<Json>& items) {
    JsonArrayText list(out);
    for (const auto& item : items) list.next() += write_json(item);
    list.close();
}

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

Result<JsonText> build_state_snapshot(const std::filesystem::path& database_path, const Services& services) {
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

    // A long listing at its place in the text, unless an earlier step failed.
    auto listing = [&](Step step, auto&& write) {
        if (failure.before(step)) return;
        if (auto rc = write(); !rc) failure.note(step, rc.error());
    };

    ListingMemos memos = memo_shelf.take(database_path);
    SnapshotText snapshot;
    snapshot.member("authorized", authorized);
    snapshot.member("catalog_count", count ? *count : 0);
    snapshot.member("catalog_ready", catalog_ready);
    snapshot.member("categories", categories ? Json(*categories) : Json::array());
    // The queue is read whether or not the device may work: a damaged row
    // fails the snapshot either way.
    const std::size_t queue = snapshot.mark();
    listing(Queue, [&] { return sales::append_queue_list(*db, snapshot.member("commands"), memos.queue); });
    if (!authorized) {
        snapshot.cut(queue);
        snapshot.member("commands") += "[]";
    }
    snapshot.member("connection", connection ? *connection : Json(nullptr));
    if (customers) {
        append_array(snapshot.member("customers"), *customers);
    } else {
        snapshot.member("customers") += "[]";
    }
    if (authorized) {
        listing(Drafts, [&] {
            return store::append_payload_list(*db, store::PayloadTable::SaleDrafts, snapshot.member("drafts"), memos.drafts);
        });
    } else {
        snapshot.member("drafts") += "[]";
    }
    snapshot.member("identity", credential ? credential->identity : Json(nullptr));
    snapshot.member("last_sync", last_sync ? *last_sync : Json(nullptr));
    snapshot.member("message", authorized ? kAuthorizedMessage : kLockedMessage);
    snapshot.member("policy", policy ? *policy : Json(nullptr));
    snapshot.member("products") += "[]";
    snapshot.member("register", record ? *record : Json(nullptr));
    if (authorized) {
        listing(Sales, [&] {
            return store::append_payload_list(*db, store::PayloadTable::Sales, snapshot.member("sales"), memos.sales);
        });
    } else {
        snapshot.member("sales") += "[]";
    }
    if (server && server->is_string()) {
        snapshot.member("server", *server);
    } else {
        snapshot.member("server", credential ? Json(credential->server) : Json(nullptr));
    }
    memo_shelf.put_back(database_path, std::move(memos));
    if (failure.any()) return fail(std::move(failure).message());
    return snapshot.finish();
}

}  // namespace ledora::engine
