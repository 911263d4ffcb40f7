/*
 * Runs a back-office operation either as a preview, which never touches the journal, or as a
 * submission, whose row in workspace_operations is committed before the request leaves the device.
 * run_workspace_action drives both. For a submission, journal_submission first decides from the
 * row whether to send, to repeat a stored answer or to refuse, and answer_submission later writes
 * the outcome and turns it into the caller's result. The row carries the state between those two
 * steps, and no transaction stays open across the network call.
 */
#include "workspace/action.h"

#include "base/time.h"
#include "base/uuid.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "net/server_paths.h"

#include <array>

namespace ledora::workspace {

namespace {

// An accepted kind becomes part of the request path, so the list also bounds the paths that can be
// asked for. The array size must equal the number of words: a larger one would leave empty
// entries, and an empty kind would then pass.
constexpr std::array<std::string_view, 14> kKinds = {
    "cash_in",         "cash_out",        "sale_create",      "sale_return",           "purchase_order",
    "stock_transfer",  "purchase_create", "customer_refund",  "supplier_refund",       "purchase_return",
    "inventory_count", "stock_adjustment", "supplier_make_payment", "customer_receive_money",
};

constexpr const char* kNoAnswer =
    "Connection interrupted. The saved operation may have reached the server. Retry this same operation from Sync; "
    "do not create a replacement.";
constexpr const char* kNotSaved = "Operation could not be saved.";
// Two submissions of one id may overlap (a retry while the first still
// waits for its answer), so an outcome applies only to a row that is still
// waiting for one: whatever arrives late never sets back a row the other
// submission has settled.
constexpr const char* kStoreAnswer =
    "UPDATE workspace_operations SET status=?,result=? WHERE id=? AND status IN ('PENDING','SYNCING')";
constexpr const char* kNoAnswerYet = "UPDATE workspace_operations SET status='PENDING' WHERE id=? AND status='SYNCING'";

// What the journal decides before a submission is sent: the stored answer
// of a settled operation (nothing to send), or nullopt to send it.
using JournalStep = Result<std::optional<Json>>;

// Binds the parameters from index 1 in the order given, so the list must follow the question marks
// of the statement: status, result, then id for kStoreAnswer. Success means that the statement
// ran; how many rows it changed is not looked at.
Status run_update(store::Connection& db, const char* sql, std::initializer_list<std::string> params) {
    auto stmt = store::Statement::prepare(db, sql);
    if (!stmt) return fail(stmt.error());
    int i = 1;
    for (const auto& p : params)
        if (!stmt->bind_text(i++, p)) return fail("bind");
    if (!stmt->run()) return fail("run");
    return {};
}

// Finds or creates the row of the id and marks it SYNCING in one transaction. An early return
// skips the commit, so a refused or already settled submission changes nothing.
JournalStep journal_submission(AppState& s, const std::string& kind, const std::string& id,
                               const std::string& payload_text) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    // IMMEDIATE: the transaction reads before it writes, and a commit by
    // another connection in between would fail a deferred one's first write
    // at once instead of waiting for the lock.
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    if (!tx) return fail("Storage busy.");

