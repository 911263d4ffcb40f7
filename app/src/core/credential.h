// The device's enrollment record, kept in the system's credential store,
// and the offline access check that nearly every command runs first.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"
#include "net/http_client.h"
#include "store/sqlite.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ledora {

inline constexpr const char* kCredentialService = "Ledora Desktop";

struct Credential {
    std::string secret;  // 64 lower-case hex digits; goes only as the bearer token
    std::string server;  // the normalised server address
    std::int64_t until = 0;       // end of offline access, Unix seconds
    std::int64_t last_clock = 0;  // latest clock reading seen, Unix seconds
    Json identity = nullptr;      // the server's device document, or null
};

// The stored text: compact JSON in the record's own field order.
std::string write_credential(const Credential& c);
// Reads the stored text (an object with all five members in any order, or
// an array of the five values in field order).
std::optional<Credential> read_credential(std::string_view text);

// A request to the server the record names, authorized by its secret: the
// method, the path after the server address (net/server_paths.h) and the
// JSON body, if any. Callers add what else their exchange needs.
net::Request authorized_request(const Credential& credential, std::string method, std::string_view path,
                                std::optional<Json> body = std::nullopt);

// Every load -> change -> save of the record holds this lock, never across
// a network request; a writer re-loads after an exchange before changing.
// Lock order: a command that also holds store_lock takes store_lock first.
// check_offline_access takes it itself: never call it while holding it.
std::mutex& credential_lock();

// The record, or "Device identity unavailable.", "Windows secure credential
// storage is unavailable.", "Register this device to continue.", "Secure
// enrollment could not be read." (and metadata read failures).
Result<Credential> load_credential(const AppState& s, store::Connection& db);
// What the store holds for this device: nothing (no record, not damaged), a
// text that reads as a Credential (the record), or one that does not
// (damaged). Unlike load_credential, a store that cannot be read is a
// failure ("Secure enrollment could not be read."), not an absence.
struct StoredCredential {
    std::optional<Credential> record;
    bool damaged = false;
};
Result<StoredCredential> load_credential_if_stored(const AppState& s, store::Connection& db);
Status save_credential(const AppState& s, store::Connection& db, const Credential& c);

// The gate: the record with last_clock brought forward and saved, or the
// refusal sentence. Takes credential_lock for its load -> save.
Result<Credential> check_offline_access(const AppState& s, store::Connection& db);
// The same on a connection of its own, closed before it answers (for commands
// that go on to a network request with no connection open).
Result<Credential> check_offline_access(const AppState& s);

}  // namespace ledora
