#include "workspace/acknowledge.h"

#include "base/uuid.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "net/server_paths.h"
#include "net/url.h"
#include "store/store.h"

namespace ledora::workspace {

std::string acknowledgement_key(std::string_view id) { return "acknowledged:" + std::string(id); }

Result<Json> acknowledge_rejection(AppState& s, const std::string& id, const std::string& reason) {
    if (!is_uuid(id)) return fail("Invalid command identity.");
    auto access = check_offline_access(s);
    if (!access) return fail(access.error());
    const Credential credential = std::move(*access);

    // The device keeps the confirmation it was given: asking again would
    // record a second acknowledgement at the server.
    {
        auto db = open_store(s);
        if (!db) return fail(db.error());
        auto mark = store::read_metadata(*db, acknowledgement_key(id));
        if (!mark) return fail(mark.error());
        if (mark->is_boolean() && mark->get<bool>()) return Json{{"acknowledged", true}, {"command_uuid", id}};
    }

    auto client = net::ServerClient::build(s.services.server_timeout);
    if (!client) return fail(client.error());
    // The braced form's braces are encoded, so no accepted form of the id
    // can reach the server as anything but one path segment.
    net::Response answer = (*client)->send(
        authorized_request(credential, "POST", net::kRejectedPath + net::percent_encode_path(id), Json{{"reason", reason}}));

    if (answer.transport()) return fail("Connect to acknowledge a confirmed rejection.");
    if (!answer.success()) return fail("An authorized manager must review this confirmed rejection online.");
    if (!answer.body_complete || !answer.json) return fail("Review result incomplete.");
    if (!json_is_true(*answer.json, "acknowledged")) return fail("Review not acknowledged.");

    auto db = open_store(s);
    if (!db) return fail(db.error());
    if (auto rc = store::write_metadata(*db, acknowledgement_key(id), true); !rc) return fail(rc.error());
    return std::move(*answer.json);
}

}  // namespace ledora::workspace
