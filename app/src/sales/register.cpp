/*
 * Opens and closes the register session, whose record lives in metadata under one key while an
 * unanswered opening request lives under another. Opening stores the request, sends it with no
 * database connection open, and turns the server's answer into the open record. Closing needs no
 * server: it queues a command and marks the record closed_locally, and the sync pass makes that
 * "closed" once the server accepts the request.
 */
#include "sales/register.h"

#include "base/amount.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "net/server_paths.h"
#include "platform/platform.h"
#include "sales/queue.h"
#include "store/store.h"

namespace ledora::sales {

namespace {

constexpr const char* kOpenRequestKey = "register_open_request";
constexpr const char* kRegisterKey = "register";

// A missing record, "closed_locally" and "closed" all count as not open, so a new session may
// start while the last close request is still queued.
bool is_open(const Json& record) { return json_string(record, "local_status") == "open"; }

// Drops the stored opening request if it is still the one that was refused.
void discard_open_request(const AppState& s, const Json& sent) {
    // Failures are ignored because the caller is already reporting the refusal; a request left
    // behind is simply sent again next time.
    auto db = open_store(s);
    if (!db) return;
    auto stored = store::read_metadata(*db, kOpenRequestKey);
    if (stored && *stored == sent) (void)store::write_metadata(*db, kOpenRequestKey, Json(nullptr));
}

}  // namespace

bool opening_refusal_is_transient(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

Json collect_session_sale_uuids(const std::vector<Json>& sales, const Json& register_record) {
    const Json session = json_member(register_record, "register_session_uuid");
    Json out = Json::array();
    for (const Json& sale : sales)
        if (json_member(sale, "register_session_uuid") == session) out.push_back(json_member(sale, "sale_uuid"));
    return out;
}

Result<Json> open_register(AppState& s, const std::string& opening, std::int64_t account) {
    Credential credential;
    Json request;
    {
        auto db = open_store(s);
        if (!db) return fail(db.error());
        auto access = check_offline_access(s, *db);
        if (!access) return fail(access.error());
        credential = std::move(*access);
        auto current = store::read_metadata(*db, kRegisterKey);
        if (!current) return fail(current.error());
        if (is_open(*current)) return fail("A register is already open.");
        auto stored = store::read_metadata(*db, kOpenRequestKey);
        if (!stored) return fail(stored.error());
        // A stored request wins over the operator's new values: if 100 was sent and no answer
        // came, entering 150 still sends 100 with the same session UUID.
        if (!stored->is_null()) {
            request = std::move(*stored);
        } else {
            std::string session = platform::new_uuid();
            auto cash = parse_amount(Json(opening));
            if (!cash) return fail(cash.error());
            request = Json{{"register_session_uuid", session},
                           {"opening_cash", format_amount(*cash)},
                           {"account_id", account}};
            // Saved before sending, so that a lost answer or a crash leaves the same session UUID
            // to repeat instead of a second session being asked for.
            if (auto rc = store::write_metadata(*db, kOpenRequestKey, request); !rc) return fail(rc.error());
        }
    }  // no connection is open while the request is on the way

    auto client = net::ServerClient::build(s.services.server_timeout);
    if (!client) return fail(client.error());
    net::Response answer = (*client)->send(authorized_request(credential, "POST", net::kRegisterPath, request));

    if (answer.transport()) return fail("Connect to open the register. The same request will be retried safely.");
    if (!answer.success()) {
        // A refusal the server has decided is final: the next attempt builds
        // a new request from the operator's values instead of repeating it.
        if (!opening_refusal_is_transient(answer.status)) discard_open_request(s, request);
        return fail("The server could not authorize this opening cash or cash account.");
    }
    if (!answer.json || !(answer.json->is_object() || answer.json->is_null())) return fail("Invalid register response.");

    // A null answer becomes an empty object, since the status can only be set on an object.
    Json record = answer.json->is_null() ? Json::object() : std::move(*answer.json);
    record["local_status"] = "open";
    auto db = open_store(s);
    if (!db) return fail(db.error());
    // The register is written before the request is dropped. Stopping between the two leaves an
    // open register and a spare request; the other order could lose both.
    if (auto rc = store::write_metadata(*db, kRegisterKey, record); !rc) return fail(rc.error());
    if (auto rc = store::write_metadata(*db, kOpenRequestKey, Json(nullptr)); !rc) return fail(rc.error());
    return record;
}

Result<Json> close_register(AppState& s, const std::string& counted, const std::string& note) {
    // The guard lives until the function returns, so the checks, the list of sales and the writes
    // all happen under the store lock.
    auto guard = s.store_lock.lock();
    if (!guard) return fail(guard.error());
    auto db = open_store(s);
    if (!db) return fail(db.error());
    if (auto access = check_offline_access(s, *db); !access) return fail(access.error());
    auto record = store::read_metadata(*db, kRegisterKey);
    if (!record) return fail(record.error());
    if (!is_open(*record)) return fail("No open register.");

    auto blocking = count_blocking_commands(*db);
    auto operations = store::count_open_operations(*db);
    if (!blocking) return fail("Queue unavailable.");
    if (!operations) return fail("Operations unavailable.");
    // An acknowledged command no longer counts as blocking, so a conflict the operator has
    // accepted does not keep the register open for good.
    if (*blocking > 0 || *operations > 0)
        return fail("Synchronize and resolve every saved operation before closing the register.");

    auto sales = store::list_payloads(*db, store::PayloadTable::Sales);
    if (!sales) return fail(sales.error());
    OfflineCommand command{platform::new_uuid(), kRegisterCloseRequest, Json::object()};
    command.payload["register_session_uuid"] = json_member(*record, "register_session_uuid");
    // The request names its sales itself, so the envelope does not depend on what the device
    // stores later.
    command.payload["sale_uuids"] = collect_session_sale_uuids(*sales, *record);
    command.payload["closing_note"] = note;
    auto cash = parse_amount(Json(counted));
    if (!cash) return fail(cash.error());
    command.payload["counted_cash"] = format_amount(*cash);

    // The queued command and the changed record must be committed together: a record closed
    // without its command would never reach the server, and a command without the record would
    // leave the register open for more sales.
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    if (!tx) return fail("Register unavailable.");
    if (!queue_command(*db, command, s.services.clock.get())) return fail("Close request could not be saved.");
    (*record)["local_status"] = "closed_locally";
    (*record)["counted_cash"] = command.payload["counted_cash"];
    // The session UUID stays in the record, because the sync pass compares it with the request's
    // before marking the register closed.
    if (auto rc = store::write_metadata(*db, kRegisterKey, *record); !rc) return fail(rc.error());
    if (!tx->commit()) return fail("Close request was not saved.");
    return std::move(*record);
}

}  // namespace ledora::sales
