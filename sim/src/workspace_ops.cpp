// The back office's operations: POST /continuity/api/v1/workspace/actions/
// <kind> carries one out and .../<kind>/preview evaluates one, each
// idempotent per path and Idempotency-Key; POST /continuity/api/v1/
// workspace/rejected/<id> records a manager's acknowledgement of a rejected
// command. Every answer can be scripted (a decision or a fault).
#include "impl.h"

#include <algorithm>
#include <array>

namespace sim {

namespace {

constexpr std::string_view kActionsPath = "/continuity/api/v1/workspace/actions/";
constexpr std::string_view kRejectedPath = "/continuity/api/v1/workspace/rejected/";
// What is left after cutting this from a path is the kind, so no kind may itself end in it.
constexpr std::string_view kPreviewSuffix = "/preview";

// The size must equal the number of names. A longer list does not compile, and a shorter one would
// leave empty entries, which would let an empty kind pass known_kind.
constexpr std::array<std::string_view, 14> kKinds = {
    "cash_in",         "cash_out",         "sale_create",           "sale_return",           "purchase_order",
    "stock_transfer",  "purchase_create",  "customer_refund",       "supplier_refund",       "purchase_return",
    "inventory_count", "stock_adjustment", "supplier_make_payment", "customer_receive_money",
};

bool known_kind(std::string_view kind) {
    for (auto k : kKinds)
        if (k == kind) return true;
    return false;
}

std::string now_text() { return detail::rfc3339(std::chrono::system_clock::now()); }

void refuse(httplib::Response& res, int status, std::string message) {
    detail::answer_json(res, status, Json{{"message", std::move(message)}});
}

// What one request to the operation endpoints names.
struct Target {
    std::string endpoint;  // "preview", "submit" or "rejected"
    // Stays empty for "rejected", so a scripted rule that names a kind does not match an
    // acknowledgement.
    std::string kind;
    // The Idempotency-Key header, empty when absent; for "rejected" it is the command id from the
    // path.
    std::string key;
};

Target target_of(const httplib::Request& req) {
    Target t;
    std::string_view path = req.path;
    if (path.starts_with(kRejectedPath)) {
        t.endpoint = "rejected";
        t.key = std::string(path.substr(kRejectedPath.size()));
        return t;
    }
    // The min keeps substr from throwing on a path shorter than the prefix. From
    // ".../actions/cash_in/preview" this leaves "cash_in/preview", which becomes endpoint
    // "preview" and kind "cash_in".
    std::string_view rest = path.substr(std::min(path.size(), kActionsPath.size()));
    const bool preview = rest.ends_with(kPreviewSuffix);
    if (preview) rest.remove_suffix(kPreviewSuffix.size());
    t.endpoint = preview ? "preview" : "submit";
    t.kind = std::string(rest);
    if (req.has_header("Idempotency-Key")) t.key = req.get_header_value("Idempotency-Key");
    return t;
}

// An empty field in the rule matches anything, so a default OperationMatch fits every request.
bool matches(const OperationMatch& m, const Target& t) {
    return (m.endpoint.empty() || m.endpoint == t.endpoint) && (m.kind.empty() || m.kind == t.kind) &&
           (m.key.empty() || m.key == t.key);
}

// Takes the first rule, in the order added, that matches and has the wanted member set. `member`
// selects the answer or the fault, so a search for one passes over rules that hold just the other
// and leaves their counts alone.
template <class Member>
auto take_rule(std::vector<OperationRule>& rules, const Target& t, Member member)
    -> std::remove_cvref_t<decltype(std::declval<OperationRule>().*member)> {
    for (auto it = rules.begin(); it != rules.end(); ++it) {
        if (!((*it).*member) || !matches(it->match, t)) continue;
        // Copied out first, because the erase below destroys the rule.
        auto found = (*it).*member;
        // A count of 2 serves two requests and the rule then goes. A count of 0 or less is not run
        // down, so that rule stays until the scripts are cleared.
        if (it->remaining > 0 && --it->remaining == 0) rules.erase(it);
        return found;
    }
    return std::nullopt;
}

// The fingerprint of what a preview evaluated: the kind and the body
// without the fingerprint a confirmation carries back.
std::string fingerprint(const std::string& kind, Json body) {
    // `body` is the function's own copy, so the caller keeps its fingerprint. It must be an
    // object, since erasing by key throws on other types; evaluate and carry_out test that first.
    // The kind goes into the hash so that equal bodies of two kinds differ.
    body.erase("quote_fingerprint");
    return detail::sha256_hex(kind + ":" + detail::dump(body));
}

// The business's own answers.
std::pair<int, Json> evaluate(const std::string& kind, const Json& body, const std::string& decision) {
    if (!body.is_object()) return {422, Json{{"message", "An operation must be a JSON object."}}};
    Json lines = body.value("lines", Json(nullptr));
    // `lines` here is the number of lines, or null when the body has no array of them.
    Json preview{{"decision", decision},
                 {"fingerprint", fingerprint(kind, body)},
                 {"kind", kind},
                 {"lines", lines.is_array() ? Json(lines.size()) : Json(nullptr)}};
    return {200, Json{{"decision", decision}, {"preview", std::move(preview)}}};
}

std::pair<int, Json> carry_out(Server::Impl& impl, const Target& t, const Json& body, std::int64_t& operation_id) {
    if (!body.is_object()) return {422, Json{{"message", "An operation must be a JSON object."}}};
    // The quote is optional: a body without one is carried out unchecked. With one, the
    // fingerprint is worked out again from the submitted body, and a difference means the
    // operation is not what was previewed.
    auto quoted = body.find("quote_fingerprint");
    if (quoted != body.end() && *quoted != Json(fingerprint(t.kind, body)))
        return {409, Json{{"message", "This operation changed after its preview. Review it again."}}};
    // Taken after the checks, so a refused operation uses up no number. The reference hands the id
    // back to take_operation for its record.
    operation_id = impl.workspace_ops.next_operation_id++;
    return {200, Json{{"applied_at", now_text()},
                      {"idempotency_key", t.key},
                      {"kind", t.kind},
                      {"operation_id", operation_id},
                      {"status", "APPLIED"}}};
}

// A scripted answer over the business's own (made by `own` when it counts).
template <class Own>
std::pair<int, Json> scripted(const OperationAnswer& a, Own own) {
    Json body = a.body;
    // Without a scripted body a 2xx status runs `own`, with its effects such as taking an
    // operation id, and keeps just its body; the scripted status stands. Other statuses start from
    // an empty object: 409 with message "x" answers {"message": "x"}.
    if (body.is_null()) body = a.status >= 200 && a.status <= 299 ? own(a.decision).second : Json::object();
    if (a.message && body.is_object()) body["message"] = *a.message;
    return {a.status, std::move(body)};
}

// The early refusals and the replay of a known request return before take_rule is reached, so they
// use up no scripted answer. A request is recorded after it has been answered with something other
// than "try later".
void take_operation(Server::Impl& impl, const httplib::Request& req, httplib::Response& res, const Target& t) {
    DeviceRecord* device = impl.authorize(req, res);
    if (!device) return;
    if (!known_kind(t.kind)) return refuse(res, 404, "No such operation kind.");
    if (t.key.empty()) return refuse(res, 400, "Idempotency-Key required.");
    Json body = detail::parse_json(req.body);
    if (body.is_discarded()) return refuse(res, 400, "The operation must be JSON.");

    auto& ops = impl.workspace_ops;
    // The path is part of the slot, so a preview and its submit may share one key.
    const auto slot = std::pair{req.path, t.key};
    auto known = ops.index.find(slot);
    if (known != ops.index.end()) {
        WorkspaceOperation& op = ops.operations[known->second];
        if (op.device_uuid != device->device.device_uuid)
            return refuse(res, 409, "This Idempotency-Key belongs to another device.");
        // The same body again is a repeated delivery: the stored answer goes out and nothing is
        // carried out twice.
        if (detail::dump(op.body) == detail::dump(body)) {
            ++op.deliveries;
            return detail::answer_json(res, op.status, op.answer);
        }
        // A preview is only an evaluation: the operator may change the
        // operation and review it again under the same key.
        if (!op.preview) return refuse(res, 409, "This Idempotency-Key belongs to another operation.");
    }

    WorkspaceOperation op;
    op.path = req.path;
    op.idempotency_key = t.key;
    op.kind = t.kind;
    op.preview = t.endpoint == "preview";
    op.device_uuid = device->device.device_uuid;
    op.body = body;
    op.received_at = now_text();
    std::optional<OperationAnswer> script = take_rule(ops.rules, t, &OperationRule::answer);
    std::int64_t id = 0;
    // Captures `id` by reference, so the number set by carry_out can be stored in the record
    // below. It stays 0 for previews and refusals.
    auto own = [&](const std::optional<std::string>& decision) {
        return op.preview ? evaluate(t.kind, body, decision.value_or("ALLOWED")) : carry_out(impl, t, body, id);
    };
    auto [status, answer] = script ? scripted(*script, own) : own(std::nullopt);
    // "Try later" decides nothing: the key stays free for the retry it asks
    // for, which is then taken as a new request.
    if (status == 429 || (status >= 500 && status <= 599)) return detail::answer_json(res, status, answer);
    op.status = status;
    op.answer = std::move(answer);
    op.operation_id = id;
    if (known != ops.index.end()) {
        // A reviewed preview is replaced whole at its old position, so the index entry stays
        // right.
        ops.operations[known->second] = op;
    } else {
        // The size before the push is the position the new record gets, so this line has to come
        // first.
        ops.index[slot] = ops.operations.size();
        ops.operations.push_back(op);
    }
    detail::answer_json(res, op.status, op.answer);
}

void take_acknowledgement(Server::Impl& impl, const httplib::Request& req, httplib::Response& res, const Target& t) {
    DeviceRecord* device = impl.authorize(req, res);
    if (!device) return;
    Json body = detail::parse_json(req.body);
    // is_object is tested first, so text that is no JSON gets the same refusal and the key is not
    // looked up in it.
    if (!body.is_object() || !body.contains("reason") || !body["reason"].is_string())
        return refuse(res, 400, "A review reason is required.");
    const std::string reason = body["reason"];

    auto own = [&](const std::optional<std::string>&) -> std::pair<int, Json> {
        // A command this device was refused is confirmed, whatever the
        // server decided for it; one only accepted has nothing to confirm.
        auto it = impl.sales.command_index.find(t.key);
        // Refusals are kept per device, so another device's refusal of the same command does not
        // count here. An id the server does not know is acknowledged too; just a command accepted
        // and not refused to this device gives 409.
        const bool refused = impl.sales.refused.contains(std::pair(device->device.device_uuid, t.key));
        if (!refused && it != impl.sales.command_index.end() &&
            impl.sales.commands[it->second].answer.value("status", Json(nullptr)) == "SYNCED")
            return {409, Json{{"message", "This command was accepted; there is no rejection to acknowledge."}}};
        return {200, Json{{"acknowledged", true},
                          {"acknowledged_at", now_text()},
                          {"command_uuid", t.key},
                          {"reason", reason}}};
    };
    std::optional<OperationAnswer> script = take_rule(impl.workspace_ops.rules, t, &OperationRule::answer);
    auto [status, answer] = script ? scripted(*script, own) : own(std::nullopt);
    // The answer sent decides, not the status alone: a scripted 200 whose body lacks
    // "acknowledged": true leaves no record.
    if (status >= 200 && status <= 299 && answer.is_object() && answer.value("acknowledged", Json(nullptr)) == Json(true)) {
        auto& list = impl.workspace_ops.acknowledgements;
        // One record is kept per command and device. A repeat replaces the reason and time and
        // raises `times` from 1 to 2.
        auto found = std::find_if(list.begin(), list.end(), [&](const Acknowledgement& a) {
            return a.command_id == t.key && a.device_uuid == device->device.device_uuid;
        });
        if (found == list.end()) {
            list.push_back({t.key, device->device.device_uuid, reason, 1, now_text()});
        } else {
            found->reason = reason;
            ++found->times;
            found->acknowledged_at = now_text();
        }
    }
    detail::answer_json(res, status, answer);
}

// Unlocked route: a scripted fault may delay the answer, which must not hold
// the state lock.
void operations_endpoint(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    const Target t = target_of(req);
    std::optional<Fault> fault;
    {
        std::lock_guard lock(impl.mu);
        fault = take_rule(impl.workspace_ops.rules, t, &OperationRule::fault);
        // The operation runs when there is no fault, when the fault leaves the answer in place, or
        // when `process` asks for it. Otherwise the state is left untouched, as if the request had
        // not arrived.
        if (!fault || !replaces_answer(*fault) || fault->process) {
            if (t.endpoint == "rejected")
                take_acknowledgement(impl, req, res, t);
            else
                take_operation(impl, req, res, t);
        }
    }
    // Outside the block above, so the lock is already released. `fault` is a copy and does not
    // depend on the rule still being there.
    if (fault) deliver_fault(impl, req, res, *fault);
}

}  // namespace

// Replaces everything at once, so the index cannot be left pointing into an emptied operation
// list.
void WorkspaceOps::reset() { *this = WorkspaceOps{}; }

void add_workspace_ops_routes(Server::Impl& impl) {
    for (std::string_view path : {kActionsPath, kRejectedPath}) {
        Route r{"POST", std::string(path) + "*", operations_endpoint};
        // operations_endpoint locks impl.mu itself, for just the part that touches state, so the
        // route must not be run with the lock already held.
        r.locked = false;
        impl.routes.push_back(std::move(r));
    }
}

// ---- the public calls ----------------------------------------------------------------

void Server::answer_operations(OperationAnswer answer, int count, OperationMatch match) {
    std::lock_guard lock(impl_->mu);
    // Added at the end, so earlier rules that match are used up first. The fault is left unset,
    // which keeps this rule out of the search for faults.
    impl_->workspace_ops.rules.push_back({std::move(match), count, std::move(answer), std::nullopt});
}

void Server::fail_operations(Fault fault, int count, OperationMatch match) {
    std::lock_guard lock(impl_->mu);
    impl_->workspace_ops.rules.push_back({std::move(match), count, std::nullopt, std::move(fault)});
}

void Server::clear_operation_scripts() {
    std::lock_guard lock(impl_->mu);
    // Drops the scripts alone; recorded operations and acknowledgements stay.
    impl_->workspace_ops.rules.clear();
}

std::vector<WorkspaceOperation> Server::operations() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy made under the lock, so the caller can read it while the server goes on
    // taking requests.
    return impl_->workspace_ops.operations;
}

std::vector<Acknowledgement> Server::acknowledgements() const {
    std::lock_guard lock(impl_->mu);
    return impl_->workspace_ops.acknowledgements;
}

}  // namespace sim
