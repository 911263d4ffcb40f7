// The control endpoints under /_sim/ that page tests and the demo use to
// steer the server (see sim/README.md). Each answers JSON.
#include "impl.h"

#include <algorithm>

namespace sim {

namespace {

// The word goes out as the `state` member of a device's JSON. The switch has no default, so a
// compiler that warns about unhandled enumerators can point at a newly added state; the return
// after it covers a value outside the three.
const char* state_word(Device::State s) {
    switch (s) {
        case Device::State::Pending: return "pending";
        case Device::State::Approved: return "approved";
        case Device::State::Revoked: return "revoked";
    }
    return "pending";
}

// `secret_hash` is the stored hash that device_for_secret compares with, not the bearer secret
// itself. `sign_in_token` is the last part of the address that pair answered, so a caller can
// rebuild that address from this JSON.
Json device_json(const Device& d) {
    return Json{{"desktop_version", d.desktop_version}, {"device_uuid", d.device_uuid},
                {"friendly_name", d.friendly_name},     {"platform", d.platform},
                {"secret_hash", d.secret_hash},         {"sign_in_token", d.sign_in_token},
                {"state", state_word(d.state)}};
}

Json request_json(const LoggedRequest& r) {
    // Headers become a list of [name, value] pairs instead of an object, because an object has one
    // value per key: two Cookie entries stay [["Cookie","a"],["Cookie","b"]] and keep their order.
    Json headers = Json::array();
    for (const auto& [k, v] : r.headers) headers.push_back(Json::array({k, v}));
    return Json{{"body", r.body},   {"headers", headers}, {"method", r.method},
                {"path", r.path},   {"query", r.query},   {"target", r.target}};
}

// The body as a JSON object; an empty body counts as {}.
std::optional<Json> object_body(const httplib::Request& req, httplib::Response& res) {
    // Handled before parsing, since an empty text is not valid JSON. This lets endpoints that need
    // no parameters, such as reset, be posted without a body, and lets the handlers call find and
    // contains without checking the type first.
    if (req.body.empty()) return Json::object();
    Json body = detail::parse_json(req.body);
    // Valid JSON of another kind, such as [1] or 5, is refused here too. An empty result means
    // that the 400 is already written, so the caller has nothing left to do but return.
    if (!body.is_object()) {
        detail::answer_error(res, 400, "The body must be a JSON object.");
        return std::nullopt;
    }
    return body;
}

// The device named by `device_uuid`, or the latest paired one.
std::optional<std::string> target_device(const Server& server, const Json& body) {
    // A `device_uuid` that is not text counts as absent and falls through to the default below. A
    // named device is not looked up here; the caller finds out whether it exists.
    if (auto it = body.find("device_uuid"); it != body.end() && it->is_string()) return it->get<std::string>();
    // devices() returns a copy in list order, and pair appends new devices, so the last element is
    // the device added most recently. With no devices there is no target and the caller answers
    // 404.
    auto all = server.devices();
    if (all.empty()) return std::nullopt;
    return all.back().device_uuid;
}

Json session_json(const RegisterSession& s) {
    // The session keeps "nothing yet" as an empty string; in the JSON that becomes null, so a
    // reader can tell an open session's missing `closed_at` from a real value.
    auto or_null = [](const std::string& v) { return v.empty() ? Json(nullptr) : Json(v); };
    // `closing_note` depends on the close command and not on its own text: a session closed with
    // an empty note shows "", while one without a close command shows null.
    return Json{{"accepted_commands", s.accepted_commands},
                {"account_id", s.account_id},
                {"close_command_uuid", or_null(s.close_command_uuid)},
                {"closed_at", or_null(s.closed_at)},
                {"closing_note", s.close_command_uuid.empty() ? Json(nullptr) : Json(s.closing_note)},
                {"counted_cash", or_null(s.counted_cash)},
                {"device_uuid", s.device_uuid},
                {"expected_cash", s.expected_cash},
                {"opened_at", s.opened_at},
                {"opening_cash", s.opening_cash},
                {"register_session_uuid", s.register_session_uuid},
                {"sale_uuids", s.sale_uuids},
                {"server_register_id", s.server_register_id},
                {"status", s.open ? "open" : "closed"}};
}

Json command_json(const ReceivedCommand& c) {
    return Json{{"answer", c.answer},           {"command_type", c.command_type}, {"command_uuid", c.command_uuid},
                {"deliveries", c.deliveries},   {"device_uuid", c.device_uuid},   {"envelope", c.envelope},
                {"received_at", c.received_at}};
}

// Copies the optional text members named into `out`; false (answered 400)
// when one of them is not text.
template <class T>
bool text_members(const Json& body, httplib::Response& res, T& out,
                  std::initializer_list<std::pair<const char*, std::string T::*>> members) {
    // Each pair holds a JSON key and a pointer to the member it fills, so one loop serves both
    // CommandMatch and OperationMatch. The loop stops at the first bad member, and earlier ones
    // are by then already written to `out`; the callers drop the whole object on false.
    for (auto [key, member] : members) {
        auto it = body.find(key);
        // An explicit null is treated like an absent key, so the member keeps its default.
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_string()) {
            detail::answer_error(res, 400, std::string(key) + " must be text.");
            return false;
        }
        // The type of `it` depends on T through `key`, so the `template` keyword is needed for the
        // compiler to read the < as the start of template arguments.
        out.*member = it->template get<std::string>();
    }
    return true;
}

// How many a script is for: `count` (default 1; 0 or less: every).
std::optional<int> script_count(const Json& body, httplib::Response& res) {
    // Null is not taken as absent here: {"count": null} fails the integer check and gets 400, as
    // do "3" and 3.0. Zero and negative numbers are handed on unchanged.
    auto count = body.find("count");
    if (count == body.end()) return 1;
    if (!count->is_number_integer()) {
        detail::answer_error(res, 400, "count must be an integer.");
        return std::nullopt;
    }
    return count->get<int>();
}

// The commands a script is for, and how many: `command_uuid`,
// `command_type` (absent: any) and `count`.
std::optional<std::pair<CommandMatch, int>> command_target(const Json& body, httplib::Response& res) {
    // Both steps below write their own 400 when they fail. An empty result therefore tells the
    // handler to return without answering again and without storing a script.
    CommandMatch match;
    if (!text_members(body, res, match,
                      {{"command_uuid", &CommandMatch::command_uuid}, {"command_type", &CommandMatch::command_type}}))
        return std::nullopt;
    auto count = script_count(body, res);
    if (!count) return std::nullopt;
    return std::pair{match, *count};
}

// The back-office requests a script is for, and how many: `endpoint`
// ("preview", "submit" or "rejected"), `operation_kind`, `key` (absent:
// any) and `count`. A fault's own `kind` names the fault.
std::optional<std::pair<OperationMatch, int>> operation_target(const Json& body, httplib::Response& res) {
    OperationMatch match;
    if (!text_members(body, res, match,
                      {{"endpoint", &OperationMatch::endpoint},
                       {"operation_kind", &OperationMatch::kind},
                       {"key", &OperationMatch::key}}))
        return std::nullopt;
    // An empty endpoint is what text_members leaves when the key is absent, and it passes as
    // "any". A misspelt one such as "previews" gets 400 here instead of being stored as a script.
    if (!match.endpoint.empty() && match.endpoint != "preview" && match.endpoint != "submit" &&
        match.endpoint != "rejected") {
        detail::answer_error(res, 400, "endpoint must be preview, submit or rejected.");
        return std::nullopt;
    }
    auto count = script_count(body, res);
    if (!count) return std::nullopt;
    return std::pair{match, *count};
}

Json operation_json(const WorkspaceOperation& o) {
    // An `operation_id` of 0 stands for an operation without an id and is shown as null, so a
    // reader cannot mistake it for a real id.
    return Json{{"answer", o.answer},
                {"body", o.body},
                {"deliveries", o.deliveries},
                {"device_uuid", o.device_uuid},
                {"idempotency_key", o.idempotency_key},
                {"kind", o.kind},
                {"operation_id", o.operation_id == 0 ? Json(nullptr) : Json(o.operation_id)},
                {"path", o.path},
                {"preview", o.preview},
                {"received_at", o.received_at},
                {"status", o.status}};
}

Json acknowledgement_json(const Acknowledgement& a) {
    return Json{{"acknowledged_at", a.acknowledged_at},
                {"command_id", a.command_id},
                {"device_uuid", a.device_uuid},
                {"reason", a.reason},
                {"times", a.times}};
}

using ControlFn = std::function<void(Server&, const Json&, httplib::Response&)>;
using ReadFn = std::function<void(Server&, const httplib::Request&, httplib::Response&)>;
// Adds one control route: a POST gets its body as an object, a GET the request.
using AddPost = std::function<void(std::string, ControlFn)>;
using AddGet = std::function<void(std::string, ReadFn)>;

// Enrollment: approvals, revocations, the offline period, the connection
// check and the device document.
void add_enrollment_controls(const AddPost& post, const AddGet& get) {
    post("/_sim/approve", [](Server& s, const Json& body, httplib::Response& res) {
        // Stays empty when the named device is unknown or when no pairing is pending, so both
        // cases share the 404 below.
        std::optional<std::string> uuid;
        if (auto it = body.find("device_uuid"); it != body.end() && it->is_string()) {
            // A named device is approved whatever its present state, even a revoked one. The
            // branch without a name goes through approve_latest, which considers pending devices
            // alone.
            if (s.approve(it->get<std::string>())) uuid = it->get<std::string>();
        } else {
            uuid = s.approve_latest();
        }
        if (!uuid) return detail::answer_error(res, 404, "No such pairing.");
        detail::answer_json(res, 200, Json{{"approved", *uuid}});
    });
    post("/_sim/approve-all", [](Server& s, const Json& body, httplib::Response& res) {
        // An absent `on` means true. When present, it must be the JSON value true to switch
        // approval on: false, 1 and "yes" all switch it off. The contains test has to come first,
        // because operator[] on a const object requires the key to exist.
        bool on = !body.contains("on") || body["on"] == true;
        s.approve_all_pairings(on);
        detail::answer_json(res, 200, Json{{"on", on}});
    });
    post("/_sim/revoke", [](Server& s, const Json& body, httplib::Response& res) {
        auto uuid = target_device(s, body);
        // The order matters: revoke dereferences the uuid, so the empty case must be ruled out
        // first. An unknown uuid makes revoke return false and ends in the same 404.
        if (!uuid || !s.revoke(*uuid)) return detail::answer_error(res, 404, "No such device.");
        detail::answer_json(res, 200, Json{{"revoked", *uuid}});
    });
    post("/_sim/offline-period", [](Server& s, const Json& body, httplib::Response& res) {
        auto it = body.find("seconds");
        // The sign is not checked. The period is added to the current time when the device
        // document is built, so -60 gives an `offline_until` one minute in the past.
        if (it == body.end() || !it->is_number_integer())
            return detail::answer_error(res, 400, "seconds must be an integer.");
        s.set_offline_period(std::chrono::seconds{it->get<std::int64_t>()});
        detail::answer_json(res, 200, Json{{"seconds", *it}});
    });
    post("/_sim/connection", [](Server& s, const Json& body, httplib::Response& res) {
        // A missing or non-integer status becomes 200, and a missing body becomes the same
        // document that reset_devices sets. Posting {} therefore restores the normal connection
        // answer.
        int status = body.contains("status") && body["status"].is_number_integer() ? body["status"].get<int>() : 200;
        s.set_connection(body.contains("body") ? body["body"] : Json{{"available", true}, {"protocol", 1}}, status);
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    post("/_sim/device-document", [](Server& s, const Json& body, httplib::Response& res) {
        // Patches add up: {"user_id": 9} followed by {"cashier": null} leaves both in force. A
        // null member removes that key from the document the device receives.
        s.patch_device_document(body);
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    get("/_sim/devices", [](Server& s, const httplib::Request&, httplib::Response& res) {
        Json out = Json::array();
        // devices() hands back copies made under the server's mutex, so this loop works on a
        // snapshot that later pairings do not touch.
        for (const auto& d : s.devices()) out.push_back(device_json(d));
        detail::answer_json(res, 200, out);
    });
}

// The catalog: generated sizes, single items, scopes and the Policy.
void add_catalog_controls(const AddPost& post, const AddGet& get) {
    post("/_sim/catalog", [](Server& s, const Json& body, httplib::Response& res) {
        // All sizes are checked before the second loop applies the first one. With {"products":
        // 50, "suppliers": -1} the answer is 400 and the products stay as they were; in a single
        // loop they would already have changed.
        for (const char* group : {"products", "customers", "suppliers"}) {
            auto it = body.find(group);
            if (it == body.end()) continue;
            if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
                return detail::answer_error(res, 400, "A catalog size must be a whole number.");
        }
        for (const char* group : {"products", "customers", "suppliers"})
            if (body.contains(group)) s.set_catalog_size(group, body[group].get<std::int64_t>());
        // Unlike the sizes, a batch limit that is not a positive integer causes no error: it is
        // skipped and the limit in force stays.
        if (auto it = body.find("batch_limit"); it != body.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
            s.set_batch_limit(it->get<std::size_t>());
        // The counts are read back after the changes, so posting an empty body is a way to read
        // them without changing anything.
        detail::answer_json(res, 200,
                            Json{{"customers", s.catalog_count("customers")}, {"products", s.catalog_count("products")},
                                 {"suppliers", s.catalog_count("suppliers")}});
    });
    post("/_sim/item", [](Server& s, const Json& body, httplib::Response& res) {
        std::string group = body.value("group", "");
        auto id = body.find("id");
        Json members = body.value("members", Json(nullptr));
        // The presence of `id` picks the operation: without it an item is added and its new id
        // answered, with it an existing item is changed or deleted. `members` defaults to null and
        // is passed on as it is, leaving the judgement to add_item or update_item.
        if (id == body.end()) {
            auto added = s.add_item(group, members);
            if (!added) return detail::answer_error(res, 400, "Unknown group or members.");
            return detail::answer_json(res, 200, Json{{"id", *added}});
        }
        if (!id->is_number_integer()) return detail::answer_error(res, 400, "id must be an integer.");
        // Deletion takes precedence, so {"id": 3, "delete": true, "members": {...}} deletes item 3
        // and ignores the members.
        bool ok = body.value("delete", false) == true ? s.delete_item(group, id->get<std::int64_t>())
                                                      : s.update_item(group, id->get<std::int64_t>(), members);
        if (!ok) return detail::answer_error(res, 404, "No such item.");
        detail::answer_json(res, 200, Json{{"id", *id}});
    });
    get("/_sim/item", [](Server& s, const httplib::Request& req, httplib::Response& res) {
        std::string group = req.get_param_value("group");
        // atoll yields 0 for a missing or non-numeric id, so such a request looks up item 0
        // instead of failing on the number.
        std::int64_t id = std::atoll(req.get_param_value("id").c_str());
        auto item = s.item(group, id);
        if (!item) return detail::answer_error(res, 404, "No such item.");
        detail::answer_json(res, 200, Json{{"hash", *s.item_hash(group, id)}, {"item", *item}});
    });
    post("/_sim/scope", [](Server& s, const Json& body, httplib::Response& res) {
        std::string group = body.value("group", "");
        // An absent `version` is passed on as null. The answer carries the scope version read back
        // after the change, so the caller learns which one is now in force.
        if (!s.change_scope(group, body.value("version", Json(nullptr))))
            return detail::answer_error(res, 400, "Unknown group.");
        detail::answer_json(res, 200, Json{{"scope_version", s.scope_version(group)}});
    });
    post("/_sim/policy", [](Server& s, const Json& body, httplib::Response& res) {
        // The replacement comes before the patch, so a body with both patches the new policy and
        // not the old one. With neither, the call simply answers the current policy.
        if (body.contains("policy")) s.set_policy(body["policy"]);
        if (body.contains("patch")) s.patch_policy(body["patch"]);
        detail::answer_json(res, 200, s.policy());
    });
    get("/_sim/policy", [](Server& s, const httplib::Request&, httplib::Response& res) {
        detail::answer_json(res, 200, s.policy());
    });
}

// Register sessions and commands: the scripts for new commands and what
// was decided.
void add_command_controls(const AddPost& post, const AddGet& get) {
    post("/_sim/command-answer", [](Server& s, const Json& body, httplib::Response& res) {
        auto word = body.find("word");
        if (word == body.end() || !word->is_string()) return detail::answer_error(res, 400, "word must be text.");
        // The script is stored last, after the word and the target have both passed, so a refused
        // request leaves the existing scripts alone.
        auto target = command_target(body, res);
        if (!target) return;
        // The target holds the match first and the count second, while the call takes them the
        // other way round.
        s.answer_commands(word->get<std::string>(), target->second, target->first);
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    post("/_sim/command-fault", [](Server& s, const Json& body, httplib::Response& res) {
        // The fault and the choice of commands are read from the same body, so their members share
        // one set of names.
        auto fault = Fault::from_json(body);
        if (!fault) return detail::answer_error(res, 400, "A fault needs a known kind.");
        auto target = command_target(body, res);
        if (!target) return;
        s.fail_commands(*fault, target->second, target->first);
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    post("/_sim/clear-command-scripts", [](Server& s, const Json&, httplib::Response& res) {
        s.clear_command_scripts();
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    get("/_sim/commands", [](Server& s, const httplib::Request& req, httplib::Response& res) {
        // A parameter missing from the query reads as an empty string, which the condition below
        // takes as "no filter". With both given, a command has to match both.
        std::string uuid = req.get_param_value("command_uuid");
        std::string type = req.get_param_value("command_type");
        Json out = Json::array();
        for (const auto& c : s.commands())
            if ((uuid.empty() || c.command_uuid == uuid) && (type.empty() || c.command_type == type))
                out.push_back(command_json(c));
        detail::answer_json(res, 200, out);
    });
    get("/_sim/registers", [](Server& s, const httplib::Request&, httplib::Response& res) {
        Json out = Json::array();
        for (const auto& r : s.register_sessions()) out.push_back(session_json(r));
        detail::answer_json(res, 200, out);
    });
    get("/_sim/sales", [](Server& s, const httplib::Request&, httplib::Response& res) {
        detail::answer_json(res, 200, Json(s.sales()));
    });
}

// Back-office operations and acknowledgements: the scripts and the records.
void add_operation_controls(const AddPost& post, const AddGet& get) {
    post("/_sim/operation-answer", [](Server& s, const Json& body, httplib::Response& res) {
        OperationAnswer answer;
        if (auto it = body.find("status"); it != body.end()) {
            // The integer check comes first because get<int> throws on a value that is not a
            // number. The range admits three-digit codes: 99 and 1000 are refused, 503 passes.
            if (!it->is_number_integer() || it->get<int>() < 100 || it->get<int>() > 999)
                return detail::answer_error(res, 400, "status must be an HTTP status code.");
            answer.status = it->get<int>();
        }
        // An absent body and an explicit null both arrive as null, so the two cannot be told apart
        // from here on.
        answer.body = body.value("body", Json(nullptr));
        // Follows the same rules as text_members: absent or null keeps the default, anything else
        // that is not text gets 400.
        for (auto [key, member] : {std::pair{"message", &OperationAnswer::message},
                                   std::pair{"decision", &OperationAnswer::decision}}) {
            auto it = body.find(key);
            if (it == body.end() || it->is_null()) continue;
            if (!it->is_string()) return detail::answer_error(res, 400, std::string(key) + " must be text.");
            answer.*member = it->get<std::string>();
        }
        auto target = operation_target(body, res);
        if (!target) return;
        // `answer` is moved from here and must not be read afterwards.
        s.answer_operations(std::move(answer), target->second, target->first);
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    post("/_sim/operation-fault", [](Server& s, const Json& body, httplib::Response& res) {
        auto fault = Fault::from_json(body);
        if (!fault) return detail::answer_error(res, 400, "A fault needs a known kind.");
        auto target = operation_target(body, res);
        if (!target) return;
        s.fail_operations(*fault, target->second, target->first);
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    post("/_sim/clear-operation-scripts", [](Server& s, const Json&, httplib::Response& res) {
        s.clear_operation_scripts();
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    get("/_sim/operations", [](Server& s, const httplib::Request& req, httplib::Response& res) {
        // The query parameter `kind` filters by the operation's kind, which the script endpoints
        // above call `operation_kind`. An empty or missing parameter matches everything.
        std::string key = req.get_param_value("key");
        std::string kind = req.get_param_value("kind");
        Json out = Json::array();
        for (const auto& o : s.operations())
            if ((key.empty() || o.idempotency_key == key) && (kind.empty() || o.kind == kind))
                out.push_back(operation_json(o));
        detail::answer_json(res, 200, out);
    });
    get("/_sim/acknowledgements", [](Server& s, const httplib::Request&, httplib::Response& res) {
        Json out = Json::array();
        for (const auto& a : s.acknowledgements()) out.push_back(acknowledgement_json(a));
        detail::answer_json(res, 200, out);
    });
}

// The assistant: its availability, reply, pace and failures, and the
// conversations.
void add_assistant_controls(const AddPost& post, const AddGet& get) {
    post("/_sim/assistant", [](Server& s, const Json& body, httplib::Response& res) {
        // Returns a pointer into `body`, or nullptr for an absent key. An explicit null gives a
        // non-null pointer, so it fails the type checks below with 400 instead of counting as
        // absent.
        auto member = [&](const char* key) { return body.contains(key) ? &body[key] : nullptr; };
        const Json* available = member("available");
        const Json* reply = member("reply");
        const Json* delay = member("delay_ms");
        const Json* fail = member("fail");
        // The four checks come before the first setter, so {"available": false, "delay_ms": -5}
        // answers 400 and leaves the availability unchanged.
        if (available && !available->is_boolean()) return detail::answer_error(res, 400, "available must be true or false.");
        // all_of is true for an empty list, so [] is accepted as a reply. The array test must stay
        // in front of it.
        if (reply && (!reply->is_array() || !std::all_of(reply->begin(), reply->end(), [](const Json& p) { return p.is_string(); })))
            return detail::answer_error(res, 400, "reply must be a list of texts.");
        if (delay && (!delay->is_number_integer() || delay->get<std::int64_t>() < 0))
            return detail::answer_error(res, 400, "delay_ms must be a whole number.");
        if (fail && !fail->is_number_integer()) return detail::answer_error(res, 400, "fail must be an integer.");
        // Absent members leave their settings as they are, so a caller can change the pace without
        // repeating the reply.
        if (available) s.set_assistant_available(available->get<bool>());
        if (reply) s.set_assistant_reply(reply->get<std::vector<std::string>>());
        if (delay) s.set_assistant_pace(Milliseconds{delay->get<std::int64_t>()});
        if (fail) s.fail_assistant_answers(fail->get<int>());
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    get("/_sim/conversation", [](Server& s, const httplib::Request& req, httplib::Response& res) {
        // A missing or non-numeric id becomes 0 and is looked up like any other.
        auto messages = s.conversation(std::atoll(req.get_param_value("id").c_str()));
        if (!messages) return detail::answer_error(res, 404, "No such conversation.");
        detail::answer_json(res, 200, *messages);
    });
}

// Faults on any path, and the request log.
void add_fault_and_log_controls(const AddPost& post, const AddGet& get) {
    post("/_sim/fault", [](Server& s, const Json& body, httplib::Response& res) {
        auto fault = Fault::from_json(body);
        auto path = body.find("path");
        if (!fault || path == body.end() || !path->is_string())
            return detail::answer_error(res, 400, "A fault needs a path and a known kind.");
        // More lenient than script_count: a count that is not an integer, such as "3", falls back
        // to 1 without an error. Zero and negative numbers are passed on.
        int count = body.contains("count") && body["count"].is_number_integer() ? body["count"].get<int>() : 1;
        s.fail_next(path->get<std::string>(), *fault, count);
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    post("/_sim/clear-faults", [](Server& s, const Json&, httplib::Response& res) {
        s.clear_faults();
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
    get("/_sim/requests", [](Server& s, const httplib::Request& req, httplib::Response& res) {
        // Both filters compare the whole value, not a prefix, so asking for
        // /continuity/api/v1/device does not also list longer paths below it. An empty value means
        // no filter.
        std::string path = req.has_param("path") ? req.get_param_value("path") : "";
        std::string method = req.has_param("method") ? req.get_param_value("method") : "";
        Json out = Json::array();
        for (const auto& r : s.requests())
            if ((path.empty() || r.path == path) && (method.empty() || r.method == method))
                out.push_back(request_json(r));
        detail::answer_json(res, 200, out);
    });
    post("/_sim/clear-requests", [](Server& s, const Json&, httplib::Response& res) {
        s.clear_requests();
        detail::answer_json(res, 200, Json{{"ok", true}});
    });
}

}  // namespace

void add_control_routes(Server::Impl& impl, Server& server) {
    // The route handlers outlive this function, so they capture this pointer and their own copy of
    // `fn` by value. The server must exist for as long as its routes can be called.
    Server* sp = &server;
    auto post = [&](std::string path, ControlFn fn) {
        Route r{"POST", std::move(path),
                [sp, fn](Server::Impl&, const httplib::Request& req, httplib::Response& res) {
                    // When object_body returns nothing it has already answered 400, and the
                    // handler is skipped.
                    if (auto body = object_body(req, res)) fn(*sp, *body, res);
                }};
        // Control handlers go through public Server methods, such as approve and revoke, that lock
        // the server's mutex themselves. Marking the route as not locked keeps the mutex from
        // being taken twice on one thread.
        r.locked = false;
        impl.routes.push_back(std::move(r));
    };
    // A GET handler receives the request itself, because its parameters come from the query and
    // not from a body.
    auto get = [&](std::string path, ReadFn fn) {
        Route r{"GET", std::move(path),
                [sp, fn](Server::Impl&, const httplib::Request& req, httplib::Response& res) { fn(*sp, req, res); }};
        r.locked = false;
        impl.routes.push_back(std::move(r));
    };

    post("/_sim/reset", [](Server& s, const Json&, httplib::Response& res) {
        s.reset();
        detail::answer_json(res, 200, Json{{"ok", true}});
    });

    // No two control routes share both method and path, so the order of these calls does not
    // matter. Some paths, such as /_sim/item, exist once for GET and once for POST.
    add_enrollment_controls(post, get);
    add_catalog_controls(post, get);
    add_command_controls(post, get);
    add_operation_controls(post, get);
    add_assistant_controls(post, get);
    add_fault_and_log_controls(post, get);
}

}  // namespace sim
