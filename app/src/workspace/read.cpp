/*
 * Answers a back-office view from the server when it responds, and from the device's own data when
 * it does not. read_workspace_view sends the request and picks one of three ways on:
 * keep_live_answer stores a good answer and clears the resource's denial flag, deny sets that flag
 * after a 401 or 403, and answer_offline serves local data unless the flag is set. The cache key
 * is made once from the resource and its parameters and used for both storing and finding a copy.
 * Suppliers are the exception offline: their page is built from the suppliers table.
 */
#include "workspace/read.h"

#include "base/sha256.h"
#include "base/time.h"
#include "base/unicode.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "net/server_paths.h"

#include <array>
#include <cstdint>

namespace ledora::workspace {

namespace {

// An accepted name becomes part of the request path and of the metadata key of the denial flag.
// The array size must match the number of names, since a spare entry would be empty and let an
// empty name through.
constexpr std::array<std::string_view, 23> kResources = {
    "bootstrap", "dashboard",   "receivables",  "payables",        "cash_total",     "low_stock",
    "report",    "sales",       "purchases",    "customers",       "suppliers",      "register",
    "money_accounts", "invoices", "sale_source", "purchase_source", "receipt",       "command_review",
    "party",     "party_statement", "products", "orders",          "cash_bank",
};

constexpr const char* kDenied = "Access denied. Connect and renew authorization; cached financial reads are locked.";
// The statement in local_supplier_page asks for 26 rows, one more than this, to learn whether
// another page follows; the two numbers have to change together.
constexpr std::size_t kSupplierPage = 25;

std::string denied_key(const std::string& resource) { return "denied_" + resource; }

Status write_key(const AppState& s, const std::string& key, const Json& value) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    return store::write_metadata(*db, key, value);
}

// The search text of the supplier page: trimmed, then lower-cased by the
// full Unicode rules.
std::string supplier_search_text(const Json& params) {
    auto q = json_string(params, "q").value_or("");
    return encode_utf8(to_lower(decode_utf8(trim_unicode_white_space(q))));
}

// A cursor that is missing or not an integer counts as 0, so the page starts with the lowest id
// above 0.
std::int64_t supplier_cursor(const Json& params) { return json_int64(json_member(params, "after")).value_or(0); }

// The live answer: the flag cleared, the copy stored under the key.
Result<Json> keep_live_answer(AppState& s, const std::string& resource, const std::string& key, Json answer) {
    // The server has just granted this read, so an earlier denial no longer holds. The flag is
    // written first, and if that fails neither the copy nor the answer is kept.
    if (auto rc = write_key(s, denied_key(resource), false); !rc) return fail(rc.error());
    const Clock& clock = s.services.clock;
    std::string now = format_rfc3339(clock.now());
    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto stmt = store::Statement::prepare(
        *db,
        "INSERT INTO workspace_cache VALUES(?,?,?) ON CONFLICT(id) DO UPDATE SET "
        "payload=excluded.payload,updated_at=excluded.updated_at");
    if (!stmt || !stmt->bind_text(1, key) || !stmt->bind_text(2, write_json(answer)) || !stmt->bind_text(3, now) ||
        !stmt->run())
        return fail("Cache could not be saved.");
    return Json{{"as_of", now}, {"cached", false}, {"data", std::move(answer)}};
}

// Records the refusal and always returns a failure. The flag belongs to one resource: a 403 on
// report sets denied_report and leaves the other views readable offline. Cached copies are not
// deleted, only withheld until a live read succeeds.
Result<Json> deny(AppState& s, const std::string& resource, int status) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    if (auto rc = store::write_metadata(*db, denied_key(resource), true); !rc) return fail(rc.error());
    // A 401 rejects the credential rather than one view, so it also sets a mark that names no
    // resource.
    if (status == 401)
        if (auto rc = store::write_metadata(*db, "locked", true); !rc) return fail(rc.error());
    return fail(kDenied);
}

Result<Json> answer_offline(AppState& s, const std::string& resource, const std::string& key, const Json& params) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto denied = store::read_metadata(*db, denied_key(resource));
    if (!denied) return fail(denied.error());
    // Only a stored true locks the view; any other value lets the cached copy through.
    if (denied->is_boolean() && denied->get<bool>())
        return fail("Cached view locked after server access denial. Connect to revalidate permission.");

    // Building the page from the table lets a search or a later page be answered offline even if
    // it was never read online. No cache row is involved, so as_of comes from last_sync instead of
    // updated_at.
    if (resource == "suppliers") {
        auto page = local_supplier_page(*db, params);
        if (!page) return fail(page.error());
        auto as_of = store::read_metadata(*db, "last_sync");
        if (!as_of) return fail(as_of.error());
        return Json{{"as_of", std::move(*as_of)}, {"cached", true}, {"data", std::move(*page)}};
    }

    auto row = load_cached_view(*db, key);
    if (!row) return fail("Cached read unavailable.");
    if (!*row) return fail("Offline: no cached result for this view.");
    auto data = read_json((*row)->payload);
    if (!data) return fail("Cache damaged.");
    return Json{{"as_of", (*row)->updated_at}, {"cached", true}, {"data", std::move(*data)}};
}

}  // namespace

bool is_workspace_resource(std::string_view name) {
    for (auto r : kResources)
        if (r == name) return true;
    return false;
}

