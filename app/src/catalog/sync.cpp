/*
 * Brings the local catalog up to date with the server, one group after another. follow_feed
 * fetches batches from a stored cursor, first as an initial run and later as changes; reconcile
 * then sends one page of held ids with their hashes. request_catalog_batch commits each answer
 * before it returns, and only then does the progress in metadata move, so a pass that stops in
 * between asks for the same batch again and skips nothing. Between passes the state lives in
 * metadata keys named after the group.
 */
#include "catalog/sync.h"

#include "catalog/batch.h"
#include "store/store.h"

#include <limits>
#include <vector>

namespace ledora::catalog {

namespace {

// batch_limit bounds the feed requests of one pass. reconcile_table is pasted into the SQL text,
// so it must be a fixed table name, and that table needs a numeric id column.
struct Group {
    const char* name;
    int batch_limit;
    const char* reconcile_table;
};

// Suppliers stay last: sync_catalog returns at that entry when the policy does not allow them, and
// would skip any group placed after it.
constexpr Group kGroups[] = {
    {"products", 6, "product_search"},
    {"customers", 2, "customer_search"},
    {"suppliers", 2, "suppliers"},
};

// Only sizes the vector; the page itself is cut by the LIMIT 500 written in reconcile_page, so the
// two belong together.
constexpr std::size_t kReconcilePage = 500;
const std::string kNoHash(64, '0');

// Every metadata operation of the pass has a short-lived connection of its
// own, so none is held across a request.
Result<Json> read_key(const AppState& s, const std::string& key) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    return store::read_metadata(*db, key);
}

Status write_key(const AppState& s, const std::string& key, const Json& value) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    return store::write_metadata(*db, key, value);
}

// Where a group's feed stands (see the metadata `feed_` + group).
struct FeedState {
    // The server's next_cursor is kept as received and sent back without being interpreted.
    // `started` holds the server_time of the current run's first answer and becomes `since` when
    // the run ends.
    Json cursor = 0;
    Json mode = "initial";
    Json since = nullptr;
    Json started = nullptr;

    static FeedState from_json(const Json& stored) {
        // With nothing stored, the defaults begin an initial run at cursor 0.
        if (stored.is_null()) return {};
        return {json_member(stored, "cursor"), json_member(stored, "mode"), json_member(stored, "since"),
                json_member(stored, "started")};
    }
    Json to_json() const {
        return Json{{"cursor", cursor}, {"mode", mode}, {"since", since}, {"started", started}};
    }
};

// Suppliers follow only under a policy whose `version` is an integer of 3
// or more.
Result<bool> suppliers_allowed(const AppState& s) {
    auto policy = read_key(s, "policy");
    if (!policy) return fail(policy.error());
    Json version = json_member(*policy, "version");
    // is_number_integer() is also true for unsigned values, so these are tested first; one beyond
    // the signed range could otherwise turn negative. A version written as 3.0 is a float and
    // gives false.
    if (version.is_number_unsigned()) return version.get<std::uint64_t>() >= 3;
    if (version.is_number_integer()) return version.get<std::int64_t>() >= 3;
    return false;
}

// A run longer than batch_limit continues in the next pass from the stored feed. With a limit of
// 6, an initial run of 8 batches takes 6 in the first pass and 2 in the second, which then
// switches to changes and stops.
Status follow_feed(AppState& s, net::ServerClient& client, const Credential& credential, const Group& group) {
    const std::string name = group.name;
    const std::string feed_key = "feed_" + name;
    const std::string scope_key = "scope_" + name;
    auto stored = read_key(s, feed_key);
    if (!stored) return fail(stored.error());
    FeedState feed = FeedState::from_json(*stored);

    for (int counter = 0; counter < group.batch_limit;) {
        // Counted before the request, so a restart through `continue` uses up a batch too and a
        // scope that changes with every answer cannot keep the loop going.
        ++counter;
        Json body = {{"cursor", feed.cursor}, {"group", name}, {"mode", feed.mode}, {"since", feed.since}};
        auto answer = request_catalog_batch(std::move(body), client, credential, s);
        if (!answer) return fail(answer.error());

        auto stored_scope = read_key(s, scope_key);
        if (!stored_scope) return fail(stored_scope.error());
        Json scope = json_member(*answer, "scope_version");
        // A null stored scope is the first contact and causes no restart. On a restart the
        // answer's items are already in the store; only its cursor is dropped.
        if (!stored_scope->is_null() && !same_json(*stored_scope, scope)) {
            // A new scope: the feed starts over with an initial run; what is
            // stored stays until the new run replaces or removes it.
            feed = FeedState{};
            if (auto rc = write_key(s, scope_key, scope); !rc) return rc;
            if (auto rc = write_key(s, feed_key, feed.to_json()); !rc) return rc;
            continue;
        }

        if (auto rc = write_key(s, scope_key, scope); !rc) return rc;
        // Set once per run and kept across passes. If a run starts at server time 100 and ends at
        // 130, the next one asks for changes since 100, so a change made at 110 is not missed.
        if (feed.started.is_null()) feed.started = json_member(*answer, "server_time");
        feed.cursor = json_member(*answer, "next_cursor");
        bool more = json_is_true(*answer, "more");
        if (!more) {
            // The next run begins at cursor 0 again, and the null `started` lets its first answer
            // supply a new time.
            feed = FeedState{0, "changes", feed.started, nullptr};
            if (auto rc = write_key(s, name + "_ready", true); !rc) return rc;
        }
        if (auto rc = write_key(s, feed_key, feed.to_json()); !rc) return rc;
        if (!more) break;
    }
    return {};
}

