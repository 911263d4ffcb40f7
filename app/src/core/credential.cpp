/*
 * Turns the device's enrollment record into text for the system's credential store and back, and
 * decides whether the device may work offline. The entry is found through the device_uuid in the
 * database's metadata, so loading and saving need an open connection as well as the credential
 * store. Reading is strict: text that does not give five acceptable fields yields no record, never
 * a partial one. The offline check loads, tests and saves under credential_lock; plain load and
 * save do not take it, so a caller that changes the record holds it around both.
 */
#include "core/credential.h"

#include "store/store.h"

#include <limits>
#include <map>

namespace ledora {

namespace {

constexpr const char* kFieldNames[] = {"secret", "server", "until", "last_clock", "identity"};

// Counts the members of the outermost object by name: the DOM reader keeps
// only the last of repeated keys, and the record refuses repetitions.
class TopLevelKeys : public nlohmann::json_sax<Json> {
public:
    std::map<std::string, int> counts;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        ++depth_;
        return true;
    }
    bool key(string_t& name) override {
        // Only names directly inside the outermost object count: in
        // {"server":"a","identity":{"server":"b"}} the inner key is met at depth 2, so server
        // stays at 1.
        if (depth_ == 1) ++counts[name];
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    int depth_ = 0;
};

std::optional<Credential> from_fields(const Json& secret, const Json& server, const Json& until,
                                      const Json& last_clock, const Json& identity) {
    // identity is taken as it comes, since null is its proper value until enrollment is finished;
    // a wrong type in one of the other four drops the whole record.
    if (!secret.is_string() || !server.is_string()) return std::nullopt;
    auto u = json_int64(until);
    auto l = json_int64(last_clock);
    if (!u || !l) return std::nullopt;
    Credential c;
    c.secret = secret.get<std::string>();
    c.server = server.get<std::string>();
    c.until = *u;
    c.last_clock = *l;
    c.identity = identity;
    return c;
}

// The user name of this device's entry, after making sure the store can be
// reached.
Result<std::string> open_credential_entry(const AppState& s, store::Connection& db) {
    auto device = store::read_metadata(db, "device_uuid");
    if (!device) return fail(device.error());
    if (!device->is_string()) return fail("Device identity unavailable.");
    std::string user = device->get<std::string>();
    if (!s.services.credentials.get().open(kCredentialService, user))
        return fail("Windows secure credential storage is unavailable.");
    return user;
}

}  // namespace

std::string write_credential(const Credential& c) {
    // Put together by hand so that the field order stays fixed however Json orders an object's
    // members; strings still pass through write_json for quoting and escaping.
    std::string text = "{\"secret\":";
    text += write_json(Json(c.secret));
    text += ",\"server\":";
    text += write_json(Json(c.server));
    text += ",\"until\":";
    text += std::to_string(c.until);
    text += ",\"last_clock\":";
    text += std::to_string(c.last_clock);
    text += ",\"identity\":";
    text += write_json(c.identity);
    text += '}';
    return text;
}

std::optional<Credential> read_credential(std::string_view text) {
    auto value = read_json(text);
    if (!value) return std::nullopt;
    if (value->is_array()) {
        if (value->size() != 5) return std::nullopt;
        const Json& a = *value;
        return from_fields(a[0], a[1], a[2], a[3], a[4]);
    }
    if (!value->is_object()) return std::nullopt;
    TopLevelKeys keys;
    if (!Json::sax_parse(text.begin(), text.end(), &keys)) return std::nullopt;
    // With two until members the parsed object looks whole, but the count here is 2 and the record
    // is refused. Once the five counts are 1, the at() calls below cannot throw. Other top-level
    // members are ignored.
    for (const char* name : kFieldNames) {
        auto it = keys.counts.find(name);
        if (it == keys.counts.end() || it->second != 1) return std::nullopt;
    }
    const Json& o = *value;
    return from_fields(o.at("secret"), o.at("server"), o.at("until"), o.at("last_clock"), o.at("identity"));
}

net::Request authorized_request(const Credential& credential, std::string method, std::string_view path,
                                std::optional<Json> body) {
    net::Request request;
    request.method = std::move(method);
    request.url = credential.server + std::string(path);
    request.bearer = credential.secret;
    request.json_body = std::move(body);
    return request;
}

std::mutex& credential_lock() {
    static std::mutex m;
    return m;
}

Result<StoredCredential> load_credential_if_stored(const AppState& s, store::Connection& db) {
    auto user = open_credential_entry(s, db);
    if (!user) return fail(user.error());
    auto text = s.services.credentials.get().read(kCredentialService, *user);
    // A failed read and a missing entry are kept apart for enroll: it stops on the first, so it
    // does not overwrite a secret it could not see, and makes a new secret on the second.
    if (!text) return fail("Secure enrollment could not be read.");
    StoredCredential stored;
    if (!*text) return stored;
    stored.record = read_credential(**text);
    stored.damaged = !stored.record;
    return stored;
}

namespace {

// The record of an entry already opened.
Result<Credential> read_entry(const AppState& s, const std::string& user) {
    auto text = s.services.credentials.get().read(kCredentialService, user);
    // Here a failed read and a missing entry end alike, with the request to register.
    if (!text || !*text) return fail("Register this device to continue.");
    auto record = read_credential(**text);
    if (!record) return fail("Secure enrollment could not be read.");
    return std::move(*record);
}

Status write_entry(const AppState& s, const std::string& user, const Credential& c) {
    std::string text = write_credential(c);
    if (!s.services.credentials.get().write(kCredentialService, user, text))
        return fail("Windows secure credential storage could not save enrollment.");
    return {};
}

}  // namespace

Result<Credential> load_credential(const AppState& s, store::Connection& db) {
    auto user = open_credential_entry(s, db);
    if (!user) return fail(user.error());
    return read_entry(s, *user);
}

Status save_credential(const AppState& s, store::Connection& db, const Credential& c) {
    auto user = open_credential_entry(s, db);
    if (!user) return fail(user.error());
    return write_entry(s, *user, c);
}

// The check reads and saves one entry: it is opened once (on the Secret
// Service, opening asks the keyring for its unlocked default collection,
// a few milliseconds each time).
Result<Credential> check_offline_access(const AppState& s, store::Connection& db) {
    // Held until return, so finish_enrollment or another check cannot save between this read and
    // this write and then be overwritten with older values.
    std::lock_guard guard(credential_lock());
    auto user = open_credential_entry(s, db);
    if (!user) return fail(user.error());
    auto record = read_entry(s, *user);
    if (!record) return fail(record.error());
    const std::int64_t now = now_seconds(s);
    // The end is exclusive: with until = 1000, a clock at 999 passes and 1000 is refused. A record
    // newly made by enroll has a null identity and until 0, so it is refused until
    // finish_enrollment fills both.
    if (record->identity.is_null() || now >= record->until)
        return fail("Offline access has expired. Sign in again while connected.");
    // now + 300 < last_clock, without overflowing near the end of the range.
    constexpr std::int64_t kClockSlack = 300;
    // With last_clock = 10000, a reading of 9700 still passes and 9699 is refused. When now is too
    // large to add the slack, no last_clock can lie more than 300 above it, so skipping the test
    // changes nothing.
    if (now <= std::numeric_limits<std::int64_t>::max() - kClockSlack && now + kClockSlack < record->last_clock)
        return fail("The computer clock changed. Connect and sign in again.");
    auto locked = store::read_metadata(db, "locked");
    if (!locked) return fail(locked.error());
    // A missing or non-boolean value counts as not locked.
    if (locked->is_boolean() && locked->get<bool>())
        return fail("This device is no longer authorized. Contact an administrator.");
    // Never moved back: with last_clock 10000 and now 9800 it stays 10000, so several small steps
    // back cannot add up to more than the slack.
    record->last_clock = std::max(record->last_clock, now);
    // The refusals above come before this save and leave the stored record as it was; a save that
    // fails refuses access too.
    if (auto saved = write_entry(s, *user, *record); !saved) return fail(saved.error());
    return std::move(*record);
}

Result<Credential> check_offline_access(const AppState& s) {
    auto db = open_store(s);
    if (!db) return fail(db.error());
    return check_offline_access(s, *db);
}

}  // namespace ledora
