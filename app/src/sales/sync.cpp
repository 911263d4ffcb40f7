#include "sales/sync.h"

#include "catalog/sync.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "net/server_paths.h"
#include "sales/queue.h"
#include "store/store.h"

#include <mutex>
#include <optional>

namespace ledora::sales {

namespace {

constexpr const char* kNotAccepted = "Server could not accept this item.";

Json answer(ConnectionStatus status) { return Json{{"status", connection_word(status)}}; }

Status write_connection(const AppState& s, ConnectionStatus status) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    return store::write_metadata(*db, "connection", Json(connection_word(status)));
}

// One queue statement on a connection of its own, worded by the caller.
template <class Write>
Status run_statement(const AppState& s, Write statement, const char* failure) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    if (!statement(*db)) return fail(failure);
    return {};
}

Status return_to_queue(const AppState& s, const std::string& id) {
    return run_statement(
        s, [&](store::Connection& db) { return return_command_to_queue(db, id); }, "Queue recovery failed.");
}

// Loads the credential afresh under the process-wide lock, changes it and
// saves it. Never called while a request is on the way.
template <class Change>
Status update_credential(const AppState& s, Change change) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    std::lock_guard lock(credential_lock());
    auto credential = load_credential(s, *db);
    if (!credential) return fail(credential.error());
    change(*credential);
    return save_credential(s, *db, *credential);
}

// A 401 or 403: offline access ends and the device is locked.
Status lock_device(const AppState& s) {
    if (auto rc = update_credential(s, [](Credential& c) { c.until = 0; }); !rc) return rc;
    auto db = open_store(s);
    if (!db) return fail(db.error());
    return store::write_metadata(*db, "locked", Json(true));
}

bool refuses_device(int status) { return status == 401 || status == 403; }

// The word a 2xx answer's `status` is stored as, when it is one of the four.
std::optional<CommandStatus> stored_word(const Json& answer) {
    auto word = json_string(answer, "status");
    if (!word) return std::nullopt;
    if (*word == "SYNCED") return CommandStatus::Synced;
    if (*word == "CONFLICT" || *word == "NEEDS_ATTENTION") return CommandStatus::Conflict;
    if (*word == "FAILED_REVIEW") return CommandStatus::FailedReview;
    return std::nullopt;
}

// Applies the sale's part of an accepted answer inside the transaction.
Status apply_to_sale(store::Connection& db, const Json& envelope, CommandStatus word, const Json& answer) {
    auto sale_uuid = json_string(json_member(envelope, "payload"), "sale_uuid");
    if (!sale_uuid) return fail("Sale identity missing.");
    auto text = store::query_sale_payload(db, *sale_uuid);
    if (!text || !*text) return fail("Sale result unavailable.");
    auto sale = read_json(**text);
    if (!sale || !sale->is_object()) return fail("Sale result invalid.");
    (*sale)["status"] = status_word(word);
    if (word == CommandStatus::Synced) (*sale)["canonical"] = json_member(answer, "result");
    auto stmt = store::Statement::prepare(db, "UPDATE sales SET payload=? WHERE id=?");
    if (!stmt || !stmt->bind_text(1, write_json(*sale)) || !stmt->bind_text(2, *sale_uuid) || !stmt->run())
        return fail("Sale result could not be saved.");
    return {};
}

// A closed register's part of an accepted close request.
Status apply_to_register(store::Connection& db, const Json& envelope) {
    auto record = store::read_metadata(db, "register");
    if (!record) return fail(record.error());
    if (record->is_null()) *record = Json::object();
    // A record that is no object cannot come from this program; it is left
    // as it is rather than replaced.
    if (!record->is_object()) return {};
    // The request closes the session it was made for. A later session,
    // opened while the request waited in the queue, stays open.
    if (!record->empty() && json_member(*record, "register_session_uuid") !=
                                json_member(json_member(envelope, "payload"), "register_session_uuid"))
        return {};
    (*record)["local_status"] = "closed";
    return store::write_metadata(db, "register", *record);
}

// Applies one 2xx JSON answer to the current row, in one transaction.
Status apply_answer(const AppState& s, const std::string& id, const Json& envelope, const Json& answer) {
    auto word = stored_word(answer);
    if (!word) return fail("Unrecognized synchronization result.");
    auto db = open_store(s);
    if (!db) return fail(db.error());
    // IMMEDIATE: the sale is read before it is rewritten, and a commit by a
    // payment in between must not fail this transaction's write at once.
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    if (!tx) return fail("Result could not be saved.");
    auto recorded = record_command_answer(*db, id, *word, write_json(answer));
    if (!recorded) return fail("Result could not be saved.");
    // Settled meanwhile: the sale and the register keep what that outcome
    // gave them.
    if (!*recorded) return {};
    auto type = json_string(envelope, "command_type");
    if (type == kCreateCashSale) {
        if (auto rc = apply_to_sale(*db, envelope, *word, answer); !rc) return rc;
    } else if (type == kRegisterCloseRequest && *word == CommandStatus::Synced) {
        if (auto rc = apply_to_register(*db, envelope); !rc) return rc;
    }
    if (!tx->commit()) return fail("Result could not be committed. Retry is safe.");
    return {};
}