// The next page of locally held ids with their stored hashes.
Result<std::vector<std::pair<std::int64_t, std::string>>> reconcile_page(store::Connection& db, const Group& group,
                                                                         std::int64_t cursor) {
    // The LEFT JOIN keeps items that have no stored version; coalesce gives them kNoHash, so they
    // are still reported as held. Ordering by id lets the last row serve as the next cursor.
    std::string sql = std::string("SELECT i.id,coalesce(v.hash,?1) FROM ") + group.reconcile_table +
                      " i LEFT JOIN catalog_versions v ON v.group_name=?2 AND v.item_id=CAST(i.id AS TEXT) WHERE "
                      "i.id>?3 ORDER BY i.id LIMIT 500";
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt || !stmt->bind_text(1, kNoHash) || !stmt->bind_text(2, group.name) || !stmt->bind_int(3, cursor))
        return fail("Catalog reconciliation unavailable.");
    std::vector<std::pair<std::int64_t, std::string>> rows;
    rows.reserve(kReconcilePage);
    for (;;) {
        auto more = stmt->step();
        if (!more) return fail("Catalog reconciliation unavailable.");
        if (!*more) break;
        auto row = map_reconcile_row(*stmt);
        if (!row) return fail("Catalog reconciliation unavailable.");
        rows.push_back(std::move(*row));
    }
    return rows;
}

// One page goes out per pass. With 1,200 consecutive ids from 1, three passes send 500, 500 and
// 200; the fourth finds an empty page, sends no request and resets the cursor to 0 for a new
// round.
Status reconcile(AppState& s, net::ServerClient& client, const Credential& credential, const Group& group) {
    const std::string key = std::string("reconcile_") + group.name;
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        auto db = open_store(s);
        if (!db) return fail(db.error());
        auto stored = store::read_metadata(*db, key);
        if (!stored) return fail(stored.error());
        std::int64_t cursor = 0;
        if (stored->is_number_unsigned()) {
            auto u = stored->get<std::uint64_t>();
            // A stored value too large for a signed id leaves the cursor at 0, so the round starts
            // over.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                cursor = static_cast<std::int64_t>(u);
        } else if (stored->is_number_integer()) {
            cursor = stored->get<std::int64_t>();
        }
        auto page = reconcile_page(*db, group, cursor);
        if (!page) return fail(page.error());
        rows = std::move(*page);
    }  // the connection closes before any request
    if (rows.empty()) return write_key(s, key, 0);

    Json known = Json::object();
    for (const auto& [id, hash] : rows) {
        auto [member, value] = to_known_entry(id, hash);
        known[member] = std::move(value);
    }
    Json body = {{"group", group.name}, {"known", std::move(known)}, {"mode", "reconcile"}};
    auto answer = request_catalog_batch(std::move(body), client, credential, s);
    if (!answer) return fail(answer.error());
    // The page is ordered, so its last id is the highest one sent; the next page begins above it.
    return write_key(s, key, rows.back().first);
}

enum class Kind { NonNegative, Negative, Fraction };

// The sign decides the kind of a signed value, not its storage type, so a 5 built in code as
// signed and a 5 parsed as unsigned count as the same kind.
Kind number_kind(const Json& n) {
    if (n.is_number_float()) return Kind::Fraction;
    if (n.is_number_unsigned()) return Kind::NonNegative;
    return n.get<std::int64_t>() < 0 ? Kind::Negative : Kind::NonNegative;
}

}  // namespace

bool same_json(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        Kind kind = number_kind(a);
        if (kind != number_kind(b)) return false;
        if (kind == Kind::Fraction) return a.get<double>() == b.get<double>();
        if (kind == Kind::Negative) return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    // Numbers had to be handled before this test, since signed and unsigned integers have
    // different types even when their values agree.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of `a` in `b` proves that the key sets match; member
        // order plays no part.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !same_json(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

Result<std::pair<std::int64_t, std::string>> map_reconcile_row(const store::Statement& row) {
    auto id = row.column_int(0);
    if (!id) return fail(id.error());
    auto hash = row.column_text(1);
    if (!hash) return fail(hash.error());
    return std::pair<std::int64_t, std::string>(*id, std::move(*hash));
}

std::pair<std::string, Json> to_known_entry(std::int64_t id, const std::string& hash) {
    return {std::to_string(id), Json(hash)};
}

Status sync_catalog(AppState& s, net::ServerClient& client, const Credential& credential) {
    for (const Group& group : kGroups) {
        if (std::string_view(group.name) == "suppliers") {
            // Read after the other groups have run, so a policy that their answers have just
            // written already counts in this pass.
            auto allowed = suppliers_allowed(s);
            if (!allowed) return fail(allowed.error());
            if (!*allowed) return {};
        }
        if (auto rc = follow_feed(s, client, credential, group); !rc) return rc;
        if (auto rc = reconcile(s, client, credential, group); !rc) return rc;
    }
    return {};
}

}  // namespace ledora::catalog
