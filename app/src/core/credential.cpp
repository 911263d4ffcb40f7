#include "core/credential.h"

namespace ledora {

// Placeholder until the credential store lands: no device is enrolled.
std::string write_credential(const Credential&) { return "{}"; }
std::optional<Credential> read_credential(std::string_view) { return std::nullopt; }

std::mutex& credential_lock() {
    static std::mutex m;
    return m;
}

Result<Credential> load_credential(const AppState&, store::Connection&) {
    return fail("Register this device to continue.");
}

Result<std::optional<Credential>> load_credential_if_stored(const AppState&, store::Connection&) {
    return std::optional<Credential>();
}

Status save_credential(const AppState&, store::Connection&, const Credential&) {
    return fail("Enrollment could not be saved.");
}

Result<Credential> check_offline_access(const AppState&, store::Connection&) {
    return fail("Register this device to continue.");
}

}  // namespace ledora