enum class Upload { Next, Stop, Offline };

// Uploads the oldest pending command and records its outcome. Nullopt when
// no pending command is left.
Result<std::optional<Upload>> upload_next(const AppState& s, net::ServerClient& client, const Credential& credential) {
    PendingCommandRow row;
    {
        auto db = open_store(s);
        if (!db) return fail(db.error());
        auto next = query_next_pending_command(*db);
        if (!next) return fail("Queue unavailable.");
        if (!*next) return std::optional<Upload>();
        row = std::move(**next);
    }
    auto envelope = read_json(row.payload);
    if (!envelope) return fail("Queued evidence is damaged.");
    const std::string attempt_at = format_rfc3339(s.services.clock.get().now());
    if (auto rc = run_statement(
            s, [&](store::Connection& db) { return mark_command_syncing(db, row.id, attempt_at); },
            "Queue update failed.");
        !rc)
        return fail(rc.error());

    net::Response response = client.send(authorized_request(credential, "POST", net::kCommandsPath, *envelope));

    if (response.transport()) {
        if (auto rc = return_to_queue(s, row.id); !rc) return fail(rc.error());
        if (auto rc = write_connection(s, ConnectionStatus::Offline); !rc) return fail(rc.error());
        return std::optional<Upload>(Upload::Offline);
    }
    if (refuses_device(response.status)) {
        if (auto rc = return_to_queue(s, row.id); !rc) return fail(rc.error());
        if (auto rc = lock_device(s); !rc) return fail(rc.error());
        return fail(kDeviceRefused);
    }
    if (response.success()) {
        if (!response.json) {
            if (auto rc = return_to_queue(s, row.id); !rc) return fail(rc.error());
            return std::optional<Upload>(Upload::Stop);
        }
        if (auto rc = apply_answer(s, row.id, *envelope, *response.json); !rc) return fail(rc.error());
        return std::optional<Upload>(Upload::Next);
    }
    const int status = response.status;
    CommandStatus word = (status == 429 || (status >= 500 && status <= 599)) ? CommandStatus::Pending
                         : status == 409                                      ? CommandStatus::Conflict
                                                                              : CommandStatus::FailedReview;
    if (auto rc = run_statement(
            s, [&](store::Connection& db) { return record_command_refusal(db, row.id, word, kNotAccepted); },
            "Queue recovery failed.");
        !rc)
        return fail(rc.error());
    return std::optional<Upload>(word == CommandStatus::Pending ? Upload::Stop : Upload::Next);
}

// Clears `sync_running` however the pass ends.
struct RunningFlag {
    std::atomic<bool>& flag;
    ~RunningFlag() { flag.store(false); }
};

}  // namespace

Result<Json> run_sync_pass(AppState& s) {
    auto access = check_offline_access(s);
    if (!access) return fail(access.error());
    Credential credential = std::move(*access);
    auto client = net::ServerClient::build(s.services.server_timeout);
    if (!client) return fail(client.error());

    net::Response checked = (*client)->send(authorized_request(credential, "GET", net::kDevicePath));
    if (checked.transport()) {
        if (auto rc = write_connection(s, ConnectionStatus::Offline); !rc) return fail(rc.error());
        return answer(ConnectionStatus::Offline);
    }
    if (refuses_device(checked.status)) {
        if (auto rc = lock_device(s); !rc) return fail(rc.error());
        if (auto rc = write_connection(s, ConnectionStatus::Conflict); !rc) return fail(rc.error());
        return fail(kDeviceRefused);
    }
    if (!checked.success()) {
        if (auto rc = write_connection(s, ConnectionStatus::Offline); !rc) return fail(rc.error());
        return answer(ConnectionStatus::Offline);
    }
    if (!checked.json) return fail("Server authorization response was incomplete.");
    // The server's device document replaces the identity; offline access is
    // extended only by enrollment, never here.
    if (auto rc = update_credential(s, [&](Credential& c) { c.identity = *checked.json; }); !rc)
        return fail(rc.error());

    {
        auto db = open_store(s);
        if (!db) return fail(db.error());
        if (auto rc = reset_syncing_commands(*db); !rc) return fail(rc.error());
    }
    if (auto rc = write_connection(s, ConnectionStatus::Syncing); !rc) return fail(rc.error());

    for (;;) {
        auto step = upload_next(s, **client, credential);
        if (!step) return fail(step.error());
        if (!*step || **step == Upload::Stop) break;
        if (**step == Upload::Offline) return answer(ConnectionStatus::Offline);
    }

    if (auto rc = catalog::sync_catalog(s, **client, credential); !rc) return fail(rc.error());

    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto conflicts = count_conflicts(*db);
    if (!conflicts) return fail("Sync status unavailable.");
    auto final_word = *conflicts > 0 ? ConnectionStatus::Conflict : ConnectionStatus::Online;
    if (auto rc = store::write_metadata(*db, "connection", Json(connection_word(final_word))); !rc)
        return fail(rc.error());
    return answer(ConnectionStatus::Online);
}

Result<Json> sync(AppState& s) {
    if (s.sync_running.exchange(true)) return answer(ConnectionStatus::Syncing);
    RunningFlag release{s.sync_running};
    return run_sync_pass(s);
}

}  // namespace ledora::sales