    auto row = load_workspace_operation(*db, id);
    if (!row) return fail("Operation unavailable.");
    if (*row) {
        const store::WorkspaceOperationRow& r = **row;
        // The payload is compared as text, so one id stands for one request only. Otherwise the
        // server could receive the same Idempotency-Key with two different bodies.
        if (r.kind != kind || r.payload != payload_text)
            return fail("Command UUID already belongs to different evidence.");
        if (r.status == "FAILED_REVIEW" || r.status == "CONFLICT")
            return fail("Review this operation before creating a replacement; its evidence is retained.");
        // A repeat of a settled success gets the first answer from the journal. Stored text that
        // does not parse is a failure, not a reason to send again.
        if (r.status == "SYNCED") {
            auto stored = read_json(r.result.value_or(""));
            if (!stored) return fail("Saved result damaged.");
            return std::optional<Json>(std::move(*stored));
        }
    } else {
        const Clock& clock = s.services.clock;
        if (!run_update(*db, "INSERT INTO workspace_operations VALUES(?,?,?,'PENDING',NULL,?)",
                        {id, kind, payload_text, format_rfc3339(clock.now())}))
            return fail(kNotSaved);
    }
    // A new row, a PENDING one and one left SYNCING by an interrupted run all arrive here and are
    // sent. The commit has to come before the request: if the program stops while waiting, the row
    // and its payload are on disk and the same id can be retried.
    if (!run_update(*db, "UPDATE workspace_operations SET status='SYNCING' WHERE id=?", {id})) return fail(kNotSaved);
    if (!tx->commit()) return fail("Operation could not be committed.");
    return std::optional<Json>();
}

// Writes the outcome before reporting it, refusals included, so the journal has the server's body
// whatever the caller is told. If an overlapping submission has settled the row, the update
// matches nothing, yet the caller still gets the result of this answer.
Result<Json> answer_submission(AppState& s, const std::string& id, const net::Response& answer, const Json& body) {
    const sales::CommandStatus word = settle_status(answer.status, body);
    {
        auto db = open_store(s);
        if (!db) return fail(db.error());
        if (!run_update(*db, kStoreAnswer, {sales::status_word(word), write_json(body), id}))
            return fail("Result could not be saved; retry the same operation.");
    }
    if (!answer.success()) return fail(refusal_message(body));
    if (word != sales::CommandStatus::Synced) return fail("Incomplete acknowledgement. Retry the saved operation from Sync.");
    return body;
}

}  // namespace

bool is_action_kind(std::string_view kind) {
    for (auto k : kKinds)
        if (k == kind) return true;
    return false;
}

Result<std::optional<store::WorkspaceOperationRow>> load_workspace_operation(store::Connection& db,
                                                                              const std::string& id) {
    return store::query_workspace_operation(db, id);
}

Json fallback_answer() { return Json{{"message", "Server response incomplete; retry the same operation."}}; }

// Only the presence of a status member counts, not its value. A 200 with {"status":"ok"} is
// Synced, a 200 with {} is Pending, 409 is Conflict, 429 and 503 are Pending, and whatever
// remains, such as 422, is FailedReview.
sales::CommandStatus settle_status(int http_status, const Json& answer) {
    const bool success = http_status >= 200 && http_status <= 299;
    if (success && answer.is_object() && answer.contains("status")) return sales::CommandStatus::Synced;
    if (http_status == 409) return sales::CommandStatus::Conflict;
    // A success that gets this far had no status member, so it proves nothing and the operation
    // stays open to a retry.
    if (http_status == 429 || (http_status >= 500 && http_status <= 599) || success)
        return sales::CommandStatus::Pending;
    return sales::CommandStatus::FailedReview;
}

std::string refusal_message(const Json& answer) {
    return json_string(answer, "message").value_or("Server rejected this operation. Review permissions and source evidence.");
}

Result<Json> run_workspace_action(AppState& s, const std::string& kind, const std::string& id, const Json& payload,
                                  bool preview) {
    if (!is_action_kind(kind) || !is_uuid(id)) return fail("Invalid action identity.");
    auto access = check_offline_access(s);
    if (!access) return fail(access.error());
    const Credential credential = std::move(*access);

    if (!preview) {
        auto journalled = journal_submission(s, kind, id, write_json(payload));
        if (!journalled) return fail(journalled.error());
        if (*journalled) return std::move(**journalled);
    }

    auto client = net::ServerClient::build(s.services.server_timeout);
    if (!client) return fail(client.error());
    net::Request post =
        authorized_request(credential, "POST", net::kActionsPath + kind + (preview ? "/preview" : ""), payload);
    post.headers = {{"Idempotency-Key", id}};
    net::Response answer = (*client)->send(post);

    // Without an answer it is unknown whether the server carried the operation out, so the row
    // goes back to PENDING instead of being marked as failed. A preview has no row to set back.
    if (answer.transport()) {
        if (preview) return fail(kNoAnswer);
        auto db = open_store(s);
        if (!db) return fail(db.error());
        if (!run_update(*db, kNoAnswerYet, {id}))
            return fail("Recovery state could not be saved.");
        return fail(kNoAnswer);
    }
    // An incomplete body is replaced even if some JSON was read from it. The fallback has no
    // status member, so a submission answered with 200 and a broken body stays Pending.
    Json body = answer.body_complete && answer.json ? *answer.json : fallback_answer();
    if (!preview) return answer_submission(s, id, answer, body);
    if (!answer.success()) return fail(refusal_message(body));
    return body;
}

}  // namespace ledora::workspace
