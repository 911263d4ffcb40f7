// Enrollment: pairing the device with a server and storing the
// authorization the server then issues for it.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "core/app_state.h"

#include <string>

namespace ledora {

inline constexpr const char* kEnrollStartedMessage =
    "Sign in and register this device in your browser, then select Register Device & Initial Sync.";

// Checks the server, keeps (same server) or makes the device's record with
// its secret, saves it and metadata `server`, pairs with the server and
// opens its sign-in page in the browser. Answers {"message": ...}.
Result<Json> enroll(AppState& s, const std::string& server, const std::string& name);

// Fetches the device document the server now issues for the device, stores
// it with the end of the offline access period and clears `locked`.
// Answers the device document.
Result<Json> finish_enrollment(AppState& s);

// The device secret: 64 lower-case hexadecimal digits from the secure
// generator.
std::string make_device_secret();

}  // namespace ledora
