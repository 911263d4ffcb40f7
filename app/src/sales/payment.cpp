/*
 * Turns a saved sale draft into a paid cash sale. The cashier's rights and the register's state
 * are checked first; then a single transaction prices the draft again, takes the next sequence
 * number, stores the sale and its lines, queues a command for it and deletes the draft. The commit
 * comes last, so these writes take effect together.
 */
#include "sales/payment.h"

#include "base/amount.h"
#include "core/credential.h"
#include "platform/platform.h"
#include "sales/pricing.h"
#include "sales/queue.h"
#include "sales/values.h"
#include "store/store.h"

#include <cstdio>
#include <limits>

namespace ledora::sales {

namespace {

bool holds_string(const Json& array, std::string_view word) {
    for (const Json& v : array)
        if (v.is_string() && v.get_ref<const std::string&>() == word) return true;
    return false;
}

// All three words must be in the list. An access value that is missing or not an array refuses the
// sale.
bool may_take_cash(const Json& identity) {
    Json access = json_member(identity, "access");
    if (!access.is_array()) return false;
    for (const char* word : {"pos", "cash", "register"})
        if (!holds_string(access, word)) return false;
    return true;
}

}  // namespace

std::string strip_dashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '-') out += c;
    return out;
}

// Joins the first eight characters of the dashless id, in upper case, to the sequence:
// "ab12cd34-ef56" with 7 gives "OFF-AB12CD34-000007". Six digits is a minimum width, so 1234567 is
// written in full.
std::optional<std::string> sale_reference(std::string_view device_uuid, std::int64_t sequence) {
    std::string compact = strip_dashes(device_uuid);
    // This also catches a device id that is not a string, because pay passes empty text for it.
    if (compact.size() < 8) return std::nullopt;
    std::string out = "OFF-";
    for (size_t i = 0; i < 8; ++i) {
        char c = compact[i];
        out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    // Large enough for any 64-bit value: the dash, at most 20 characters for the number and the
    // closing null.
    char digits[32];
    std::snprintf(digits, sizeof digits, "-%06lld", static_cast<long long>(sequence));
    return out + digits;
}

// A stored 41 gives 42. A value that does not read as an integer starts the count at 1, and so
// does the largest 64-bit number, since adding one to it would overflow.
std::int64_t next_sale_sequence(const Json& stored) {
    auto n = as_int64(stored);
    if (!n || *n == std::numeric_limits<std::int64_t>::max()) return 1;
    return *n + 1;
}

Result<Json> pay(AppState& s, const std::string& draft_id, const std::string& cash) {
    auto guard = s.store_lock.lock();
    if (!guard) return fail(guard.error());
    auto db = open_store(s);
    if (!db) return fail(db.error());
    auto credential = check_offline_access(s, *db);
    if (!credential) return fail(credential.error());
    if (!may_take_cash(credential->identity)) return fail("Offline cash sales are not authorized.");
    auto register_record = store::read_metadata(*db, "register");
    if (!register_record) return fail(register_record.error());
    auto local_status = json_string(*register_record, "local_status");
    // A record without local_status is refused as well, because an empty optional never equals
    // "open".
    if (local_status != "open") return fail("Open a register while connected before accepting cash.");

    // IMMEDIATE: the transaction reads before it writes, and a commit by
    // another connection in between would fail a deferred one's first write
    // at once instead of waiting for the lock.
    auto tx = store::Transaction::begin(*db, store::Transaction::Mode::Immediate);
    if (!tx) return fail("Could not start local sale.");

    // The draft is read inside the transaction, whose last write deletes it. A second payment of
    // the same draft therefore finds no row and stops here instead of making another sale.
    auto draft_text = store::load_sale_draft(*db, draft_id);
    if (!draft_text || !*draft_text) return fail("Sale draft unavailable or already paid.");
    auto draft = read_json(**draft_text);
    if (!draft) return fail("Invalid draft.");
    auto policy = store::read_metadata(*db, "policy");
    if (!policy) return fail(policy.error());
    const Json lines = json_member(*draft, "lines");
    // The total is worked out again from the lines, not taken from the draft's own "total". The
    // whole draft is passed as the discount because it carries discount_type and discount_amount
    // at its top level.
    auto total = price_lines(lines, *draft, json_member(*policy, "pos"));
    if (!total) return fail(total.error());
    auto cash_received = parse_amount(Json(cash));
    if (!cash_received) return fail(cash_received.error());
    // Exact cash is enough: 12.50 for a total of 12.50 passes and 12.49 does not. The second test
    // refuses a total that is not above a default Amount, however much cash is given.
    if (*cash_received < *total || !(*total > Amount())) return fail("Enter enough cash for this sale.");

    auto customer_id = as_int64(json_member(*draft, "customer_id"));
    if (!customer_id) return fail("Choose a customer.");
    auto customers = store::count_customer_rows(*db, std::to_string(*customer_id));
    if (!customers) return fail("Customer unavailable.");
    if (*customers != 1) return fail("Choose an authorized cached customer.");

    auto stored_sequence = store::read_metadata(*db, "sale_sequence");
    if (!stored_sequence) return fail(stored_sequence.error());
    std::int64_t sequence = next_sale_sequence(*stored_sequence);
    // Written in the same transaction as the sale, so the number and the sale that uses it are
    // committed together.
    if (auto rc = store::write_metadata(*db, "sale_sequence", Json(sequence)); !rc) return fail(rc.error());

    std::string sale_uuid = platform::new_uuid();
    auto device_uuid = store::read_metadata(*db, "device_uuid");
    if (!device_uuid) return fail(device_uuid.error());
    auto reference = sale_reference(device_uuid->is_string() ? device_uuid->get<std::string>() : "", sequence);
    if (!reference) return fail("Device identity unavailable.");

    auto change = subtract(*cash_received, *total);
    if (!change) return fail(change.error());
    Json record{
        {"sale_uuid", sale_uuid},
        {"offline_reference", *reference},
        {"register_session_uuid", json_member(*register_record, "register_session_uuid")},
        {"customer_id", *customer_id},
        {"discount_type", json_member(*draft, "discount_type")},
        {"discount_amount", json_member(*draft, "discount_amount")},
        {"notes", json_member(*draft, "notes")},
        {"lines", lines},
        {"total", format_amount(*total)},
        {"cash_received", format_amount(*cash_received)},
        {"change", format_amount(*change)},
        {"created_at", format_rfc3339(s.services.clock.get().now())},
        {"cashier", json_member(credential->identity, "cashier")},
    };
    // Built from the record as it stands here. The status and receipt_identity added below belong
    // to the stored sale and to the record returned to the caller.
    OfflineCommand command{platform::new_uuid(), kCreateCashSale, record};

    record["status"] = status_word(CommandStatus::Pending);
    // The policy is placed in the sale itself, so a later change to the metadata does not alter
    // what this sale's row holds.
    auto receipt_identity = store::read_metadata(*db, "policy");
    if (!receipt_identity) return fail(receipt_identity.error());
    record["receipt_identity"] = std::move(*receipt_identity);

    {
        auto stmt = store::Statement::prepare(*db, "INSERT INTO sales(id,payload) VALUES(?,?)");
        if (!stmt || !stmt->bind_text(1, sale_uuid) || !stmt->bind_text(2, write_json(record)) || !stmt->run())
            return fail("Sale could not be saved.");
    }
    {
        auto stmt = store::Statement::prepare(*db, "INSERT INTO sale_lines(sale_uuid,payload) VALUES(?,?)");
        if (!stmt) return fail("Sale lines could not be saved.");
        // One prepared statement serves all the lines, each row under the same sale_uuid. It must
        // be reset after each run before it can be bound again.
        for (const Json& line : record["lines"]) {
            if (!stmt->bind_text(1, sale_uuid) || !stmt->bind_text(2, write_json(line)) || !stmt->run() ||
                !stmt->reset())
                return fail("Sale lines could not be saved.");
        }
    }
    if (!queue_command(*db, command, s.services.clock.get())) return fail("Sale queue could not be saved.");
    if (!store::delete_sale_draft(*db, draft_id)) return fail("Draft could not be finalized.");
    // Success is reported only after the commit; until then no other connection can rely on the
    // sale.
    if (!tx->commit()) return fail("Cash sale was not saved. Try again.");
    return record;
}

}  // namespace ledora::sales
