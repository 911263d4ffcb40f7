#include "core/enrollment.h"

#include "base/app_info.h"
#include "base/sha256.h"
#include "base/time.h"
#include "base/unicode.h"
#include "core/credential.h"
#include "net/http_client.h"
#include "net/server_paths.h"
#include "net/server_url.h"
#include "store/store.h"

#include <algorithm>
#include <chrono>

namespace ledora {

namespace {

constexpr std::size_t kMaxNameLength = 80;
constexpr const char* kOtherServer =
    "This installation is enrolled with another server. Its unsynchronized evidence must be retained.";

// One request on a client of its own, dropped when the answer is in.
Result<net::Response> exchange(const AppState& s, const net::Request& request) {
    auto client = net::ServerClient::build(s.services.server_timeout);
    if (!client) return fail(client.error());
    return (*client)->send(request);
}

bool continuity_available(const Json& answer) {
    if (!answer.is_object()) return false;
    auto protocol = answer.find("protocol");
    bool protocol_one = protocol != answer.end() && protocol->is_number_integer() && *protocol == 1;
    return protocol_one && json_is_true(answer, "available");
}

}  // namespace

std::string make_device_secret() {
    std::string secret;
    for (int i = 0; i < 2; ++i) {
        std::string uuid = platform::new_uuid();
        std::erase(uuid, '-');
        secret += uuid;
    }
    return secret;
}

Result<Json> enroll(AppState& s, const std::string& server_text, const std::string& name) {
    auto server = net::validate_server_url(server_text);
    if (!server) return fail(server.error());
    if (trim_unicode_white_space(name).empty() || count_code_points(name) > kMaxNameLength)
        return fail("Enter a device name of up to 80 characters.");

    // Is this a compatible server with continuity on? The status is not
    // looked at, only the answer.
    {
        net::Request probe;
        probe.url = *server + net::kConnectionPath;
        auto answer = exchange(s, probe);
        if (!answer) return fail(answer.error());
        if (answer->transport()) return fail("The server could not be reached.");
        if (!answer->json) return fail("This is not a compatible Ledora server.");
        if (!continuity_available(*answer->json)) return fail("Continuity is not enabled and certified on this server.");
    }

    // The local steps, under the store lock and the credential lock; no
    // network exchange happens while they are held.
    Credential record;
    Json device_uuid;
    {
        auto guard = s.store_lock.lock();
        if (!guard) return fail(guard.error());
        auto db = open_store(s);
        if (!db) return fail(db.error());
        std::lock_guard credential_guard(credential_lock());
        // A store that cannot be read changes nothing: what it holds is not
        // known.
        auto stored = load_credential_if_stored(s, *db);
        if (!stored) return fail(stored.error());
        // A record that cannot be read counts as absent, so a damaged one is
        // replaced; but a database that names another server keeps its
        // queue for that server, whose enrollment the record may have held.
        if (stored->damaged) {
            auto named = store::read_metadata(*db, "server");
            if (!named) return fail(named.error());
            if (named->is_string() && named->get<std::string>() != *server) return fail(kOtherServer);
        }
        std::optional<Credential>& existing = stored->record;
        if (existing && !existing->identity.is_null() && existing->server != *server) return fail(kOtherServer);
        if (existing && existing->server == *server) {
            record = std::move(*existing);
        } else {
            record.secret = make_device_secret();
            record.server = *server;
            record.until = 0;
            record.last_clock = now_seconds(s);
            record.identity = nullptr;
        }
        if (auto saved = save_credential(s, *db, record); !saved) return fail(saved.error());
        if (auto written = store::write_metadata(*db, "server", Json(*server)); !written) return fail(written.error());
        auto device = store::read_metadata(*db, "device_uuid");
        if (!device) return fail(device.error());
        device_uuid = std::move(*device);
    }

    Json pairing = Json::object();
    pairing["desktop_version"] = kVersion;
    pairing["device_uuid"] = device_uuid;
    pairing["friendly_name"] = name;
    // What the server expects from this program, whatever it runs on.
    pairing["platform"] = "windows";
    pairing["secret_hash"] = sha256_hex(record.secret);

    net::Request pair;
    pair.method = "POST";
    pair.url = *server + net::kPairPath;
    pair.json_body = std::move(pairing);
    auto answer = exchange(s, pair);
    if (!answer) return fail(answer.error());
    if (answer->transport()) return fail("Server connection interrupted.");
    if (!answer->success()) return fail("Device registration is unavailable.");
    if (!answer->json) return fail("Invalid enrollment response.");

    auto sign_in_url = json_string(*answer->json, "sign_in_url");
    if (!sign_in_url) return fail("Sign-in URL missing.");
    if (!sign_in_url->starts_with(*server + net::kSignInPath)) return fail("Untrusted sign-in destination.");
    if (!s.services.urls.get().open(*sign_in_url)) return fail("Open the sign-in page in your browser.");
    return Json{{"message", kEnrollStartedMessage}};
}

Result<Json> finish_enrollment(AppState& s) {
    Credential sent;
    {
        auto db = open_store(s);
        if (!db) return fail(db.error());
        auto loaded = load_credential(s, *db);
        if (!loaded) return fail(loaded.error());
        sent = std::move(*loaded);
    }

    auto answer = exchange(s, authorized_request(sent, "GET", net::kDevicePath));
    if (!answer) return fail(answer.error());
    if (answer->transport()) return fail("Server unavailable.");
    if (!answer->success()) return fail("Complete device registration in your browser first.");
    if (!answer->json) return fail("Invalid enrollment response.");
    Json document = std::move(*answer->json);

    auto offline_until = json_string(document, "offline_until");
    if (!offline_until) return fail("Authorization expiry missing.");
    auto until = rfc3339_unix_seconds(*offline_until);
    if (!until) return fail("Invalid expiry.");

    // The record is read again now that the exchange is over: the gate or a
    // synchronisation pass may have saved it meanwhile.
    auto db = open_store(s);
    if (!db) return fail(db.error());
    std::lock_guard credential_guard(credential_lock());
    auto current = load_credential(s, *db);
    if (!current) return fail(current.error());
    if (current->secret != sent.secret || current->server != sent.server) {
        // A new enrollment began while this answer was on its way: the
        // document belongs to the secret it replaced.
        return fail("Complete device registration in your browser first.");
    }
    current->until = *until;
    current->last_clock = now_seconds(s);
    current->identity = document;
    if (auto saved = save_credential(s, *db, *current); !saved) return fail(saved.error());
    if (auto written = store::write_metadata(*db, "locked", Json(false)); !written) return fail(written.error());
    return document;
}

}  // namespace ledora
