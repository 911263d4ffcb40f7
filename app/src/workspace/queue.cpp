/*
 * Turns a cash purchase or a sale return made offline into a command in the offline queue.
 * queue_workspace_command checks access, kind, policy, location and register first, then the
 * operation's own evidence: check_return_source for a return, purchase_total for a purchase. Only
 * when all of that has passed does one transaction look the id up and either hand back the
 * envelope already stored or insert the new one. same_request tells a repeat from a clash of ids.
 */
#include "workspace/queue.h"

#include "base/amount.h"
#include "base/time.h"
#include "base/uuid.h"
#include "core/credential.h"
#include "sales/queue.h"
#include "store/store.h"
#include "workspace/read.h"

namespace ledora::workspace {

namespace {

// The refusal in purchase_total spells this number out, so the two have to change together.
constexpr std::size_t kMaxPurchaseLines = 100;

bool has_key(const Json& object, const char* key) { return object.is_object() && object.contains(key); }

// The evidence of a return: the page's source must be the sale's copy that
// workspace_read cached. Answers the source's fingerprint.
Result<Json> check_return_source(store::Connection& db, const Json& input, const std::optional<Json>& source) {
    if (!source || source->is_null()) return fail("Cache the original canonical sale before going offline.");
    const Json transaction_id = json_member(input, "transaction_id");
    // The copy must be of the sale and the location that the input names; otherwise the
    // fingerprint of one sale could travel with the return of another.
    if (!json_equal_strict(json_member(*source, "id"), transaction_id) ||
        !json_equal_strict(json_member(*source, "location_id"), json_member(input, "location_id")))
        return fail("Original sale does not match this return.");
    // The key of the page's read of this sale: a number stays a number.
    const std::string key = fingerprint_view("sale_source", Json{{"id", transaction_id}});
    // fingerprint_view hashes the whole parameter object, so the row is found only if the sale was
    // read with id as its sole parameter. A missing row and a failed read end in the same
    // sentence.
    auto cached_text = load_cached_view_payload(db, key);
    if (!cached_text) return fail("Original sale must be cached on this device.");
    auto cached = read_json(*cached_text);
    if (!cached) return fail("Original sale cache damaged.");
    // Whole documents are compared, so a copy that differs in any member is refused. The
    // fingerprint returned below is therefore also the one in the cached copy.
    if (!json_equal_strict(*cached, *source)) return fail("Return source differs from saved server evidence.");
    return json_member(*source, "source_fingerprint");
}

// The total of an offline cash purchase: each line's quantity x price
// rounded to four places, then summed.
Result<std::string> purchase_total(const Json& input) {
    // The presence of the key is enough to refuse, even when its value is null.
    if (has_key(input, "payment"))
        return fail("Offline cash purchases use the register account and full amount. Remove the online payment selection.");
    const Json lines = json_member(input, "lines");
    if (!lines.is_array()) return fail("Purchase lines required.");
    if (lines.empty() || lines.size() > kMaxPurchaseLines) return fail("Use one to 100 purchase lines.");
    Amount total;
    for (const Json& line : lines) {
        if (!json_member(line, "tax_id").is_null()) return fail("Taxed purchases require an online tax quote.");
        auto quantity = parse_amount(json_member(line, "quantity"));
        if (!quantity) return fail(quantity.error());
        auto price = parse_amount(json_member(line, "price"));
        if (!price) return fail(price.error());
        // Zero is refused like a negative number, for the quantity and the price alike.
        if (!(*quantity > Amount()) || !(*price > Amount())) return fail("Positive quantity and purchase price required.");
        // Rounding has to stay inside the loop, because rounding the sum can give another total.
        // Quantity 1.4 at price 1.0001 is 1.40014, rounded to 1.4001, and two such lines make
        // 2.8002; the unrounded sum 2.80028 would become 2.8003.
        auto amount = multiply(*quantity, *price);
        if (!amount) return fail(amount.error());
        auto sum = add(total, amount->rounded(4));
        if (!sum) return fail(sum.error());
        total = *sum;
    }
    return format_amount(total);
}

// Whether the stored envelope is this very request queued before: the same
// type, input, source fingerprint and register session.
bool same_request(const Json& stored, const std::string& type, const Json& input, const Json& payload) {
    // created_at is not compared because it differs at each attempt, nor are offline_reference and
    // total, which follow from the id and the input. A repeat sent after the register session has
    // changed does not count as the same request.
    const Json stored_payload = json_member(stored, "payload");
    auto stored_type = json_string(stored, "command_type");
    return stored_type == type && json_equal_strict(json_member(stored_payload, "input"), input) &&
           json_equal_strict(json_member(stored_payload, "source_fingerprint"), json_member(payload, "source_fingerprint")) &&
           json_equal_strict(json_member(stored_payload, "register_session_uuid"),
                             json_member(payload, "register_session_uuid"));
}

}  // namespace

// Only the letters a to z change; digits, hyphens and other bytes pass as they are, so "ab12-cd"
// gives "OFF-AB12-CD". Ids that differ only in the case of these letters share one reference.
std::string offline_reference(std::string_view id) {
    std::string out = "OFF-";
    for (char c : id) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

// An empty optional leaves its key out, while the other members are written even when they are
// null.
Json WorkspaceCommandPayload::to_json() const {
    Json out{{"created_at", created_at},
             {"device_uuid", device_uuid},
             {"input", input},
             {"offline_reference", offline_reference},
             {"register_session_uuid", register_session_uuid}};
    if (source_fingerprint) out["source_fingerprint"] = *source_fingerprint;
    if (total) out["total"] = *total;
    return out;
}

Result<std::string> load_cached_view_payload(store::Connection& db, const std::string& key) {
    auto row = load_cached_view(db, key);
    if (!row) return fail(row.error());
    if (!*row) return fail("No cached copy.");
    return std::move((*row)->payload);
}

Result<std::optional<std::string>> load_offline_command(store::Connection& db, const std::string& id) {
    return sales::query_command_payload(db, id);
}

Result<Json> queue_workspace_command(AppState& s, const std::string& kind, const std::string& id, const Json& input,
                                     const std::optional<Json>& source) {
    // Held until the function returns, so it spans the reads of the policy and the register as
    // well as the insert that relies on them.
    auto guard = s.store_lock.lock();
    if (!guard) return fail(guard.error());
    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto credential = check_offline_access(s, *db);
    if (!credential) return fail(credential.error());

    const bool is_return = kind == kSaleReturn;
    if (!is_uuid(id) || (!is_return && kind != kPurchaseCreate)) return fail("Offline operation is not certified for this action.");
    auto policy = store::read_metadata(*db, "policy");
    if (!policy) return fail(policy.error());
    // Purchases and returns have a switch each, and anything but the exact word, a missing key
    // included, counts as switched off.
    if (json_string(*policy, is_return ? "offline_return" : "offline_purchase") != "AVAILABLE")
        return fail("This offline operation is not enabled for this business. Connect to refresh capabilities.");
    if (!json_equal_strict(json_member(input, "location_id"), json_member(credential->identity, "location_id")))
        return fail("Use the enrolled location.");
    auto register_record = store::read_metadata(*db, "register");
    if (!register_record) return fail(register_record.error());
    // The command is tied to this record by its session uuid, so the register has to be open
    // before that value is taken.
    if (json_string(*register_record, "local_status") != "open") return fail("Open a register online first.");

    const Clock& clock = s.services.clock;
    WorkspaceCommandPayload payload;
    payload.input = input;
    payload.register_session_uuid = json_member(*register_record, "register_session_uuid");
    payload.offline_reference = offline_reference(id);
    // This time reaches the queue only with a new envelope; a repeat gets the stored one back with
    // its first created_at.
    payload.created_at = format_rfc3339(clock.now());
    auto device_uuid = store::read_metadata(*db, "device_uuid");
    if (!device_uuid) return fail(device_uuid.error());
    payload.device_uuid = std::move(*device_uuid);

    // Each kind fills just its own optional member, and a failed check leaves before the
    // transaction begins.
    if (is_return) {
        auto fingerprint = check_return_source(*db, input, source);
        if (!fingerprint) return fail(fingerprint.error());
        payload.source_fingerprint = std::move(*fingerprint);
    } else {
        auto total = purchase_total(input);
        if (!total) return fail(total.error());
        payload.total = std::move(*total);
    }
    const sales::OfflineCommand command{id, is_return ? sales::kCreateSaleReturn : sales::kCreateCashPurchase,
                                        payload.to_json()};

    // IMMEDIATE: the look-up and the insert must see the same queue, and a
    // deferred transaction whose read another connection's commit overtook
    // would fail its insert at once instead of waiting for the lock.
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    if (!tx) return fail("Storage busy.");
    auto stored_text = load_offline_command(*db, id);
    if (!stored_text) return fail("Queue unavailable.");
    // An existing row is never overwritten. The same id with the same input returns the first
    // envelope, the same id with a changed line is refused, and stored text that does not parse
    // fails because it cannot be compared.
    if (*stored_text) {
        auto stored = read_json(**stored_text);
        if (!stored) return fail("Queue evidence damaged.");
        if (!same_request(*stored, command.command_type, input, command.payload))
            return fail("Command UUID already belongs to another request.");
        return std::move(*stored);  // the transaction rolls back: nothing written
    }
    // A failure here or at the commit leaves nothing in the queue, so the same id can be tried
    // again.
    if (!sales::queue_command(*db, command, clock)) return fail("Queue could not be saved.");
    if (!tx->commit()) return fail("Queue could not be committed.");
    return command.to_json();
}

}  // namespace ledora::workspace
