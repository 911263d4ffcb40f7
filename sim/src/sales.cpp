// The counter's side of the business: register sessions opened through
// POST /continuity/api/v1/register, the queued commands uploaded one at a
// time to POST /continuity/api/v1/commands, and the final invoice pages of
// the accepted sales.
#include "impl.h"

namespace sim {

namespace {

// Ends in a slash because accept_sale appends the sale's UUID directly to it and invoice_page cuts
// exactly this prefix off the request path.
constexpr const char* kInvoicePath = "/continuity/invoices/";

constexpr const char* kSale = "CREATE_CASH_SALE";
constexpr const char* kClose = "REGISTER_CLOSE_REQUEST";
constexpr const char* kPurchase = "CREATE_CASH_PURCHASE";
constexpr const char* kReturn = "CREATE_SALE_RETURN";

std::string now_text() { return detail::rfc3339(std::chrono::system_clock::now()); }

// ---- register sessions ---------------------------------------------------------

// The record the register endpoint answers.
Json register_record(const RegisterSession& s) {
    // Leaves the cash figures of a closing out; close_session adds those to the record it answers.
    return Json{{"account_id", s.account_id},
                {"device_uuid", s.device_uuid},
                {"opened_at", s.opened_at},
                {"opening_cash", s.opening_cash},
                {"register_session_uuid", s.register_session_uuid},
                {"server_register_id", s.server_register_id},
                {"status", s.open ? "open" : "closed"}};
}

// The policy is free-form JSON, so a missing list, a list that is no array or an entry without an
// integer id counts as "no such account" instead of throwing.
bool is_cash_account(const Json& policy, std::int64_t id) {
    auto accounts = policy.find("cash_accounts");
    if (accounts == policy.end() || !accounts->is_array()) return false;
    for (const auto& a : *accounts)
        if (a.is_object() && a.contains("id") && a["id"].is_number_integer() && a["id"].get<std::int64_t>() == id)
            return true;
    return false;
}

// Opens a session at most once per register_session_uuid. The route runs with the state lock held,
// so no other request can slip in between the lookup and the insertion.
void open_register(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    DeviceRecord* device = impl.authorize(req, res);
    if (!device) return;
    Json body = detail::parse_json(req.body);
    if (!body.is_object()) return detail::answer_error(res, 400, "The opening request is not a JSON object.");
    // A missing member becomes null here and then fails its own type check below, which gives it
    // the same 400 as a member of the wrong type.
    const Json uuid = body.value("register_session_uuid", Json(nullptr));
    const Json account = body.value("account_id", Json(nullptr));
    auto cash = detail::parse_amount(body.value("opening_cash", Json(nullptr)));
    if (!detail::is_uuid(uuid)) return detail::answer_error(res, 400, "register_session_uuid must be a UUID.");
    if (!cash) return detail::answer_error(res, 400, "opening_cash must be an amount.");
    if (!account.is_number_integer()) return detail::answer_error(res, 400, "account_id must be an integer.");
    const auto account_id = account.get<std::int64_t>();

    // Looked up before the account check, so a repeat still gets its record when the policy's
    // accounts have changed since. The amounts are compared as parsed numbers: "100" and
    // "100.0000" are both 1,000,000 ten-thousandths and count as the same opening. The record
    // shows the present status, which is "closed" once the session has been closed.
    if (RegisterSession* known = impl.sales.session(uuid.get<std::string>())) {
        // The same opening sent again (its answer was lost): the same session.
        if (known->device_uuid != device->device.device_uuid || known->account_id != account_id ||
            detail::parse_amount(Json(known->opening_cash)) != cash)
            return detail::answer_error(res, 409, "This register session was opened with other values.");
        return detail::answer_json(res, 200, register_record(*known));
    }
    // Checked before a register id is drawn, so a refused opening uses up no number.
    if (!is_cash_account(impl.catalog.policy, account_id))
        return detail::answer_error(res, 422, "Unknown cash account.");

    RegisterSession s;
    s.server_register_id = impl.sales.next_register_id++;
    s.register_session_uuid = uuid.get<std::string>();
    s.device_uuid = device->device.device_uuid;
    s.account_id = account_id;
    s.opening_cash = detail::format_amount(*cash);
    s.opened_at = now_text();
    // The drawer starts out holding the opening cash; count_cash moves this figure with each
    // accepted sale or purchase.
    s.expected_cash = s.opening_cash;
    // May move the whole vector, so a pointer got from Sales::session must not be used after this
    // line.
    impl.sales.sessions.push_back(s);
    detail::answer_json(res, 200, register_record(s));
}

// ---- commands --------------------------------------------------------------------

// Why an envelope cannot be taken, or empty when it can.
std::string malformed(const Json& envelope) {
    // The checks below are what lets decide and the functions under it read the type, the UUIDs
    // and the amounts without testing them again. Loosening one of them means adding a check
    // there.
    if (!envelope.is_object()) return "The command is not a JSON object.";
    for (const auto& [key, value] : envelope.items())
        if (key != "command_uuid" && key != "command_type" && key != "payload")
            return "Unexpected member " + key + " in the command.";
    // The back office's commands carry the id the page chose, in any of its forms.
    if (!detail::is_uuid_text(envelope.value("command_uuid", Json(nullptr)))) return "command_uuid must be a UUID.";
    // A missing type becomes null, which equals none of the four names and is refused like an
    // unknown one.
    const Json type = envelope.value("command_type", Json(nullptr));
    if (type != kSale && type != kClose && type != kPurchase && type != kReturn) return "Unknown command_type.";
    const Json payload = envelope.value("payload", Json(nullptr));
    if (!payload.is_object()) return "payload must be an object.";
    // The text need not be a UUID. One that names no session passes here and is simply not found
    // later: a close request then gets CONFLICT, and a sale is accepted with a null
    // server_register_id.
    auto session_ok = [&] {
        const Json s = payload.value("register_session_uuid", Json(nullptr));
        return s.is_null() || s.is_string();
    };
    // The sale's own id must have the hyphenated form, unlike command_uuid, because it becomes the
    // last part of the invoice address. Purchases and returns get no payload checks beyond being
    // an object, so code that handles them must expect missing members.
    if (type == kSale) {
        if (!detail::is_uuid(payload.value("sale_uuid", Json(nullptr)))) return "sale_uuid must be a UUID.";
        if (!detail::parse_amount(payload.value("total", Json(nullptr)))) return "total must be an amount.";
        if (!payload.value("lines", Json(nullptr)).is_array()) return "lines must be a list.";
        if (!session_ok()) return "register_session_uuid must be text or null.";
    } else if (type == kClose) {
        // close_session dereferences the parsed counted_cash without a test and relies on this
        // line.
        if (!detail::parse_amount(payload.value("counted_cash", Json(nullptr)))) return "counted_cash must be an amount.";
        if (!payload.value("sale_uuids", Json(nullptr)).is_array()) return "sale_uuids must be a list.";
        if (!session_ok()) return "register_session_uuid must be text or null.";
    }
    return {};
}

// SYNCED does not reach this function, since decide turns only other words into refusals. A word
// outside the three known ones gets the general text.
std::string message_for(const std::string& word) {
    if (word == "CONFLICT") return "The server holds a conflicting record for this command.";
    if (word == "FAILED_REVIEW") return "The server refused this command after review.";
    if (word == "NEEDS_ATTENTION") return "A manager must review this command.";
    return "Scripted answer.";
}

// A refusal travels in an answer with HTTP status 200; the device learns of it from the "status"
// word in the body.
Json refusal(const std::string& word, std::string message) {
    return Json{{"message", std::move(message)}, {"status", word}};
}

Json accepted(Json result) { return Json{{"result", std::move(result)}, {"status", "SYNCED"}}; }

// Counts an accepted command's cash into its session, when the server knows
// the session.
void count_cash(Server::Impl& impl, const Json& payload, const std::string& command_uuid, int sign) {
    // `sign` is +1 for a sale, -1 for a purchase and 0 for a return, which is listed in the
    // session without moving its cash. With "100.0000" expected, a sale of "25.50" gives 1,000,000
    // + 255,000 = 1,255,000, stored as "125.5000".
    const Json uuid = payload.value("register_session_uuid", Json(nullptr));
    if (!uuid.is_string()) return;
    RegisterSession* s = impl.sales.session(uuid.get<std::string>());
    if (!s) return;
    if (sign != 0) {
        auto amount = detail::parse_amount(payload.value("total", Json(nullptr)));
        auto expected = detail::parse_amount(Json(s->expected_cash));
        // A purchase may arrive without a usable total, as malformed() does not look at it. The
        // session then stays as it was, and the command is not listed in it either.
        if (!amount || !expected) return;
        s->expected_cash = detail::format_amount(*expected + sign * *amount);
    }
    s->accepted_commands.push_back(command_uuid);
}

// Must be called only for a sale_uuid that is not in sale_index yet; decide checks that. A second
// call would point the index at a new record and count the cash twice.
Json accept_sale(Server::Impl& impl, const httplib::Request& req, const Json& envelope) {
    const Json& p = envelope["payload"];
    const std::string sale_uuid = p["sale_uuid"];
    const RegisterSession* session =
        p["register_session_uuid"].is_string() ? impl.sales.session(p["register_session_uuid"].get<std::string>()) : nullptr;
    // Sales, purchases and returns draw from the same counter, so invoice numbers can have gaps: a
    // sale, a purchase and a sale get 1, 2 and 3, and the invoices are INV-000001 and INV-000003.
    std::int64_t id = impl.sales.next_transaction_id++;
    char invoice_no[32];
    // Six digits is a minimum width: 42 gives INV-000042 and 1234567 gives INV-1234567. The
    // longest 64-bit number still fits the buffer.
    std::snprintf(invoice_no, sizeof invoice_no, "INV-%06lld", static_cast<long long>(id));
    // Echoes a member exactly as the device sent it, or null when it is missing. Amounts are not
    // reformatted, so a total of "12.5" stays "12.5".
    auto copy = [&](const char* key) { return p.value(key, Json(nullptr)); };
    Json canonical = {
        {"accepted_at", now_text()},
        {"cash_received", copy("cash_received")},
        {"change", copy("change")},
        {"created_at", copy("created_at")},
        {"customer_id", copy("customer_id")},
        {"final_invoice_url", impl.origin(req) + kInvoicePath + sale_uuid},
        {"invoice_no", invoice_no},
        {"lines", copy("lines")},
        {"offline_reference", copy("offline_reference")},
        {"register_session_uuid", copy("register_session_uuid")},
        {"sale_uuid", sale_uuid},
        {"server_register_id", session ? Json(session->server_register_id) : Json(nullptr)},
        {"total", copy("total")},
        {"transaction_id", id},
    };
    // The size before the push is the position the new sale will have, so this line has to come
    // first. The positions stay valid because single sales are not removed; reset drops the list
    // and the index together.
    impl.sales.sale_index[sale_uuid] = impl.sales.sales.size();
    impl.sales.sales.push_back({canonical, p});
    count_cash(impl, p, envelope["command_uuid"], +1);
    return accepted(std::move(canonical));
}

// A close request: the session must be this device's and still open,
// unless a script forces the answer SYNCED.
Json close_session(Server::Impl& impl, const DeviceRecord& device, const Json& envelope, bool forced) {
    const Json& p = envelope["payload"];
    const Json uuid = p.value("register_session_uuid", Json(nullptr));
    RegisterSession* s = uuid.is_string() ? impl.sales.session(uuid.get<std::string>()) : nullptr;
    // Another device's session is treated as unknown. This holds for a forced answer too, so a
    // script cannot make one device close the session of another.
    if (s && s->device_uuid != device.device.device_uuid) s = nullptr;
    if (!forced) {
        if (!s) return refusal("CONFLICT", "This register session is unknown to the server.");
        if (!s->open) return refusal("CONFLICT", "This register session is already closed.");
    }
    // Only a forced answer gets this far without an open session of this device. It reports
    // "closed" but changes no session, and it has no cash figures to give.
    if (!s || !s->open)
        return accepted(Json{{"register_session_uuid", uuid}, {"status", "closed"}});
    s->open = false;
    // Stored in the four-decimal form, so "130" becomes "130.0000".
    s->counted_cash = detail::format_amount(*detail::parse_amount(p["counted_cash"]));
    s->closing_note = p.value("closing_note", Json("")).is_string() ? p["closing_note"].get<std::string>() : "";
    s->closed_at = now_text();
    s->close_command_uuid = envelope["command_uuid"];
    s->sale_uuids = p["sale_uuids"];
    // Built after `open` was cleared, so that the record says "closed".
    Json record = register_record(*s);
    record["closed_at"] = s->closed_at;
    record["counted_cash"] = s->counted_cash;
    record["expected_cash"] = s->expected_cash;
    // Counted minus expected: 130.0000 counted against 125.5000 expected gives "4.5000", a
    // surplus, while 120.0000 counted gives "-5.5000", a shortage.
    record["variance"] =
        detail::format_amount(*detail::parse_amount(Json(s->counted_cash)) - *detail::parse_amount(Json(s->expected_cash)));
    return accepted(std::move(record));
}

// Keeps no record of its own for a purchase or return. It draws a transaction id, updates the
// session, and leaves take_command to store the answer.
Json accept_back_office(Server::Impl& impl, const Json& envelope) {
    const Json& p = envelope["payload"];
    std::int64_t id = impl.sales.next_transaction_id++;
    count_cash(impl, p, envelope["command_uuid"], envelope["command_type"] == kPurchase ? -1 : 0);
    return accepted(Json{{"accepted_at", now_text()},
                         {"command_type", envelope["command_type"]},
                         {"offline_reference", p.value("offline_reference", Json(nullptr))},
                         {"transaction_id", id}});
}

// The answers a device keeps as the command's refusal (CONFLICT or
// FAILED_REVIEW) rather than sending the command again or locking itself.
bool kept_refusal(int status) { return status >= 400 && status <= 499 && status != 401 && status != 403 && status != 429; }

// Needed beside kept_refusal because these words are sent with HTTP 200, which a test of the
// status alone would not catch.
bool refusing_word(const Json& answer) {
    const Json word = answer.value("status", Json(nullptr));
    return word == "CONFLICT" || word == "FAILED_REVIEW" || word == "NEEDS_ATTENTION";
}

// Remembers that the device of the request's bearer was refused the
// envelope's command; its acknowledgement is then confirmed.
void note_refusal(Server::Impl& impl, const httplib::Request& req, const Json& envelope) {
    // Reads the bearer again instead of calling authorize, which would write a 401 or 403 into an
    // answer that is already final. An unknown secret or an envelope without a text id records
    // nothing, and a pair already noted by take_command is kept once by the set.
    auto secret = detail::bearer(req);
    const DeviceRecord* device = secret ? impl.device_for_secret(*secret) : nullptr;
    const Json uuid = envelope.is_object() ? envelope.value("command_uuid", Json(nullptr)) : Json(nullptr);
    if (device && uuid.is_string()) impl.sales.refused.emplace(device->device.device_uuid, uuid.get<std::string>());
}

// Decides a command the server sees for the first time.
Json decide(Server::Impl& impl, const httplib::Request& req, const DeviceRecord& device, const Json& envelope) {
    // Reached only for commands not decided before, so repeats do not use up a scripted word.
    std::optional<std::string> word = impl.sales.take_word(envelope);
    // A scripted refusal stops here: no sale is recorded, no session changes and no transaction id
    // is drawn. A scripted SYNCED goes on and is carried out like a normal command, with the
    // conflict checks below overridden.
    if (word && *word != "SYNCED") return refusal(*word, message_for(*word));
    const std::string type = envelope["command_type"];
    if (type == kSale) {
        // One sale, one record: another command carrying the same sale is
        // not a second sale.
        auto known = impl.sales.sale_index.find(envelope["payload"]["sale_uuid"].get<std::string>());
        if (known == impl.sales.sale_index.end()) return accept_sale(impl, req, envelope);
        // A forced SYNCED for a sale already recorded answers the first record, with its
        // transaction id and invoice number. Nothing is stored or counted a second time.
        if (word) return accepted(impl.sales.sales[known->second].canonical);
        return refusal("CONFLICT", "This sale is already recorded by another command.");
    }
    // The word can only be SYNCED at this point, so having one means the close is forced.
    if (type == kClose) return close_session(impl, device, envelope, word.has_value());
    return accept_back_office(impl, envelope);
}

// Needs the state lock held by the caller. A command is decided once and its answer stored; later
// deliveries of the same command get that stored answer.
void take_command(Server::Impl& impl, const httplib::Request& req, httplib::Response& res, const Json& envelope) {
    DeviceRecord* device = impl.authorize(req, res);
    if (!device) return;
    if (std::string why = malformed(envelope); !why.empty()) return detail::answer_error(res, 400, why);
    const std::string uuid = envelope["command_uuid"];
    // A repeat is answered from the record, whatever rules or session states have changed since,
    // so uploading again after a lost answer has no second effect. The same id from another
    // device, or with any difference in the envelope, gets 409 and leaves the stored command
    // alone.
    if (auto it = impl.sales.command_index.find(uuid); it != impl.sales.command_index.end()) {
        ReceivedCommand& known = impl.sales.commands[it->second];
        if (known.device_uuid != device->device.device_uuid || known.envelope != envelope)
            return detail::answer_error(res, 409, "This command_uuid belongs to another command.");
        ++known.deliveries;
        return detail::answer_json(res, 200, known.answer);
    }
    ReceivedCommand c;
    c.command_uuid = uuid;
    c.command_type = envelope["command_type"];
    c.device_uuid = device->device.device_uuid;
    c.envelope = envelope;
    c.received_at = now_text();
    // Carries out the command's effects on sales and sessions before the command itself is listed
    // below.
    c.answer = decide(impl, req, *device, envelope);
    if (refusing_word(c.answer)) impl.sales.refused.emplace(c.device_uuid, uuid);
    // As with sales, the index takes the size before the push, which is the new command's
    // position.
    impl.sales.command_index[uuid] = impl.sales.commands.size();
    impl.sales.commands.push_back(c);
    detail::answer_json(res, 200, c.answer);
}

// Unlocked route: a scripted fault may delay the answer, which must not hold
// the state lock.
void commands_endpoint(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    std::optional<Fault> fault;
    Json envelope = detail::parse_json(req.body);
    // Null stands for a body that is not JSON. A rule with an empty match still applies to it, and
    // malformed() answers it with 400.
    if (envelope.is_discarded()) envelope = nullptr;
    {
        std::lock_guard lock(impl.mu);
        // Taken on each arrival, before the bearer is checked, so repeats and unauthorized
        // requests use up a scripted fault too.
        fault = impl.sales.take_fault(envelope);
        // The command is skipped only when the fault replaces the answer and its `process` is not
        // set. With `process` set, the command is decided and stored, but the device sees the
        // fault instead; when it sends the command again, it gets the stored answer.
        if (!fault || !replaces_answer(*fault) || fault->process) take_command(impl, req, res, envelope);
    }
    // Runs after the lock is released, since a delay or stall may wait here while other requests
    // go on.
    if (fault) deliver_fault(impl, req, res, *fault);
    // What the device was answered in the end, a scripted status included.
    if (kept_refusal(res.status)) {
        // The lock is taken afresh, and other requests may have run in between. note_refusal
        // therefore looks the device up again instead of using a pointer from the first locked
        // part.
        std::lock_guard lock(impl.mu);
        note_refusal(impl, req, envelope);
    }
}

// ---- the final invoice -----------------------------------------------------------

void invoice_page(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    // The route matches this prefix, so the path is long enough for the cut. An empty remainder
    // finds no sale and gets the 404 page.
    std::string uuid = req.path.substr(std::string_view(kInvoicePath).size());
    auto it = impl.sales.sale_index.find(uuid);
    if (it == impl.sales.sale_index.end())
        return detail::answer_html(res, 404, "Invoice not found",
                                   "<h1>Invoice not found</h1><p>No accepted sale has this address.</p>");
    const auto& sale = impl.sales.sales[it->second];
    const Json& c = sale.canonical;
    // Values sent by the device go into the page, so each is escaped. One that is not text is
    // shown as its JSON form, so a missing customer value such as `change` appears as null.
    auto text = [](const Json& v) { return detail::html_escape(v.is_string() ? v.get<std::string>() : detail::dump(v)); };
    const Json& policy = impl.catalog.policy;
    // The policy may be no object at all, and its members may have other types too, hence the
    // second check where the names are read: value() throws on anything but an object or null-safe
    // default.
    Json business = policy.is_object() ? policy.value("business", Json::object()) : Json::object();
    Json location = policy.is_object() ? policy.value("location", Json::object()) : Json::object();
    std::string html = "<h1>Invoice <span id=\"invoice-no\">" + text(c["invoice_no"]) + "</span></h1>\n<p>" +
                       text(business.is_object() ? business.value("name", Json("")) : Json("")) + " · " +
                       text(location.is_object() ? location.value("name", Json("")) : Json("")) + "</p>\n" +
                       "<dl><dt>Offline reference</dt><dd id=\"offline-reference\">" + text(c["offline_reference"]) +
                       "</dd><dt>Sale</dt><dd id=\"sale-uuid\">" + text(c["sale_uuid"]) + "</dd><dt>Date</dt><dd>" +
                       text(c["created_at"]) + "</dd></dl>\n<table><thead><tr><th>Item</th><th>Quantity</th>"
                       "<th>Unit price</th></tr></thead><tbody>\n";
    if (c["lines"].is_array())
        for (const auto& line : c["lines"]) {
            // malformed() checks that `lines` is a list but not what is in it, so odd entries are
            // left out of the table here.
            if (!line.is_object()) continue;
            html += "<tr><td>" + text(line.value("name", Json(""))) + "</td><td>" +
                    text(line.value("quantity", Json(""))) + "</td><td>" +
                    text(line.value("unit_price_inc_tax", Json(""))) + "</td></tr>\n";
        }
    html += "</tbody></table>\n<dl><dt>Total</dt><dd id=\"total\">" + text(c["total"]) +
            "</dd><dt>Cash received</dt><dd>" + text(c["cash_received"]) + "</dd><dt>Change</dt><dd>" +
            text(c["change"]) + "</dd></dl>";
    detail::answer_html(res, 200, "Invoice " + c["invoice_no"].get<std::string>(), html);
}

}  // namespace

// ---- Sales -------------------------------------------------------------------------

void Sales::reset() { *this = Sales{}; }

// Compares the exact text, so the same UUID in other letter case is another session. The pointer
// is good until a session is added or the state is reset, and must be used under the state lock.
RegisterSession* Sales::session(std::string_view uuid) {
    for (auto& s : sessions)
        if (s.register_session_uuid == uuid) return &s;
    return nullptr;
}

// An empty criterion matches anything, and both have to hold when both are set. A member that is
// missing or not text yields nullopt, which differs from any criterion, so such an envelope fails
// a rule that asks for it.
bool CommandRule::matches(const Json& envelope) const {
    auto member = [&](const char* key) -> std::optional<std::string> {
        if (!envelope.is_object() || !envelope.contains(key) || !envelope[key].is_string()) return std::nullopt;
        return envelope[key].get<std::string>();
    };
    if (!match.command_uuid.empty() && member("command_uuid") != match.command_uuid) return false;
    if (!match.command_type.empty() && member("command_type") != match.command_type) return false;
    return true;
}

namespace {

// `member` selects the word or the fault of a rule, and the return type follows that member's
// optional type.
template <class Member>
auto take_rule(std::vector<CommandRule>& rules, const Json& envelope, Member member)
    -> std::remove_cvref_t<decltype(std::declval<CommandRule>().*member)> {
    // Rules are tried in the order they were added, so an earlier one without a limit hides later
    // ones that match the same commands. Rules of the other kind are passed over without being
    // used up.
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!((*it).*member) || !it->matches(envelope)) continue;
        // Copied before the rule may be erased, which would destroy the original.
        auto found = (*it).*member;
        // A count of 2 drops to 1 and the rule stays; 1 drops to 0 and it is erased. A count that
        // starts at 0 or below is not touched, so that rule stays until cleared. The iterator is
        // not used after the erase.
        if (it->remaining > 0 && --it->remaining == 0) rules.erase(it);
        return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Sales::take_word(const Json& envelope) { return take_rule(rules, envelope, &CommandRule::word); }

std::optional<Fault> Sales::take_fault(const Json& envelope) { return take_rule(rules, envelope, &CommandRule::fault); }

void add_sales_routes(Server::Impl& impl) {
    impl.routes.push_back({"POST", "/continuity/api/v1/register", open_register});
    Route commands{"POST", "/continuity/api/v1/commands", commands_endpoint};
    // commands_endpoint locks `mu` itself. Were the route locked as well, the same thread would
    // lock a non-recursive mutex twice.
    commands.locked = false;
    impl.routes.push_back(std::move(commands));
    impl.routes.push_back({"GET", std::string(kInvoicePath) + "*", invoice_page});
}

// ---- the public calls ----------------------------------------------------------------

void Server::answer_commands(std::string word, int count, CommandMatch match) {
    std::lock_guard lock(impl_->mu);
    // The word is stored unchecked; "SYNCED" forces acceptance and anything else becomes a refusal
    // with that status. A count of 0 or below sets no limit.
    impl_->sales.rules.push_back({std::move(match), count, std::move(word), std::nullopt});
}

// Sets the fault and leaves the word empty, so take_word passes over this rule.
void Server::fail_commands(Fault fault, int count, CommandMatch match) {
    std::lock_guard lock(impl_->mu);
    impl_->sales.rules.push_back({std::move(match), count, std::nullopt, std::move(fault)});
}

void Server::clear_command_scripts() {
    std::lock_guard lock(impl_->mu);
    // Drops words and faults not yet used; commands already decided keep their answers.
    impl_->sales.rules.clear();
}

std::vector<RegisterSession> Server::register_sessions() const {
    std::lock_guard lock(impl_->mu);
    // The copy is made before the lock is released, so the caller holds a snapshot that later
    // requests do not change.
    return impl_->sales.sessions;
}

std::optional<RegisterSession> Server::register_session(std::string_view register_session_uuid) const {
    std::lock_guard lock(impl_->mu);
    if (RegisterSession* s = impl_->sales.session(register_session_uuid)) return *s;
    return std::nullopt;
}

std::vector<ReceivedCommand> Server::commands() const {
    std::lock_guard lock(impl_->mu);
    // In the order they were first decided. Arrivals answered 400 or 409, and those a fault kept
    // from being processed, are not in the list.
    return impl_->sales.commands;
}

std::optional<ReceivedCommand> Server::command(std::string_view command_uuid) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sales.command_index.find(command_uuid);
    if (it == impl_->sales.command_index.end()) return std::nullopt;
    return impl_->sales.commands[it->second];
}

std::vector<Json> Server::sales() const {
    std::lock_guard lock(impl_->mu);
    std::vector<Json> out;
    // Gives the records answered to the devices, not the payloads they sent.
    for (const auto& s : impl_->sales.sales) out.push_back(s.canonical);
    return out;
}

std::optional<Json> Server::sale(std::string_view sale_uuid) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->sales.sale_index.find(sale_uuid);
    if (it == impl_->sales.sale_index.end()) return std::nullopt;
    return impl_->sales.sales[it->second].canonical;
}

}  // namespace sim