// The name is part of the hashed text, as in sale_source:{"id":42}, so equal parameters of two
// resources get different keys. The parameters are hashed as received, nulls included: {"q":null}
// and {} have separate copies although both send an empty query.
std::string fingerprint_view(std::string_view name, const Json& value) {
    std::string text(name);
    text += ':';
    text += write_json(value);
    return sha256_hex(text);
}

// Distinguishes no query at all (a JSON null) from parameters that cannot be sent (nullopt).
// {"q":"ann","after":null} becomes {"q":"ann"}, while a nested array or object rejects the whole
// set.
std::optional<Json> query_parameters(const Json& params) {
    if (params.is_null() || (params.is_array() && params.empty())) return Json(nullptr);
    if (!params.is_object()) return std::nullopt;
    Json out = Json::object();
    for (const auto& [name, value] : params.items()) {
        if (value.is_null()) continue;
        if (value.is_array() || value.is_object()) return std::nullopt;
        out[name] = value;
    }
    return out;
}

Result<std::optional<store::CachedViewRow>> load_cached_view(store::Connection& db, const std::string& key) {
    return store::query_cached_view(db, key);
}

// Text that does not parse is skipped, so a damaged supplier does not make the whole page
// unavailable.
std::vector<Json> parse_supplier_rows(const std::vector<std::string>& texts) {
    std::vector<Json> out;
    for (const auto& text : texts)
        if (auto value = read_json(text)) out.push_back(std::move(*value));
    return out;
}

std::optional<Json> last_row_id(const std::vector<Json>& values) {
    if (values.empty()) return std::nullopt;
    return json_member(values.back(), "id");
}

Result<Json> local_supplier_page(store::Connection& db, const Json& params) {
    constexpr const char* kUnavailable = "Supplier cache unavailable.";
    const std::string q = supplier_search_text(params);
    // With "an" the range runs from "an" up to, but not including, "an" followed by the highest
    // code point, so "anna" is in and "bob" is out. A supplier without a name compares as NULL and
    // is not selected.
    const std::string upper = q + "\xF4\x8F\xBF\xBF";  // U+10FFFF: every name that begins with q
    auto stmt = store::Statement::prepare(
        db,
        "SELECT payload FROM suppliers WHERE lower(json_extract(payload,'$.name'))>=? AND "
        "lower(json_extract(payload,'$.name'))<? AND id>? ORDER BY id LIMIT 26");
    if (!stmt || !stmt->bind_text(1, q) || !stmt->bind_text(2, upper) || !stmt->bind_int(3, supplier_cursor(params)))
        return fail(kUnavailable);
    std::vector<std::string> texts;
    for (;;) {
        auto row = stmt->step();
        if (!row) return fail(kUnavailable);
        if (!*row) break;
        auto text = stmt->column_text(0);
        if (!text) return fail(kUnavailable);
        texts.push_back(std::move(*text));
    }
    std::vector<Json> rows = parse_supplier_rows(texts);
    // The look-ahead row counts only when it parsed.
    const bool more = rows.size() > kSupplierPage;
    if (more) rows.resize(kSupplierPage);
    // The cursor is the id of the last row kept, and the next call asks for ids above it: of 26
    // parsed rows 25 are kept, and the 25th gives the cursor. It has to be read before the loop
    // below moves the rows away.
    Json next = more ? last_row_id(rows).value_or(Json(nullptr)) : Json(nullptr);
    Json list = Json::array();
    for (auto& r : rows) list.push_back(std::move(r));
    return Json{{"data", std::move(list)}, {"next_cursor", std::move(next)}};
}

// The access check comes before both ways of answering, so cached data is subject to it as well.
Result<Json> read_workspace_view(AppState& s, const std::string& resource, const Json& params) {
    if (!is_workspace_resource(resource)) return fail("Workspace unavailable.");
    auto access = check_offline_access(s);
    if (!access) return fail(access.error());
    Credential credential = std::move(*access);
    const std::string key = fingerprint_view(resource, params);

    auto client = net::ServerClient::build(s.services.server_timeout);
    if (!client) return fail(client.error());
    auto query = query_parameters(params);
    // Parameters that do not fit a query string are never sent; the read is answered as if there
    // were no connection.
    if (!query) return answer_offline(s, resource, key, params);

    net::Request get = authorized_request(credential, "GET", net::kWorkspacePath + resource);
    get.query = std::move(*query);
    net::Response answer = (*client)->send(get);

    // A 5xx says nothing about permission, so it is treated like a lost connection and leaves the
    // denial flag as it was.
    if (answer.transport() || (answer.status >= 500 && answer.status <= 599))
        return answer_offline(s, resource, key, params);
    if (answer.status == 401 || answer.status == 403) return deny(s, resource, answer.status);
    // The server was reached and refused, for example with a 404, so the caller is told instead of
    // being shown an older copy. The cache and the flag stay unchanged.
    if (!answer.success()) return fail("Server rejected this read (" + net::http_status_text(answer.status) + ").");
    // This test stands before the write, so a truncated answer cannot replace a good copy from an
    // earlier read.
    if (!answer.body_complete || !answer.json) return fail("Incomplete server response.");
    return keep_live_answer(s, resource, key, std::move(*answer.json));
}

}  // namespace ledora::workspace
