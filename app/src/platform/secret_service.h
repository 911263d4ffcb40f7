// The credential store on the Secret Service with a bound of one's own, for
// tests that reach the bound on purpose; the program uses
// system_credential_store() (platform.h), bounded by kCredentialStoreWait.
#pragma once

#include "platform/platform.h"

#include <chrono>
#include <memory>

namespace ledora::platform {

// How long one call of the system's credential store waits on the keyring,
// which may be showing a prompt (to unlock its collection, or to make one),
// before it gives up with its failure text: long enough for a person to
// answer the prompt, and the operator can try again after it.
inline constexpr std::chrono::seconds kCredentialStoreWait{30};

std::unique_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds wait);

}  // namespace ledora::platform
