// Enrollment: the connection check, pairing, the sign-in page that approves
// a pairing, and the device document behind the bearer secret.
#include "impl.h"

namespace sim {

namespace {

// The trailing slash matters: pair appends the token directly, the routes append "*", and the page
// handlers cut off exactly this length to get the token back.
constexpr const char* kEnrollPath = "/continuity/enroll/";

// An absent key and a value that is not text give the same empty result. An empty string counts as
// present, so callers that need content must test for that themselves.
std::optional<std::string> string_member(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

DeviceRecord* find_by_token(Server::Impl& impl, std::string_view token) {
    // The bare enrollment path without a token gives an empty string, which must not match a
    // record whose token is still empty.
    if (token.empty()) return nullptr;
    for (auto& r : impl.device_list)
        if (r.device.sign_in_token == token) return &r;
    return nullptr;
}

void pair(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    Json body = detail::parse_json(req.body);
    if (!body.is_object()) return detail::answer_error(res, 400, "The pairing request is not a JSON object.");
    auto uuid = string_member(body, "device_uuid");
    auto hash = string_member(body, "secret_hash");
    auto name = string_member(body, "friendly_name");
    // The name may be empty, the uuid and the hash may not. This check precedes the first change
    // to the device list, so a refused request leaves no half-filled record.
    if (!uuid || uuid->empty() || !hash || hash->empty() || !name)
        return detail::answer_error(res, 400, "device_uuid, secret_hash and friendly_name are required.");

    DeviceRecord* rec = impl.find_device(*uuid);
    if (!rec) {
        impl.device_list.push_back({});
        rec = &impl.device_list.back();
        rec->device.device_uuid = *uuid;
        rec->device.state = Device::State::Pending;
    } else if (rec->device.secret_hash != *hash || rec->device.state == Device::State::Revoked) {
        // A new secret, or a device the server withdrew: it must be approved
        // again. The same approved device renewing keeps its approval.
        rec->device.state = Device::State::Pending;
    }
    // Must stay below the comparison above. Stored earlier, a changed secret would look like the
    // old one, and an approved device would keep its approval under a new secret.
    rec->device.secret_hash = *hash;
    rec->device.friendly_name = *name;
    rec->device.platform = string_member(body, "platform").value_or("");
    rec->device.desktop_version = string_member(body, "desktop_version").value_or("");
    // A renewed pairing replaces the token, so the previous sign-in link no longer finds a record
    // and shows the 404 page.
    rec->device.sign_in_token = detail::random_hex(16);
    // Renewals count as well: if A pairs, then B, then A again, A holds 3 and B holds 2, so
    // approve_latest picks A when both are pending.
    rec->paired_seq = ++impl.pair_seq;
    // Comes after the state was decided above, so automatic approval also covers changed secrets
    // and revoked devices that pair again.
    if (impl.auto_approve) rec->device.state = Device::State::Approved;
    detail::answer_json(res, 200, Json{{"sign_in_url", impl.origin(req) + kEnrollPath + rec->device.sign_in_token}});
}

void sign_in_page(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    // The route's fixed prefix guarantees that the path is at least this long; substr would throw
    // on a shorter one.
    std::string token = req.path.substr(std::string_view(kEnrollPath).size());
    DeviceRecord* rec = find_by_token(impl, token);
    if (!rec)
        return detail::answer_html(res, 404, "Sign-in link not found",
                                   "<h1>Sign-in link not found</h1><p>This sign-in link is unknown or has been "
                                   "replaced by a newer one. Start the registration again on the device.</p>");
    const Device& d = rec->device;
    // Name, uuid, platform and version are texts the device sent, so they are escaped before they
    // enter the markup.
    std::string html = "<h1>Register this device</h1>\n<dl><dt>Device name</dt><dd id=\"device-name\">" +
                       detail::html_escape(d.friendly_name) + "</dd><dt>Device id</dt><dd id=\"device-uuid\">" +
                       detail::html_escape(d.device_uuid) + "</dd><dt>Platform</dt><dd>" +
                       detail::html_escape(d.platform) + " " + detail::html_escape(d.desktop_version) + "</dd></dl>\n";
    if (d.state == Device::State::Approved) {
        html += "<p id=\"status\">This device is approved. Return to the device to finish the registration.</p>";
    } else {
        // The form posts to the page's own path, where approve_page handles the POST. A revoked
        // device gets the button as well, since anything but Approved ends up here.
        html += "<form method=\"post\" action=\"" + detail::html_escape(req.path) +
                "\"><button id=\"approve\" type=\"submit\">Approve device</button></form>";
    }
    detail::answer_html(res, 200, "Register this device", html);
}

void approve_page(Server::Impl& impl, const httplib::Request& req, httplib::Response& res) {
    std::string token = req.path.substr(std::string_view(kEnrollPath).size());
    DeviceRecord* rec = find_by_token(impl, token);
    if (!rec)
        return detail::answer_html(res, 404, "Sign-in link not found",
                                   "<h1>Sign-in link not found</h1><p>This sign-in link is unknown.</p>");
    // The token stays valid, so submitting the form again gives the same page, and opening the
    // link afterwards shows the device as approved.
    rec->device.state = Device::State::Approved;
    detail::answer_html(res, 200, "Device approved",
                        "<h1>Device approved</h1><p id=\"status\">" + detail::html_escape(rec->device.friendly_name) +
                            " is approved. Return to the device to finish the registration.</p>");
}

}  // namespace

std::string Server::Impl::origin(const httplib::Request& req) const {
    // The address the device used to reach us, so that the sign-in and
    // invoice addresses begin with the device's own server address.
    if (req.has_header("Host")) return "http://" + req.get_header_value("Host");
    return base_url();
}

// Takes no lock itself, unlike the public calls below. Clearing the list invalidates any
// DeviceRecord pointer obtained earlier. The default offline period is 604800 seconds, seven days.
void Server::Impl::reset_devices() {
    connection_body = Json{{"available", true}, {"protocol", 1}};
    connection_status = 200;
    device_list.clear();
    pair_seq = 0;
    auto_approve = false;
    offline_period = std::chrono::seconds{7 * 24 * 3600};
    device_patch = Json::object();
}

// The pointer leads into device_list, so it must not be kept beyond the lock or past a change to
// the list. Null means unknown.
DeviceRecord* Server::Impl::find_device(std::string_view uuid) {
    for (auto& r : device_list)
        if (r.device.device_uuid == uuid) return &r;
    return nullptr;
}

// The server stores no secrets, so the presented one is hashed and compared with what the device
// sent when pairing. The comparison is exact text, so the device must send its hash in the form
// sha256_hex produces.
DeviceRecord* Server::Impl::device_for_secret(std::string_view secret) {
    std::string hash = detail::sha256_hex(secret);
    for (auto& r : device_list)
        if (r.device.secret_hash == hash) return &r;
    return nullptr;
}

Json Server::Impl::device_document(const Device& d) const {
    // `offline_until` is computed from the current time on every call, so each fetch of the
    // document moves it forward.
    Json doc = {
        {"access", Json::array({"pos", "cash", "register"})},
        {"business_id", 1},
        {"cashier", "Sam Carter"},
        {"device_uuid", d.device_uuid},
        {"friendly_name", d.friendly_name},
        {"location_id", 1},
        {"offline_until", detail::rfc3339(std::chrono::system_clock::now() + offline_period)},
        {"user_id", 7},
    };
    // Applied last, so a patch can override any member above, even `device_uuid`. With {"cashier":
    // null, "user_id": 9} the cashier disappears and the user id becomes 9.
    for (const auto& [k, v] : device_patch.items()) {
        if (v.is_null())
            doc.erase(k);
        else
            doc[k] = v;
    }
    return doc;
}

// A null result means that the error answer is already written, so a route handler goes on only
// with a record.
DeviceRecord* Server::Impl::authorize(const httplib::Request& req, httplib::Response& res) {
    auto secret = detail::bearer(req);
    DeviceRecord* rec = secret ? device_for_secret(*secret) : nullptr;
    // An unknown secret and a pending device get the same 401, while a revoked device gets 403, so
    // the device can tell "not registered yet" from "withdrawn".
    if (!rec || rec->device.state == Device::State::Pending) {
        detail::answer_error(res, 401, "This device is not registered.");
        return nullptr;
    }
    if (rec->device.state == Device::State::Revoked) {
        detail::answer_error(res, 403, "This device is no longer authorized.");
        return nullptr;
    }
    return rec;
}

void add_device_routes(Server::Impl& impl) {
    // These handlers work on Server::Impl directly and take no lock of their own. They leave the
    // route's `locked` flag at its default, whereas the control routes set it to false.
    impl.routes.push_back({"GET", "/continuity/api/v1/connection",
                           [](Server::Impl& s, const httplib::Request&, httplib::Response& res) {
                               detail::answer_json(res, s.connection_status, s.connection_body);
                           }});
    impl.routes.push_back({"POST", "/continuity/api/v1/pair", pair});
    impl.routes.push_back({"GET", "/continuity/api/v1/device",
                           [](Server::Impl& s, const httplib::Request& req, httplib::Response& res) {
                               if (DeviceRecord* rec = s.authorize(req, res))
                                   detail::answer_json(res, 200, s.device_document(rec->device));
                           }});
    // GET shows the page and POST on the same address approves, so merely opening the link changes
    // nothing.
    impl.routes.push_back({"GET", std::string(kEnrollPath) + "*", sign_in_page});
    impl.routes.push_back({"POST", std::string(kEnrollPath) + "*", approve_page});
}

// ---- the public calls ------------------------------------------------------------

void Server::set_connection(Json body, int status) {
    std::lock_guard lock(impl_->mu);
    impl_->connection_body = std::move(body);
    impl_->connection_status = status;
}

bool Server::approve(std::string_view device_uuid) {
    std::lock_guard lock(impl_->mu);
    DeviceRecord* rec = impl_->find_device(device_uuid);
    if (!rec) return false;
    // The previous state is not checked, so this also brings back a revoked device.
    rec->device.state = Device::State::Approved;
    return true;
}

std::optional<std::string> Server::approve_latest() {
    std::lock_guard lock(impl_->mu);
    DeviceRecord* latest = nullptr;
    // Approved and revoked devices are passed over. Among the pending ones the highest pairing
    // number wins, whatever their order in the list.
    for (auto& r : impl_->device_list)
        if (r.device.state == Device::State::Pending && (!latest || r.paired_seq > latest->paired_seq)) latest = &r;
    if (!latest) return std::nullopt;
    latest->device.state = Device::State::Approved;
    return latest->device.device_uuid;
}

void Server::approve_all_pairings(bool on) {
    std::lock_guard lock(impl_->mu);
    // The flag acts on pairings still to come, the loop below on those already waiting. Revoked
    // devices stay revoked until they pair again, and switching the flag off withdraws no
    // approval.
    impl_->auto_approve = on;
    if (on)
        for (auto& r : impl_->device_list)
            if (r.device.state == Device::State::Pending) r.device.state = Device::State::Approved;
}

bool Server::revoke(std::string_view device_uuid) {
    std::lock_guard lock(impl_->mu);
    DeviceRecord* rec = impl_->find_device(device_uuid);
    if (!rec) return false;
    // The record is kept rather than removed, so that authorize can still recognise the secret and
    // answer 403.
    rec->device.state = Device::State::Revoked;
    return true;
}

void Server::set_offline_period(std::chrono::seconds period) {
    std::lock_guard lock(impl_->mu);
    impl_->offline_period = period;
}

void Server::patch_device_document(Json members) {
    std::lock_guard lock(impl_->mu);
    if (!members.is_object()) return;
    // Nulls are stored and not dropped, because device_document needs them to know which keys to
    // erase. Later values replace earlier ones for the same key.
    for (auto& [k, v] : members.items()) impl_->device_patch[k] = v;
}

std::optional<Device> Server::device(std::string_view device_uuid) const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy, so the result stays usable after the lock is released; a pointer into the
    // list would not.
    if (DeviceRecord* rec = impl_->find_device(device_uuid)) return rec->device;
    return std::nullopt;
}

std::vector<Device> Server::devices() const {
    std::lock_guard lock(impl_->mu);
    std::vector<Device> out;
    for (const auto& r : impl_->device_list) out.push_back(r.device);
    return out;
}

}  // namespace sim
